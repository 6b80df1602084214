// What vok-sim-server refuses: a captured datagram replayed from another
// address or with a used seq, a card run as an authentication oracle, a
// card queue flooded, one gateway's key on another gateway's lines; and
// what a genuine gateway still gets (boot, copies, resends, port change,
// restart, a move after silence).  The test plays the gateway lines and
// the attacker itself; every test runs with the server's virtual SIM and
// with a card in pcscd's virtual reader (vok-card-sim).
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "tests/system/sys_fixture.h"
#include "tests/system/sys_pcsc.h"
#include "tests/system/sys_peers.h"
#include "tests/system/sys_proc.h"
#include "tests/system/sys_wire.h"
#include <gtest/gtest.h>

using namespace sys;

namespace {

const std::string kKey = "guard-key-77d1";
const Bytes kSelectMf = {0xA0, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00};
const Bytes kSelectGsm = {0xA0, 0xA4, 0x00, 0x00, 0x02, 0x7F, 0x20};
const Bytes kSelectImsi = {0xA0, 0xA4, 0x00, 0x00, 0x02, 0x6F, 0x07};
const Bytes kReadImsi = {0xA0, 0xB0, 0x00, 0x00, 0x09};
const Bytes kStatus = {0xA0, 0xF2, 0x00, 0x00, 0x16};

Bytes run_gsm(uint8_t rand_byte) {
  Bytes b = {0xA0, 0x88, 0x00, 0x00, 0x10};
  for (int i = 0; i < 16; i++) b.push_back((uint8_t)(rand_byte + i));
  return b;
}

int slack(int ms) { return (int)(ms * target().slack()); }

std::string payload_hex(const Datagram &d) {
  return hex_plain(std::span<const uint8_t>(d.bytes).subspan(d.bytes.size() < 32 ? d.bytes.size() : 32));
}

// The value of key=... in an event line.
std::string field(const std::string &line, const std::string &key) {
  size_t p = line.find(" " + key + "=");
  if (p == std::string::npos) return "";
  p += key.size() + 2;
  return line.substr(p, line.find(' ', p) - p);
}

// A captured datagram turned into SIM data: only the type bytes change, the
// seq field and the digest stay those of the capture.
Bytes as_sim_data(Bytes captured, const Bytes &payload) {
  captured[8] = 0;
  captured[9] = 0;
  captured.insert(captured.end(), payload.begin(), payload.end());
  return captured;
}

enum class CardKind { kVirtual, kPcsc };

class SimServerGuard : public ::testing::TestWithParam<CardKind> {
 protected:
  std::string tools = VOK_TOOLS_DIR;
  PcscRig rig{tools};
  Process simsrv;
  std::map<int32_t, Process *> cards;  // PC/SC: the card program of a line

  bool pcsc() const { return GetParam() == CardKind::kPcsc; }

  void SetUp() override {
    // The test plays the gateway: the service's binary (native or ARM)
    // plays no part.
    if (target().emulated()) GTEST_SKIP() << "no gateway binary in these tests";
    mkdir("/tmp/guard", 0700);
    if (!pcsc()) return;
    if (!VOK_SIM_SERVER_PCSC) GTEST_SKIP() << "vok-sim-server was built without PC/SC";
    std::string missing = PcscRig::missing();
    if (!missing.empty()) GTEST_SKIP() << "pcscd and its virtual reader are needed: no " << missing;
    std::string why;
    ASSERT_TRUE(rig.start(&why)) << why;
  }

  void TearDown() override {
    simsrv.stop();
    if (HasFailure())
      fprintf(stderr, "---- sim server ----\n%s%s\n", simsrv.out().c_str(), simsrv.err().c_str());
    rig.stop();
    unlink("/tmp/guard/sim.ctl");
    const std::string reports = sanitizer_reports();
    EXPECT_TRUE(reports.empty()) << "sanitizer report:\n" << reports;
  }

