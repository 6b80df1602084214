// The relay (relay.cpp): server commands, SIM data in both directions, the
// resends of an unanswered request and the bound on remembered seqs, against
// a stand-in SIM server on loopback and a stand-in telephony process on
// "/tmp/.vok%d", inside private mount and network namespaces.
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

// ---- server commands --------------------------------------------------------

TEST(ServerCommands, EachTypeGivesItsLineAndLog) {
  Channel ch(2, 3);  // id 302
  ASSERT_NE(ch.c, nullptr);
  ch.settle(60);
  struct Case {
    int type;
    const char *line;  // null: none
    const char *log;   // null: none expected
  } cases[] = {
      {MSG_MODULE_REBOOT, "MSRB\n", ": cli 302 module reboot\n"},
      {MSG_MODULE_EXPIRY, "MEXPIRY\n", ": cli 302 module expiry\n"},
      {MSG_IMEI_RESET, "MIMEIRS\n", ": cli 302 IMEI reset \n"},
      {MSG_MACHINE_REBOOT, "MACHINERB\n", ": cli 302 machine reboot\n"},
      {MSG_MODULE_HARD_REBOOT, "MHRB\n", ": cli 302 module reboot\n"},
      {MSG_NO_BIND, "MNOBND\n", nullptr},
      {MSG_SIM_POWER_OFF, "SIMPWROFF\n", ": cli 302 SIM power off\n"},
  };
  for (const Case &k : cases) {
    ch.clear();
    StderrCapture err;
    ch.from_server(server_msg(k.type));
    EXPECT_TRUE(ch.wait_line(k.line)) << k.type;
    ch.settle(30);
    EXPECT_EQ(ch.lines.size(), k.type == MSG_SIM_POWER_OFF ? 2u : 1u) << k.type;  // + MSTATE
    if (k.log) {
      EXPECT_NE(err.take().find(k.log), std::string::npos) << k.type;
    }
  }
}

TEST(ServerCommands, SimChangeAndPowerOffSendKeepAliveAndState30) {
  Channel ch(3);
  ch.settle(60);
  for (int type : {MSG_SIM_CHANGE, MSG_SIM_POWER_OFF}) {
    ch.clear();
    ch.from_server(server_msg(type));
    ASSERT_TRUE(ch.wait_datagrams(4)) << type;
    ch.settle(40);
    ASSERT_EQ(ch.got.size(), 4u);
    EXPECT_EQ(type_of(ch.got[0]), MSG_KEEPALIVE);
    EXPECT_EQ(type_of(ch.got[1]), MSTATE_LOGOUT);
  }
}

TEST(ServerCommands, UnknownTypeAndWrongMagicAreIgnored) {
  Channel ch(4);
  ch.settle(60);
  ch.clear();
  Bytes bad = server_msg(MSG_MODULE_REBOOT);
  bad[0] ^= 1;
  ch.from_server(bad);
  ch.from_server(server_msg(99));
  ch.from_server(Bytes{0x78, 0x56});
  ch.settle(100);
  EXPECT_TRUE(ch.lines.empty());
  EXPECT_TRUE(ch.got.empty());
}

TEST(ServerCommands, ImeiOf15CharactersEndsAtOffset27) {
  GateOff gate_off;
  Channel ch(5);
  ch.settle(60);
  ch.clear();
  Bytes d = server_msg(MSG_SET_IMEI);
  memcpy(d.data() + 12, "123456789012345" "999", 18);  // 999 lies beyond the IMEI
  ch.from_server(d);
  EXPECT_TRUE(ch.wait_line("MRSIMEI123456789012345\n"));
  Bytes shorter = server_msg(MSG_SET_IMEI);
  memset(shorter.data() + 12, 0, 20);
  memcpy(shorter.data() + 12, "8612", 4);
  ch.from_server(shorter);
  EXPECT_TRUE(ch.wait_line("MRSIMEI8612\n"));
  // A line feed in the text cannot smuggle in a second command.
  Bytes injected = server_msg(MSG_SET_IMEI);
  memcpy(injected.data() + 12, "12\nMACHINERB\n", 13);
  ch.lines.clear();
  ch.from_server(injected);
  EXPECT_TRUE(ch.wait_line("MRSIMEI12\n"));
  ch.settle(30);
  ASSERT_EQ(ch.lines.size(), 1u);
}

