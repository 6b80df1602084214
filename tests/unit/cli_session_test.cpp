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

TEST(Session, TelephonyLines) {
  Channel ch(18);
  ch.settle(60);
  ch.clear();
  ch.tel.send("MBUSY\nMIDLE\n");
  ASSERT_TRUE(ch.wait_datagrams(4));
  ch.settle(40);
  EXPECT_EQ(type_of(ch.got[0]), MSTATE_BUSY);
  EXPECT_EQ(type_of(ch.got[1]), MSTATE_IDLE);
  EXPECT_EQ(ch.c->module_state, MSTATE_IDLE);
  EXPECT_TRUE(timer_armed(ch.c->mstate_timer));
  ch.clear();
  ch.tel.send("MDOWN\n");
  ASSERT_TRUE(pump_until([&] { return ch.c->down == 1; }, 3000));
  ch.tel.send("MUP");  // no line feed
  ASSERT_TRUE(pump_until([&] { return ch.c->down == 0; }, 3000));
  ch.tel.send("mbusy\n\n   \n MLOGIN \r\n");
  ASSERT_TRUE(ch.wait_datagrams(1));
  ch.settle(40);
  ASSERT_EQ(ch.got.size(), 2u);
  EXPECT_EQ(type_of(ch.got[0]), MSTATE_LOGIN);
  EXPECT_EQ(ch.c->module_state, MSTATE_IDLE);
  // The state timer re-sends the last busy/idle state.
  ch.clear();
  mstate_report(ch.c);
  ASSERT_TRUE(ch.wait_datagrams(1));
  EXPECT_EQ(type_of(ch.got[0]), MSTATE_IDLE);
  ch.settle(40);
}

// The telephony process's own words are matched in their case only; the
// SIM lines of the modem's dialect in any case.  Each word in another case
// must change nothing at all; as it stands, something.
TEST(Session, OwnWordsAreMatchedInTheirCaseOnly) {
  Channel ch(45);
  ASSERT_NE(ch.c, nullptr);
  ASSERT_NE(ch.c->mmon_link, nullptr);
  ch.settle(60);
  int serial[2];  // a serial port's stand-in for "MCUE" and "MCUD"
  ASSERT_EQ(pipe2(serial, O_NONBLOCK), 0);
  struct uart u = {};
  u.fd = serial[1];
  struct Seen {
    size_t datagrams;
    int down, module_state;
    unsigned monitor_events;
    ssize_t serial_bytes;
    bool operator==(const Seen &) const = default;
  };
  auto act = [&](const char *text) {
    ch.c->down = 0;  // MDOWN sets it, MUP clears it: start between the two
    if (strncasecmp(text, "MUP", 3) == 0) ch.c->down = 1;
    ch.c->uart = &u;
    ch.server.take();
    Seen before = {0, ch.c->down, ch.c->module_state, ch.c->mmon_link->events, 0};
    char line[32];
    snprintf(line, sizeof line, "%s", text);
    process_ata_info(ch.c, line);
    char buf[64];
    // A datagram sent on loopback is at the server already.
    Seen after = {ch.server.take().size(), ch.c->down, ch.c->module_state,
                  ch.c->mmon_link->events, read(serial[0], buf, sizeof buf)};
    if (after.serial_bytes < 0) after.serial_bytes = 0;
    ch.c->uart = nullptr;
    return !(after == before);
  };
  struct Case {
    const char *exact, *other;
    bool any_case;
  } cases[] = {
      {"MBUSY", "mbusy", false},      {"MIDLE", "Midle", false},   {"MLOGIN", "mlogin", false},
      {"MLOGOUT", "MLogout", false},  {"MDOWN", "mdown", false},   {"MUP", "mUP", false},
      {"MCUE", "mcue", false},        {"MCUD", "MCUd", false},     {"GEXP12", "gexp12", false},
      {"REGSTART", "RegStart", false}, {"+SIMRESET", "+simreset", true},
  };
  for (const Case &k : cases) {
    EXPECT_TRUE(act(k.exact)) << k.exact << " did nothing";
    EXPECT_EQ(act(k.other), k.any_case) << k.other;
  }
  close(serial[0]);
  close(serial[1]);
  ch.settle(40);  // the copies of the reports
}

