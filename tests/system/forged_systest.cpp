// Datagrams forged with the SIM server's source address, from a raw socket
// of the test's network namespace, as a spoofer off the path sends them:
// a flood of commands is contained by the gate (what reaches the
// telephony process, what goes back to the server and what is logged),
// and the other lines keep relaying; with the digests verified, forged
// commands do nothing at all and signed ones act; a machine reboot can be
// refused outright.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "tests/system/sys_fixture.h"
#include "tests/system/sys_raw.h"

using namespace sys;

namespace {

const char kStatusSocket[] = "/tmp/forged-status.sock";

// The JSON status report, read from the status socket.
std::string status_json() {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof a.sun_path, "%s", kStatusSocket);
  std::string out;
  if (fd >= 0 && connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 0 &&
      write(fd, "json\n", 5) == 5) {
    for (;;) {
      struct pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, 3000) <= 0) break;
      char buf[4096];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, (size_t)n);
    }
  }
  if (fd >= 0) close(fd);
  return out;
}

// A number of a line's object in the JSON report, -1 when missing.
long json_number(const std::string &json, int line, const std::string &key) {
  size_t at = json.find("{\"line\":" + std::to_string(line) + ",");
  if (at == std::string::npos) return -1;
  size_t end = json.find("{\"line\":", at + 1);
  size_t k = json.find("\"" + key + "\":", at);
  if (k == std::string::npos || k > end) return -1;
  return strtol(json.c_str() + k + key.size() + 3, nullptr, 10);
}

// The sum of a line's held-back commands ("held_back":{"10":n,...}).
long json_held(const std::string &json, int line) {
  size_t at = json.find("{\"line\":" + std::to_string(line) + ",");
  if (at == std::string::npos) return -1;
  size_t from = json.find("\"held_back\":{", at), to = json.find('}', from);
  if (from == std::string::npos || to == std::string::npos) return -1;
  long n = 0;
  for (size_t c = json.find("\":", from + 13); c != std::string::npos && c < to; c = json.find("\":", c + 2))
    n += strtol(json.c_str() + c + 2, nullptr, 10);
  return n;
}

// The server's commands that a forger sends, and the telephony line each
// one gives when it acts (none for a SIM change and a network check,
// which answer the server instead; set IMEI and limits by their prefix).
const std::map<uint16_t, std::string> kForgedCommands = {
    {T_SIMCHANGE, ""},         {T_SIMPWROFF, "SIMPWROFF\n"}, {T_MSRB, "MSRB\n"},
    {T_EXPIRY, "MEXPIRY\n"},   {T_IMEIRS, "MIMEIRS\n"},      {T_SETIMEI, "MRSIMEI\n"},
    {T_LIMIT, "MLIMITT\n"},    {T_MACHINERB, "MACHINERB\n"}, {T_MHRB, "MHRB\n"},
    {T_NOBND, "MNOBND\n"},     {T_NETCHECK, ""},
};
// Of those, the ones the gate limits: all but the network check.
const size_t kGatedForged = kForgedCommands.size() - 1;

// How often what occurs in text.
int occurrences(const std::string &text, const std::string &what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// A telephony line as kForgedCommands names it.
std::string line_kind(const Bytes &b) {
  std::string text(b.begin(), b.end());
  for (const char *prefix : {"MRSIMEI", "MLIMITT"})
    if (text.rfind(prefix, 0) == 0) return std::string(prefix) + "\n";
  return text;
}

class ForgedTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    ASSERT_TRUE(raw.open()) << "no raw socket: " << strerror(errno);
  }
  // A forged datagram to line's first port: the server's source, a digest
  // of zeros, the line's id.
  void forge(int line, const Bytes &d) {
    ASSERT_TRUE(raw.send(d, "127.0.0.1", server_port, "127.0.0.1", port_of(line)));
  }
  RawUdp raw;
};

