// What the server's datagrams may make a channel do: the digest check, the
// gate on the commands that change the gateway, the reply budget, the
// command log lines and the count of SIM data nobody asked for.  Channels
// against stand-in peers in private namespaces; the gate's time is the
// timers' clock, moved by hand.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "app/callback.h"
#include "app/channels.h"
#include "app/cli.h"
#include "app/server_guard.h"
#include "app/status_report.h"
#include "tests/unit/cli_test_support.h"
#include "lib/app/options.h"
#include "tests/unit/ns_main.h"

using namespace clitest;

namespace {

const char kKey[] = "guard-key";

// A line-mode channel on the manual clock with its peers.
struct Line {
  FakeServer server;
  FakeTelephony tel;
  struct cli *c = nullptr;
  explicit Line(int line) : tel(line) {
    c = cli_create(nullptr, TestSettings(server.text(), 0, kKey), line);
    settle();
    server.take();
    tel.take();
  }
  ~Line() { cli_destroy(c); }
  // A datagram of the server for this line, signed with key (null: with
  // a digest of zeros, as a forger without the key sends it).
  Bytes msg(int type, const char *key = kKey, int32_t seq = INT32_MIN) const {
    if (seq == INT32_MIN) seq = c->id;
    unsigned char buf[PROTO_MAX_DATAGRAM];
    int n = proto_build(buf, c->id, type, seq, key ? key : "", nullptr, 0);
    if (!key) memset(buf + 16, 0, 16);
    return Bytes(buf, buf + n);
  }
  void take(const Bytes &d) { handle_net_msg(c, d.data(), (int)d.size()); }
  // Runs due timers and reads what the peers got.
  static void settle() { _app_schedule(); }
  std::vector<std::string> lines() {
    settle();
    std::vector<std::string> out;
    for (auto &l : tel.take())
      if (l != "MSTATE\n") out.push_back(l);
    return out;
  }
};

class Guard : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = *server_guard_options();
    set({GUARD_COMMAND_WINDOW_S * 1000, GUARD_MACHINE_REBOOT_WINDOW_S * 1000, false, false});
    ManualClock::install();
  }
  void TearDown() override {
    ManualClock::uninstall();
    server_guard_set_options(&saved_);
  }
  static void set(guard_options o) { server_guard_set_options(&o); }
  static void advance_ms(int ms) {
    ManualClock::advance_ms(ms);
    _app_schedule();
  }
  guard_options saved_;
};

int slot_of(int type) {
  for (int k = 0; k < GUARD_COMMANDS; k++)
    if (server_guard_slot_type(k) == type) return k;
  return -1;
}

uint32_t held_total(const struct cli *c) {
  uint32_t n = 0;
  for (uint32_t h : c->stats.held) n += h;
  return n;
}

