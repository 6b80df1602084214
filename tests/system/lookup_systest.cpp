// The start of a service whose SIM server is a name that only a name
// server knows: the start never waits for it.  The name server is the
// tests' own stand-in on 127.0.0.1:53 of the private network, reached
// through resolver files bound in the private mount namespace.
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <set>

#include "tests/system/sys_dns.h"
#include "tests/system/sys_fixture.h"

using namespace sys;

namespace {

// The local UDP ports bound in this network namespace.
std::set<int> udp_ports() {
  std::set<int> ports;
  FILE *f = fopen("/proc/net/udp", "r");
  if (!f) return ports;
  char line[512];
  while (fgets(line, sizeof line, f)) {
    unsigned port = 0;
    if (sscanf(line, " %*d: %*x:%x", &port) == 1) ports.insert((int)port);
  }
  fclose(f);
  return ports;
}

class LookupTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    ASSERT_TRUE(write_text_file("/tmp/hosts.lookup", "127.0.0.1 localhost\n"));
    ASSERT_TRUE(bind_file("/tmp/hosts.lookup", "/etc/hosts"));
    prepare_settings();
    settings["VOK_SVR"] = "sim.example";
  }
  void TearDown() override {
    ServiceTest::TearDown();
    dns.stop();
    unbind("/etc/hosts");
  }
  NameServer dns;
};

// A name server that swallows every query: within 1 s of the start every
// line has its socket on 50000 + line and its telephony link (which says
// "MSTATE"), nothing has gone to the server, and a SIGTERM or SIGINT then
// ends the service within 1 s with the clean stop's status, the lookup's
// child with it.
class SwallowingNameServerTest : public LookupTest, public ::testing::WithParamInterface<int> {};

TEST_P(SwallowingNameServerTest, HoldsUpNoStart) {
  const int sig = GetParam();
  ASSERT_TRUE(dns.start([](int) { return NameServer::SWALLOW; }, "timeout:5 attempts:2"));
  lines = 8;
  settings["TELPORT"] = "8";
  const int64_t t0 = now_ms();
  launch(false);
  for (int l = 1; l <= lines; l++) {
    int left = (int)(t0 + ms(1000) - now_ms());
    ASSERT_TRUE(wait_tel(l, "MSTATE\n", std::max(left, 0)))
        << "line " << l << " not there within " << ms(1000) << " ms\n" << svc.err();
  }
  std::set<int> ports = udp_ports();
  for (int l = 1; l <= lines; l++) EXPECT_TRUE(ports.count(50000 + l)) << "no socket of line " << l;
  EXPECT_LE(now_ms() - t0, ms(1000));
  // The lookup is under way: the name server was asked, by one child.
  int64_t until = now_ms() + ms(2000);
  while (dns.queries().empty() && now_ms() < until) usleep(5000);
  ASSERT_FALSE(dns.queries().empty()) << "nobody asked the name server";
  std::vector<pid_t> children = child_pids(svc.pid());
  EXPECT_EQ(children.size(), 1u) << "one lookup for all lines";
  EXPECT_FALSE(server.recv(0)) << "a datagram without a server address";
  usleep(300 * 1000);  // the lookup waits for its answer, the loop does not
  const int64_t t_term = now_ms();
  ASSERT_EQ(kill(svc.pid(), sig), 0);
  expect_exit = true;
  EXPECT_EQ(svc.wait_exit(ms(1000)), 0) << "no clean stop within " << ms(1000) << " ms\n"
                                        << svc.err();
  EXPECT_LE(now_ms() - t_term, ms(1000));
  EXPECT_NE(svc.err().find(std::string(": stopping on ") + (sig == SIGTERM ? "SIGTERM" : "SIGINT") + "\n"),
            std::string::npos) << svc.err();
  for (pid_t c : children) {
    until = now_ms() + 1000;
    while (process_alive(c) && now_ms() < until) usleep(5000);
    EXPECT_FALSE(process_alive(c)) << "the lookup's child " << c << " outlived the service";
  }
  for (int l = 1; l <= lines; l++)
    EXPECT_NE(access(("/tmp/.vok_cli" + std::to_string(l)).c_str(), F_OK), 0) << "line " << l;
}

INSTANTIATE_TEST_SUITE_P(Lookup, SwallowingNameServerTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto &info) { return info.param == SIGTERM ? "SIGTERM" : "SIGINT"; });