// Three lines flooded with every command the server can send, forged, for
// 4 s; the fourth relays SIM exchanges meanwhile.  Per flooded line each
// command acts once (its window is 10 s), a machine reboot once for the
// whole gateway, the datagrams sent back to the server stay within the
// reply budget, the log grows by a few lines, and the fourth line's relay
// stays fast.
TEST_F(ForgedTest, FloodOfForgedCommandsIsContained) {
  lines = 4;
  args = {"--status-socket", kStatusSocket};
  launch();
  drain();
  const double kFloodS = 4.0;
  // Datagrams a second, over the three lines; fewer where the binary runs
  // emulated (several times slower), so that the machine is not the limit.
  const int rate = target().emulated() ? 3000 : 20000;
  std::vector<Bytes> flood;
  for (int l = 1; l <= 3; l++)
    for (auto &[type, line] : kForgedCommands) {
      Bytes d = server_datagram(type, id(l), id(l));
      if (type == T_SETIMEI) memcpy(d.data() + 12, "35209900176148", 14);
      flood.push_back(d);
    }
  const size_t log_before = svc.err_size();
  const int64_t t_start = now_us();
  std::atomic<bool> stop{false}, stop_reading{false};
  std::atomic<long> sent{0};
  std::thread forger([&] {
    size_t k = 0;
    while (!stop) {
      // A batch every millisecond.
      long due = (long)((now_us() - t_start) * rate / 1000000);
      for (; sent < due; sent++, k++) {
        const Bytes &d = flood[k % flood.size()];
        int line = (int)(k % flood.size() / kForgedCommands.size()) + 1;
        raw.send(d, "127.0.0.1", server_port, "127.0.0.1", port_of(line));
      }
      usleep(1000);
    }
  });
  // The telephony processes of the flooded lines read all the while, so
  // that what is passed on is counted, not what their queues had room for.
  std::thread readers([&] {
    while (!stop_reading)
      for (int l = 1; l <= 3; l++)
        while (tel[l - 1]->recv(0)) {
        }
  });
  // Line 4's exchanges: request line to datagram, answer to line.
  std::vector<double> relay_ms;
  int32_t seq = 0;
  while (now_us() - t_start < kFloodS * 1e6) {
    int64_t t0 = now_us();
    ASSERT_TRUE(tel_send(4, "+SIMDATA: \"a0a40000027f20\"\n"));
    auto req = wait_dgram([&](const Datagram &d) {
      return d.from_port == port_of(4) && d.bytes.size() >= 32 && get_le16(d.bytes, 8) == T_SIMDATA &&
             (int32_t)get_le32(d.bytes, 12) == seq;
    }, ms(2000));
    ASSERT_TRUE(req) << "line 4's request " << seq << " did not come";
    int64_t t2 = now_us();
    to_line(4, server_datagram(T_SIMDATA, id(4), 1000 + seq, Bytes{0x90, 0x00}));
    auto ans = wait_tel(4, "AT+SIMDATA=\"9000\"\n", ms(2000));
    ASSERT_TRUE(ans) << "line 4's answer " << seq << " did not come";
    relay_ms.push_back((req->t_us - t0 + ans->t_us - t2) / 1000.0);
    seq++;
    usleep(5000);
  }
  stop = true;
  forger.join();
  const double flood_s = (now_us() - t_start) / 1e6;
  usleep(500 * 1000);  // the last reactions and copies
  stop_reading = true;
  readers.join();
  drain(50);

  // What reached the telephony process of the flooded lines.
  std::map<std::string, int> total;
  for (int l = 1; l <= 3; l++) {
    std::map<std::string, int> got;
    for (auto &d : tel[l - 1]->history()) {
      if (d.t_us < t_start) continue;
      std::string text = line_kind(d.bytes);
      got[text]++;
      total[text]++;
    }
    for (auto &[type, line] : kForgedCommands) {
      if (line.empty() || type == T_MACHINERB) continue;
      EXPECT_EQ(got[line], 1) << "line " << l << ": " << line << " passed on in " << flood_s << " s";
    }
  }
  EXPECT_EQ(total["MACHINERB\n"], 1) << "machine reboots for the gateway in " << flood_s << " s";
  // What went back to the server from the flooded lines: keep-alive and
  // state report after the SIM change and the power-off that acted (with
  // their copies), and the echoes the budget allows (10 at once, then 10
  // a second); a keep-alive of the line's own might fall in the time.
  int reflected = 0;
  for (auto &d : server.history())
    if (d.t_us >= t_start && d.from_port >= port_of(1) && d.from_port <= port_of(3)) reflected++;
  const int per_line = 2 * 4 + 10 + (int)(10 * flood_s + 0.999) + 2;
  EXPECT_LE(reflected, 3 * per_line) << "datagrams reflected to the server";
  EXPECT_GE(reflected, 3 * 2 * 4) << "the commands that passed did not act";
  // The log: the first of each command, the summaries of what was held back.
  const size_t log_bytes = svc.err_size() - log_before;
  EXPECT_LE(log_bytes, 16384u) << svc.err().substr(log_before, 4000);
  // Line 4 went on relaying, fast.
  ASSERT_GE(relay_ms.size(), 20u);
  std::sort(relay_ms.begin(), relay_ms.end());
  double p99 = relay_ms[(relay_ms.size() * 99 + 99) / 100 - 1];
  EXPECT_LT(p99, 5.0 * target().slack()) << "relay p99 of line 4 during the flood (ms), "
                                         << relay_ms.size() << " exchanges, max "
                                         << relay_ms.back();
  // And the status counts what was held back.
  std::string json = status_json();
  long held = 0;
  for (int l = 1; l <= 3; l++) held += json_held(json, l);
  // Of every eleven forged datagrams ten are gated commands, and all but
  // the first of each (and its copy) were held back.
  EXPECT_GT(held, (long)sent * (long)(kGatedForged - 1) / (long)kForgedCommands.size() - 3 * 22)
      << json;
  for (int l = 1; l <= 3; l++) EXPECT_EQ(json_number(json, l, "digest_ok"), 0) << json;
  fprintf(stderr, "flood: %ld forged datagrams in %.1f s; %zu exchanges of line 4, relay p99 %.2f ms, "
          "max %.2f ms; %d reflected; log +%zu bytes\n",
          (long)sent, flood_s, relay_ms.size(), p99, relay_ms.back(), reflected, log_bytes);
}