// The text ends at the first control character or DEL; blanks and the
// other printable characters are part of it.
TEST(ServerCommands, ImeiTextEndsAtAControlCharacterOrDelete) {
  GateOff gate_off;  // several set-IMEI commands in a row
  Channel ch(44);
  ch.settle(60);
  struct Case {
    const char *text;
    const char *line;
  } cases[] = {
      {"12 34", "MRSIMEI12 34\n"},
      {"12\x1f" "34", "MRSIMEI12\n"},
      {"12\x7f" "34", "MRSIMEI12\n"},
      {"~~~", "MRSIMEI~~~\n"},
  };
  for (const Case &k : cases) {
    ch.clear();
    Bytes d = server_msg(MSG_SET_IMEI);
    memset(d.data() + 12, 0, 20);
    memcpy(d.data() + 12, k.text, strlen(k.text));
    ch.from_server(d);
    EXPECT_TRUE(ch.wait_line(k.line)) << k.line;
    ch.settle(20);
    EXPECT_EQ(ch.lines, std::vector<std::string>{k.line});
  }
}

TEST(ServerCommands, LimitsAreSignedAndShortDatagramsReadZero) {
  GateOff off;
  Channel ch(6);
  ch.settle(60);
  ch.clear();
  Bytes d = server_msg(MSG_LIMITS);
  put_le32(d.data() + 12, (uint32_t)-1);
  put_le32(d.data() + 16, 3600);
  ch.from_server(d);
  EXPECT_TRUE(ch.wait_line("MLIMITT-1,3600\n"));
  Bytes s = server_msg(MSG_LIMITS);
  put_le32(s.data() + 12, 5);
  put_le32(s.data() + 16, 77);
  s.resize(16);  // the second value is cut off
  ch.from_server(s);
  EXPECT_TRUE(ch.wait_line("MLIMITT5,0\n"));
}

TEST(ServerCommands, NetworkCheckIsEchoedFromOffset8WithZeros) {
  Channel ch(7);
  ch.settle(60);
  for (size_t len : {40u, 1024u, 32u, 20u, 10u}) {
    ch.clear();
    Bytes d = server_msg(MSG_NETWORK_CHECK);
    d.resize(len);
    for (size_t i = 12; i < d.size(); i++) d[i] = (unsigned char)(i * 7);
    ch.from_server(d);
    ASSERT_TRUE(ch.wait_datagrams(1)) << len;
    ch.settle(50);
    ASSERT_EQ(ch.got.size(), 1u) << "no second copy of an echo";
    Bytes expected(d.begin() + 8, d.end());
    expected.resize(len, 0);
    EXPECT_EQ(ch.got[0], expected) << len;
  }
}

// ---- SIM data -----------------------------------------------------------------

TEST(SimData, LineModeAnswerIsOneHexLine) {
  Channel ch(8);
  ch.settle(60);
  ch.clear();
  ch.from_server(server_msg(MSG_SIM_DATA, 1, {0x90, 0x00}));
  EXPECT_TRUE(ch.wait_line("AT+SIMDATA=\"9000\"\n"));
  ch.from_server(server_msg(MSG_SIM_DATA, 2, {0xA0}));
  EXPECT_TRUE(ch.wait_line("AT+SIMDATA=\"a0\"\n"));
  ch.from_server(server_msg(MSG_SIM_DATA, 3));
  EXPECT_TRUE(ch.wait_line("AT+SIMDATA=\"\"\n"));
  // A long answer is cut by the link to 1000 characters and a line feed.
  ch.from_server(server_msg(MSG_SIM_DATA, 4, Bytes(512, 0x3C)));
  EXPECT_TRUE(pump_until([&] {
    ch.collect();
    return !ch.lines.empty() && ch.lines.back().size() == 1001;
  }, 3000));
  EXPECT_EQ(ch.lines.back().substr(0, 14), "AT+SIMDATA=\"3c");
}

