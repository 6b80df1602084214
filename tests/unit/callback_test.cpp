// The telephony link of a channel (callback.cpp): the lines of the
// telephony process and what is sent to it, against a stand-in telephony
// process on "/tmp/.vok%d" inside private mount and network namespaces; and
// its pure text handling: trimming of lines and the hexadecimal "+SIMDATA"
// text.
#include <gtest/gtest.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
#include "lib/util/datalist.h"
#include "lib/util/queue.h"
#include "lib/util/utils.h"
#include "tests/unit/channel_fixture.h"
#include "tests/unit/cli_test_support.h"
#include "tests/unit/hex_bytes.h"
#include "tests/unit/log_capture.h"
#include "tests/unit/ns_main.h"
#include "tests/unit/test_ns.h"

using namespace clitest;

namespace {

TEST(Chop, TrimsBothEnds) {
  struct Case {
    const char *in, *out;
  } cases[] = {
      {"MBUSY", "MBUSY"},     {"  MBUSY\r", "MBUSY"}, {"\t\v\f MUP \n", "MUP"},
      {"", ""},               {"   ", ""},            {"a b", "a b"},
      {"\r\n", ""},           {"x\r\r", "x"},
  };
  for (const Case &c : cases) {
    char buf[64];
    snprintf(buf, sizeof buf, "%s", c.in);
    EXPECT_STREQ(chop(buf), c.out) << '"' << c.in << '"';
  }
}

TEST(SimHex, DecodesPairsOddTailAndNonHex) {
  struct Case {
    const char *text;
    Bytes bytes;
  } cases[] = {
      {"a0a40000027f20", {0xA0, 0xA4, 0x00, 0x00, 0x02, 0x7F, 0x20}},
      {"abc", {0xAB, 0x0C}},
      {"", {}},
      {"A0", {0xA0}},
      {"zz", {0x00}},
      {"a0g1", {0xA0, 0x00}},  // g ends the number before any digit
      {"1g", {0x01}},          // ... or after one
      {"f", {0x0F}},
  };
  for (const Case &c : cases) {
    unsigned char out[256];
    int n = decode_sim_hex(c.text, out, 256);
    EXPECT_EQ(Bytes(out, out + n), c.bytes) << c.text;
  }
}

TEST(SimHex, StopsAt256Bytes) {
  std::string text(600, 'e');
  unsigned char out[256];
  EXPECT_EQ(decode_sim_hex(text.c_str(), out, 256), 256);
  EXPECT_EQ(out[255], 0xEE);
}

// Each pair is read as strtoul() reads "0x" and the pair, for every pair
// of characters (and every odd last one).
TEST(SimHex, EveryPairReadsAsStrtoulReadsIt) {
  for (int a = 1; a < 256; a++)
    for (int b = 0; b < 256; b++) {
      char text[3] = {(char)a, (char)b, 0};
      char pair[5] = {'0', 'x', (char)a, (char)b, 0};
      unsigned char out[2] = {0x55, 0x55};
      ASSERT_EQ(decode_sim_hex(text, out, 2), 1);
      ASSERT_EQ(out[0], (unsigned char)(strtoul(pair, nullptr, 0) & 0xff)) << a << " " << b;
    }
}

// What the "+SIMDATA" line's scanf pattern took, worked out the way it
// was: the reference for the line's field without a pattern.
int sim_data_by_scanf(const char *line, unsigned char *out, int max) {
  char text[CALLBACK_LINE_MAX + 2] = {};
  char pattern[32];
  snprintf(pattern, sizeof pattern, "+SIMDATA: \"%%%ds", (int)sizeof text - 1);
  if (sscanf(line, pattern, text) != 1) text[0] = 0;
  char *quote = strchr(text, '"');
  if (!quote) return -1;
  *quote = 0;
  return decode_sim_hex(text, out, max);
}

TEST(SimHex, RequestLineFieldAsTheScanfPatternTookIt) {
  std::vector<std::string> lines = {
      "+SIMDATA: \"a0a40000023f00\"",
      "+SIMDATA:\"a0a4\"",
      "+SIMDATA:   \"  a0a4\"",
      "+SIMDATA: \t\"a0a4\" trailing",
      "+SIMDATA: \"a0 a4\"",
      "+SIMDATA: \"a0a4",
      "+SIMDATA: \"\"",
      "+SIMDATA: \"",
      "+SIMDATA: ",
      "+SIMDATA",
      "+simdata: \"a0a4\"",
      "+SIMDATA \"a0a4\"",
      "+SIMDATA: a0a4\"",
      "+SIMDATA: \"a0\"a4\"",
      "+SIMDATA: \"zz1\"",
      "+SIMDATAX: \"a0\"",
      " +SIMDATA: \"a0\"",
      "+SIMDATA: \"" + std::string(CALLBACK_LINE_MAX - 12, 'e') + "\"",
      "+SIMDATA: \"" + std::string(CALLBACK_LINE_MAX + 1, 'e') + "\"",
      "+SIMDATA: \"" + std::string(CALLBACK_LINE_MAX, 'e') + "\"",
  };
  // And lines of random characters from the field's alphabet.
  const char alphabet[] = "+SIMDATA: \"\t0a9Fgz\r\v";
  unsigned seed = 1;
  for (int k = 0; k < 3000; k++) {
    std::string line = k % 2 ? "+SIMDATA:" : "";
    int len = (int)((seed = seed * 1103515245u + 12345u) >> 16) % 24;
    for (int i = 0; i < len; i++)
      line += alphabet[((seed = seed * 1103515245u + 12345u) >> 16) % (sizeof alphabet - 1)];
    lines.push_back(line);
  }
  for (const std::string &line : lines) {
    unsigned char want[CALLBACK_SIM_MAX], got[CALLBACK_SIM_MAX];
    int n = sim_data_by_scanf(line.c_str(), want, CALLBACK_SIM_MAX);
    ASSERT_EQ(sim_data_request(line.c_str(), got, CALLBACK_SIM_MAX), n) << '"' << line << '"';
    if (n > 0) {
      EXPECT_EQ(Bytes(got, got + n), Bytes(want, want + n)) << line;
    }
  }
}

TEST(TelephonyLink, TelephonyLines) {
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
TEST(TelephonyLink, OwnWordsAreMatchedInTheirCaseOnly) {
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

TEST(TelephonyLink, LinesFromAnotherSocketAreDropped) {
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

TEST(TelephonyLink, LinesUpToTheLimitAreKeptLongerOnesLoseTheirHead) {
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

TEST(TelephonyLink, UnixWriteCutsAt1000Bytes) {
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

TEST(TelephonyLink, ChannelWithoutLinkOrMonitorSendsNoLines) {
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
TEST(TelephonyLink, SendFailureNamesTheLineAndThePaths) {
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
TEST(TelephonyLink, ErrorConditionsNameTheSocketAndItsLine) {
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

}  // namespace

TEST_NS_MAIN(enter_channel_namespaces, "private namespaces")