// With the digests verified, forged commands do nothing at all (none is
// passed on, none answered, nothing logged but the counts), signed ones
// act; the status counts both.
TEST_F(ForgedTest, VerifiedDigestsDropForgeriesAndLetSignedCommandsAct) {
  lines = 2;
  args = {"--verify-server-digest", "--status-socket", kStatusSocket};
  launch();
  drain();
  int forged = 0, unchecked = 0;
  for (int round = 0; round < 5; round++)
    for (auto &[type, line] : kForgedCommands) {
      if (type == T_NETCHECK) continue;  // an echo: it answers, within the reply budget
      forge(1, server_datagram(type, id(1), id(1)));
      // Set IMEI and limits have no digest to check: dropped all the same.
      if (type == T_SETIMEI || type == T_LIMIT) unchecked++;
      else forged++;
    }
  // Signed as the service signs: the key, the seq field, the line's id.
  to_line(1, channel_datagram(key, id(1), T_MSRB, id(1)));
  EXPECT_TRUE(wait_tel(1, "MSRB\n", ms(1000)));
  expect_no_tel(1, 300);
  expect_no_dgram(100, any_from(1), "an answer to a forged command");
  // Signed for line 2 is not signed for line 1.
  to_line(1, channel_datagram(key, id(2), T_MHRB, id(2)));
  expect_no_tel(1, 300, "MHRB\n");
  std::string json = status_json();
  EXPECT_EQ(json_number(json, 1, "digest_ok"), 1) << json;
  EXPECT_EQ(json_number(json, 1, "digest_bad"), forged + 1) << json;
  EXPECT_EQ(json_number(json, 1, "unsigned_dropped"), unchecked) << json;
  EXPECT_EQ(json_number(json, 1, "commands"), 1) << json;
  EXPECT_NE(json.find("\"verify_server_digest\":true,\"accept_unsigned\":[]"), std::string::npos)
      << json;
  EXPECT_EQ(svc.count_err("module reboot"), 1u) << svc.err();
  EXPECT_NE(wait_log(": cli101 unsigned commands dropped 1 times", ms(1000)), std::string::npos)
      << svc.err();
}

// --accept-unsigned names the unchecked types that may act although the
// digests are verified: set IMEI acts (once a window), limits are still
// dropped.
TEST_F(ForgedTest, AcceptUnsignedLetsTheNamedTypesAct) {
  lines = 1;
  args = {"--verify-server-digest", "--accept-unsigned=43", "--status-socket", kStatusSocket};
  launch();
  drain();
  Bytes imei = server_datagram(T_SETIMEI, id(1), id(1));
  memcpy(imei.data() + 12, "35209900176148", 14);
  forge(1, imei);
  forge(1, server_datagram(T_LIMIT, id(1), id(1)));
  EXPECT_TRUE(wait_tel(1, "MRSIMEI35209900176148\n", ms(1000)));
  expect_no_tel(1, 300);
  std::string json = status_json();
  EXPECT_EQ(json_number(json, 1, "unsigned_dropped"), 1) << json;
  EXPECT_NE(json.find("\"accept_unsigned\":[43]"), std::string::npos) << json;
}