  // The server serving `lines` (each on a card of its own in the PC/SC
  // run: reader 0, then reader 1), with these options beside.
  // A flood runs without --trace-bad: a line per forged datagram would make
  // the server wait on this process's reading of its output, not on its card.
  void start_server(const std::vector<int32_t> &lines, std::vector<std::string> extra,
                    const std::vector<std::string> &card_args = {}, bool trace_bad = true) {
    // --trace-bad: every refused datagram its event, the marks of sync() too.
    std::vector<std::string> argv = {tools + "/vok-sim-server", "--control", "/tmp/guard/sim.ctl",
                                     "--no-stdin", "--events"};
    if (trace_bad) argv.push_back("--trace-bad");
    bool keyed = false;
    for (const std::string &a : extra) keyed = keyed || a == "--gateways";
    if (!keyed) argv.insert(argv.end(), {"--key", kKey});
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (pcsc()) {
      for (size_t i = 0; i < lines.size(); i++) {
        std::vector<std::string> a = {"--id", std::to_string(lines[i])};
        a.insert(a.end(), card_args.begin(), card_args.end());
        std::string why;
        Process *c = rig.card((int)i, a, &why);
        ASSERT_NE(c, nullptr) << why;
        cards[lines[i]] = c;
        argv.insert(argv.end(), {"--card", std::to_string(lines[i]) + "=pcsc:" +
                                               (i ? PcscRig::kReader1 : PcscRig::kReader0)});
      }
    }
    ASSERT_TRUE(simsrv.run(argv, PcscRig::env()));
    ASSERT_NE(simsrv.wait_out("ready port=56011", slack(10000)), std::string::npos) << simsrv.err();
    for (int32_t l : lines) {
      if (pcsc()) {
        ASSERT_NE(simsrv.wait_out("card id=" + std::to_string(l) + " state=ready", slack(5000)),
                  std::string::npos);
      }
    }
  }

  // Waits until the server's events up to now have been read: a datagram
  // that is not the protocol's, from an address of its own, comes back as
  // a bad-magic event after everything the server wrote before it.
  void sync() {
    static unsigned mark = 0;
    UdpPeer marker;
    ASSERT_TRUE(marker.open("127.0.0.99", 40999));
    char text[16];
    snprintf(text, sizeof text, "%08x", ++mark);
    Bytes b(text, text + 8);
    ASSERT_TRUE(marker.send_to(b, 56011));
    ASSERT_NE(simsrv.wait_out("bad-magic from=127.0.0.99:40999 len=8 data=" + hex_plain(b),
                              slack(5000)), std::string::npos);
  }