TEST(Session, LinesFromAnotherSocketAreDropped) {
  Channel ch(19);
  ch.settle(60);
  FakeTelephony stranger(19, "/tmp/.stranger19");
  stranger.send("MDOWN\n");
  ch.settle(100);
  EXPECT_EQ(ch.c->down, 0);
  ch.tel.send("MDOWN\n");
  EXPECT_TRUE(pump_until([&] { return ch.c->down == 1; }, 3000));
  ch.c->down = 0;
}

TEST(Session, LinesUpToTheLimitAreKeptLongerOnesLoseTheirHead) {
  Channel ch(20);
  ch.settle(60);
  StderrCapture err;
  // A line of exactly the limit is kept whole.
  ch.tel.send("MDOWN" + std::string(CALLBACK_LINE_MAX - 5, ' ') + "\n");
  ASSERT_TRUE(pump_until([&] { return ch.c->down == 1; }, 3000));
  ch.c->down = 0;
  EXPECT_EQ(count_of(err.take(), "  FAILED: "), 0);
  // One character more is cut: the first limit + 1 characters are dropped,
  // the remainder is a line of its own.
  ch.tel.send(std::string(CALLBACK_LINE_MAX + 1, 'x') + "MDOWN\n");
  ASSERT_TRUE(pump_until([&] { return ch.c->down == 1; }, 3000));
  ch.c->down = 0;
  ch.tel.send(std::string(CALLBACK_LINE_MAX, 'x') + "MDOWN\n");  // remainder "DOWN"
  ch.settle(100);
  EXPECT_EQ(ch.c->down, 0);
  EXPECT_EQ(count_of(err.take(), "  FAILED: ata_info_callback(): callback.cpp: "), 2);
}

TEST(Session, UnixWriteCutsAt1000Bytes) {
  Channel ch(21);
  ch.settle(60);
  ch.clear();
  std::string text(1200, 'q');
  EXPECT_EQ(unix_write(ch.c, text.c_str(), (int)text.size()), 1001);
  EXPECT_EQ(unix_write(ch.c, "MX", 2), 3);
  ch.settle(20);
  ASSERT_EQ(ch.lines.size(), 2u);
  EXPECT_EQ(ch.lines[0], std::string(1000, 'q') + "\n");
  EXPECT_EQ(ch.lines[1], "MX\n");
}

TEST(Session, ChannelWithoutLinkOrMonitorSendsNoLines) {
  mkdir("/tmp/.vok_cli22", 0700);  // the link's socket cannot be bound
  StderrCapture err;
  Channel ch(22);
  ASSERT_NE(ch.c, nullptr);
  EXPECT_FALSE(callback_linked(ch.c));
  // As if it could not be had either; given back at the end, for the
  // channel to destroy (an armed monitor left behind would fire on a freed
  // channel once a later test moves the clock on).
  struct mmon *monitor = ch.c->mmon_link;
  ch.c->mmon_link = nullptr;
  EXPECT_EQ(unix_write(ch.c, "MX", 2), -1);
  for (int type : {MSG_SIM_POWER_OFF, MSG_MODULE_REBOOT, MSG_NO_BIND, MSG_SIM_CHANGE})
    ch.from_server(server_msg(type));
  char lines[][16] = {"MLOGIN", "MLOGOUT", "REGSTART", "+SIMDATA: \"a0\""};
  for (char *l : lines) process_ata_info(ch.c, l);
  ch.settle(100);
  EXPECT_TRUE(ch.lines.empty());
  EXPECT_FALSE(ch.got.empty());  // the server side still works
  // The lines that went nowhere are not logged one by one.
  EXPECT_EQ(err.text().find("sock -1"), std::string::npos) << err.text();
  handle_sim_response(ch.c);
  ch.c->mmon_link = monitor;
  rmdir("/tmp/.vok_cli22");
}

