// Channel session against a stand-in SIM server on loopback and a
// stand-in telephony process on "/tmp/.vok%d", inside private mount and
// network namespaces.  Timers and the event loop are the real ones; where
// a schedule is checked to the millisecond the timers' clock is moved by
// hand instead of waiting.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/callback.h"
#include "app/channels.h"
#include "app/cli.h"
#include "app/mmon.h"
#include "app/proto.h"
#include "app/resolver.h"
#include "app/server_lookup.h"
#include "app/uart.h"
#include "lib/app/options.h"
#include "lib/log/log.h"
#include "lib/util/utils.h"
#include "tests/unit/channel_fixture.h"
#include "tests/unit/cli_test_support.h"
#include "tests/unit/hex_bytes.h"
#include "tests/unit/ns_main.h"
#include "tests/unit/test_ns.h"

using namespace clitest;

namespace {

// ---- line 1, gateway id 1: id 101 -------------------------------------------

class Line1 : public ::testing::Test {
 protected:
  static Channel *ch;
  static std::string log;
  static void SetUpTestSuite() {
    StderrCapture err;
    ch = new Channel(1, 1);
    log = err.take();
  }
};
Channel *Line1::ch = nullptr;
std::string Line1::log;

// The login for id 101: the keep-alive's digest (same seq and id) with type 3.
const char LOGIN_101[] = "78562143" "65000000" "0300" "0200" "65000000"
                         "ad9631dee0a3e7602d3ae0892e35f0c8";
const char KEEPALIVE_101[] = "78562143" "65000000" "0100" "0200" "65000000"
                             "ad9631dee0a3e7602d3ae0892e35f0c8";

TEST_F(Line1, CreationLogsInReportsState30TwiceEachAndSendsMstate) {
  ASSERT_NE(ch->c, nullptr);
  EXPECT_EQ(ch->c->id, 101);
  EXPECT_EQ(ch->c->local_port, 50001);
  EXPECT_EQ(bound_port(ch->c->sock), 50001);
  ASSERT_TRUE(ch->wait_datagrams(4));
  ch->settle(100);
  ASSERT_EQ(ch->got.size(), 4u);
  EXPECT_EQ(ch->got[0], hex(LOGIN_101));
  EXPECT_EQ(type_of(ch->got[1]), 30);
  EXPECT_EQ(ch->got[1].size(), 32u);
  // The copies, byte for byte the same.
  std::vector<Bytes> copies = {ch->got[2], ch->got[3]};
  std::vector<Bytes> firsts = {ch->got[0], ch->got[1]};
  // Compared as a multiset by equality alone: sorting byte vectors makes
  // g++ 12 at -O3 report -Wstringop-overread (a false positive) in the
  // three-way comparison that std::sort inlines.
  EXPECT_TRUE(std::is_permutation(copies.begin(), copies.end(), firsts.begin(), firsts.end()));
  ASSERT_EQ(ch->lines.size(), 1u);
  EXPECT_EQ(ch->lines[0], "MSTATE\n");
  EXPECT_NE(log.find("Creating cli1\n"), std::string::npos);
  EXPECT_NE(log.find("id=101\n"), std::string::npos);
  EXPECT_NE(log.find(": server ip: 127.0.0.1:" + std::to_string(ch->server.port()) + "\n"),
            std::string::npos);
  EXPECT_NE(log.find("timeout=10000\n"), std::string::npos);
  EXPECT_EQ(log.find("secret"), std::string::npos);
  ch->clear();
}

TEST_F(Line1, KeepAliveForId101IsExactAndGoesOutTwice) {
  ch->clear();
  StderrCapture err;
  keepAlive(ch->c);
  ASSERT_TRUE(ch->wait_datagrams(2));
  ch->settle(60);
  ASSERT_EQ(ch->got.size(), 2u);
  EXPECT_EQ(ch->got[0], hex(KEEPALIVE_101));
  EXPECT_EQ(ch->got[1], hex(KEEPALIVE_101));
  EXPECT_TRUE(ch->wait_line("MSTATE\n"));
  std::string log = err.take();
  EXPECT_NE(log.find("keepAlive(): session.cpp: "), std::string::npos);
  EXPECT_NE(log.find(": cli101 down=0\n"), std::string::npos);
  EXPECT_NE(log.find(": cli101 keepalive\n"), std::string::npos);
  EXPECT_TRUE(timer_armed(ch->c->keepalive_timer));
}

TEST_F(Line1, DownSuppressesKeepAliveAndStateReportsButNotMstate) {
  ch->clear();
  StderrCapture err;
  ch->c->down = 1;
  keepAlive(ch->c);
  report_module_state(ch->c, MSTATE_BUSY);
  EXPECT_TRUE(ch->wait_line("MSTATE\n"));
  ch->settle(100);
  EXPECT_TRUE(ch->got.empty());  // neither datagram nor second copy
  std::string log = err.take();
  EXPECT_NE(log.find(": cli101 down=1\n"), std::string::npos);
  EXPECT_EQ(log.find("keepalive"), std::string::npos);
  ch->c->down = 0;
}

TEST_F(Line1, CallTimeReportOf0x10) {
  ch->clear();
  ch->tel.send("GEXP0x10\n");
  ASSERT_TRUE(ch->wait_datagrams(2));
  ch->settle(60);
  ASSERT_EQ(ch->got.size(), 2u);
  EXPECT_EQ(ch->got[0].size(), 36u);
  EXPECT_EQ(type_of(ch->got[0]), 70);
  EXPECT_EQ(Bytes(ch->got[0].begin() + 32, ch->got[0].end()), hex("10000000"));
  EXPECT_EQ(ch->got[0], ch->got[1]);
}

TEST_F(Line1, SeqWrapsToTheSmallestValue) {
  ch->clear();
  ch->c->seq = INT32_MAX;
  unsigned char req[] = {0xA0};
  send_uart_msg(ch->c, req, 1);
  send_uart_msg(ch->c, req, 1);
  EXPECT_EQ(ch->c->seq, INT32_MIN + 1);
  ASSERT_TRUE(ch->wait_datagrams(2));
  EXPECT_EQ(seq_of(ch->got[0]), INT32_MAX);
  EXPECT_EQ(seq_of(ch->got[1]), INT32_MIN);
  // MD5("secret" "-2147483648" "65")
  EXPECT_EQ(Bytes(ch->got[1].begin() + 16, ch->got[1].begin() + 32),
            hex("fe14fe734fbe26aaf03c44484d9ba6eb"));
  ch->c->seq = 0;
  ch->settle(60);
}

TEST_F(Line1, PortCycleOfLine1) {
  StderrCapture err;  // a few thousand log lines
  ch->clear();
  std::vector<int> ports;
  for (int i = 0; i < 1001; i++) {
    cli_change_local_port(ch->c);
    ports.push_back(ch->c->local_port);
    ASSERT_EQ(bound_port(ch->c->sock), ch->c->local_port);
    if (i == 0) {
      // A keep-alive goes out from the new port at once.
      int from = 0;
      std::vector<Bytes> d = ch->server.take(&from);
      ASSERT_EQ(d.size(), 1u);
      EXPECT_EQ(d[0], hex(KEEPALIVE_101));
      EXPECT_EQ(from, 50011);
    }
  }
  EXPECT_EQ(ports[0], 50011);
  EXPECT_EQ(ports[1], 50021);
  EXPECT_EQ(ports[998], 59991);
  EXPECT_EQ(ports[999], 50001);  // 60001 is above the limit
  EXPECT_EQ(ports[1000], 50011);
  EXPECT_TRUE(timer_armed(ch->c->port_timer));
  EXPECT_NE(err.take().find(": cli101 change local port:59991\n"), std::string::npos);
  // Back to the first port for the other tests.
  while (ch->c->local_port != 50001) cli_change_local_port(ch->c);
  ch->settle(100);
  ch->clear();
}

TEST_F(Line1, DatagramsFromAnyOtherSourceAreDropped) {
  ch->clear();
  FakeServer other;
  other.send_to(ch->c->local_port, server_msg(MSG_MODULE_REBOOT));
  ch->settle(100);
  EXPECT_TRUE(ch->lines.empty());
  ch->from_server(server_msg(MSG_MODULE_REBOOT));
  EXPECT_TRUE(ch->wait_line("MSRB\n"));
}

TEST(PortCycle, Line10UsesPort60000AndWraps) {
  StderrCapture err;
  Channel ch(10);
  ASSERT_NE(ch.c, nullptr);
  std::vector<int> ports = {ch.c->local_port};
  for (int i = 0; i < 1000; i++) {
    cli_change_local_port(ch.c);
    ports.push_back(ch.c->local_port);
  }
  EXPECT_EQ(ports[0], 50010);
  EXPECT_EQ(ports[1], 50020);
  EXPECT_EQ(ports[999], 60000);
  EXPECT_EQ(bound_port(ch.c->sock), 50010);
  EXPECT_EQ(ports[1000], 50010);
  pump_for(60);
}

TEST(PortCycle, PortOfAnotherLineIsPassedOver) {
  Channel a(31), b(41);
  ASSERT_NE(a.c, nullptr);
  ASSERT_NE(b.c, nullptr);
  cli_change_local_port(a.c);  // 50041 belongs to line 41
  EXPECT_EQ(a.c->local_port, 50051);
  EXPECT_EQ(bound_port(a.c->sock), 50051);
  cli_change_local_port(b.c);
  EXPECT_EQ(b.c->local_port, 50061);  // 50051 is line 31's now
  cli_change_local_port(a.c);
  EXPECT_EQ(a.c->local_port, 50071);
  pump_for(60);
}

// ---- bounds on what a peer can make a channel hold --------------------------

TEST(Bounds, PendingCopiesAreCappedAndTheOldestDroppedFirst) {
  Channel ch(32);
  ch.settle(60);
  ch.clear();
  // One telephony datagram of call-time lines: each report and its copy.
  const int n = CLI_PENDING_COPIES_MAX + 4;
  std::string text;
  for (int i = 1; i <= n; i++) text += "GEXP" + std::to_string(i) + "\n";
  ch.tel.send(text);
  ASSERT_TRUE(ch.wait_datagrams(n));
  // The call-time reports' copies are on the session list, chained whole.
  EXPECT_LE(ch.c->session_msgs.count, CLI_PENDING_COPIES_MAX);
  EXPECT_EQ(chained(ch.c->session_msgs), ch.c->session_msgs.count);
  ch.settle(80);
  std::map<uint32_t, int> sends;
  for (auto &d : ch.got)
    if (type_of(d) == MSG_CALL_TIME) sends[get_le32(d.data() + 32)]++;
  for (int i = 1; i <= n; i++)
    EXPECT_EQ(sends[(uint32_t)i], i <= n - CLI_PENDING_COPIES_MAX ? 1 : 2) << "report " << i;
  EXPECT_EQ(ch.c->resend_msgs.count, 0);
  EXPECT_EQ(ch.c->session_msgs.count, 0);  // each freed after its copy
  EXPECT_EQ(ch.c->session_msgs.first, nullptr);
  // Cancelling copies takes only those of SIM data.
  ch.clear();
  ch.tel.send("GEXP77\n+SIMDATA: \"a0\"\n");
  ASSERT_TRUE(ch.wait_datagrams(2));
  clean_rsmsg(ch.c);
  ch.settle(80);
  int sim = 0, call = 0;
  for (auto &d : ch.got) (type_of(d) == MSG_SIM_DATA ? sim : call)++;
  EXPECT_EQ(sim, 1);
  EXPECT_EQ(call, 2);
  handle_sim_response(ch.c);
}

// ---- SIM reset, telephony lines ---------------------------------------------

TEST(Session, SimResetClearsAllSimStateAndSendsOnce) {
  Channel ch(17);
  ch.settle(60);
  ch.clear();
  ch.tel.send("+SIMDATA: \"a0\"\n");
  ASSERT_TRUE(pump_until([&] { ch.collect(); return ch.got.size() == 1; }, 3000));
  ch.from_server(server_msg(MSG_SIM_DATA, 77, {0x90}));
  ASSERT_TRUE(ch.wait_line("AT+SIMDATA=\"90\"\n"));
  ch.tel.send("+SIMDATA: \"b0\"\n");
  ASSERT_TRUE(pump_until([&] { return ch.c->sim_request_len == 1 && ch.c->sim_request[0] == 0xB0; }, 3000));
  ch.collect();
  ch.got.clear();
  QueueInput(&ch.c->to_module, 0x55);
  EXPECT_EQ(ch.c->seqs.count, 1);
  EXPECT_GE(ch.c->resend_msgs.count, 1);
  StderrCapture err;
  ch.tel.send("+simreset\n");  // case does not matter
  ASSERT_TRUE(ch.wait_datagrams(1));
  ch.settle(80);
  ASSERT_EQ(ch.got.size(), 1u);  // no copy, and the SIM copy was cancelled
  EXPECT_EQ(type_of(ch.got[0]), MSG_SIM_RESET);
  EXPECT_EQ(ch.c->seqs.count, 0);
  EXPECT_EQ(ch.c->resend_msgs.count, 0);
  EXPECT_EQ(ch.c->sim_request_len, 0);
  EXPECT_EQ(ch.c->from_module, nullptr);  // line mode collects no module bytes
  EXPECT_EQ(QueueGetDataCount(&ch.c->to_module), 0);
  EXPECT_FALSE(timer_armed(ch.c->sim_timer));
  EXPECT_NE(err.take().find(": cli17 sending simReset\n"), std::string::npos);
}

TEST(Session, DefaultPortAndGivenPort) {
  FakeTelephony tel(24);
  struct cli *c = cli_create(nullptr, TestSettings("127.0.0.1", 0, "k"), 24);
  ASSERT_NE(c, nullptr);
  const struct sockaddr_in *a = (const struct sockaddr_in *)&c->server_addr;
  EXPECT_EQ(ntohs(a->sin_port), 56011);
  EXPECT_EQ(c->server_addr_len, 128);
  cli_destroy(c);
  FakeTelephony tel2(25);
  c = cli_create(nullptr, TestSettings("127.0.0.1:10000", 0, "k"), 25);
  ASSERT_NE(c, nullptr);
  a = (const struct sockaddr_in *)&c->server_addr;
  EXPECT_EQ(ntohs(a->sin_port), 10000);
  cli_destroy(c);
}

// A destroyed channel leaves nothing behind: no datagram from its pending
// copies, its socket path and its port are free, and the same line can be
// created again at once.
TEST(Session, DestroyedChannelLeavesNothingBehind) {
  for (int round = 0; round < 2; round++) {
    FakeServer server;
    FakeTelephony tel(29);
    const int timers_before = timer_armed_count();
    struct cli *c = cli_create(nullptr, TestSettings(server.text()), 29);
    ASSERT_NE(c, nullptr) << "round " << round;
    int count = cli_channel_count();
    EXPECT_EQ(cli_channel(count - 1), c);
    EXPECT_FALSE(server.take().empty());  // the login and state report
    unsigned char request[] = {0xa0, 0xa4, 0x00, 0x00, 0x02};
    start_sim_request(c, request, sizeof request);  // copies and the answer timer pending
    EXPECT_FALSE(server.take().empty());             // the request itself
    cli_destroy(c);
    EXPECT_EQ(timer_armed_count(), timers_before) << "a timer outlived its channel";
    EXPECT_EQ(cli_channel_count(), count - 1);
    EXPECT_NE(access("/tmp/.vok_cli29", F_OK), 0);
    pump_for(CLI_RESEND_MS * 3);
    EXPECT_TRUE(server.take().empty()) << "a copy outlived its channel";
  }
}

// Sockets of another program on local ports, with or without
// SO_REUSEADDR; ports that cannot be had are left out (a channel's).
struct ForeignSockets {
  std::vector<int> fds;
  explicit ForeignSockets(std::initializer_list<int> ports, bool reuse = false) {
    for (int p : ports) hold(p, reuse);
  }
  ForeignSockets() = default;
  bool hold(int port, bool reuse) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    int on = 1;
    if (reuse) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    if (bind(fd, (struct sockaddr *)&a, sizeof a) != 0) {
      close(fd);
      return false;
    }
    fds.push_back(fd);
    return true;
  }
  ~ForeignSockets() {
    for (int fd : fds) close(fd);
  }
};