TEST(SimData, DuplicateSeqIsDroppedForTwoSeconds) {
  Channel ch(11);
  ch.settle(60);
  ch.clear();
  Bytes d = server_msg(MSG_SIM_DATA, 42, {0x90, 0x00});
  long long t0 = now_ms();
  ch.from_server(d);
  ASSERT_TRUE(ch.wait_line("AT+SIMDATA=\"9000\"\n"));
  pump_until([&] { return now_ms() >= t0 + 100; }, 1000);
  ch.from_server(d);
  ch.settle(200);
  EXPECT_EQ(ch.lines.size(), 1u);
  // Another seq is not a duplicate.
  ch.from_server(server_msg(MSG_SIM_DATA, 43, {0x6F}));
  EXPECT_TRUE(ch.wait_line("AT+SIMDATA=\"6f\"\n"));
  // Still remembered shortly before the 2000 ms are up.
  pump_until([&] { return now_ms() >= t0 + 1700; }, 3000);
  ch.lines.clear();
  ch.from_server(d);
  ch.settle(50);
  EXPECT_TRUE(ch.lines.empty());
  // Forgotten after them.
  pump_until([&] { return now_ms() >= t0 + 2200; }, 3000);
  ch.from_server(d);
  EXPECT_TRUE(ch.wait_line("AT+SIMDATA=\"9000\"\n"));
}

// A remembered seq has no timer: its age is judged when a datagram comes,
// on the loop's clock.
TEST(SimData, SeqIsTakenAgainOnceTheClockIsPastItsLifetime) {
  Channel ch(12);
  ch.settle(60);
  ch.clear();
  ManualClock::install();
  const Bytes d = server_msg(MSG_SIM_DATA, 42, {0x90, 0x00});
  const int armed = timer_armed_count();
  ch.from_server(d);
  ASSERT_TRUE(ch.wait_line("AT+SIMDATA=\"9000\"\n"));
  EXPECT_EQ(timer_armed_count(), armed) << "a timer for the remembered seq";
  struct Step {
    int64_t advance_us;  // clock moved before the datagram comes again
    bool taken;
  };
  const uint32_t dropped = ch.c->stats.duplicates;
  for (const Step &step : {Step{CLI_MSG_LIFETIME_MS * 1000 - 1, false},  // 1 us short
                           Step{1, true},                               // the lifetime is up
                           Step{1, false},                              // remembered anew
                           // Exactly 2^32 us later: the whole lifetime has passed,
                           // however the 32-bit age of the record wraps.
                           Step{INT64_C(1) << 32, true}}) {
    // In steps that a 32-bit long holds.
    for (int64_t left = step.advance_us; left > 0; left -= 1000000000)
      ManualClock::advance_us((long)std::min<int64_t>(left, 1000000000));
    ch.lines.clear();
    ch.from_server(d);
    if (step.taken) {
      EXPECT_TRUE(ch.wait_line("AT+SIMDATA=\"9000\"\n")) << (long long)step.advance_us;
    } else {
      ch.settle(50);
      EXPECT_TRUE(ch.lines.empty()) << (long long)step.advance_us;
    }
  }
  EXPECT_EQ(ch.c->stats.duplicates, dropped + 2);
  EXPECT_EQ(ch.c->seqs.count, 1);
  ManualClock::uninstall();
}

// seq_take in any order of seqs: a seq above all held is taken without a
// look through the ring, and one below the highest is still looked up,
// also when the highest has expired and lower ones are still held.
TEST(SimData, SeqsInAnyOrderAndAroundAnExpiredHighest) {
  Channel ch(14);
  ch.settle(60);
  ManualClock::install();
  struct Step {
    int advance_ms;  // clock moved first
    int32_t seq;
    int want;        // seq_take's result
  } steps[] = {
      {0, 5, 0},       {0, 5, -1},      {0, 3, 0},   {0, 3, -1},  {0, 7, 0},
      {0, 5, -1},      {0, 6, 0},       {0, 6, -1},  {0, INT32_MAX, 0},
      {0, INT32_MIN, 0}, {0, INT32_MIN, -1}, {0, 7, -1}, {0, -1, 0}, {0, -1, -1},
      // All expire; then 100 at 0 ms and 50 at 1500 ms: at 2100 ms 100 is
      // gone (highest stays 100), 50 is held.
      {2500, 100, 0},  {1500, 50, 0},   {600, 60, 0}, {0, 50, -1}, {0, 60, -1},
      {0, 100, 0},     {0, 100, -1},    {0, 99, 0},   {0, 50, -1},
  };
  int k = 0;
  for (const Step &step : steps) {
    ManualClock::advance_ms(step.advance_ms);
    timer_check_timeout();  // the loop's clock reading
    EXPECT_EQ(seq_take(ch.c, step.seq), step.want) << "step " << k << ", seq " << step.seq;
    k++;
  }
  ManualClock::uninstall();
}