// A line that cannot reach the telephony process: once per spell of
// failures the line, both paths and the error, nothing per lost line; the
// first success CALLBACK_SPELL_QUIET_MS after the last failure ends the
// spell with the count of lines lost.
TEST(Session, SendFailureNamesTheLineAndThePaths) {
  Channel ch(28);
  ch.settle(60);
  struct callback *cb = ch.c->callback_link;
  int sock = cb->sock;
  unlink("/tmp/.vok28");  // the telephony process is gone
  StderrCapture err;
  EXPECT_EQ(unix_write_text(ch.c, "MSRB"), -1);
  EXPECT_EQ(unix_write_text(ch.c, "MHRB"), -1);
  std::string log = err.take();
  EXPECT_EQ(log.find(": sock " + std::to_string(sock) + ":"), std::string::npos) << log;
  EXPECT_EQ(count_of(log, ": cli28 telephony link: line MSRB not sent from /tmp/.vok_cli28 (sock " +
                              std::to_string(sock) + ") to /tmp/.vok28: No such file or directory; "
                              "lines are lost until it can be reached\n"),
            1)
      << log;
  EXPECT_EQ(log.find("line MHRB"), std::string::npos) << "named once per spell: " << log;
  FakeTelephony back(28);  // there again, but it reads nothing: its queue fills
  int sent = 0;
  while (unix_write_text(ch.c, "MSTATE") == 7) sent++;
  ASSERT_GT(sent, 0);
  // The queue drains a line at a time and fills again: the sends flap
  // between passing and failing, and all of it is the one spell.
  for (int i = 0; i < 200; i++) {
    back.take_one();
    EXPECT_EQ(unix_write_text(ch.c, "MSTATE"), 7);
    EXPECT_EQ(unix_write_text(ch.c, "MSTATE"), -1);
  }
  std::string flapped = err.take();
  EXPECT_EQ(flapped, "") << "a flapping link logged more than its spell's first line";
  back.take();
  // As if the spell had ended a quiet period ago.
  cb->failing_since_us -= (int64_t)CALLBACK_SPELL_QUIET_MS * 1000;
  cb->last_failure_us -= (int64_t)CALLBACK_SPELL_QUIET_MS * 1000;
  EXPECT_EQ(unix_write_text(ch.c, "MSTATE"), 7);
  std::string again = err.take();
  EXPECT_EQ(count_of(again, ": cli28 telephony link: lines reach /tmp/.vok28 again; 203 lost in 0 s\n"),
            1)
      << again;
  EXPECT_EQ(unix_write_text(ch.c, "MSTATE"), 7);
  EXPECT_EQ(err.take(), "") << "said once";
}