// Each gated command acts once, its copy 20 ms later is absorbed without a
// count, a repeat inside the window is held back and counted, and the
// first after the window acts again.  Commands outside the gate always act.
TEST_F(Guard, EachGatedCommandActsOncePerWindow) {
  struct Case {
    int type;
    const char *line;  // what reaches the telephony process; null: a datagram to the server
  } cases[] = {
      {MSG_SIM_CHANGE, nullptr},       {MSG_SIM_POWER_OFF, "SIMPWROFF\n"},
      {MSG_MODULE_REBOOT, "MSRB\n"},   {MSG_MODULE_HARD_REBOOT, "MHRB\n"},
      {MSG_MODULE_EXPIRY, "MEXPIRY\n"}, {MSG_IMEI_RESET, "MIMEIRS\n"},
      {MSG_SET_IMEI, "MRSIMEI\n"},     {MSG_LIMITS, "MLIMITT0,0\n"},
      {MSG_MACHINE_REBOOT, "MACHINERB\n"}, {MSG_NO_BIND, "MNOBND\n"},
  };
  static_assert(sizeof cases / sizeof cases[0] == GUARD_COMMANDS, "a case per gated type");
  Line l(1);
  auto wait = [&](int ms) {
    advance_ms(ms);
    l.server.take();
    l.lines();
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.type);
    // Acts at once: its line, or (SIM change) the keep-alive and the state.
    auto acted = [&](const Bytes &d) {
      l.take(d);
      std::vector<std::string> got = l.lines();
      std::vector<Bytes> sent = l.server.take();
      if (k.line) return got == std::vector<std::string>{k.line};
      return got.empty() && sent.size() == 2 && type_of(sent[0]) == MSG_KEEPALIVE;
    };
    Bytes d = l.msg(k.type);
    if (k.type == MSG_LIMITS) memset(d.data() + 12, 0, 20);  // the values 0 and 0
    uint32_t passed = l.c->stats.commands;
    EXPECT_TRUE(acted(d));
    EXPECT_EQ(l.c->stats.commands, passed + 1);
    wait(20);
    l.take(d);  // the server's own copy
    EXPECT_TRUE(l.lines().empty());
    EXPECT_EQ(l.c->stats.held[slot_of(k.type)], 0u) << "the copy was counted";
    wait(5000);
    l.take(d);
    EXPECT_TRUE(l.lines().empty()) << "a repeat inside the window acted";
    EXPECT_TRUE(l.server.take().empty());
    EXPECT_EQ(l.c->stats.held[slot_of(k.type)], 1u);
    wait(GUARD_COMMAND_WINDOW_S * 1000 - 5000);
    if (k.type == MSG_MACHINE_REBOOT) wait(GUARD_MACHINE_REBOOT_WINDOW_S * 1000);
    EXPECT_TRUE(acted(d)) << "the first after the window";
    wait(GUARD_MACHINE_REBOOT_WINDOW_S * 1000);  // every window over for the next type
  }
  EXPECT_EQ(held_total(l.c), (uint32_t)GUARD_COMMANDS);
}

// The window is the time from the command that passed: a command exactly
// one window later acts, one a millisecond sooner is held back; the
// gateway's window for machine reboots likewise.
TEST_F(Guard, ACommandExactlyAWindowLaterActs) {
  Line l(12);
  for (int type : {MSG_MODULE_REBOOT, MSG_MACHINE_REBOOT}) {
    SCOPED_TRACE(type);
    const int window_ms = type == MSG_MACHINE_REBOOT ? GUARD_MACHINE_REBOOT_WINDOW_S * 1000
                                                     : GUARD_COMMAND_WINDOW_S * 1000;
    Bytes first = l.msg(type), other = first;
    other[31] ^= 1;  // other bytes: not the server's copy of the first
    l.take(first);
    ASSERT_EQ(l.lines().size(), 1u);
    advance_ms(window_ms - 1);
    l.take(other);
    EXPECT_TRUE(l.lines().empty()) << "a millisecond inside the window";
    advance_ms(1);
    l.take(other);
    EXPECT_EQ(l.lines().size(), 1u) << "exactly a window after the one that passed";
    advance_ms(GUARD_MACHINE_REBOOT_WINDOW_S * 1000);
  }
}

// Another command of the type with other bytes (a second IMEI) is no copy:
// held back and counted even right after the first.
TEST_F(Guard, ACommandWithOtherBytesIsNoCopy) {
  Line l(2);
  Bytes first = l.msg(MSG_SET_IMEI), second = first;
  memcpy(first.data() + 12, "111", 3);
  memcpy(second.data() + 12, "222", 3);
  l.take(first);
  advance_ms(20);
  l.take(second);
  EXPECT_EQ(l.lines(), std::vector<std::string>{"MRSIMEI111\n"});
  EXPECT_EQ(l.c->stats.held[slot_of(MSG_SET_IMEI)], 1u);
}