// Room for a socket on every port of a cycle.
bool enough_descriptors(rlim_t n) {
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
  if (rl.rlim_cur >= n) return true;
  if (rl.rlim_max < n) return false;
  rl.rlim_cur = n;
  return setrlimit(RLIMIT_NOFILE, &rl) == 0;
}

// The ports of line's cycle after its first one.
std::vector<int> rest_of_cycle(int line) {
  std::vector<int> ports;
  for (int p = CLI_FIRST_PORT + line + CLI_PORT_STEP; p <= CLI_PORT_LIMIT; p += CLI_PORT_STEP)
    ports.push_back(p);
  return ports;
}

TEST(PortCycle, PortHeldByAnyOtherSocketIsPassedOver) {
  // Automatic ports of outgoing sockets come from the range the channels
  // walk through; a foreign socket without SO_REUSEADDR makes the bind
  // fail, one with it would share the port and take half its datagrams.
  ForeignSockets plain({50048});
  ForeignSockets reusing({50068}, true);
  ASSERT_EQ(plain.fds.size() + reusing.fds.size(), 2u);
  Channel ch(38);
  ASSERT_NE(ch.c, nullptr);
  StderrCapture err;
  struct Case {
    int port;      // where the channel goes
    int skipped;   // the busy port passed over
  } cases[] = {{50058, 50048}, {50078, 50068}};
  for (const Case &k : cases) {
    ch.clear();
    cli_change_local_port(ch.c);
    EXPECT_EQ(ch.c->local_port, k.port);
    EXPECT_EQ(bound_port(ch.c->sock), k.port);
    std::string log = err.take();
    EXPECT_NE(log.find(": cli38 local port " + std::to_string(k.skipped) + " busy\n"),
              std::string::npos) << log;
    EXPECT_NE(log.find(": cli38 change local port:" + std::to_string(k.port) + "\n"),
              std::string::npos) << log;
    // The keep-alive goes out from the new port.
    std::vector<std::pair<Bytes, int>> got;
    ASSERT_TRUE(pump_until([&] {
      for (auto &d : ch.server.take_with_ports()) got.push_back(d);
      return !got.empty();
    }, 3000));
    EXPECT_EQ(type_of(got[0].first), MSG_KEEPALIVE);
    EXPECT_EQ(got[0].second, k.port);
  }
  // The other program still gets what is sent to its port.
  FakeServer sender;
  sender.send_to(50068, Bytes{1, 2, 3});
  unsigned char buf[8];
  struct pollfd p = {reusing.fds[0], POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 1000), 1);
  EXPECT_EQ(recv(reusing.fds[0], buf, sizeof buf, 0), 3);
  pump_for(60);
}