// A name server that answers only the resolver's second try, a second
// after the first: the lines are there at once, the one lookup they share
// asks no more than those two times, and every line logs in once the
// answer is there (login and state report, each with its copy).
TEST_F(LookupTest, LinesLogInWhenTheSharedLookupAnswers) {
  ASSERT_TRUE(dns.start([](int n) { return n == 0 ? NameServer::SWALLOW : NameServer::ANSWER; },
                        "timeout:1 attempts:2"));
  lines = 4;
  settings["TELPORT"] = "4";
  launch(false);
  for (int l = 1; l <= lines; l++) ASSERT_TRUE(wait_tel(l, "MSTATE\n", ms(1000))) << "line " << l;
  EXPECT_FALSE(server.recv(300)) << "a login before the answer";  // the answer takes 1 s
  for (int l = 1; l <= lines; l++) {
    auto login = wait_exact(l, expected(l, T_LOGIN), ms(5000));
    ASSERT_TRUE(login) << "no login of line " << l << "\n" << svc.err();
    auto q = dns.queries();
    ASSERT_GE(q.size(), 2u);
    EXPECT_GE(login->t_us, q[1]) << "line " << l << " logged in before the answer";
    EXPECT_TRUE(wait_exact(l, expected(l, T_LOGOUT), ms(1000))) << "line " << l;
    EXPECT_TRUE(wait_exact(l, expected(l, T_LOGIN), ms(1000))) << "line " << l << "'s copy";
  }
  EXPECT_EQ(dns.queries().size(), 2u) << "more than one lookup for the lines";
  EXPECT_EQ(svc.count_err(": server ip: 127.0.0.1:56011\n"), (size_t)lines);
  EXPECT_EQ(svc.count_err("dns name error"), 0u);
}

// A name server that says the name does not exist: one line on standard
// error as ever, one log line that names the host and what the lines do,
// whatever the number of lines, and nothing logged for the datagrams that
// the lines then cannot send.  The status shows the whole name.
TEST_F(LookupTest, UnknownNameIsReportedOnceAndShownWhole) {
  ASSERT_TRUE(dns.start([](int) { return NameServer::NO_SUCH_NAME; }, "timeout:1 attempts:1"));
  lines = 3;
  settings["TELPORT"] = "3";
  settings["VOK_SVR"] = "a-rather-long-sim-server-name.example:56011";
  launch(false);
  ASSERT_NE(wait_log("dns name error:", ms(5000)), std::string::npos) << svc.err();
  ASSERT_NE(wait_log(": server a-rather-long-sim-server-name.example not found (", ms(1000)),
            std::string::npos) << svc.err();
  // State reports from the telephony side: nothing to send them to.
  for (int l = 1; l <= lines; l++) ASSERT_TRUE(tel_send(l, "MBUSY\n"));
  ASSERT_EQ(kill(svc.pid(), SIGUSR1), 0);
  ASSERT_NE(wait_log(": vok_module status at ", ms(3000)), std::string::npos);
  ASSERT_NE(wait_log("   3    103 line", ms(2000)), std::string::npos) << svc.err();
  std::string log = svc.err();
  EXPECT_EQ(svc.count_err("dns name error:"), 1u) << log;
  EXPECT_EQ(svc.count_err(" not found ("), 1u) << log;
  EXPECT_NE(log.find("): the lines send nothing to the server until it is, looked up again at the "
                     "next port change\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("SYSERROR"), std::string::npos) << log;
  EXPECT_EQ(log.find("Send module state"), std::string::npos) << log;
  EXPECT_NE(log.find(" unresolved a-rather-long-sim-server-name.example:56011 "), std::string::npos)
      << "the status cut the name\n" << log;
  EXPECT_FALSE(server.recv(0));
}

}  // namespace

namespace {

// The hosts file's comments are no entries: neither a line commented out
// nor the tail of a long comment line gives the server's address, and the
// name server is asked instead (its answer: 127.0.0.1, where the stand-in
// of the SIM server is).
struct CommentCase {
  const char *name;
  std::string hosts;
};

class HostsCommentTest : public LookupTest, public ::testing::WithParamInterface<CommentCase> {};

TEST_P(HostsCommentTest, CommentedEntryIsPassedOver) {
  ASSERT_TRUE(write_text_file("/tmp/hosts.lookup", "127.0.0.1 localhost\n" + GetParam().hosts));
  ASSERT_TRUE(dns.start([](int) { return NameServer::ANSWER; }, "timeout:1 attempts:1"));
  launch();  // logs in with 127.0.0.1
  EXPECT_NE(wait_log(": server ip: 127.0.0.1:56011\n", ms(1000)), std::string::npos) << svc.err();
  EXPECT_EQ(svc.count_err("127.0.0.9"), 0u) << svc.err();
  EXPECT_FALSE(dns.queries().empty()) << "the name server was not asked";
}

INSTANTIATE_TEST_SUITE_P(
    Lookup, HostsCommentTest,
    ::testing::Values(CommentCase{"LineCommentedOut", "#127.0.0.9 sim.example\n"},
                      // 127 characters, then what a reader of 127-character
                      // pieces takes for a line of its own.
                      CommentCase{"TailOfALongComment",
                                  "#" + std::string(126, 'x') + " 127.0.0.9 sim.example\n"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