// A machine reboot acts once per gateway window, whichever line it comes
// on; 0 turns each window off, and then the repeats (the copy too) act as
// they always did.
TEST_F(Guard, MachineRebootOncePerGatewayAndWindowsOff) {
  Line a(3), b(4);
  Bytes ra = a.msg(MSG_MACHINE_REBOOT), rb = b.msg(MSG_MACHINE_REBOOT);
  a.take(ra);
  EXPECT_EQ(a.lines(), std::vector<std::string>{"MACHINERB\n"});
  advance_ms(GUARD_COMMAND_WINDOW_S * 1000 + 1000);
  b.take(rb);  // another line, its own window long over: the gateway's is not
  EXPECT_TRUE(b.lines().empty());
  EXPECT_EQ(b.c->stats.held[slot_of(MSG_MACHINE_REBOOT)], 1u);
  advance_ms(GUARD_MACHINE_REBOOT_WINDOW_S * 1000);
  b.take(rb);
  EXPECT_EQ(b.lines(), std::vector<std::string>{"MACHINERB\n"});

  set({0, 0, false, false});
  for (int i = 0; i < 3; i++) a.take(ra);
  EXPECT_EQ(a.lines().size(), 3u);
  for (int i = 0; i < 3; i++) a.take(a.msg(MSG_MODULE_REBOOT));
  EXPECT_EQ(a.lines().size(), 3u);
}

TEST_F(Guard, RefusedMachineRebootIsLoggedAndCountedNotPassedOn) {
  set({GUARD_COMMAND_WINDOW_S * 1000, GUARD_MACHINE_REBOOT_WINDOW_S * 1000, true, false});
  Line l(5);
  StderrCapture err;
  Bytes d = l.msg(MSG_MACHINE_REBOOT);
  for (int i = 0; i < 4; i++) {
    l.take(d);
    advance_ms(100000);
  }
  EXPECT_TRUE(l.lines().empty());
  EXPECT_EQ(l.c->stats.refused, 4u);
  EXPECT_EQ(held_total(l.c), 0u);
  std::string log = err.take();
  EXPECT_EQ(log.find("cli 5 machine reboot\n"), std::string::npos) << log;
  EXPECT_NE(log.find(": cli5 machine reboot refused 1 times (refuse-machine-reboot)\n"),
            std::string::npos) << log;
}

// A flood of held-back commands: at most one summary line per 10 s, and
// together they account for every command held back.
TEST_F(Guard, HeldBackCommandsAreSummedUpAtMostEvery10s) {
  Line l(6);
  StderrCapture err;
  const int types[] = {MSG_MODULE_REBOOT, MSG_SIM_POWER_OFF, MSG_MACHINE_REBOOT};
  const int kMs = 35000;
  for (int t = 0; t < kMs; t += 50) {
    for (int type : types) l.take(l.msg(type));
    advance_ms(50);
  }
  advance_ms(GUARD_SUMMARY_MS);  // the last summary
  advance_ms(GUARD_SUMMARY_MS);  // nothing more to say
  l.lines();
  std::string log = err.take();
  const std::string head = ": cli6 commands held back: ";
  int summaries = count_of(log, head);
  EXPECT_GE(summaries, kMs / GUARD_SUMMARY_MS);
  EXPECT_LE(summaries, kMs / GUARD_SUMMARY_MS + 2) << log;
  // The counts in the lines add up to the counters: "name N, name N (...)".
  uint32_t logged = 0;
  for (size_t p = log.find(head); p != std::string::npos; p = log.find(head, p + 1)) {
    size_t from = p + head.size(), to = log.find(" (one of", from);
    ASSERT_NE(to, std::string::npos) << log.substr(p, 200);
    std::string list = log.substr(from, to - from) + ",";
    for (size_t comma; (comma = list.find(',')) != std::string::npos; list.erase(0, comma + 1))
      logged += (uint32_t)std::stoul(list.substr(list.rfind(' ', comma) + 1, comma));
  }
  EXPECT_EQ(logged, held_total(l.c)) << log;
  EXPECT_GT(held_total(l.c), 1000u);
  EXPECT_FALSE(timer_armed(l.c->guard_timer)) << "the summary timer runs on with nothing to say";
}