// The loop names an error condition by its descriptor alone; the
// channel's callbacks name the socket, its line and the pending error,
// which reading clears.  A UDP socket connected to a closed port holds a
// real pending error (the port-unreachable answer).
TEST(Session, ErrorConditionsNameTheSocketAndItsLine) {
  Channel ch(27);
  ch.settle(60);
  struct Case {
    const char *name;
    void (*callback)(void *, int, int);
    void *object;
    std::string said;
  } cases[] = {
      {"server socket", cli_callback, ch.c,
       ": cli27 server socket (local port " + std::to_string(ch.c->local_port) + ", sock "},
      {"telephony socket", ata_info_callback, ch.c->callback_link,
       ": cli27 telephony socket /tmp/.vok_cli27 (sock "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(9);  // nothing listens there in this network
    ASSERT_EQ(connect(s, (struct sockaddr *)&to, sizeof to), 0);
    ASSERT_EQ(send(s, "x", 1, 0), 1);
    struct pollfd p = {s, 0, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1) << "no error came back";
    StderrCapture err;
    c.callback(c.object, APP_EV_ERROR, s);
    c.callback(c.object, APP_EV_ERROR, s);
    std::string log = err.text();
    std::string sock = std::to_string(s);
    EXPECT_NE(log.find(c.said + sock + "): error condition: Connection refused\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find(c.said + sock + "): error condition: none pending\n"), std::string::npos)
        << "the first reading clears it: " << log;
    close(s);
  }
}

// Something in the way of the link's socket (a directory another user
// made, a link planted in a race) is named once; the link binds again from
// its timer, quietly, until the path is free, and then works.
TEST_F(ManualTime, LinkThatCannotBeBoundIsNamedOnceAndBindsOnceThePathIsFree) {
  ASSERT_EQ(mkdir("/tmp/.vok_cli26", 0700), 0) << strerror(errno);
  StderrCapture err;
  Channel ch(26);
  ASSERT_NE(ch.c, nullptr);
  EXPECT_FALSE(callback_linked(ch.c));
  std::string log = err.take();
  EXPECT_EQ(count_of(log, ": cli26 telephony socket /tmp/.vok_cli26 cannot be bound: a directory "
                          "is there (uid 0); no telephony link, bound again every 5 s until it can\n"),
            1)
      << log;
  auto armed = channel_armed_timers(ch.c);
  EXPECT_NE(std::find(armed.begin(), armed.end(), "bind_again"), armed.end());
  // Still in the way at the next tries: nothing more is said.
  run(2 * CALLBACK_BIND_RETRY_MS, [](int) {});
  EXPECT_FALSE(callback_linked(ch.c));
  log = err.take();
  EXPECT_EQ(log.find("vok_cli26"), std::string::npos) << log;
  ch.clear();
  ASSERT_EQ(rmdir("/tmp/.vok_cli26"), 0);
  run(CALLBACK_BIND_RETRY_MS, [](int) {});
  ASSERT_TRUE(callback_linked(ch.c));
  EXPECT_NE(err.take().find(": cli26 telephony socket /tmp/.vok_cli26 bound\n"), std::string::npos);
  armed = channel_armed_timers(ch.c);
  EXPECT_EQ(std::find(armed.begin(), armed.end(), "bind_again"), armed.end());
  // The telephony process hears of the channel, and its lines come in.
  EXPECT_TRUE(ch.wait_line("MSTATE\n"));
  struct stat st;
  ASSERT_EQ(lstat("/tmp/.vok_cli26", &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  ch.tel.send("MBUSY\n");
  EXPECT_TRUE(pump_until([&] { return ch.c->module_state == MSTATE_BUSY; }, 3000));
}

// The failed lookup's text on standard error shows the server's name as
// the log shows it: a line feed or an escape in the setting forges no line.
TEST(Session, FailedLookupShowsTheNameEscaped) {
  FILE *f = fopen("/tmp/hosts", "w");
  fputs("127.0.0.1 localhost\n", f);
  fclose(f);
  ASSERT_EQ(mount("/tmp/hosts", "/etc/hosts", nullptr, MS_BIND, nullptr), 0) << strerror(errno);
  server_lookup_forget();
  FakeTelephony tel(22);
  StderrCapture err;
  struct cli *c = cli_create(nullptr, TestSettings("no\n  forged line\x1b[2J.invalid"), 22);
  ASSERT_NE(c, nullptr);
  std::string log;
  ASSERT_TRUE(pump_until([&] {
    log += err.take();
    return log.find(" not found (") != std::string::npos;
  }, 10000)) << log;
  EXPECT_NE(log.find("gethostbyname error for host no\\n  forged line\\x1b[2J.invalid:"),
            std::string::npos) << log;
  EXPECT_EQ(log.find("\n  forged line"), std::string::npos) << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
  cli_destroy(c);
  umount("/etc/hosts");
}

TEST(Session, ServerNameResolvedAgainAtPortChange) {
  FILE *f = fopen("/tmp/hosts", "w");
  fputs("127.0.0.1 localhost\n", f);
  fclose(f);
  ASSERT_EQ(mount("/tmp/hosts", "/etc/hosts", nullptr, MS_BIND, nullptr), 0) << strerror(errno);
  FakeServer server;
  FakeTelephony tel(23);
  StderrCapture err;
  std::string text = "simserver.invalid:" + std::to_string(server.port());
  struct cli *c = cli_create(nullptr, TestSettings(text), 23);
  ASSERT_NE(c, nullptr);
  std::string log;
  ASSERT_TRUE(pump_until([&] {
    log += err.take();
    return log.find("dns name error:") != std::string::npos;
  }, 10000)) << log;
  EXPECT_NE(log.find("gethostbyname error for host simserver.invalid:"), std::string::npos);
  EXPECT_NE(log.find(": server simserver.invalid not found ("), std::string::npos) << log;
  pump_for(60);
  EXPECT_TRUE(server.take().empty());
  // The network comes up: the next port change finds the server and logs in.
  f = fopen("/tmp/hosts", "a");
  fputs("127.0.0.1 simserver.invalid\n", f);
  fclose(f);
  cli_change_local_port(c);
  std::vector<Bytes> got;
  ASSERT_TRUE(pump_until([&] {
    for (auto &d : server.take()) got.push_back(d);
    return got.size() >= 4;
  }, 3000));
  EXPECT_EQ(type_of(got[0]), MSG_LOGIN);
  EXPECT_EQ(type_of(got[1]), MSG_KEEPALIVE);
  EXPECT_NE(err.take().find(": server ip: 127.0.0.1:" + std::to_string(server.port())),
            std::string::npos);
  cli_destroy(c);
  umount("/etc/hosts");
}

// A name that only the system resolver knows (an alias in the hosts file,
// which local_hosts() does not read) is looked up in a child: the port
// change returns at once and the login follows the answer; a name that
// nobody knows gives the messages of a failed lookup.
TEST(Session, ResolverAnswerAtAPortChangeComesThroughTheLoop) {
  FILE *f = fopen("/tmp/hosts2", "w");
  fputs("127.0.0.1 localhost\n", f);
  fclose(f);
  ASSERT_EQ(mount("/tmp/hosts2", "/etc/hosts", nullptr, MS_BIND, nullptr), 0) << strerror(errno);
  struct Case {
    const char *name;
    bool found;
  } cases[] = {{"simserver.alias", true}, {"nowhere.invalid", false}};
  int line = 35;
  for (const Case &k : cases) {
    FakeServer server;
    FakeTelephony tel(line);
    StderrCapture err;
    std::string text = std::string(k.name) + ":" + std::to_string(server.port());
    struct cli *c = cli_create(nullptr, TestSettings(text), line);
    ASSERT_NE(c, nullptr);
    std::string start;
    EXPECT_TRUE(pump_until([&] {
      start += err.take();
      return start.find("dns name error:") != std::string::npos;
    }, 10000)) << start;
    f = fopen("/tmp/hosts2", "a");
    fputs("127.0.0.1 other simserver.alias\n", f);
    fclose(f);
    cli_change_local_port(c);
    EXPECT_NE(c->resolving, nullptr) << "the lookup did not go to a child";
    EXPECT_TRUE(server.take().empty()) << "the port change waited for the lookup";
    EXPECT_FALSE(timer_armed(c->keepalive_timer));
    ASSERT_TRUE(pump_until([&] { return c->resolving == nullptr; }, 10000));
    std::string log;
    ASSERT_TRUE(pump_until([&] {
      log += err.take();
      return log.find(": cli" + std::to_string(line) + " down=0\n") != std::string::npos;
    }, 3000)) << log;
    EXPECT_TRUE(timer_armed(c->keepalive_timer));
    std::vector<Bytes> got;
    if (k.found) {
      ASSERT_TRUE(pump_until([&] {
        for (auto &d : server.take()) got.push_back(d);
        return got.size() >= 4;
      }, 3000));
      EXPECT_EQ(type_of(got[0]), MSG_LOGIN);
      EXPECT_EQ(type_of(got[1]), MSG_KEEPALIVE);
      EXPECT_NE(log.find("  fixed_server(): session.cpp: "), std::string::npos) << log;
      EXPECT_NE(log.find(": server ip: 127.0.0.1:" + std::to_string(server.port()) + "\n"),
                std::string::npos) << log;
    } else {
      pump_for(60);
      EXPECT_TRUE(server.take().empty());
      EXPECT_NE(log.find("gethostbyname error for host nowhere.invalid:"), std::string::npos) << log;
      EXPECT_NE(log.find("dns name error:"), std::string::npos) << log;
      EXPECT_FALSE(cli_server_known(c));
    }
    cli_destroy(c);
    line++;
  }
  // A channel destroyed while its lookup runs takes the lookup with it: no
  // answer reaches the freed record, and the child is gone.
  server_lookup_forget();  // the answer for simserver.alias above
  FakeTelephony tel(line);
  StderrCapture err;
  struct cli *c = cli_create(nullptr, TestSettings("unknown.invalid"), line);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(pump_until([&] { return c->resolving == nullptr; }, 10000));
  free(c->server_host);
  c->server_host = strdup("simserver.alias");
  cli_change_local_port(c);
  ASSERT_NE(c->resolving, nullptr);
  cli_destroy(c);
  EXPECT_TRUE(pump_until([] { return resolver_children() == 0; }, 3000));
  pump_for(50);
  umount("/etc/hosts");
}

// Lines whose server needs a name server share one lookup: none of them
// waits for it at its creation, one child asks, and each line logs in when
// the answer comes (a line destroyed meanwhile is left out).  A lookup
// that fails says so once for all of them, and what they send meanwhile
// is dropped without a line per datagram.
TEST(Session, LinesShareOneLookupOfTheServerName) {
  FILE *f = fopen("/tmp/hosts3", "w");
  // An alias: the system resolver finds it, the hosts-file reader does not.
  fputs("127.0.0.1 localhost\n127.0.0.1 other simserver.shared\n", f);
  fclose(f);
  ASSERT_EQ(mount("/tmp/hosts3", "/etc/hosts", nullptr, MS_BIND, nullptr), 0) << strerror(errno);
  server_lookup_forget();
  struct Case {
    const char *host;
    bool found;
  } cases[] = {{"simserver.shared", true}, {"nowhere.shared.invalid", false}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.host);
    FakeServer server;
    std::vector<std::unique_ptr<FakeTelephony>> tel;
    std::vector<struct cli *> c;
    StderrCapture err;
    std::string text = std::string(k.host) + ":" + std::to_string(server.port());
    for (int line = 40; line < 44; line++) {
      tel.push_back(std::make_unique<FakeTelephony>(line));
      c.push_back(cli_create(nullptr, TestSettings(text), line));
      ASSERT_NE(c.back(), nullptr);
      EXPECT_NE(c.back()->resolving, nullptr) << "line " << line << " does not wait";
    }
    EXPECT_EQ(resolver_children(), 1) << "one lookup for all lines";
    cli_destroy(c[1]);  // leaves; the others still wait
    c.erase(c.begin() + 1);
    EXPECT_TRUE(server.take().empty()) << "a login before the answer";
    ASSERT_TRUE(pump_until([&] {
      for (struct cli *x : c)
        if (x->resolving) return false;
      return true;
    }, 10000));
    pump_for(60);
    std::vector<std::pair<Bytes, int>> got = server.take_with_ports();
    std::string log = err.take();
    if (k.found) {
      std::set<int> logged_in;
      for (auto &[d, port] : got)
        if (type_of(d) == MSG_LOGIN) logged_in.insert(port);
      EXPECT_EQ(logged_in, (std::set<int>{50040, 50042, 50043})) << log;
      EXPECT_EQ(count_of(log, ": server ip: 127.0.0.1:"), 3) << log;
      // What a start sends once the server is there: the login and the
      // state report 30, each with one copy; what was made before went
      // nowhere and is not sent late.
      std::map<int, std::vector<int>> types;
      for (auto &[d, port] : got) types[port].push_back(type_of(d));
      for (auto &[port, t] : types) {
        EXPECT_EQ(std::count(t.begin(), t.end(), MSG_LOGIN), 2) << port;
        EXPECT_EQ(std::count(t.begin(), t.end(), MSTATE_LOGOUT), 2) << port;
        EXPECT_EQ(t.size(), 4u) << port;
      }
      // A line made after the answer takes that answer: it logs in at
      // once, with no lookup of its own.
      tel.push_back(std::make_unique<FakeTelephony>(44));
      c.push_back(cli_create(nullptr, TestSettings(text), 44));
      ASSERT_NE(c.back(), nullptr);
      EXPECT_EQ(c.back()->resolving, nullptr) << "a second lookup for line 44";
      pump_for(60);
      bool late_login = false;
      for (auto &[d, port] : server.take_with_ports())
        if (port == 50044 && type_of(d) == MSG_LOGIN) late_login = true;
      EXPECT_TRUE(late_login) << err.text();
    } else {
      EXPECT_TRUE(got.empty());
      EXPECT_EQ(count_of(log, "dns name error:"), 1) << log;
      EXPECT_EQ(count_of(log, "gethostbyname error for host nowhere.shared.invalid:"), 1) << log;
      EXPECT_EQ(count_of(log, ": server nowhere.shared.invalid not found ("), 1) << log;
      EXPECT_NE(log.find("): the lines send nothing to the server until it is, looked up again at "
                         "the next port change\n"), std::string::npos) << log;
      // What they would send goes nowhere, without a line per datagram.
      for (struct cli *x : c) {
        keepAlive(x);
        report_module_state(x, MSTATE_BUSY);
        report_module_called_time(x, "5");
      }
      pump_for(60);
      log = err.take();
      EXPECT_EQ(log.find("SYSERROR"), std::string::npos) << log;
      EXPECT_EQ(log.find("Send module state"), std::string::npos) << log;
      EXPECT_TRUE(server.take().empty());
    }
    for (struct cli *x : c) cli_destroy(x);
    EXPECT_TRUE(pump_until([] { return resolver_children() == 0; }, 3000));
  }
  umount("/etc/hosts");
}

// A name server that takes the query and never answers: on the hand-moved
// clock, the lookup at the port change still runs after 59.999 s and has
// failed at 60 s, with the messages of a failed lookup and the keep-alive
// that the port change owes.
TEST(Session, ALookupAtAPortChangeFailsAfter60s) {
  auto write_file = [](const char *path, const char *text) {
    FILE *f = fopen(path, "w");
    fputs(text, f);
    fclose(f);
  };
  write_file("/tmp/hosts4", "127.0.0.1 localhost\n");
  write_file("/tmp/nsswitch4", "hosts: files dns\n");
  // Long enough that only the service's bound can end the child's wait.
  write_file("/tmp/resolv4", "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n");
  struct Mount {
    const char *from, *to;
  } mounts[] = {{"/tmp/hosts4", "/etc/hosts"},
                {"/tmp/nsswitch4", "/etc/nsswitch.conf"},
                {"/tmp/resolv4", "/etc/resolv.conf"}};
  for (const Mount &m : mounts)
    ASSERT_EQ(mount(m.from, m.to, nullptr, MS_BIND, nullptr), 0) << m.to << ": " << strerror(errno);
  const int line = 46;
  FakeServer server;
  FakeTelephony tel(line);
  StderrCapture err;
  // Nobody at port 53 yet: the lookup at start-up is refused at once.
  std::string text = "sim.hung.example:" + std::to_string(server.port());
  struct cli *c = cli_create(nullptr, TestSettings(text), line);
  ASSERT_NE(c, nullptr);
  std::string start;
  EXPECT_TRUE(pump_until([&] {
    start += err.take();
    return start.find("dns name error:") != std::string::npos;
  }, 10000)) << start;
  int dns = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(53);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(dns, (struct sockaddr *)&a, sizeof a), 0) << strerror(errno);

  ManualClock::install();
  cli_change_local_port(c);
  ASSERT_NE(c->resolving, nullptr);
  struct pollfd asked = {dns, POLLIN, 0};
  ASSERT_EQ(poll(&asked, 1, 10000), 1) << "the lookup's child asked no name server";
  ManualClock::advance_ms(59999);
  _app_schedule();
  EXPECT_NE(c->resolving, nullptr) << "the lookup was given up before 60 s";
  ManualClock::advance_ms(1);
  _app_schedule();
  EXPECT_EQ(c->resolving, nullptr) << "the lookup still runs at 60 s";
  std::string log = err.take();
  EXPECT_NE(log.find("gethostbyname error for host sim.hung.example:"), std::string::npos) << log;
  EXPECT_NE(log.find("dns name error:"), std::string::npos) << log;
  EXPECT_NE(log.find(": cli" + std::to_string(line) + " down=0\n"), std::string::npos) << log;
  // The killed child is waited for on the same clock.
  EXPECT_TRUE(pump_until([] {
    ManualClock::advance_ms(10);
    return resolver_children() == 0;
  }, 3000)) << "a child was left";
  ManualClock::uninstall();
  cli_destroy(c);
  close(dns);
  for (const Mount &m : mounts) umount(m.to);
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