// Each remembered seq keeps its own age, also when the clock's low 24 bits
// (in which the ages are kept) wrap between two of them.
TEST(SimData, OlderSeqExpiresOnItsOwnAgeAcrossTheClocksWrap) {
  Channel ch(12);
  ch.settle(60);
  ch.clear();
  ManualClock::install();
  // 1 ms before the low 24 bits of the clock wrap.
  const int64_t wrap = INT64_C(1) << 24;
  ManualClock::advance_us((long)(wrap - line_stats_clock_us() % wrap - 1000));
  const Bytes a = server_msg(MSG_SIM_DATA, 51, {0x90, 0x01});
  const Bytes b = server_msg(MSG_SIM_DATA, 52, {0x90, 0x02});
  ch.from_server(a);
  ASSERT_TRUE(ch.wait_line("AT+SIMDATA=\"9001\"\n"));
  ManualClock::advance_us(1500000);  // past the wrap
  ch.from_server(b);
  ASSERT_TRUE(ch.wait_line("AT+SIMDATA=\"9002\"\n"));
  ManualClock::advance_us(600000);  // a: 2.1 s old, b: 0.6 s
  const uint32_t dropped = ch.c->stats.duplicates;
  ch.lines.clear();
  ch.from_server(b);
  ch.from_server(a);
  EXPECT_TRUE(ch.wait_line("AT+SIMDATA=\"9001\"\n"));
  ch.settle(50);
  EXPECT_EQ(ch.c->stats.duplicates, dropped + 1);  // b, still remembered
  for (const std::string &l : ch.lines) EXPECT_EQ(l.find("9002"), std::string::npos) << l;
  ManualClock::uninstall();
}

// What the socket holds is read in one cycle, in the order it came, and a
// datagram from another sender among them changes nothing for the others.
TEST(SimData, QueuedDatagramsAreTakenInOneCycleInTheirOrder) {
  Channel ch(13);
  ch.settle(60);
  ch.clear();
  const uint32_t bad_source = ch.c->stats.bad_source;
  FakeServer stranger;
  for (int i = 0; i < 5; i++) {
    ch.from_server(server_msg(MSG_SIM_DATA, 500 + i, {(unsigned char)(0x10 + i)}));
    if (i == 2) stranger.send_to(ch.c->local_port, server_msg(MSG_SIM_DATA, 900, {0x77}));
  }
  ASSERT_EQ(app_wait_ready(1000), 1);
  _app_schedule();
  ch.collect();
  EXPECT_EQ(ch.lines, (std::vector<std::string>{"AT+SIMDATA=\"10\"\n", "AT+SIMDATA=\"11\"\n",
                                                "AT+SIMDATA=\"12\"\n", "AT+SIMDATA=\"13\"\n",
                                                "AT+SIMDATA=\"14\"\n"}));
  EXPECT_EQ(ch.c->stats.bad_source, bad_source + 1);
}

TEST(SimData, ShortSimDatagramIsDroppedWithoutEndingTheRequest) {
  Channel ch(12);
  ch.settle(60);
  ch.clear();
  ch.tel.send("+SIMDATA: \"a0b0\"\n");
  ASSERT_TRUE(ch.wait_datagrams(1));
  ASSERT_EQ(ch.c->sim_request_len, 2);
  Bytes d = server_msg(MSG_SIM_DATA, 9);
  d.resize(20);
  ch.from_server(d);
  ch.settle(50);
  EXPECT_EQ(ch.c->sim_request_len, 2);
  EXPECT_EQ(ch.c->seqs.count, 0);
  for (auto &l : ch.lines) EXPECT_EQ(l.find("AT+SIMDATA"), std::string::npos);
  handle_sim_response(ch.c);
}