// The datagrams a command makes the line send: at most 10 a second, bursts
// of as many.
TEST_F(Guard, RepliesAndEchoesDrawOnABudgetOf10ASecond) {
  set({0, 0, false, false});
  Line l(7);
  Bytes check = l.msg(MSG_NETWORK_CHECK);
  for (int i = 0; i < 100; i++) l.take(check);
  EXPECT_EQ(l.server.take().size(), (size_t)GUARD_REPLY_RATE);
  EXPECT_EQ(l.c->stats.limited, 100u - GUARD_REPLY_RATE);
  advance_ms(1000 / GUARD_REPLY_RATE);
  l.server.take();
  l.take(check);
  l.take(check);
  EXPECT_EQ(l.server.take().size(), 1u) << "one more after one interval";
  // A SIM change takes two (keep-alive and state report), all or nothing.
  advance_ms(2000);
  l.server.take();
  Bytes change = l.msg(MSG_SIM_CHANGE);
  for (int i = 0; i < 8; i++) l.take(change);
  std::vector<Bytes> sent = l.server.take();
  EXPECT_EQ(sent.size(), (size_t)GUARD_REPLY_RATE);
  int keepalives = 0;
  for (auto &d : sent) keepalives += type_of(d) == MSG_KEEPALIVE;
  EXPECT_EQ(keepalives, GUARD_REPLY_RATE / 2);
}

// Signed as the service signs (key, seq field, this line's id) counts as
// signed; a wrong key, another line's id or zeros do not; the types whose
// header holds data are not checked.  With verification on, only what is
// not signed is dropped.
TEST_F(Guard, DigestIsCheckedAsTheServiceSignsAndVerifiedOnRequest) {
  Line l(8), other(9);
  // kNone: not checked, counted neither way; kNoneDropped: the same, and
  // dropped when digests are verified.
  enum Want { kOk, kBad, kNone, kNoneDropped };
  struct Case {
    const char *what;
    Bytes d;
    Want want;
  };
  Bytes for_other = other.msg(MSG_MODULE_REBOOT);
  memcpy(for_other.data() + 4, l.msg(MSG_MODULE_REBOOT).data() + 4, 4);  // this line's id field
  Bytes sim_ok = l.msg(MSG_SIM_DATA, kKey, 12345);
  Bytes sim_moved = sim_ok;
  put_le32(sim_moved.data() + 12, 12346);  // the seq field changed, the digest not
  const Case cases[] = {
      {"keep-alive answer", l.msg(MSG_KEEPALIVE), kOk},
      {"module reboot", l.msg(MSG_MODULE_REBOOT), kOk},
      {"SIM data with its seq", sim_ok, kOk},
      {"SIM data, seq changed", sim_moved, kBad},
      {"another key", l.msg(MSG_MODULE_REBOOT, "other-key"), kBad},
      {"zeros", l.msg(MSG_MODULE_REBOOT, nullptr), kBad},
      {"signed for another line", for_other, kBad},
      {"a type the server does not send", l.msg(77, nullptr), kBad},
      {"set IMEI", l.msg(MSG_SET_IMEI, nullptr), kNoneDropped},
      {"limits", l.msg(MSG_LIMITS, nullptr), kNoneDropped},
      {"network check", l.msg(MSG_NETWORK_CHECK, nullptr), kNone},
  };
  for (bool verify : {false, true}) {
    set({0, 0, false, verify});
    for (const Case &k : cases) {
      SCOPED_TRACE(std::string(k.what) + (verify ? ", verified" : ""));
      uint32_t ok = l.c->stats.digest_ok, bad = l.c->stats.digest_bad;
      enum guard_verdict v =
          server_guard_check(l.c, wire::read_server_datagram(k.d.data(), (int)k.d.size()));
      EXPECT_EQ(l.c->stats.digest_ok - ok, k.want == kOk ? 1u : 0u);
      EXPECT_EQ(l.c->stats.digest_bad - bad, k.want == kBad ? 1u : 0u);
      EXPECT_EQ(guard_not_the_servers(v), verify && (k.want == kBad || k.want == kNoneDropped));
      l.lines();
      l.server.take();
    }
  }
  set({0, 0, false, true});
  l.take(l.msg(MSG_MODULE_REBOOT, nullptr));
  l.take(l.msg(MSG_MODULE_EXPIRY, "other-key"));
  EXPECT_TRUE(l.lines().empty()) << "an unsigned command acted with verification on";
  l.take(l.msg(MSG_MODULE_REBOOT));
  l.take(l.msg(MSG_SET_IMEI, nullptr));
  l.take(l.msg(MSG_NETWORK_CHECK, nullptr));
  EXPECT_EQ(l.lines(), (std::vector<std::string>{"MSRB\n"})) << "an unchecked command acted";
  EXPECT_EQ(l.server.take().size(), 1u) << "the network check is echoed all the same";
  // A server that does not sign: its keep-alive answers are dropped too,
  // so they no longer hold the port.
  const int received = (int)l.c->stats.received;
  l.take(l.msg(MSG_KEEPALIVE, nullptr));
  EXPECT_EQ((int)l.c->stats.received, received);
}