TEST(PortCycle, AllOtherPortsBusyKeepsTheLineOnItsOwn) {
  std::vector<int> ports = rest_of_cycle(48);
  ASSERT_TRUE(enough_descriptors(ports.size() + 200)) << "descriptor limit";
  Channel ch(48);
  ASSERT_NE(ch.c, nullptr);
  ForeignSockets held;
  for (int p : ports) held.hold(p, false);  // ports of other channels stay theirs
  StderrCapture err;
  cli_change_local_port(ch.c);
  EXPECT_EQ(ch.c->local_port, 50048);
  EXPECT_EQ(bound_port(ch.c->sock), 50048);
  EXPECT_NE(err.take().find(": cli48 change local port:50048\n"), std::string::npos);
  pump_for(60);
}

TEST(SessionDeathTest, NoFreePortInTheCycleEndsTheProcessWithStatus1) {
  std::vector<int> ports = rest_of_cycle(28);
  ASSERT_TRUE(enough_descriptors(ports.size() + 200)) << "descriptor limit";
  // The line's own first port is shared with a program that set
  // SO_REUSEADDR too (the channel's bind at creation succeeds beside it);
  // every other port of the cycle is held outright.
  ForeignSockets own({50028}, true);
  ASSERT_EQ(own.fds.size(), 1u);
  Channel ch(28);
  ASSERT_NE(ch.c, nullptr);
  ForeignSockets held;
  for (int p : ports) held.hold(p, false);
  EXPECT_EXIT(cli_change_local_port(ch.c), ::testing::ExitedWithCode(1),
              "cli_change_local_port\\(\\): session.cpp: [0-9]+: listen sock failed!: "
              "Address already in use");
}

TEST(Session, SocketInUseMeansNoChannel) {
  FakeTelephony tel(26);
  int blocker = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(50026);
  ASSERT_EQ(bind(blocker, (struct sockaddr *)&a, sizeof a), 0);
  StderrCapture err;
  EXPECT_EQ(cli_create(nullptr, TestSettings("127.0.0.1", 0, "k"), 26), nullptr);
  EXPECT_NE(err.take().find(": listen sock failed!: "), std::string::npos);
  close(blocker);
}

}  // namespace

TEST_NS_MAIN(enter_channel_namespaces, "private namespaces")
