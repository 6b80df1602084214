// Real cards behind the SIM server: pcsc-lite's pcscd with its virtual
// reader, the project's card program in the readers, the SIM server
// serving lines from them, and, for the whole chain, the configuration
// server, the telephony simulator with its modules and the service binary.
// All in the test's private namespaces (pcscd's /run/pcscd and reader
// configuration are the test's own).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "tests/system/sys_pcsc.h"
#include "tests/system/sys_peers.h"
#include "tests/system/sys_proc.h"
#include "tests/system/sys_wire.h"
#include <gtest/gtest.h>

using namespace sys;

namespace {

const std::string kKey = "pcsc-key-41c9e";
// A STATUS of the current directory: quick on any card.
const Bytes kStatus = {0xA0, 0xF2, 0x00, 0x00, 0x16};

int slack(int ms) { return (int)(ms * target().slack()); }

size_t count_of(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
  return n;
}

int64_t median(std::vector<int64_t> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

class PcscTest : public ::testing::Test {
 protected:
  std::string tools = VOK_TOOLS_DIR;
  PcscRig rig{tools};
  Process cfgsrv, simsrv, telsim, svc;

  void SetUp() override {
    if (!VOK_SIM_SERVER_PCSC) GTEST_SKIP() << "vok-sim-server was built without PC/SC (no libpcsclite)";
    std::string missing = PcscRig::missing();
    if (!missing.empty()) GTEST_SKIP() << "pcscd and its virtual reader are needed: no " << missing;
    ASSERT_EQ(access((tools + "/vok-card-sim").c_str(), X_OK), 0) << tools;
    std::string why;
    ASSERT_TRUE(rig.start(&why)) << why;
    ASSERT_TRUE(write_text_file("/tmp/pcsc/key", kKey + "\n"));
    chmod("/tmp/pcsc/key", 0600);
  }

  void TearDown() override {
    svc.stop();
    telsim.stop();
    simsrv.stop();
    cfgsrv.stop();
    if (HasFailure()) {
      fprintf(stderr, "---- service ----\n%s\n---- sim server ----\n%s%s\n---- telephony ----\n%s\n"
              "---- pcscd ----\n%s\n", svc.err().c_str(), simsrv.out().c_str(),
              simsrv.err().c_str(), telsim.out().c_str(), rig.daemon().out().c_str());
    }
    rig.stop();
    for (const char *f : {"/tmp/pcsc/sim.ctl", "/tmp/pcsc/tel.ctl"}) unlink(f);
    const std::string reports = sanitizer_reports();
    EXPECT_TRUE(reports.empty()) << "sanitizer report:\n" << reports;
  }

  Process *card(int slot, const std::vector<std::string> &args) {
    std::string why;
    Process *p = rig.card(slot, args, &why);
    EXPECT_NE(p, nullptr) << why;
    return p;
  }

  int ctl(const std::string &sock, const std::vector<std::string> &words) {
    Process c;
    std::vector<std::string> argv = {tools + "/vok-ctl", sock};
    argv.insert(argv.end(), words.begin(), words.end());
    if (!c.run(argv, PcscRig::env())) return -1;
    return c.wait_exit(10000);
  }
  int card_ctl(int slot, const std::vector<std::string> &words) {
    return ctl(PcscRig::card_control(slot), words);
  }

  // Waits until pcscd reports `reader` with a card in it or without.
  bool wait_reader(const char *reader, bool card_in, int timeout_ms) {
    std::string want = std::string(reader) + (card_in ? ": card" : ": no card");
    int64_t end = now_ms() + timeout_ms;
    while (now_ms() < end) {
      Process list;
      if (!list.run({tools + "/vok-sim-server", "--list-readers"}, PcscRig::env())) return false;
      list.wait_exit(5000);
      if (list.out().find(want) != std::string::npos) return true;
    }
    return false;
  }

  // The card of reader 0 pulled out and put back, each seen by pcscd,
  // within `within_ms` of now; false when it took longer.
  bool pull_and_put_back(int within_ms) {
    int64_t start = now_ms();
    if (card_ctl(0, {"remove"}) != 0 || !wait_reader(PcscRig::kReader0, false, within_ms))
      return false;
    if (card_ctl(0, {"insert"}) != 0 || !wait_reader(PcscRig::kReader0, true, within_ms))
      return false;
    return now_ms() - start < within_ms;
  }

  // The SIM server with these --card entries; waits until it listens.
  void start_server(bool serial, const std::vector<std::string> &cards,
                    const std::vector<std::string> &extra = {}) {
    std::vector<std::string> argv = {tools + "/vok-sim-server", "--key-file", "/tmp/pcsc/key",
                                     "--mode", serial ? "serial" : "line", "--control",
                                     "/tmp/pcsc/sim.ctl", "--no-stdin", "--events", "--quiet"};
    for (const std::string &c : cards) argv.insert(argv.end(), {"--card", c});
    argv.insert(argv.end(), extra.begin(), extra.end());
    ASSERT_TRUE(simsrv.run(argv, PcscRig::env()));
    ASSERT_NE(simsrv.wait_out("ready port=56011", 10000), std::string::npos) << simsrv.err();
  }

  // The rest of the chain: configuration server, telephony simulator with
  // `lines` modules that boot when their channel first speaks, the service.
  void start_chain(bool serial, int lines) {
    std::vector<std::string> cfg = {tools + "/vok-syscfg-server",
                                    "--set", "TELPORT=" + std::to_string(lines),
                                    "--set", "VOK_SVR=127.0.0.1:56011",
                                    "--set", "VOK_ID=1",
                                    "--set", "VOK_KEY=" + kKey,
                                    "--set", std::string("RMSIM=") + (serial ? "1" : "2")};
    for (int l = 1; l <= lines; l++)
      cfg.insert(cfg.end(), {"--set", "LINE" + std::to_string(l) + "_GSM_STATUS=LOGIN"});
    ASSERT_TRUE(cfgsrv.run(cfg, PcscRig::env()));
    std::vector<std::string> tel = {tools + "/vok-tel-sim", "--lines", std::to_string(lines),
                                    "--control", "/tmp/pcsc/tel.ctl", "--no-stdin", "--events",
                                    "--quiet", "--boot", "contact", "--timeout", "2000"};
    if (serial) {
      unlink("/tmp/pcsc/ptys");
      tel.insert(tel.end(), {"--serial", "--pty-file", "/tmp/pcsc/ptys"});
    }
    ASSERT_TRUE(telsim.run(tel, PcscRig::env()));
    ASSERT_NE(telsim.wait_out("ready lines=", 10000), std::string::npos) << telsim.err();
    ASSERT_TRUE(wait_path("/tmp/.syscfg-server", 5000)) << "no configuration server";
    if (serial) {
      ASSERT_TRUE(wait_path("/tmp/pcsc/ptys", 5000));
      ASSERT_EQ(bind_ptys("/tmp/pcsc/ptys"), lines);
    }
    std::map<std::string, std::string> env = PcscRig::env();
    set_sanitizer_env(&env, target().emulated());
    if (target().emulated()) env["QEMU_LD_PREFIX"] = "/usr/arm-linux-gnueabi";
    ASSERT_TRUE(svc.start({}, env));
  }
};

// Line mode: the module's boot reads (ICCID, IMSI, the algorithm) reach the
// card in the reader through the service, the server and pcscd; the other
// line keeps the virtual SIM.
TEST_F(PcscTest, LineModeBootReadsTheCardInTheReader) {
  Process *c = card(0, {"--id", "7"});
  ASSERT_NE(c, nullptr);
  start_server(false, {"101=pcsc:" + std::string(PcscRig::kReader0)});
  ASSERT_NE(simsrv.wait_out("card id=101 state=ready atr=3b14945653494d", slack(5000)),
            std::string::npos);
  start_chain(false, 2);
  EXPECT_NE(telsim.wait_out("boot line=1 ok=1", slack(20000)), std::string::npos);
  EXPECT_NE(telsim.wait_out("boot line=2 ok=1", slack(20000)), std::string::npos);
  // Line 1 read the card of the reader (identity 7), line 2 its virtual SIM.
  EXPECT_NE(telsim.out().find("boot line=1 ok=1 iccid=8949000000000000007"), std::string::npos)
      << telsim.out();
  EXPECT_NE(telsim.out().find("imsi=001010000000007"), std::string::npos);
  EXPECT_NE(telsim.out().find("imsi=001010000000102"), std::string::npos);
  EXPECT_NE(simsrv.out().find("rx id=101 from=127.0.0.1:50001 type=3 name=login"), std::string::npos);
  // Every command of line 1's boot went to the card, none of line 2's.
  EXPECT_GE(count_of(c->out(), "apdu cmd="), 13u);
  EXPECT_EQ(c->out().find("imsi"), std::string::npos);
  EXPECT_NE(c->out().find("apdu cmd=a088000010"), std::string::npos) << "RUN GSM ALGORITHM";
  EXPECT_EQ(simsrv.out().find("digest=bad"), std::string::npos);
  EXPECT_EQ(simsrv.out().find("card-error"), std::string::npos) << simsrv.out();
  EXPECT_TRUE(svc.running());
}

// Serial-link mode: the module's reset gives it the ATR of the card in the
// reader (not the virtual SIM's), its PPS request is answered as a card
// would, and the boot's T=0 exchanges reach the card.
TEST_F(PcscTest, SerialModeResetGivesTheCardsAtr) {
  // TA1 96: the module asks for that rate with PPS FF 10 96 79.
  Process *c = card(0, {"--id", "7", "--atr", "3b1696414243444546"});
  ASSERT_NE(c, nullptr);
  start_server(true, {"101=pcsc:00 00"});
  ASSERT_NE(simsrv.wait_out("card id=101 state=ready atr=3b1696414243444546", slack(5000)),
            std::string::npos);
  size_t resets_before = count_of(c->out(), "power state=reset");
  start_chain(true, 1);
  EXPECT_NE(telsim.wait_out("boot line=1 ok=1", slack(25000)), std::string::npos);
  EXPECT_NE(telsim.out().find("atr line=1 data=3b1696414243444546"), std::string::npos)
      << telsim.out();
  EXPECT_NE(simsrv.out().find("atr id=101 data=3b1696414243444546"), std::string::npos);
  EXPECT_NE(simsrv.out().find("pps id=101 req=ff109679 ok=1"), std::string::npos);
  // The gateway rewrote the card's acceptance to the default rate.
  EXPECT_NE(telsim.out().find("pps line=1 req=ff109679 resp=ff1011fe rewritten=1 pck_ok=1"),
            std::string::npos);
  EXPECT_NE(telsim.out().find("imsi=001010000000007"), std::string::npos);
  // The module's reset reset the card in the reader.
  EXPECT_GT(count_of(c->out(), "power state=reset"), resets_before);
  EXPECT_NE(c->out().find("apdu cmd=a0a40000023f00"), std::string::npos);
  EXPECT_TRUE(svc.running());
}

// A card pulled out: its line gets a SIM power-off, its requests no answer,
// while the other line (the other reader) goes on; put back, it gets a SIM
// change and works again, without a restart of the server.
TEST_F(PcscTest, CardPulledOutAndPutBack) {
  ASSERT_NE(card(0, {"--id", "7"}), nullptr);
  Process *other = card(1, {"--id", "8"});
  ASSERT_NE(other, nullptr);
  start_server(false, {"101=pcsc:" + std::string(PcscRig::kReader0),
                       "102=pcsc:" + std::string(PcscRig::kReader1)});
  ASSERT_NE(simsrv.wait_out("card id=102 state=ready", slack(5000)), std::string::npos);
  start_chain(false, 2);
  ASSERT_NE(telsim.wait_out("boot line=1 ok=1", slack(20000)), std::string::npos);
  ASSERT_NE(telsim.wait_out("boot line=2 ok=1", slack(20000)), std::string::npos);
  EXPECT_NE(telsim.out().find("imsi=001010000000008"), std::string::npos);

  size_t tel_mark = telsim.out().size(), srv_mark = simsrv.out().size();
  size_t svc_mark = svc.err_size();
  ASSERT_EQ(card_ctl(0, {"remove"}), 0);
  EXPECT_NE(simsrv.wait_out("card id=101 state=removed", slack(5000), srv_mark), std::string::npos);
  EXPECT_NE(svc.wait_err("cli 101 SIM power off", slack(3000), svc_mark), std::string::npos);
  EXPECT_NE(telsim.wait_out("rx line=1 text=SIMPWROFF", slack(3000), tel_mark), std::string::npos);
  // Meanwhile: no answer made up for line 1, line 2 unaffected.
  ASSERT_EQ(ctl("/tmp/pcsc/tel.ctl", {"apdu", "1", "a0f2000016"}), 0);
  ASSERT_EQ(ctl("/tmp/pcsc/tel.ctl", {"apdu", "2", "a0f2000016"}), 0);
  EXPECT_NE(telsim.wait_out("apdu line=2 cmd=a0f2000016 resp=", slack(3000), tel_mark),
            std::string::npos);
  EXPECT_NE(telsim.wait_out("apdu-failed line=1", slack(5000), tel_mark), std::string::npos);
  EXPECT_NE(simsrv.out().find("no-card id=101 state=no-card", srv_mark), std::string::npos);
  EXPECT_EQ(telsim.out().find("rx line=2 text=SIMPWROFF"), std::string::npos);
  EXPECT_EQ(simsrv.out().find("card id=102 state=removed"), std::string::npos);

  srv_mark = simsrv.out().size();
  svc_mark = svc.err_size();
  tel_mark = telsim.out().size();
  ASSERT_EQ(card_ctl(0, {"insert"}), 0);
  EXPECT_NE(simsrv.wait_out("card id=101 state=inserted atr=3b14945653494d", slack(5000), srv_mark),
            std::string::npos);
  EXPECT_NE(svc.wait_err("cli 101 sim change", slack(3000), svc_mark), std::string::npos);
  ASSERT_EQ(ctl("/tmp/pcsc/tel.ctl", {"boot", "1"}), 0);
  EXPECT_NE(telsim.wait_out("boot line=1 ok=1", slack(10000), tel_mark), std::string::npos);
  // Each change was told once; the other line heard of none.
  EXPECT_EQ(count_of(simsrv.out(), "card id=101 state=removed"), 1u);
  EXPECT_EQ(count_of(simsrv.out(), "card id=101 state=inserted"), 1u);
  EXPECT_EQ(count_of(simsrv.out(), "name=sim-power-off"), 1u) << simsrv.out();
  EXPECT_EQ(count_of(simsrv.out(), "name=sim-change"), 1u);
  EXPECT_EQ(simsrv.out().find("tx id=102 to=127.0.0.1:50002 type=11"), std::string::npos);
  EXPECT_TRUE(svc.running());
}

// The readers as pcscd sees them, and a start-up refused for a reader that
// is not there, for a name that fits two, for two lines on one reader and
// when pcscd cannot be reached: each with a line that says why.
TEST_F(PcscTest, ListedReadersAndRefusedStarts) {
  ASSERT_NE(card(0, {}), nullptr);
  Process list;
  ASSERT_TRUE(list.run({tools + "/vok-sim-server", "--list-readers"}, PcscRig::env()));
  EXPECT_EQ(list.wait_exit(10000), 0);
  EXPECT_EQ(list.out(), "Virtual PCD 00 00: card, ATR 3B 14 94 56 53 49 4D\n"
                        "Virtual PCD 00 01: no card\n");
  struct Case {
    std::vector<std::string> cards;
    std::string says;
  };
  const Case cases[] = {
      {{"101=pcsc:Lab reader"},
       "line 101: no reader matches \"Lab reader\"; the readers are \"Virtual PCD 00 00\", "
       "\"Virtual PCD 00 01\""},
      {{"101=pcsc:virtual pcd"},
       "line 101: \"virtual pcd\" matches 2 readers: \"Virtual PCD 00 00\", \"Virtual PCD 00 01\""},
      {{"101=pcsc:00 01", "102=pcsc:Virtual PCD 00 01"},
       "lines 101 and 102 both name the reader \"Virtual PCD 00 01\""},
      {{"@file"}, "line 101: no reader matches \"Lab reader\""},
  };
  // A file of entries says the same as the command line.
  ASSERT_TRUE(write_text_file("/tmp/pcsc/cards", "# lab\n102=virtual\n101 = pcsc:Lab reader\n"));
  for (const Case &c : cases) {
    Process srv;
    std::vector<std::string> argv = {tools + "/vok-sim-server", "--key", "k", "--no-stdin"};
    for (const std::string &e : c.cards) {
      if (e == "@file") argv.insert(argv.end(), {"--cards", "/tmp/pcsc/cards"});
      else argv.insert(argv.end(), {"--card", e});
    }
    ASSERT_TRUE(srv.run(argv, PcscRig::env()));
    EXPECT_EQ(srv.wait_exit(10000), 1) << c.says;
    EXPECT_NE(srv.err().find(c.says), std::string::npos) << srv.err();
    EXPECT_EQ(srv.out().find("SIM server on"), std::string::npos) << "it started anyway";
  }
  rig.stop_daemon();
  for (const std::vector<std::string> &argv :
       {std::vector<std::string>{tools + "/vok-sim-server", "--list-readers"},
        std::vector<std::string>{tools + "/vok-sim-server", "--key", "k", "--no-stdin", "--card",
                                 "101=pcsc:00 00"}}) {
    Process p;
    ASSERT_TRUE(p.run(argv, PcscRig::env()));
    EXPECT_EQ(p.wait_exit(10000), 1);
    EXPECT_NE(p.err().find("cannot reach pcscd"), std::string::npos) << p.err();
  }
}

// With one card answering RUN GSM ALGORITHM after 400 ms, the other line's
// exchanges take no longer than they do alone (within 20 ms), and a resend
// of the slow request is not taken for a second command.
TEST_F(PcscTest, SlowCardStallsNoOtherLine) {
  Process *slow_card = card(0, {"--id", "7", "--slow", "88", "--delay", "400"});
  ASSERT_NE(slow_card, nullptr);
  ASSERT_NE(card(1, {"--id", "8"}), nullptr);
  start_server(false, {"101=pcsc:00 00", "102=pcsc:00 01"});
  ASSERT_NE(simsrv.wait_out("card id=101 state=ready", slack(5000)), std::string::npos);
  ASSERT_NE(simsrv.wait_out("card id=102 state=ready", slack(5000)), std::string::npos);
  GatewayLine a(kKey, 101, 50001), b(kKey, 102, 50002);
  ASSERT_TRUE(a.ok() && b.ok());
  a.send(T_LOGIN);
  b.send(T_LOGIN);
  ASSERT_TRUE(a.exchange({0xA0, 0xA4, 0x00, 0x00, 0x02, 0x7F, 0x20}));  // DF GSM
  for (int i = 0; i < 5; i++) ASSERT_TRUE(b.exchange(kStatus));    // warm up

  std::vector<int64_t> alone, during;
  for (int i = 0; i < 30; i++) {
    auto r = b.exchange(kStatus);
    ASSERT_TRUE(r);
    alone.push_back(r->second);
  }
  Bytes gsm = {0xA0, 0x88, 0x00, 0x00, 0x10};
  for (int i = 0; i < 16; i++) gsm.push_back((uint8_t)(0x11 * i));
  for (int round = 0; round < 3; round++) {
    a.ask(gsm);
    int64_t asked = a.sent_us();
    int64_t last_end = 0;
    for (int i = 0; i < 8; i++) {
      auto r = b.exchange(kStatus);
      ASSERT_TRUE(r);
      during.push_back(r->second);
      last_end = now_us();
      // The gateway's resend of the slow request, as it would after 400 ms.
      if (i == 3 && round == 0) a.send(T_SIMDATA, gsm);
    }
    std::optional<Datagram> slow_answer = a.wait(T_SIMDATA, slack(3000));
    ASSERT_TRUE(slow_answer) << "round " << round;
    EXPECT_GE(slow_answer->t_us - asked, 400000) << "the card was not slow";
    EXPECT_LT(last_end, slow_answer->t_us) << "line 102 waited for line 101's card";
    EXPECT_EQ(hex_plain(std::span<const uint8_t>(slow_answer->bytes).subspan(32)), "9f0c");
  }
  // The resend got no second answer and did not reach the card.
  EXPECT_FALSE(a.wait(T_SIMDATA, 600));
  EXPECT_EQ(count_of(slow_card->out(), "apdu cmd=a088000010"), 3u);
  EXPECT_NE(simsrv.out().find("busy id=101"), std::string::npos);

  int64_t m_alone = median(alone), m_during = median(during);
  int64_t worst = *std::max_element(during.begin(), during.end());
  fprintf(stderr, "line 102 exchange: alone median %.2f ms, beside the slow card median %.2f ms, "
          "worst %.2f ms\n", m_alone / 1000.0, m_during / 1000.0, worst / 1000.0);
  EXPECT_LE(m_during, m_alone + 20000);
  // Waiting for the other card would cost up to 400 ms.
  EXPECT_LT(worst, 200000);
}

// pcscd going away is the reader going away: the lines get a SIM power-off;
// once pcscd is back the cards are found again and the lines get a SIM
// change.
TEST_F(PcscTest, PcscdRestartIsAReaderGoneAndBack) {
  ASSERT_NE(card(0, {"--id", "7"}), nullptr);
  start_server(false, {"101=pcsc:00 00"});
  ASSERT_NE(simsrv.wait_out("card id=101 state=ready", slack(5000)), std::string::npos);
  GatewayLine a(kKey, 101, 50001);
  ASSERT_TRUE(a.ok());
  a.send(T_LOGIN);
  ASSERT_TRUE(a.exchange(kStatus));
  rig.stop_daemon();
  EXPECT_TRUE(a.wait(T_SIMPWROFF, slack(5000))) << "no SIM power-off";
  EXPECT_NE(simsrv.wait_out("card id=101 state=no-service", slack(3000)), std::string::npos);
  // No answer from a card that cannot be reached.
  a.ask(kStatus);
  EXPECT_FALSE(a.wait(T_SIMDATA, 500));
  std::string why;
  ASSERT_TRUE(rig.start(&why)) << why;
  EXPECT_TRUE(a.wait(T_SIMCHANGE, slack(10000))) << "no SIM change";
  EXPECT_NE(simsrv.wait_out("card id=101 state=inserted", slack(3000)), std::string::npos);
  auto r = a.exchange(kStatus);
  ASSERT_TRUE(r);
  EXPECT_EQ(hex_plain(std::span<const uint8_t>(r->first).last(2)), "9000");
}

// A card pulled out and put back between two of the server's looks at the
// reader is still seen, by pcscd's count of the reader's events: the line
// gets a SIM power-off and a SIM change, once each, and works after.
TEST_F(PcscTest, CardPulledAndPutBackBetweenTwoLooksIsSeen) {
  ASSERT_NE(card(0, {"--id", "7"}), nullptr);
  // One look every 6 s: the card is out and back in well inside one.
  start_server(false, {"101=pcsc:00 00"}, {"--presence-ms", "6000"});
  ASSERT_NE(simsrv.wait_out("card id=101 state=ready", slack(8000)), std::string::npos);
  GatewayLine a(kKey, 101, 50001);
  ASSERT_TRUE(a.ok());
  a.send(T_LOGIN);
  ASSERT_TRUE(a.exchange(kStatus));  // the next look comes 6 s after this
  size_t mark = simsrv.out().size();
  ASSERT_TRUE(pull_and_put_back(4000)) << "the card did not go and come back within 4 s";
  EXPECT_EQ(simsrv.out().find("state=removed", mark), std::string::npos)
      << "seen by a look in between: the test would show nothing";
  EXPECT_TRUE(a.wait(T_SIMPWROFF, slack(8000))) << "the card's change was not seen";
  // Found again at the look after that one.
  EXPECT_TRUE(a.wait(T_SIMCHANGE, slack(9000)));
  EXPECT_NE(simsrv.wait_out("card id=101 state=inserted", slack(3000), mark), std::string::npos);
  auto r = a.exchange(kStatus);
  ASSERT_TRUE(r);
  EXPECT_EQ(hex_plain(std::span<const uint8_t>(r->first).last(2)), "9000");
  EXPECT_EQ(count_of(simsrv.out(), "card id=101 state=removed"), 1u);
  EXPECT_EQ(count_of(simsrv.out(), "card id=101 state=inserted"), 1u);
}

// A reset asked for after the card was pulled out and put back, before the
// server looked again, gives the line the card's ATR, whether the old
// handle reconnects (pcsc-lite's own recovery) or the server has to
// connect afresh.
TEST_F(PcscTest, ResetAfterTheCardCameBackConnectsAfresh) {
  ASSERT_NE(card(0, {"--id", "7"}), nullptr);
  start_server(true, {"101=pcsc:00 00"}, {"--presence-ms", "6000"});
  ASSERT_NE(simsrv.wait_out("card id=101 state=ready", slack(8000)), std::string::npos);
  GatewayLine a(kKey, 101, 50001);
  ASSERT_TRUE(a.ok());
  a.send(T_LOGIN);
  a.send(T_SIMRESET);
  std::optional<Datagram> atr = a.wait(T_SIMDATA, slack(3000));
  ASSERT_TRUE(atr);
  EXPECT_EQ(hex_plain(std::span<const uint8_t>(atr->bytes).subspan(32)), "3b14945653494d");
  size_t mark = simsrv.out().size();
  ASSERT_TRUE(pull_and_put_back(4000)) << "the card did not go and come back within 4 s";
  a.send(T_SIMRESET);
  atr = a.wait(T_SIMDATA, slack(3000));
  ASSERT_TRUE(atr) << "no ATR after the reset";
  EXPECT_EQ(hex_plain(std::span<const uint8_t>(atr->bytes).subspan(32)), "3b14945653494d");
  EXPECT_EQ(simsrv.out().find("card-error", mark), std::string::npos) << simsrv.out();
}

// The whole chain, the service restarted: its counter starts over with a
// login, and both lines (the card in the reader, the virtual SIM)
// are served again; nothing of theirs is refused.
TEST_F(PcscTest, RestartedGatewayIsServedAgain) {
  ASSERT_NE(card(0, {"--id", "7"}), nullptr);
  start_server(false, {"101=pcsc:" + std::string(PcscRig::kReader0)});
  ASSERT_NE(simsrv.wait_out("card id=101 state=ready", slack(5000)), std::string::npos);
  start_chain(false, 2);
  ASSERT_NE(telsim.wait_out("boot line=1 ok=1", slack(20000)), std::string::npos);
  ASSERT_NE(telsim.wait_out("boot line=2 ok=1", slack(20000)), std::string::npos);
  size_t tel_mark = telsim.out().size(), srv_mark = simsrv.out().size();
  svc.stop();
  std::map<std::string, std::string> env = PcscRig::env();
  set_sanitizer_env(&env, target().emulated());
  if (target().emulated()) env["QEMU_LD_PREFIX"] = "/usr/arm-linux-gnueabi";
  ASSERT_TRUE(svc.start({}, env));
  ASSERT_NE(simsrv.wait_out("rx id=102 from=127.0.0.1:50002 type=3 name=login", slack(10000),
                            srv_mark), std::string::npos);
  // The modules read their SIMs again.
  ASSERT_EQ(ctl("/tmp/pcsc/tel.ctl", {"boot", "all"}), 0);
  EXPECT_NE(telsim.wait_out("boot line=1 ok=1", slack(20000), tel_mark), std::string::npos);
  EXPECT_NE(telsim.wait_out("boot line=2 ok=1", slack(20000), tel_mark), std::string::npos);
  // The counter started over (from 0, or 1 when the service numbered a
  // request before it had the server's address).
  EXPECT_NE(simsrv.out().find("restart id=101 seq=", srv_mark), std::string::npos);
  EXPECT_NE(simsrv.out().find("restart id=102 seq=", srv_mark), std::string::npos);
  EXPECT_EQ(simsrv.out().find("refused id="), std::string::npos) << simsrv.out();
  EXPECT_TRUE(svc.running());
}

// A reset asked for after pcscd went away and came back between two of
// the server's looks: the old handle is gone with the old daemon, and the
// server connects afresh (a new context too), so that the line gets the
// card's ATR.
TEST_F(PcscTest, ResetAfterPcscdCameBackConnectsAfresh) {
  ASSERT_NE(card(0, {"--id", "7"}), nullptr);
  start_server(true, {"101=pcsc:00 00"}, {"--presence-ms", "8000"});
  ASSERT_NE(simsrv.wait_out("card id=101 state=ready", slack(10000)), std::string::npos);
  GatewayLine a(kKey, 101, 50001);
  ASSERT_TRUE(a.ok());
  a.send(T_LOGIN);
  a.send(T_SIMRESET);
  ASSERT_TRUE(a.wait(T_SIMDATA, slack(3000)));
  size_t mark = simsrv.out().size();
  int64_t start = now_ms();
  rig.stop_daemon();
  std::string why;
  ASSERT_TRUE(rig.start(&why)) << why;
  ASSERT_TRUE(wait_reader(PcscRig::kReader0, true, 5000));
  ASSERT_LT(now_ms() - start, 6000) << "not within one look";
  EXPECT_EQ(simsrv.out().find("state=no-service", mark), std::string::npos)
      << "seen by a look in between: the test would show nothing";
  a.send(T_SIMRESET);
  std::optional<Datagram> atr = a.wait(T_SIMDATA, slack(3000));
  ASSERT_TRUE(atr) << "no ATR after the reset";
  EXPECT_EQ(hex_plain(std::span<const uint8_t>(atr->bytes).subspan(32)), "3b14945653494d");
}

}  // namespace