// A command's log line once per change of type; repeats are counted and
// the count logged when another type comes or the module logs in.
TEST_F(Guard, CommandLinesAreLoggedOncePerChange) {
  set({0, 0, false, false});
  Line l(10);
  StderrCapture err;
  for (int i = 0; i < 3; i++) l.take(l.msg(MSG_MODULE_REBOOT));
  l.take(l.msg(MSG_MODULE_EXPIRY));
  l.take(l.msg(MSG_MODULE_EXPIRY));
  char login[] = "MLOGIN";
  process_ata_info(l.c, login);
  l.take(l.msg(MSG_MODULE_EXPIRY));
  EXPECT_EQ(l.lines().size(), 6u) << "every command still acted";
  std::string log = err.take();
  EXPECT_EQ(count_of(log, ": cli 10 module reboot\n"), 1) << log;
  EXPECT_EQ(count_of(log, ": cli10 module reboot (MSRB) repeated 2 times\n"), 1) << log;
  EXPECT_EQ(count_of(log, ": cli 10 module expiry\n"), 2) << log;
  EXPECT_EQ(count_of(log, ": cli10 module expiry repeated 1 times\n"), 1) << log;
  EXPECT_LT(log.find("repeated 2 times"), log.find("module expiry\n"));
}

// SIM data while no request is pending is delivered and counted, at most
// GUARD_UNASKED_RATE a second (bursts of as many); the rest is dropped,
// counted and summed up.  An answer to a pending request never draws on
// that budget.
TEST_F(Guard, SimDataNobodyAskedForIsDeliveredWithinItsBudget) {
  Line l(11);
  StderrCapture err;
  l.take(l.msg(MSG_SIM_DATA, kKey, 1));
  EXPECT_EQ(l.lines(), std::vector<std::string>{"AT+SIMDATA=\"\"\n"});
  EXPECT_EQ(l.c->stats.unasked, 1u);
  unsigned char request[] = {0xa0, 0xc0, 0x00, 0x00, 0x16};
  start_sim_request(l.c, request, sizeof request);
  l.take(l.msg(MSG_SIM_DATA, kKey, 2));
  EXPECT_EQ(l.c->stats.unasked, 1u) << "an answer counted as unasked";
  EXPECT_EQ(l.c->stats.sim_answers, 2u);
  l.lines();
  // A flood of 3 s, 100 a second: the burst, then the rate.
  const int kSeconds = 3, kPerSecond = 100;
  int32_t seq = 100;
  size_t lines = 0;  // read as they come: the telephony socket's queue is short
  for (int t = 0; t < kSeconds * kPerSecond; t++) {
    l.take(l.msg(MSG_SIM_DATA, kKey, seq++));
    lines += l.lines().size();
    if (t == kPerSecond) {
      // A request in the middle of it: its answer is delivered, the
      // budget notwithstanding.
      start_sim_request(l.c, request, sizeof request);
      const uint32_t answers = l.c->stats.sim_answers;
      l.take(l.msg(MSG_SIM_DATA, kKey, seq++));
      lines += l.lines().size();
      EXPECT_EQ(l.c->stats.sim_answers, answers + 1) << "the answer to a pending request";
    }
    advance_ms(1000 / kPerSecond);
  }
  const uint32_t delivered = l.c->stats.unasked - 1;
  // The burst of GUARD_UNASKED_RATE, then the rate (one interval of slack).
  EXPECT_GE(delivered, (uint32_t)(GUARD_UNASKED_RATE * kSeconds));
  EXPECT_LE(delivered, (uint32_t)(GUARD_UNASKED_RATE * (kSeconds + 1) + 1));
  EXPECT_EQ(delivered + l.c->stats.unasked_dropped, (uint32_t)(kSeconds * kPerSecond));
  EXPECT_EQ(lines, (size_t)delivered + 1);
  advance_ms(GUARD_SUMMARY_MS);
  std::string log = err.take();
  // The summaries account for every one dropped.
  uint32_t logged = 0;
  const std::string head = ": cli11 unasked SIM data dropped ";
  for (size_t p = log.find(head); p != std::string::npos; p = log.find(head, p + 1))
    logged += (uint32_t)std::stoul(log.substr(p + head.size()));
  EXPECT_EQ(logged, l.c->stats.unasked_dropped) << log;
  EXPECT_LE(count_of(log, head), kSeconds * 1000 / GUARD_SUMMARY_MS + 2) << log;
}

