// The move to a new local port after 300 s without a keep-alive answer.
// The binary runs on a clock ten times faster (a time-warping preload),
// so each test waits about 30 s instead of 300 s.  That preload cannot
// speed up an emulated ARM guest: there these tests are skipped.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "tests/system/sys_dns.h"
#include "tests/system/sys_fixture.h"

using namespace sys;

namespace {

constexpr double kSpeed = 10.0;

class PortChangeTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    run_on_faster_clock(kSpeed, true);  // the timers' deadlines are checked
  }
  // Real milliseconds for a span of the binary's clock.
  static int real(double binary_ms) { return (int)(binary_ms / kSpeed); }
};

TEST_F(PortChangeTest, UnansweredLineMovesAnsweredLineStays) {
  lines = 2;
  launch();
  int64_t start = now_ms();
  size_t moved = std::string::npos;
  // Answer every keep-alive of line 1 (about every 3 s here); line 2 gets
  // no answers and must move to 50012 after 300 s of its clock.
  while (now_ms() - start < real(300000) + 15000) {
    auto d = wait_dgram([](const Datagram &g) { return g.from_port == 50001 || g.from_port == 50012; }, 500);
    if (d && d->from_port == 50001 && get_le16(d->bytes, 8) == T_KEEPALIVE)
      to_line(1, server_datagram(T_KEEPALIVE, 101, 101));
    if (d && d->from_port == 50012) {
      EXPECT_EQ(d->bytes, expected(2, T_KEEPALIVE)) << "first datagram from the new port";
      // The log line was written before the datagram was sent, but the
      // reader of the service's stderr may not have caught up yet.
      moved = wait_log(": cli102 change local port:50012\n", 2000);
      break;
    }
  }
  ASSERT_NE(moved, std::string::npos) << "line 2 did not move to 50012";
  double after = (now_ms() - start) / 1000.0;
  EXPECT_GE(after, real(300000) / 1000.0 - 3) << "moved too early";
  EXPECT_EQ(svc.err().find("cli101 change local port"), std::string::npos) << "the answered line moved";
  // The old port is closed; the new one is the channel's socket.
  drain(20);
  to_line(2, server_datagram(T_MSRB), 50002);
  expect_no_tel(2, 300, "MSRB\n");
  to_line(2, server_datagram(T_MHRB), 50012);
  EXPECT_TRUE(wait_tel(2, "MHRB\n", 1000));
}