TEST(SimData, SimDataLinesAreDecoded) {
  Channel ch(13);
  ch.settle(60);
  struct Case {
    const char *line;
    const char *payload;  // null: no request, "cli%d error SIMDATA"
  } cases[] = {
      {"+SIMDATA: \"a0a40000027f20\"\n", "a0a40000027f20"},
      {"+SIMDATA:\"abc\"\n", "ab0c"},
      {"  +SIMDATA: \"A0\"\r\n", "a0"},
      {"+SIMDATA: \"\"\n", ""},
      {"+SIMDATA: \"a0zz11\"\n", "a00011"},
      {"+simdata: \"a0\"\n", nullptr},
      {"+SIMDATA: a0\n", nullptr},
  };
  for (const Case &k : cases) {
    ch.clear();
    StderrCapture err;
    ch.tel.send(k.line);
    if (k.payload) {
      ASSERT_TRUE(ch.wait_datagrams(1)) << k.line;
      EXPECT_EQ(type_of(ch.got[0]), MSG_SIM_DATA);
      EXPECT_EQ(Bytes(ch.got[0].begin() + 32, ch.got[0].end()), hex(k.payload)) << k.line;
      EXPECT_TRUE(timer_armed(ch.c->sim_timer));
    } else {
      ch.settle(80);
      EXPECT_TRUE(ch.got.empty()) << k.line;
      EXPECT_NE(err.take().find(": cli13 error SIMDATA\n"), std::string::npos) << k.line;
    }
    handle_sim_response(ch.c);
    ch.settle(30);
  }
}

TEST_F(ManualTime, UnansweredRequestIsResentThreeTimesThenDropped) {
  Channel ch(14);
  run(100, [](int) {});
  ch.clear();
  StderrCapture err;
  ch.tel.send("+SIMDATA: \"a0a40000027f20\"\n");
  ASSERT_TRUE(pump_until([&] { return ch.c->sim_request_len > 0; }, 3000));
  std::vector<std::pair<int, Bytes>> seen;
  for (auto &d : ch.server.take()) seen.push_back({0, d});
  run(2000, [&](int t) {
    for (auto &d : ch.server.take())
      if (type_of(d) == MSG_SIM_DATA) seen.push_back({t, d});
  });
  ASSERT_EQ(seen.size(), 8u);
  int32_t first = seq_of(seen[0].second);
  const int times[] = {0, 20, 400, 420, 800, 820, 1200, 1220};
  for (size_t i = 0; i < seen.size(); i++) {
    EXPECT_EQ(seen[i].first, times[i]) << i;
    EXPECT_EQ(seq_of(seen[i].second), first + (int)(i / 2)) << i;
    EXPECT_EQ(Bytes(seen[i].second.begin() + 32, seen[i].second.end()), hex("a0a40000027f20"));
  }
  EXPECT_EQ(count_of(err.take(), ": cli 14 no response resend\n"), 3);
  EXPECT_EQ(ch.c->sim_request_len, 0);
  EXPECT_EQ(ch.c->sim_retries, 0);
  EXPECT_FALSE(timer_armed(ch.c->sim_timer));
}

// A datagram is stamped with the time it was handled, even when nothing in
// its handling arms a timer (which would read the clock by itself).
TEST_F(ManualTime, ServerCommandsAreStampedWithTheTimeTheyArrived) {
  Channel ch(16);
  run(100, [](int) {});
  ch.clear();
  for (int type : {MSG_MODULE_EXPIRY, MSG_IMEI_RESET, MSG_MACHINE_REBOOT}) {
    // The loop waited 5 s for this datagram.
    ManualClock::advance_ms(5000);
    struct timeval now;
    now = TestClock::now();
    ch.from_server(server_msg(type));
    ASSERT_EQ(app_wait_ready(3000), 1) << type;
    _app_schedule();
    EXPECT_EQ(ch.c->stats.last_rx_us, (int64_t)now.tv_sec * 1000000 + now.tv_usec) << type;
  }
}