// With the digests verified, the types that cannot be checked are dropped
// and counted, unless "accept-unsigned" names them; the network check
// still echoes, within the reply budget.
TEST_F(Guard, UncheckableCommandsActWithVerificationOnlyWhenAccepted) {
  Line l(13);
  StderrCapture err;
  guard_options o = {0, 0, false, true};
  set(o);
  Bytes imei = l.msg(MSG_SET_IMEI, nullptr), limits = l.msg(MSG_LIMITS, nullptr);
  memcpy(imei.data() + 12, "35209900176148", 14);
  put_le32(limits.data() + 12, 7);
  for (int i = 0; i < 5; i++) {
    l.take(imei);
    l.take(limits);
  }
  EXPECT_TRUE(l.lines().empty());
  EXPECT_EQ(l.c->stats.unsigned_dropped, 10u);
  EXPECT_EQ(l.c->stats.received, 0u) << "a dropped unsigned command counted as the server's";
  EXPECT_NE(err.take().find(": cli13 unsigned commands dropped 1 times"), std::string::npos);
  // Accepted: set IMEI acts, limits are still dropped.
  o.accept_unsigned = 1u << (wire::find_server_message(MSG_SET_IMEI) - wire::kServerMessages);
  set(o);
  l.take(imei);
  l.take(limits);
  EXPECT_EQ(l.lines(), std::vector<std::string>{"MRSIMEI35209900176148\n"});
  EXPECT_EQ(l.c->stats.unsigned_dropped, 11u);
  // Without verification both act.
  set({0, 0, false, false});
  l.take(limits);
  EXPECT_EQ(l.lines(), std::vector<std::string>{"MLIMITT7,0\n"});
}

// The held-back counts of every gated type, each under its own type's key
// in the JSON report: a count shown under another type's key fails.
TEST_F(Guard, EveryHeldBackCountHasItsTypesKey) {
  Line l(14);
  // The gated types and how often each is held back here: all different.
  const std::map<int, int> want = {{10, 1}, {11, 2}, {40, 3}, {41, 4}, {42, 5}, {43, 6},
                                   {44, 7}, {60, 8}, {61, 9}, {90, 10}};
  ASSERT_EQ(want.size(), (size_t)GUARD_COMMANDS);
  for (auto [type, held] : want) {
    Bytes d = l.msg(type);
    for (int i = 0; i <= held; i++) {
      d[31] = (unsigned char)i;  // other bytes each time: no repeat is the server's copy
      l.take(d);
    }
  }
  l.lines();
  l.server.take();
  struct cli *lines[] = {l.c};
  const struct status_view view = {lines, 0, 1700000000, 0};
  std::vector<char> buf(status_report_size(1, view));
  status_report(buf.data(), buf.size(), 1, view);
  std::string json(buf.data());
  size_t from = json.find("\"held_back\":{");
  ASSERT_NE(from, std::string::npos) << json;
  std::string held = json.substr(from, json.find('}', from) - from + 1);
  std::string expected = "\"held_back\":{";
  // In the order of the gate's slots, which the summaries use as well.
  for (int slot = 0; slot < GUARD_COMMANDS; slot++) {
    int type = server_guard_slot_type(slot);
    ASSERT_TRUE(want.count(type)) << type;
    expected += (slot ? ",\"" : "\"") + std::to_string(type) + "\":" + std::to_string(want.at(type));
  }
  EXPECT_EQ(held, expected + "}");
}