// A socket of another program on a local port, with or without
// SO_REUSEADDR.
class ForeignSocket {
 public:
  ForeignSocket(uint16_t port, bool reuse) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    if (reuse) setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (bind(fd_, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~ForeignSocket() {
    if (fd_ >= 0) close(fd_);
  }
  ForeignSocket(const ForeignSocket &) = delete;
  ForeignSocket &operator=(const ForeignSocket &) = delete;
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
 private:
  int fd_ = -1;
};

// The next ports of both lines are held by other programs: line 1's by a
// socket without SO_REUSEADDR (the channel's bind fails), line 2's by one
// with it (the bind alone would succeed and share the port).  Both lines
// move on to the port after, and the process goes on.
TEST_F(PortChangeTest, PortHeldByAnotherProgramIsPassedOver) {
  ForeignSocket plain(50011, false), reusing(50012, true);
  ASSERT_TRUE(plain.ok() && reusing.ok());
  lines = 2;
  launch();
  std::map<uint16_t, Datagram> first;  // first datagram from each new port
  int64_t end = now_ms() + real(300000) + 15000;
  while (first.size() < 2 && now_ms() < end) {
    auto d = wait_dgram([](const Datagram &g) { return g.from_port > 50002; }, 500);
    if (d && !first.count(d->from_port)) first[d->from_port] = *d;
    ASSERT_TRUE(svc.running()) << "the service ended at the port change\n" << svc.err();
  }
  ASSERT_TRUE(first.count(50021)) << "line 1 did not move to 50021\n" << svc.err();
  ASSERT_TRUE(first.count(50022)) << "line 2 did not move to 50022\n" << svc.err();
  EXPECT_EQ(first[50021].bytes, expected(1, T_KEEPALIVE));
  EXPECT_EQ(first[50022].bytes, expected(2, T_KEEPALIVE));
  EXPECT_EQ(first.size(), 2u) << "datagrams from a held port";
  for (const char *line : {": cli101 local port 50011 busy\n", ": cli102 local port 50012 busy\n",
                           ": cli101 change local port:50021\n", ": cli102 change local port:50022\n"})
    EXPECT_NE(wait_log(line, 2000), std::string::npos) << line << svc.err();
  // The channels took nothing away from the other programs.
  UdpPeer sender;
  ASSERT_TRUE(sender.open("127.0.0.1", 0));
  ASSERT_TRUE(sender.send_to(bytes_of("mine"), 50012));
  struct pollfd p = {reusing.fd(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 1000), 1) << "a datagram for the other program went elsewhere";
  // The new ports are the channels' sockets.
  to_line(1, server_datagram(T_MHRB), 50021);
  EXPECT_TRUE(wait_tel(1, "MHRB\n", 1000));
}

// Only when no port of the cycle can be bound does the process end, with
// status 1 so that a supervisor restarts it.  The line's own first port is
// shared with another program that set SO_REUSEADDR too (so that the
// service can start); the SIM server's stand-in holds 56011, which lies in
// line 1's cycle; every other port of the cycle is held outright.
TEST_F(PortChangeTest, NoFreePortInTheCycleEndsTheProcessWithStatus1) {
  struct rlimit rl;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_cur < 1200 && rl.rlim_max >= 1200) {
    rl.rlim_cur = 1200;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
  }
  std::vector<std::unique_ptr<ForeignSocket>> held;
  held.push_back(std::make_unique<ForeignSocket>(50001, true));
  for (int p = 50011; p <= 60000; p += 10)
    if (p != server_port) held.push_back(std::make_unique<ForeignSocket>(p, false));
  for (auto &h : held) ASSERT_TRUE(h->ok()) << "descriptor limit " << rl.rlim_cur;
  launch();
  expect_exit = true;
  int status = svc.wait_exit(real(300000) + 15000);
  EXPECT_EQ(status, 1) << "exit status when no port can be had";
  std::string err = svc.err();
  EXPECT_NE(err.find(": listen sock failed!: Address already in use\n"), std::string::npos) << err;
  EXPECT_NE(err.find(": cli101 local port 59991 busy\n"), std::string::npos);
  EXPECT_NE(err.find(": cli101 local port 56011 busy\n"), std::string::npos);
  EXPECT_NE(err.find(": cli101 local port 50001 busy\n"), std::string::npos);
}

size_t count_of_text(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
  return n;
}

int children_of(pid_t pid) { return (int)child_pids(pid).size(); }

// The lines' server is unknown at the start (the name server refuses the
// name); at their port change the one lookup they share hangs in the name
// server.  Meanwhile the loop serves the lines: every "MCUE" from the
// telephony process reaches line 1's serial port within 50 ms.  The
// resolver gives up after its own 2 s; the messages of a failed lookup
// follow, once for both lines, and no child is left.
TEST_F(PortChangeTest, HungNameServerAtAPortChangeStallsNoLine) {
  ASSERT_TRUE(write_text_file("/tmp/hosts.dns", "127.0.0.1 localhost\n"));
  ASSERT_TRUE(bind_file("/tmp/hosts.dns", "/etc/hosts"));
  NameServer dns;
  ASSERT_TRUE(dns.start([](int) { return NameServer::NO_SUCH_NAME; }, "timeout:2 attempts:1"));
  lines = 2;
  serial = true;
  prepare_settings();
  settings["VOK_SVR"] = "sim.example";
  launch(false);
  // The start-up's failed lookup ends with its "not found" line, written
  // after "dns name error:" and read from the pipe on its own: only once
  // that line is complete does the rest of the log belong to the port change.
  size_t start_failed = wait_log(": server sim.example not found (", 5000);
  ASSERT_NE(start_failed, std::string::npos) << svc.err();
  size_t start_end = wait_log("\n", 2000, start_failed);
  ASSERT_NE(start_end, std::string::npos) << svc.err();
  const size_t after_start = start_end + 1;
  ASSERT_NE(svc.err().rfind("dns name error:", start_failed), std::string::npos) << svc.err();
  const size_t queries_at_start = dns.queries().size();
  ASSERT_GE(queries_at_start, 1u);
  dns.set_policy([](int) { return NameServer::SWALLOW; });

  std::vector<std::pair<int64_t, double>> mcue;  // when sent, how long to the port
  int64_t end = now_ms() + real(300000) + 20000;
  int64_t hang_at = 0;  // real time of the first unanswered query
  int most_children = 0;
  while (now_ms() < end && (hang_at == 0 || now_us() < hang_at + 3000000)) {
    if (!hang_at && dns.queries().size() > queries_at_start) hang_at = dns.queries()[queries_at_start];
    if (hang_at) most_children = std::max(most_children, children_of(svc.pid()));
    int64_t t0 = now_us();
    ASSERT_TRUE(tel_send(1, "MCUE\n"));
    Bytes got = pty[0]->read_bytes(4, 2000);
    ASSERT_EQ(got, bytes_of("MCUE")) << svc.err();
    mcue.push_back({t0, (now_us() - t0) / 1000.0});
    usleep(20000);
  }
  ASSERT_NE(hang_at, 0) << "no name server was asked at the port change\n" << svc.err();
  size_t at = wait_log(": cli102 change local port:50012\n", 2000);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(most_children, 1) << "the lines did not share one lookup";
  int in_window = 0;
  double worst = 0;
  for (auto &[t, ms] : mcue) {
    if (t < hang_at - 500000) continue;
    in_window++;
    worst = std::max(worst, ms);
  }
  EXPECT_GE(in_window, 20) << "too few lines while the name server hung";
  EXPECT_LE(worst, 50.0) << "the loop stood still while the lines waited for their name server";
  // The lookup failed as one at the start fails, said once for both lines.
  EXPECT_NE(wait_log("gethostbyname error for host sim.example:", 10000, at), std::string::npos)
      << svc.err();
  EXPECT_NE(wait_log(": cli102 down=0\n", 5000, at), std::string::npos) << "no keep-alive run";
  ASSERT_NE(wait_log(": cli101 down=0\n", 5000, at), std::string::npos);
  std::string after = svc.err().substr(after_start);
  EXPECT_EQ(count_of_text(after, "dns name error:"), 1u) << after;
  EXPECT_EQ(count_of_text(after, ": server sim.example not found ("), 1u) << after;
  EXPECT_EQ(after.find("SYSERROR"), std::string::npos) << "a send to the unknown server was logged\n"
                                                        << after;
  int64_t until = now_ms() + 5000;
  while (children_of(svc.pid()) > 0 && now_ms() < until) usleep(10000);
  EXPECT_EQ(children_of(svc.pid()), 0) << "a resolver child was left behind";
  unbind("/etc/hosts");
}

// A server name that could not be resolved at start-up is looked up again
// at the first port change: found in the hosts file, or by a name server
// that answers only the resolver's second try, a second after the first.
// The login goes out when the address is there, then the keep-alive.
enum class Source { HOSTS_FILE, SLOW_NAME_SERVER };

class ResolvedAgainTest : public PortChangeTest, public ::testing::WithParamInterface<Source> {};

TEST_P(ResolvedAgainTest, UnresolvedNameIsResolvedAgainAtPortChange) {
  ASSERT_TRUE(write_text_file("/tmp/hosts.pc", "127.0.0.1 localhost\n"));
  ASSERT_TRUE(bind_file("/tmp/hosts.pc", "/etc/hosts"));
  NameServer dns;
  if (GetParam() == Source::SLOW_NAME_SERVER) {
    ASSERT_TRUE(dns.start([](int) { return NameServer::NO_SUCH_NAME; }, "timeout:1 attempts:2"));
  }
  prepare_settings();
  settings["VOK_SVR"] = "sim.example:56011";
  launch(false);
  ASSERT_NE(wait_log("dns name error:", 5000), std::string::npos) << svc.err();
  EXPECT_FALSE(server.recv(200));
  if (GetParam() == Source::HOSTS_FILE) {
    // The name appears (same file, rewritten in place).
    ASSERT_TRUE(write_text_file("/tmp/hosts.pc", "127.0.0.1 sim.example\n"));
  } else {
    size_t asked = dns.queries().size();
    dns.set_policy([asked](int n) {
      return (size_t)n == asked ? NameServer::SWALLOW : NameServer::ANSWER;
    });
  }
  auto first = server.recv(real(300000) + 15000);
  ASSERT_TRUE(first) << "nothing reached the server after the port change\n" << svc.err();
  EXPECT_EQ(first->from_port, 50011);
  EXPECT_EQ(first->bytes, expected(1, T_LOGIN)) << describe(first->bytes);
  auto keepalive = wait_dgram([](const Datagram &d) {
    return d.from_port == 50011 && get_le16(d.bytes, 8) == T_KEEPALIVE;
  }, 2000);
  EXPECT_TRUE(keepalive) << "no keep-alive after the login";
  size_t moved = wait_log(": cli101 change local port:50011\n", 2000);
  ASSERT_NE(moved, std::string::npos);
  EXPECT_NE(wait_log(": server ip: 127.0.0.1:56011\n", 2000, moved), std::string::npos);
  if (GetParam() == Source::SLOW_NAME_SERVER) {
    auto q = dns.queries();
    ASSERT_GE(q.size(), 2u);
    EXPECT_GE(first->t_us - q[q.size() - 2], 900000) << "the login came before the address";
  }
  unbind("/etc/hosts");
}

INSTANTIATE_TEST_SUITE_P(PortChange, ResolvedAgainTest,
                         ::testing::Values(Source::HOSTS_FILE, Source::SLOW_NAME_SERVER),
                         [](const auto &info) {
                           return info.param == Source::HOSTS_FILE ? "HostsFile" : "SlowNameServer";
                         });

}  // namespace

