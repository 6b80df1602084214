// One misbehaving peer at a time, while the other lines keep working: a
// flood of forged SIM-data answers, a serial port that vanishes, and a
// telephony process that stops reading.  The other lines' SIM exchanges must
// complete without a stall and their serial writers must keep their pace.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "tests/system/sys_fixture.h"

using namespace sys;

namespace {

// Longest acceptable pause of a line's traffic while another line's peer
// misbehaves (scaled for an emulated binary).
constexpr int kStallMs = 50;

class PeerFaultTest : public ServiceTest {
 protected:
  struct Latency {
    double request_ms = 0, answer_ms = 0;  // the worst of each
    int exchanges = 0;
  };

  // One SIM exchange of a line-mode line: the request line to the server's
  // datagram, and the server's answer to the answer line.
  void exchange(int line, int32_t answer_seq, Latency *lat) {
    // Copies of earlier requests are of no interest here.
    pending_.clear();
    const int32_t seq = requests_[line]++;
    int64_t t0 = now_us();
    ASSERT_TRUE(tel_send(line, "+SIMDATA: \"a0b0000002\"\n"));
    auto d = wait_dgram(
        [&](const Datagram &g) {
          return g.from_port == port_of(line) && get_le16(g.bytes, 8) == T_SIMDATA &&
                 (int32_t)get_le32(g.bytes, 12) == seq;
        },
        ms(2000));
    ASSERT_TRUE(d) << "request " << seq << " of line " << line << " not relayed";
    lat->request_ms = std::max(lat->request_ms, (d->t_us - t0) / 1000.0);
    int64_t t1 = now_us();
    to_line(line, server_datagram(T_SIMDATA, id(line), answer_seq, Bytes{0x90, 0x00}));
    auto a = wait_tel(line, "AT+SIMDATA=\"9000\"\n", ms(2000));
    ASSERT_TRUE(a) << "answer of line " << line << " not delivered";
    lat->answer_ms = std::max(lat->answer_ms, (a->t_us - t1) / 1000.0);
    lat->exchanges++;
  }

  // Exchanges on the given lines, in turn, for ms milliseconds.
  Latency exchanges_for(std::initializer_list<int> lines, int duration_ms) {
    Latency lat;
    int32_t seq = 5000;
    int64_t end = now_ms() + duration_ms;
    while (now_ms() < end && !HasFatalFailure())
      for (int l : lines) exchange(l, seq++, &lat);
    return lat;
  }

  void expect_no_stall(const Latency &lat, const char *what) {
    printf("%s: %d exchanges, worst request %.1f ms, worst answer %.1f ms\n", what, lat.exchanges,
           lat.request_ms, lat.answer_ms);
    EXPECT_GE(lat.exchanges, 20) << what;
    EXPECT_LE(lat.request_ms, ms(kStallMs)) << what << ": a request waited";
    EXPECT_LE(lat.answer_ms, ms(kStallMs)) << what << ": an answer waited";
  }

  std::map<int, int32_t> requests_;  // SIM requests sent so far, per line
};

// Forged SIM-data datagrams from the server's address and port, each with a
// new seq, at a steady rate, to one line; the line's telephony socket is
// read meanwhile so that only the flood itself loads the service.
class Flood {
 public:
  void start(int fd, uint16_t port, int32_t id, int per_second, TelPeer *tel) {
    thread_ = std::thread([=, this] {
      Bytes d = server_datagram(T_SIMDATA, id, 0);
      struct sockaddr_in to = {};
      to.sin_family = AF_INET;
      to.sin_port = htons(port);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      int64_t t0 = now_us();
      while (!stop_) {
        int64_t due = (now_us() - t0) * per_second / 1000000;
        for (; sent_ < due; sent_++) {
          put_le32(d, 12, (uint32_t)(100000 + sent_));
          sendto(fd, d.data(), d.size(), 0, reinterpret_cast<struct sockaddr *>(&to), sizeof to);
        }
        while (tel->recv(0)) {
        }
        usleep(500);
      }
    });
  }
  long stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return sent_;
  }
  ~Flood() { stop(); }

 private:
  std::thread thread_;
  std::atomic<bool> stop_{false};
  long sent_ = 0;
};

TEST_F(PeerFaultTest, ForgedAnswerFloodLeavesTheOtherLinesWorking) {
  lines = 3;
  launch();
  drain();
  // Far above what any server sends a line, and more than the 2 s memory of
  // seqs can hold many times over.
  const int rate = target().emulated() ? 1000 : 4000;
  Flood flood;
  flood.start(server.fd(), port_of(1), id(1), rate, tel[0].get());
  Latency lat = exchanges_for({2, 3}, 6000);
  long sent = flood.stop();
  EXPECT_GE(sent, rate * 5L) << "the flood did not reach its rate";
  expect_no_stall(lat, "during the flood");
  // The flooded line itself works again as soon as the flood ends.
  Latency after;
  exchange(1, 90000, &after);
}