  // Commands that reached line id's card: the server's own record of each
  // answer, and in the PC/SC run the card program's too.
  size_t commands(int32_t id) {
    sync();
    size_t n = simsrv.count_out("apdu id=" + std::to_string(id) + " ");
    if (pcsc()) {
      int64_t end = now_ms() + slack(2000);
      while (cards[id]->count_out("apdu cmd=") < n && now_ms() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      EXPECT_EQ(cards[id]->count_out("apdu cmd="), n) << "line " << id;
    }
    return n;
  }

  // The summary line of the stopped server.
  std::string summary() {
    simsrv.stop();
    std::string out = simsrv.out();
    size_t p = out.rfind("summary rx=");
    return p == std::string::npos ? "" : out.substr(p, out.find('\n', p) - p);
  }

  int ctl(const std::vector<std::string> &words) {
    Process c;
    std::vector<std::string> argv = {tools + "/vok-ctl", "/tmp/guard/sim.ctl"};
    argv.insert(argv.end(), words.begin(), words.end());
    if (!c.run(argv, PcscRig::env())) return -1;
    return c.wait_exit(10000);
  }

  // A request the way the gateway makes it: sent, then resent with a new
  // seq every 400 ms, three times at most.
  std::optional<Datagram> gateway_exchange(GatewayLine &gw, const Bytes &apdu) {
    for (int attempt = 0; attempt < 4; attempt++) {
      gw.ask(apdu);
      if (std::optional<Datagram> d = gw.wait(T_SIMDATA, 400)) return d;
    }
    return std::nullopt;
  }
};

// The attack of a captured login: sent from another address as SIM data
// with any payload (the login's digest is valid for SIM data with seq =
// id), and the login and keep-alive themselves replayed.  No command
// reaches the card, nothing is answered, the channel stays with the
// gateway, and the refusals are counted as foreign.
TEST_P(SimServerGuard, CapturedLoginFromAnotherAddressDrivesNoCard) {
  start_server({101}, {});
  GatewayLine gw(kKey, 101, 50001);
  ASSERT_TRUE(gw.ok());
  Bytes login = gw.next(T_LOGIN);
  gw.send_raw(login);
  ASSERT_TRUE(gw.exchange(kSelectMf));
  size_t before = commands(101);

  UdpPeer thief;
  ASSERT_TRUE(thief.open("127.0.0.66", 40000));
  const Bytes attack[] = {kSelectGsm, kSelectImsi, kReadImsi, run_gsm(0x40),
                          {0xA0, 0xC0, 0x00, 0x00, 0x0C}};
  for (const Bytes &apdu : attack) ASSERT_TRUE(thief.send_to(as_sim_data(login, apdu), 56011));
  Bytes keepalive = login;
  keepalive[8] = 1;
  ASSERT_TRUE(thief.send_to(login, 56011));
  ASSERT_TRUE(thief.send_to(keepalive, 56011));
  // A used seq of the gateway's (its SELECT MF was seq 0) from there too.
  ASSERT_TRUE(thief.send_to(channel_datagram(kKey, 101, T_SIMDATA, 0, kReadImsi), 56011));
  EXPECT_FALSE(thief.recv(slack(700))) << "the attacker got an answer";
  EXPECT_EQ(commands(101), before) << "a forged command reached the card";
  EXPECT_EQ(simsrv.out().find("moved id=101"), std::string::npos);
  EXPECT_NE(simsrv.out().find("refused id=101 from=127.0.0.66:40000"), std::string::npos);
  // The gateway still has its line.
  auto r = gw.exchange(kStatus);
  ASSERT_TRUE(r);
  EXPECT_EQ(hex_plain(std::span<const uint8_t>(r->first).last(2)), "9000");
  std::string s = summary();
  EXPECT_EQ(field(s, "foreign"), "8") << s;
  EXPECT_EQ(field(s, "moves"), "0") << s;
}

// From the gateway's own address, SIM data with seq = id (the signature of
// the line's other datagrams) is refused while the gateway's counter is far
// from the id, taken once when it is about to reach it, and not a second
// time; the gateway's own request of that seq is then refused too, and its
// resend (the next seq) answered.
TEST_P(SimServerGuard, SeqEqualToTheIdTakenOnceAndOnlyNearTheCounter) {
  start_server({7}, {});
  GatewayLine gw(kKey, 7, 50007);
  ASSERT_TRUE(gw.ok());
  Bytes login = gw.next(T_LOGIN);
  gw.send_raw(login);
  ASSERT_TRUE(gw.exchange(kSelectMf));  // seq 0
  size_t before = commands(7);
  gw.send_raw(as_sim_data(login, kSelectGsm));
  EXPECT_FALSE(gw.wait(T_SIMDATA, slack(500))) << "seq = id taken far from the counter";
  EXPECT_EQ(commands(7), before);
  for (int i = 0; i < 3; i++) ASSERT_TRUE(gw.exchange(kStatus));  // seqs 1 to 3
  before = commands(7);
  gw.send_raw(as_sim_data(login, kSelectGsm));
  EXPECT_TRUE(gw.wait(T_SIMDATA, slack(2000))) << "seq 7 after seq 3 is the gateway's own next";
  gw.send_raw(as_sim_data(login, kSelectImsi));
  EXPECT_FALSE(gw.wait(T_SIMDATA, slack(400))) << "seq = id taken twice";
  gw.send_raw(as_sim_data(login, kSelectGsm));  // the same bytes, after the copy window
  EXPECT_FALSE(gw.wait(T_SIMDATA, slack(400))) << "seq = id taken twice";
  EXPECT_EQ(commands(7), before + 1);
  // The gateway goes on: 4, 5, 6, its own 7 refused (used), 8 answered.
  for (int i = 0; i < 3; i++) ASSERT_TRUE(gw.exchange(kStatus));
  ASSERT_EQ(gw.seq(), 7);
  auto r = gateway_exchange(gw, kStatus);
  ASSERT_TRUE(r);
  EXPECT_EQ(gw.seq(), 9);
  std::string s = summary();
  EXPECT_EQ(field(s, "replayed"), "4") << s;
}

// RUN GSM ALGORITHM at most 10 times a minute per card: the 11th is
// answered 93 00 without reaching the card, and logged once for the
// spell; one is let through again once the rate allows (6 s later).
TEST_P(SimServerGuard, AuthenticationRateLimited) {
  start_server({7}, {});
  GatewayLine gw(kKey, 7, 50007);
  ASSERT_TRUE(gw.ok());
  gw.send(T_LOGIN);
  ASSERT_TRUE(gw.exchange(kSelectGsm));
  for (int i = 0; i < 10; i++) {
    auto r = gw.exchange(run_gsm((uint8_t)i));
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(hex_plain(r->first), "9f0c") << i;
  }
  size_t before = commands(7);
  for (int i = 0; i < 3; i++) {
    auto r = gw.exchange(run_gsm((uint8_t)(0x80 + i)));
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(hex_plain(r->first), "9300") << "RUN GSM ALGORITHM beyond the rate";
  }
  EXPECT_EQ(commands(7), before);
  ASSERT_NE(simsrv.wait_out("auth-limit id=7 state=on", slack(2000)), std::string::npos);
  EXPECT_EQ(simsrv.count_out("auth-limit id=7 state=on"), 1u);
  // Other commands are not limited.
  auto st = gw.exchange(kStatus);
  ASSERT_TRUE(st);
  EXPECT_EQ(hex_plain(std::span<const uint8_t>(st->first).last(2)), "9000");
  std::this_thread::sleep_for(std::chrono::milliseconds(6500));  // one more in the bucket
  auto r = gw.exchange(run_gsm(0x33));
  ASSERT_TRUE(r);
  EXPECT_EQ(hex_plain(r->first), "9f0c");
  EXPECT_NE(simsrv.wait_out("auth-limit id=7 state=off limited=3", slack(2000)), std::string::npos);
  auto again = gw.exchange(run_gsm(0x34));
  ASSERT_TRUE(again);
  EXPECT_EQ(hex_plain(again->first), "9300");
  std::string s = summary();
  EXPECT_EQ(field(s, "auth_limited"), "4") << s;
}

// The same in serial-link mode, where the server's T=0 engine puts the
// command together: beyond the rate the module gets 93 00 after the data.
TEST_P(SimServerGuard, AuthenticationRateLimitedOnASerialLink) {
  start_server({7}, {"--mode", "serial", "--auth-rate", "1/60"});
  GatewayLine gw(kKey, 7, 50007);
  ASSERT_TRUE(gw.ok());
  gw.send(T_LOGIN);
  gw.send(T_SIMRESET);
  ASSERT_TRUE(gw.wait(T_SIMDATA, slack(3000))) << "no ATR";
  auto step = [&](const Bytes &bytes) -> std::string {
    auto r = gw.exchange(bytes);
    return r ? hex_plain(r->first) : "(none)";
  };
  EXPECT_EQ(step({0xA0, 0xA4, 0x00, 0x00, 0x02}), "a4");
  EXPECT_EQ(step({0x7F, 0x20}), "9f16");
  Bytes gsm = run_gsm(0x10);
  Bytes header(gsm.begin(), gsm.begin() + 5), data(gsm.begin() + 5, gsm.end());
  EXPECT_EQ(step(header), "88");
  EXPECT_EQ(step(data), "9f0c");
  size_t before = commands(7);
  EXPECT_EQ(step(header), "88");
  EXPECT_EQ(step(data), "9300") << "the second RUN GSM ALGORITHM in a minute";
  EXPECT_EQ(commands(7), before);
  std::string s = summary();
  EXPECT_EQ(field(s, "auth_limited"), "1") << s;
}

// A slow card (100 ms a command) flooded with distinct signed requests
// queues 8 at most and runs none the gateway has given up on; the
// genuine boot that follows, while forged datagrams keep coming, gets
// every answer within the gateway's resends.
TEST_P(SimServerGuard, CardQueueBoundedAndGenuineBootDuringAFlood) {
  if (!pcsc()) GTEST_SKIP() << "the virtual SIM answers at once: it has no queue";
  start_server({101}, {}, {"--delay", "100"}, false);
  GatewayLine gw(kKey, 101, 50001);
  ASSERT_TRUE(gw.ok());
  Bytes login = gw.next(T_LOGIN);
  gw.send_raw(login);
  ASSERT_TRUE(gw.exchange(kStatus, slack(3000)));

  std::atomic<bool> stop{false};
  std::atomic<unsigned> forged{0};
  std::thread flood([&] {
    UdpPeer thief;
    if (!thief.open("127.0.0.66", 40001)) return;
    Bytes bad = channel_datagram("not-the-key", 101, T_SIMDATA, 500, kReadImsi);
    Bytes captured = as_sim_data(login, kReadImsi);
    while (!stop) {
      thief.send_to(captured, 56011);
      thief.send_to(bad, 56011);
      // About 60k datagrams a second: a flood, and the machine stays usable.
      if ((forged += 2) % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  // 60 distinct requests with fresh seqs, at once.
  for (int i = 0; i < 60; i++) {
    Bytes read = {0xA0, 0xB0, 0x00, (uint8_t)i, 0x01};
    gw.send_raw(gw.next(T_SIMDATA, read));
  }
  int64_t boot_start = now_ms();
  bool booted = true;
  for (const Bytes &apdu : {kSelectMf, kSelectGsm, kSelectImsi, kReadImsi}) {
    // Answers to the flood's requests are not the boot's.
    std::optional<Datagram> d;
    for (int attempt = 0; attempt < 4 && !d; attempt++) {
      gw.ask(apdu);
      int64_t end = now_ms() + 400;
      while (!d && now_ms() < end) {
        std::optional<Datagram> got = gw.wait(T_SIMDATA, (int)(end - now_ms()));
        if (!got) break;
        std::string p = payload_hex(*got);
        bool boot_answer = apdu == kReadImsi ? p.size() > 4 : p.rfind("9f", 0) == 0;
        if (boot_answer) d = got;
      }
    }
    if (!d) {
      booted = false;
      ADD_FAILURE() << "no answer to " << hex_plain(apdu) << " within the gateway's resends";
      break;
    }
  }
  int64_t boot_ms = now_ms() - boot_start;
  stop = true;
  flood.join();
  fprintf(stderr, "boot during the flood: %lld ms, %u forged datagrams\n", (long long)boot_ms,
          forged.load());
  EXPECT_TRUE(booted);
  std::string s = summary();
  EXPECT_GT(std::stoul("0" + field(s, "card_dropped")), 40u) << s;
  EXPECT_LE(cards[101]->count_out("apdu cmd=a0b000"), 20u) << "the card ran the flood's requests";
}

// A gateway table: each gateway's key opens its own lines only, and its
// lines take datagrams from its networks only; a line of no gateway is
// not served.
TEST_P(SimServerGuard, GatewayTableKeepsGatewaysApart) {
  ASSERT_TRUE(write_text_file("/tmp/guard/key2", "key-of-two\n"));
  ASSERT_TRUE(write_text_file("/tmp/guard/gateways",
                              "# gateway 1, on this host only\n"
                              "101 key=key-of-one 127.0.0.1/32\n"
                              "102-103 key-file=/tmp/guard/key2 127.0.0.0/8\n"));
  start_server({101, 102}, {"--gateways", "/tmp/guard/gateways"});
  GatewayLine one(std::string("key-of-one"), 101, 50001), two(std::string("key-of-two"), 102, 50002);
  ASSERT_TRUE(one.ok() && two.ok());
  one.send(T_LOGIN);
  two.send(T_LOGIN);
  ASSERT_TRUE(one.exchange(kSelectMf));
  ASSERT_TRUE(two.exchange(kSelectMf));
  size_t before = commands(101);
  // Gateway 2's key on gateway 1's line, from a host of both gateways.
  GatewayLine cross(std::string("key-of-two"), 101, 50012);
  ASSERT_TRUE(cross.ok());
  cross.send(T_LOGIN);
  cross.send(T_KEEPALIVE);
  EXPECT_FALSE(cross.wait(T_KEEPALIVE, slack(500)));
  EXPECT_FALSE(cross.exchange(kReadImsi, slack(500)));
  EXPECT_EQ(commands(101), before);
  // Gateway 1's own key from outside its networks.
  GatewayLine outside(std::string("key-of-one"), 101, 40000, "127.0.0.66");
  ASSERT_TRUE(outside.ok());
  outside.send(T_KEEPALIVE);
  EXPECT_FALSE(outside.wait(T_KEEPALIVE, slack(500)));
  // A line that no gateway has.
  GatewayLine stranger(std::string("key-of-one"), 104, 50004);
  ASSERT_TRUE(stranger.ok());
  stranger.send(T_KEEPALIVE);
  EXPECT_FALSE(stranger.wait(T_KEEPALIVE, slack(500)));
  // The gateways themselves are served as before.
  EXPECT_TRUE(one.exchange(kStatus));
  EXPECT_TRUE(two.exchange(kStatus));
  EXPECT_EQ(simsrv.out().find("moved id=101"), std::string::npos);
  std::string s = summary();
  EXPECT_EQ(field(s, "outside"), "1") << s;
  EXPECT_EQ(field(s, "unknown_line"), "1") << s;
  EXPECT_EQ(field(s, "bad_digest"), "2") << s;  // the cross login and keep-alive
  EXPECT_EQ(field(s, "no_login"), "0") << s;
}

// A genuine gateway, step by step: its boot and the copies of its
// datagrams, a resend after a lost answer, a port change (a keep-alive
// first from the new port), a restart (a login, then the counter from 0),
// and a move to another address after silence; a login from elsewhere
// before that silence is refused.
TEST_P(SimServerGuard, GenuineGatewayBootsResendsChangesPortRestartsAndMoves) {
  start_server({101}, {"--move-after", "2"});
  GatewayLine gw(kKey, 101, 50001);
  ASSERT_TRUE(gw.ok());
  // Boot: every datagram twice, the copy 20 ms later.
  Bytes login = gw.next(T_LOGIN);
  gw.send_raw(login);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  gw.send_raw(login);
  for (const Bytes &apdu : {kSelectMf, kSelectGsm, kSelectImsi}) {
    Bytes req = gw.next(T_SIMDATA, apdu);
    gw.send_raw(req);
    std::optional<Datagram> d = gw.wait(T_SIMDATA, slack(2000));
    ASSERT_TRUE(d) << hex_plain(apdu);
    gw.send_raw(req);  // the copy
    EXPECT_FALSE(gw.wait(T_SIMDATA, 100)) << "a copy answered";
  }
  size_t booted = commands(101);
  EXPECT_EQ(booted, 3u);
  // The answer lost: the resend (a new seq, the same bytes) is answered
  // again without a second run on the card.
  ASSERT_EQ(ctl({"drop", "1"}), 0);
  gw.ask(kReadImsi);
  EXPECT_FALSE(gw.wait(T_SIMDATA, 400));
  auto resent = gw.exchange(kReadImsi);
  ASSERT_TRUE(resent) << "the resend after a lost answer";
  EXPECT_EQ(resent->first.size(), 11u);
  EXPECT_EQ(commands(101), booted + 1);
  // Port change: the keep-alive first, then SIM data, from the new port.
  ASSERT_TRUE(gw.move_to(50011));
  gw.send(T_KEEPALIVE);
  EXPECT_TRUE(gw.wait(T_KEEPALIVE, slack(2000))) << "no keep-alive answer at the new port";
  EXPECT_TRUE(gw.exchange(kStatus)) << "no SIM answer at the new port";
  EXPECT_NE(simsrv.out().find("moved id=101 from=127.0.0.1:50001 to=127.0.0.1:50011"),
            std::string::npos);
  // Restart: the first port again, a login, the counter from 0.
  ASSERT_TRUE(gw.move_to(50001));
  gw.set_seq(0);
  gw.send(T_LOGIN);
  auto r = gw.exchange(kSelectMf);
  ASSERT_TRUE(r) << "the restarted gateway's first request";
  EXPECT_EQ(hex_plain(r->first).substr(0, 2), "9f");
  EXPECT_TRUE(gw.exchange(kSelectGsm));
  EXPECT_NE(simsrv.out().find("restart id=101 seq=0"), std::string::npos);
  // Another address right away: refused; after 2 s of silence: moved.
  GatewayLine elsewhere(kKey, 101, 50001, "127.0.0.2");
  ASSERT_TRUE(elsewhere.ok());
  elsewhere.set_seq(gw.seq());
  elsewhere.send(T_LOGIN);
  elsewhere.send(T_KEEPALIVE);
  EXPECT_FALSE(elsewhere.wait(T_KEEPALIVE, 300)) << "moved without silence";
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  elsewhere.send(T_KEEPALIVE);
  EXPECT_TRUE(elsewhere.wait(T_KEEPALIVE, slack(2000))) << "not moved after silence";
  EXPECT_TRUE(elsewhere.exchange(kStatus));
  EXPECT_NE(simsrv.out().find("moved id=101 from=127.0.0.1:50001 to=127.0.0.2:50001"),
            std::string::npos);
  std::string s = summary();
  EXPECT_EQ(field(s, "restarts"), "1") << s;
  EXPECT_EQ(field(s, "moves"), "3") << s;  // to the new port, back, elsewhere
  EXPECT_EQ(field(s, "foreign"), "2") << s;
}

// The service itself against the server: its keep-alives go unanswered
// (the server drops its answers), so after 300 s it moves to its next local
// port and sends a keep-alive from there first; the server moves the line
// there, and a command reaches the line at its new port.  On a clock ten
// times faster, every wait of the loop included, as the port-change tests
// run (the loop then waits as under qemu, without epoll_pwait2).
class ServicePortChange : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    run_on_faster_clock(10.0, true);
  }
  void TearDown() override {
    simsrv.stop();
    if (HasFailure()) fprintf(stderr, "---- sim server ----\n%s\n", simsrv.out().c_str());
    ServiceTest::TearDown();
  }
  int ctl(const std::vector<std::string> &words) {
    Process c;
    std::vector<std::string> argv = {std::string(VOK_TOOLS_DIR) + "/vok-ctl", "/tmp/guard/sim.ctl"};
    argv.insert(argv.end(), words.begin(), words.end());
    if (!c.run(argv, PcscRig::env())) return -1;
    return c.wait_exit(10000);
  }
  Process simsrv;
};

TEST_F(ServicePortChange, LineMovesWithTheServicesPortChange) {
  mkdir("/tmp/guard", 0700);
  ASSERT_TRUE(simsrv.run({std::string(VOK_TOOLS_DIR) + "/vok-sim-server", "--key", key,
                          "--control", "/tmp/guard/sim.ctl", "--no-stdin", "--events", "--quiet"},
                         PcscRig::env()));
  ASSERT_NE(simsrv.wait_out("ready port=56011", 10000), std::string::npos);
  ASSERT_EQ(ctl({"drop", "1000000"}), 0);
  // The fixture's own stand-in listens elsewhere; the service talks to
  // the real server.
  server_port = 56099;
  prepare_settings();
  settings["VOK_SVR"] = "127.0.0.1:56011";
  launch(false);
  ASSERT_NE(simsrv.wait_out("rx id=101 from=127.0.0.1:50001 type=3 name=login", ms(10000)),
            std::string::npos);
  // 300 s of the service's clock, 30 s here.
  ASSERT_NE(simsrv.wait_out("moved id=101 from=127.0.0.1:50001 to=127.0.0.1:50011", 45000),
            std::string::npos) << "the line's port change was not followed";
  ASSERT_EQ(ctl({"drop", "0"}), 0);
  // The stand-in has read nothing for 300 s of the service's clock while
  // the line reported its state every 30 s: its socket's queue is full,
  // and a line sent now would be lost, as to a telephony process that has
  // stopped reading.  It reads what is there, as a real one would have.
  while (auto d = tel[0]->recv(0))
    EXPECT_NE(std::string(d->bytes.begin(), d->bytes.end()), "MSRB\n") << "before the command";
  ASSERT_EQ(ctl({"send", "module-reboot", "101"}), 0);
  EXPECT_TRUE(wait_tel(1, "MSRB\n", ms(3000))) << "the command did not reach the new port";
  EXPECT_EQ(simsrv.out().find("refused id=101"), std::string::npos) << simsrv.out();
}

INSTANTIATE_TEST_SUITE_P(Cards, SimServerGuard,
                         ::testing::Values(CardKind::kVirtual, CardKind::kPcsc),
                         [](const auto &info) {
                           return info.param == CardKind::kVirtual ? "VirtualSim" : "PcscCard";
                         });

}  // namespace