TEST(SimData, UnansweredRequestOnTheRealClock) {
  Channel ch(29);
  ch.settle(60);
  ch.clear();
  ch.tel.send("+SIMDATA: \"a0b0\"\n");
  std::vector<std::pair<long long, int32_t>> seen;  // (ms, seq)
  long long t0 = 0;
  pump_until([&] {
    for (auto &d : ch.server.take()) {
      if (type_of(d) != MSG_SIM_DATA) continue;
      if (seen.empty()) t0 = now_ms();
      seen.push_back({now_ms() - t0, seq_of(d)});
    }
    return !seen.empty() && now_ms() - t0 > 2600;
  }, 10000);
  ASSERT_EQ(seen.size(), 8u);
  for (size_t i = 0; i < 8; i++) EXPECT_EQ(seen[i].second, seen[0].second + (int)(i / 2));
  // Timers never fire early; late only by the machine's load.  A datagram is
  // seen when the pump next looks, so an original seen late makes the gap to
  // its copy look up to a pump turn short: allow 2 ms for that.
  constexpr int kSeenSlackMs = 2;
  for (size_t i = 2; i < 8; i += 2)
    EXPECT_GE(seen[i].first - seen[i - 2].first, 400 - kSeenSlackMs) << i;
  for (size_t i = 1; i < 8; i += 2)
    EXPECT_GE(seen[i].first - seen[i - 1].first, 20 - kSeenSlackMs) << i;
  EXPECT_LT(seen[7].first, 2500);
  EXPECT_EQ(ch.c->sim_request_len, 0);
}

TEST_F(ManualTime, AnswerAfterAResendEndsTheRequest) {
  Channel ch(15);
  run(100, [](int) {});
  ch.clear();
  ch.tel.send("+SIMDATA: \"a0\"\n");
  ASSERT_TRUE(pump_until([&] { return ch.c->sim_request_len > 0; }, 3000));
  int sent = (int)ch.server.take().size();
  run(410, [&](int) { sent += (int)ch.server.take().size(); });
  EXPECT_EQ(sent, 3);  // first, copy, first resend
  EXPECT_EQ(ch.c->sim_retries, 1);
  ch.from_server(server_msg(MSG_SIM_DATA, 1, {0x90, 0x00}));
  ASSERT_TRUE(pump_until([&] { return ch.c->sim_request_len == 0; }, 3000));
  EXPECT_FALSE(timer_armed(ch.c->sim_timer));
  run(2000, [&](int) { sent += (int)ch.server.take().size(); });
  EXPECT_EQ(sent, 4);  // only the copy of the resend followed
}

// ---- bounds on what a peer can make a channel hold --------------------------

TEST(Bounds, HeldSeqsAreCappedAndTheOldestForgottenFirst) {
  GateOff off;
  Channel ch(31);
  ch.settle(60);
  ch.clear();
  const int n = CLI_HELD_SEQS_MAX + 10;
  // In groups that the telephony stand-in's queue holds: the channel reads
  // what its socket holds at once and passes each answer on.
  const int group = 8;
  for (int i = 0; i < n; i += group) {
    for (int k = i; k < std::min(n, i + group); k++) ch.from_server(server_msg(MSG_SIM_DATA, 1000 + k));
    ASSERT_TRUE(pump_until([&] { ch.collect(); return (int)ch.lines.size() >= std::min(n, i + group); }, 5000));
  }
  EXPECT_EQ(ch.c->seqs.count, CLI_HELD_SEQS_MAX);
  // The newest seqs are still duplicates, well within their 2000 ms ...
  ch.lines.clear();
  ch.from_server(server_msg(MSG_SIM_DATA, 1000 + n - 1));
  ch.from_server(server_msg(MSG_SIM_DATA, 1000 + n - CLI_HELD_SEQS_MAX));
  ch.settle(50);
  EXPECT_TRUE(ch.lines.empty());
  // ... the oldest were forgotten to make room.
  ch.from_server(server_msg(MSG_SIM_DATA, 1000 + n - CLI_HELD_SEQS_MAX - 1));
  EXPECT_TRUE(ch.wait_line("AT+SIMDATA=\"\"\n"));
}

}  // namespace

TEST_NS_MAIN(enter_channel_namespaces, "private namespaces")