// Forged answers still queued when the line's next request comes (more
// than one read's batch) came before it: none of them is taken for its
// answer, the genuine one is delivered.
TEST_F(PeerFaultTest, ForgedAnswersQueuedBeforeARequestAreNotItsAnswer) {
  lines = 3;
  launch();
  drain();
  struct sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(port_of(1));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Bytes d = server_datagram(T_SIMDATA, id(1), 0);
  for (int round = 0; round < 10; round++) {
    for (int i = 0; i < 400; i++) {
      put_le32(d, 12, (uint32_t)(200000 + round * 1000 + i));
      sendto(server.fd(), d.data(), d.size(), 0, reinterpret_cast<struct sockaddr *>(&to), sizeof to);
    }
    Latency lat;
    exchange(1, 90000 + round, &lat);
    ASSERT_EQ(lat.exchanges, 1) << "round " << round;
    drain(30);
  }
}

TEST_F(PeerFaultTest, VanishedSerialPortLeavesTheOtherWritersAtTheirPace) {
  serial = true;
  lines = 3;
  launch();
  drain();
  pty[0]->hang_up();
  ASSERT_NE(wait_log("/dev/ttyS5: error condition, port closed", ms(2000)), std::string::npos);
  // Long answers to lines 2 and 3 at once: one byte a millisecond each.
  Bytes payload(300);
  for (size_t i = 0; i < payload.size(); i++) payload[i] = (uint8_t)(i % 251);
  for (int round = 0; round < 4; round++) {
    for (int l = 2; l <= 3; l++) to_line(l, server_datagram(T_SIMDATA, id(l), 700 + round, payload));
    // One line's bytes are timed as they come, the other's are read after
    // them (its pty keeps them); the lines take turns.
    const int timed = 2 + round % 2;
    for (int l : {timed, 5 - timed}) {
      std::vector<int64_t> at;
      Bytes got = pty[l - 1]->read_bytes(payload.size(), ms(5000), &at);
      ASSERT_EQ(got, payload) << "line " << l;
      if (l != timed) continue;
      double span = (at.back() - at.front()) / 1000.0;
      EXPECT_GE(span, 270.0) << "faster than a byte per millisecond";
      EXPECT_LE(span, 300 * (1.0 + 2 * target().slack())) << "line " << l << " slowed down";
      double gap = 0;
      for (size_t i = 1; i < at.size(); i++) gap = std::max(gap, (at[i] - at[i - 1]) / 1000.0);
      EXPECT_LE(gap, ms(kStallMs)) << "line " << l << "'s writer stalled";
    }
    // And the lines' requests still go out.
    for (int l = 2; l <= 3; l++) {
      Bytes req = {0xa0, 0xf2, 0x00, 0x00, (uint8_t)round};
      ASSERT_TRUE(pty[l - 1]->write_bytes(req));
      EXPECT_TRUE(wait_dgram(
          [&](const Datagram &g) {
            return g.from_port == port_of(l) && get_le16(g.bytes, 8) == T_SIMDATA &&
                   Bytes(g.bytes.begin() + 32, g.bytes.end()) == req;
          },
          ms(1000)))
          << "line " << l;
    }
    drain(30);
  }
}

TEST_F(PeerFaultTest, TelephonyThatStopsReadingLeavesTheOtherLinesWorking) {
  lines = 3;
  args = {"--command-window", "0"};  // every command of the flood reaches the telephony socket
  launch();
  drain();
  // Line 1's telephony process no longer reads: its socket's queue fills
  // with the lines of the server's commands, and every further line fails.
  size_t log_from = svc.err_size();
  for (int i = 0; i < 200; i++) to_line(1, server_datagram(T_MSRB, id(1), id(1)));
  ASSERT_NE(wait_log("unix_write(): ", ms(3000), log_from), std::string::npos)
      << "the queue never filled";
  std::atomic<bool> stop{false};
  std::thread pressure([&] {
    while (!stop) {
      server.send_to(server_datagram(T_MSRB, id(1), id(1)), port_of(1));
      usleep(2000);
    }
  });
  Latency lat = exchanges_for({2, 3}, 3000);
  stop = true;
  pressure.join();
  expect_no_stall(lat, "while line 1's telephony process did not read");
  // Once it reads again, its lines come through again.
  while (tel[0]->recv(50)) {
  }
  to_line(1, server_datagram(T_EXPIRY, id(1), id(1)));
  EXPECT_TRUE(wait_tel(1, "MEXPIRY\n", ms(1000)));
}

}  // namespace