// The guard configured from a command line of the one option opt: its
// result, and what it logged into *log.
int configure_with(const std::string &opt, std::string *log) {
  app_optvals_free();
  char prog[] = "vok_module";
  std::vector<char> o(opt.begin(), opt.end());
  o.push_back(0);
  char *argv[] = {prog, o.data(), nullptr};
  if (parse_cmdline(2, argv, vok_options) < 0) {
    ADD_FAILURE() << "the command line refused " << opt;
    return -2;
  }
  StderrCapture err;
  int r = server_guard_configure();
  *log = err.take();
  return r;
}

TEST(GuardOptions, WindowsAreWholeSecondsFrom0ToADay) {
  const guard_options saved = *server_guard_options();
  const struct {
    const char *value;
    int ms;  // -1: refused
  } cases[] = {{"0", 0}, {"30", 30000}, {" 5 ", 5000}, {"86400", 86400000},
               {"86401", -1}, {"-1", -1}, {"abc", -1}, {" ", -1}, {"1.5", -1}, {"0x10", -1}};
  for (const char *name : {"command-window", "machine-reboot-window"}) {
    for (auto &k : cases) {
      std::string log;
      int r = configure_with(std::string("--") + name + "=" + k.value, &log);
      if (k.ms < 0) {
        EXPECT_EQ(r, -1) << name << "=" << k.value;
        EXPECT_NE(log.find(std::string(": option \"") + name + "\" refused: \""), std::string::npos)
            << log;
      } else {
        EXPECT_EQ(r, 0) << name << "=" << k.value << log;
        const guard_options *g = server_guard_options();
        EXPECT_EQ(strcmp(name, "command-window") == 0 ? g->command_window_ms
                                                      : g->machine_reboot_window_ms,
                  k.ms)
            << name << "=" << k.value;
      }
    }
  }
  app_optvals_free();
  char prog[] = "vok_module", refuse[] = "--refuse-machine-reboot", verify[] = "--verify-server-digest";
  char *argv[] = {prog, refuse, verify, nullptr};
  ASSERT_GE(parse_cmdline(3, argv, vok_options), 0);
  ASSERT_EQ(server_guard_configure(), 0);
  EXPECT_TRUE(server_guard_options()->refuse_machine_reboot);
  EXPECT_TRUE(server_guard_options()->verify_digest);
  EXPECT_EQ(server_guard_options()->command_window_ms, GUARD_COMMAND_WINDOW_S * 1000);
  app_optvals_free();
  server_guard_set_options(&saved);
}

// "accept-unsigned" takes type numbers separated by commas, each one of
// those that verification drops for want of a digest; anything else
// refuses the start with a line that names the option.
TEST(GuardOptions, AcceptUnsignedTakesOnlyTheTypesThatCannotBeChecked) {
  const guard_options saved = *server_guard_options();
  const int imei = 1 << (wire::find_server_message(MSG_SET_IMEI) - wire::kServerMessages);
  const int limits = 1 << (wire::find_server_message(MSG_LIMITS) - wire::kServerMessages);
  const struct {
    const char *value;
    int bits;  // -1: refused
  } cases[] = {{"43", imei},  {"44", limits}, {"43,44", imei | limits}, {" 44 , 43 ", imei | limits},
               {"43,43", imei}, {"40", -1},   {"100", -1},  {"0", -1},  {"43,", -1},  {",43", -1},
               {"", -1},      {"43;44", -1},  {"set-imei", -1}, {"043", imei}, {"65579", -1}};
  for (auto &k : cases) {
    const std::string opt = std::string("--accept-unsigned=") + k.value;
    std::string log;
    int r = configure_with(opt, &log);
    if (k.bits < 0) {
      EXPECT_EQ(r, -1) << opt;
      EXPECT_NE(log.find(": option \"accept-unsigned\" refused: \""), std::string::npos) << log;
      EXPECT_NE(log.find("(43, 44)"), std::string::npos) << log;
    } else {
      EXPECT_EQ(r, 0) << opt << log;
      EXPECT_EQ((int)server_guard_options()->accept_unsigned, k.bits) << opt;
    }
  }
  app_optvals_free();
  server_guard_set_options(&saved);
}

}  // namespace

TEST_NS_MAIN(enter_channel_namespaces, "private namespaces")