namespace {

// "REGSTART" arms the second monitor request for 480 s: with the status
// still not "LOGIN" and no check in between (a monitor period longer than
// that), "MHRB" follows; "MLOGIN" stops it, and "MLOGOUT" sets it back to
// 1200 s.
TEST_F(PortChangeTest, RegistrationStartLeadsToHardRebootAfter480s) {
  lines = 3;
  args = {"-t", "2000"};
  launch();
  for (int l = 1; l <= 3; l++) cfg.set("LINE" + std::to_string(l) + "_GSM_STATUS", "SEARCHING");
  int64_t t0 = now_ms();
  ASSERT_TRUE(tel_send(1, "REGSTART\n"));
  ASSERT_TRUE(tel_send(2, "REGSTART\n"));
  ASSERT_TRUE(tel_send(2, "MLOGIN\n"));
  ASSERT_TRUE(tel_send(3, "REGSTART\n"));
  ASSERT_TRUE(tel_send(3, "MLOGOUT\n"));
  auto hrb = wait_tel(1, "MHRB\n", real(480000) + 15000);
  ASSERT_TRUE(hrb) << "no MHRB after REGSTART";
  double after = (now_ms() - t0) / 1000.0;
  EXPECT_GE(after, real(480000) / 1000.0 - 3);
  expect_no_tel(1, 0, "MSRB\n");
  expect_no_tel(2, 2000, "MHRB\n");
  expect_no_tel(3, 0, "MHRB\n");
}

}  // namespace