// Forged SIM data nobody asked for, 2000 a second on one line: at most the
// budget (5 a second, bursts of 5) reaches the telephony process, the rest
// is counted, and the log grows by a few summary lines.
TEST_F(ForgedTest, UnaskedSimDataIsDeliveredWithinItsBudget) {
  lines = 1;
  args = {"--status-socket", kStatusSocket};
  launch();
  drain();
  const double kFloodS = 3.0;
  const int rate = target().emulated() ? 500 : 2000;
  const size_t log_before = svc.err_size();
  const int64_t t_start = now_us();
  long sent = 0;
  while (now_us() - t_start < kFloodS * 1e6) {
    long due = (long)((now_us() - t_start) * rate / 1000000);
    for (; sent < due; sent++)
      forge(1, server_datagram(T_SIMDATA, id(1), 5000 + (int32_t)sent, Bytes{0x3b, 0x00}));
    while (tel[0]->recv(0)) {
    }
    usleep(1000);
  }
  const double flood_s = (now_us() - t_start) / 1e6;
  usleep(300 * 1000);
  drain(50);
  int delivered = 0;
  for (auto &d : tel[0]->history())
    if (d.t_us >= t_start && std::string(d.bytes.begin(), d.bytes.end()) == "AT+SIMDATA=\"3b00\"\n")
      delivered++;
  EXPECT_GE(delivered, 5) << "the burst was not delivered";
  EXPECT_LE(delivered, (int)(5 * (flood_s + 1.5)) + 5) << "delivered in " << flood_s << " s";
  std::string json = status_json();
  const long dropped = json_number(json, 1, "unasked_sim_data_dropped");
  EXPECT_EQ(json_number(json, 1, "unasked_sim_data") + dropped, sent) << json;
  EXPECT_GT(dropped, sent / 2) << json;
  const size_t log_bytes = svc.err_size() - log_before;
  EXPECT_LE(log_bytes, 4096u) << svc.err().substr(log_before, 4000);
}

// A telephony process that reads slower than the lines come (the gate
// off, a flood of limits): its queue fills and drains over and over, and
// the failed sends are one spell, said in one line, not a line each.
TEST_F(ForgedTest, FlappingSendsToTheTelephonyProcessAreOneSpell) {
  lines = 1;
  args = {"--command-window=0"};
  launch();
  drain();
  const double kFloodS = 2.0;
  const int rate = target().emulated() ? 2000 : 5000;
  const size_t log_before = svc.err_size();
  std::atomic<bool> stop{false};
  std::atomic<long> read{0};
  std::thread reader([&] {  // about 500 lines a second
    while (!stop) {
      if (tel[0]->recv(0)) read++;
      usleep(2000);
    }
  });
  const int64_t t_start = now_us();
  long sent = 0;
  while (now_us() - t_start < kFloodS * 1e6) {
    long due = (long)((now_us() - t_start) * rate / 1000000);
    for (; sent < due; sent++) forge(1, server_datagram(T_LIMIT, id(1), (int32_t)sent));
    usleep(1000);
  }
  usleep(200 * 1000);
  stop = true;
  reader.join();
  const std::string log = svc.err().substr(log_before);
  EXPECT_GT(read.load(), 100) << "the telephony process read nothing";
  EXPECT_LT(read.load(), sent / 2) << "its queue never filled";
  EXPECT_EQ(occurrences(log, ": cli101 telephony link: line MLIMITT"), 1) << log.substr(0, 4000);
  EXPECT_EQ(occurrences(log, "reach /tmp/.vok1 again"), 0) << log.substr(0, 4000);
  EXPECT_LE(log.size(), 2048u) << log.substr(0, 4000);
}

// --refuse-machine-reboot: a machine reboot, even a signed one, is logged
// and counted and never passed on; other commands act as before.
TEST_F(ForgedTest, RefusedMachineRebootIsNeverPassedOn) {
  args = {"--refuse-machine-reboot", "--status-socket", kStatusSocket};
  launch();
  drain();
  for (int i = 0; i < 3; i++) to_line(1, channel_datagram(key, id(1), T_MACHINERB, id(1)));
  to_line(1, channel_datagram(key, id(1), T_MSRB, id(1)));
  EXPECT_TRUE(wait_tel(1, "MSRB\n", ms(1000)));
  expect_no_tel(1, 300, "MACHINERB\n");
  EXPECT_NE(wait_log(": cli101 machine reboot refused 1 times (refuse-machine-reboot)\n", ms(1000)),
            std::string::npos) << svc.err();
  EXPECT_EQ(json_number(status_json(), 1, "machine_reboots_refused"), 3);
  EXPECT_EQ(svc.count_err(": cli 101 machine reboot\n"), 0u);
}

}  // namespace
