// A misbehaving configuration server against the whole binary: replies that
// come late and out of order, or twice; a server that reads requests and
// never answers, and one that stops reading its socket.  No reply may be
// taken for the answer to another setting, and the other lines must not
// notice: their SIM exchanges and serial writers keep their pace.  A stop
// signal ends a start that waits for the server.  And what a local user
// without privileges can do while the server is away: serve the settings
// from a socket of its own at the server's path, or take the client's name.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "tests/system/sys_fixture.h"

using namespace sys;

namespace {

class CfgFaultTest : public ServiceTest {
 protected:
  // A stall of the loop longer than this counts as one (qemu's slower
  // binary gets the usual slack).
  static double stall_ms() { return 50 * target().slack(); }
};

// The start-up reads: the first answer (TELPORT) comes 1.6 s late, after
// the client's 1 s wait, and the second (VOK_SVR) 0.9 s after its request,
// that is before the first if both were out at once.  The server may then be
// taken from the right answer only, or not at all.
TEST_F(CfgFaultTest, LateStartupReplyIsNeverTakenForTheServer) {
  lines = 4;
  prepare_settings();
  settings["TELPORT"] = "0x4";
  cfg.delay("TELPORT", 1600);
  cfg.delay("VOK_SVR", 900);
  launch(false);
  size_t at = wait_log(" id=", ms(8000));
  ASSERT_NE(at, std::string::npos) << svc.err();
  std::string log = svc.err();
  size_t from = log.rfind("svr=", at);
  ASSERT_NE(from, std::string::npos) << log;
  EXPECT_EQ(log.substr(from, log.find('\n', from) - from), "svr=127.0.0.1:56011 id=1");
  // Start-up then goes on as usual.
  EXPECT_TRUE(wait_exact(1, expected(1, T_LOGIN), ms(3000))) << "no login of line 1";
}

// Two lines whose status answers overtake each other: line 1's comes 1.6 s
// late, line 2's after 0.9 s.  Line 2 is logged in, so it must never be asked to
// restart, whichever answer comes when.  Once line 1's answers come in time
// again, its restart request follows.
TEST_F(CfgFaultTest, MonitorNeverTakesOneLinesStatusForAnother) {
  lines = 2;
  args = {"-t", "1"};
  launch();
  cfg.set("LINE1_GSM_STATUS", "NOLOGIN");
  cfg.set("LINE2_GSM_STATUS", "LOGIN");
  cfg.delay("LINE1_GSM_STATUS", 1600);
  cfg.delay("LINE2_GSM_STATUS", 900);
  int64_t end = now_ms() + 6000;
  while (now_ms() < end && cfg.asked_count("LINE1_GSM_STATUS") < 3) usleep(50 * 1000);
  EXPECT_GE(cfg.asked_count("LINE1_GSM_STATUS"), 2u) << "the monitor did not ask";
  EXPECT_GE(cfg.asked_count("LINE2_GSM_STATUS"), 2u) << "the monitor did not ask";
  expect_no_tel(2, ms(1500), "MSRB\n");
  cfg.delay("LINE1_GSM_STATUS", 0);
  EXPECT_TRUE(wait_tel(1, "MSRB\n", ms(6000))) << "line 1's status is read no more";
  expect_no_tel(2, ms(1000), "MSRB\n");
}

// A read under way when the telephony process reports the module logged
// in: its answer (read before the event) is out of date and not acted on.
// The next check reads the status again and acts on it.
TEST_F(CfgFaultTest, LoginDuringAReadWins) {
  args = {"-t", "1"};
  launch();
  cfg.delay("LINE1_GSM_STATUS", 600);
  cfg.set("LINE1_GSM_STATUS", "NOLOGIN");
  ASSERT_TRUE(wait_tel(1, "MSRB\n", ms(4000))) << "the monitor does not ask";
  drain();
  size_t asked = cfg.asked_count("LINE1_GSM_STATUS");
  int64_t end = now_ms() + ms(3000);
  while (now_ms() < end && cfg.asked_count("LINE1_GSM_STATUS") == asked) usleep(2 * 1000);
  ASSERT_GT(cfg.asked_count("LINE1_GSM_STATUS"), asked);
  ASSERT_TRUE(tel_send(1, "MLOGIN\n"));  // the answer is 600 ms away
  // Until the next check's request, no restart request.
  int64_t t0 = now_ms();
  while (now_ms() < t0 + ms(3000) && cfg.asked_count("LINE1_GSM_STATUS") == asked + 1) {
    auto d = tel[0]->recv(5);
    if (d) {
      EXPECT_NE(std::string(d->bytes.begin(), d->bytes.end()), "MSRB\n")
          << "acted on a status read before the login, " << now_ms() - t0 << " ms after it";
    }
  }
  EXPECT_GT(now_ms() - t0, 500) << "the next check came before the answer";
  EXPECT_TRUE(wait_tel(1, "MSRB\n", ms(3000))) << "the next read is not acted on";
}

struct HangCase {
  const char *name;
  bool reads;  // true: reads requests and never answers; false: stops reading
};

class HungServerTest : public CfgFaultTest, public ::testing::WithParamInterface<HangCase> {
 protected:
  // One SIM exchange on serial line 1: the module's request, the server's
  // answer of n bytes.  Returns what went wrong ("" when it completed);
  // records the worst delays seen.
  std::string exchange(int32_t answer_seq, size_t n) {
    Bytes req = {0xa0, 0xb0, 0x00, 0x00, (uint8_t)n};
    int64_t t0 = now_us();
    if (!pty[0]->write_bytes(req)) return "the request could not be written";
    auto d = wait_dgram([&](const Datagram &g) {
      return of_type(1, T_SIMDATA)(g) && Bytes(g.bytes.begin() + 32, g.bytes.end()) == req;
    }, ms(3000));
    if (!d) return "no request datagram";
    // The request leaves after 10 ms of silence; anything beyond is delay.
    worst_request = std::max(worst_request, (d->t_us - t0) / 1000.0 - 10);
    Bytes answer(n);
    for (size_t i = 0; i < n; i++) answer[i] = (uint8_t)(0x20 + i);
    answer.push_back(0x90);
    answer.push_back(0x00);
    int64_t t1 = now_us();
    to_line(1, server_datagram(T_SIMDATA, 101, answer_seq, answer));
    std::vector<int64_t> at;
    Bytes got = pty[0]->read_bytes(answer.size(), ms(3000), &at);
    if (got != answer) return "the module got " + hex(got);
    // The writer hands over one byte per millisecond: any wider gap between
    // bytes (or before the first) is the loop held up.
    worst_gap = std::max(worst_gap, (at.front() - t1) / 1000.0);
    for (size_t i = 1; i < at.size(); i++) worst_gap = std::max(worst_gap, (at[i] - at[i - 1]) / 1000.0);
    // The copy of the request, sent 20 ms after it, is not wanted here.
    while (wait_dgram(of_type(1, T_SIMDATA), 30)) {
    }
    return "";
  }
  double worst_request = 0, worst_gap = 0;
};

// Line 1 runs SIM exchanges (and so postpones its own checks) while line 2's
// monitor asks for its status every second from a server that has hung.
// Afterwards the server recovers (reads again, or is restarted) and line 2's
// monitor works again.
TEST_P(HungServerTest, OtherLinesKeepTheirPace) {
  lines = 2;
  serial = true;
  args = {"-t", "1"};
  launch();
  cfg.set("LINE1_GSM_STATUS", "LOGIN");
  cfg.set("LINE2_GSM_STATUS", "LOGIN");
  size_t before = cfg.asked_count("LINE2_GSM_STATUS");
  int64_t end = now_ms() + ms(3000);
  while (now_ms() < end && cfg.asked_count("LINE2_GSM_STATUS") == before) usleep(20 * 1000);
  ASSERT_GT(cfg.asked_count("LINE2_GSM_STATUS"), before) << "line 2's monitor does not ask";
  if (GetParam().reads)
    cfg.set_answering(false);
  else
    cfg.set_reading(false);
  size_t asked_at_hang = cfg.asked_count("LINE2_GSM_STATUS");
  drain();

  // Four and a half seconds: at least four checks of line 2.
  int32_t seq = 1000;
  int count = 0;
  end = now_ms() + 4500;
  while (now_ms() < end) {
    std::string wrong = exchange(seq++, 40);
    ASSERT_EQ(wrong, "") << "exchange " << count << " (worst so far: request " << worst_request
                         << " ms, gap " << worst_gap << " ms)";
    count++;
    usleep(20 * 1000);
  }
  EXPECT_GE(count, 10);
  EXPECT_LE(worst_request, stall_ms()) << "a SIM request waited (ms beyond its 10 ms)";
  EXPECT_LE(worst_gap, stall_ms()) << "the serial writer stalled (ms between bytes)";

  // What the hung server was sent meanwhile: no request behind the one it
  // never answered.
  if (GetParam().reads) {
    EXPECT_LE(cfg.asked_count("LINE2_GSM_STATUS"), asked_at_hang + 1) << "requests piled up";
    cfg.set_answering(true);
    cfg.stop();  // the swallowed request is never answered: only a restart helps
    ASSERT_TRUE(cfg.start());
  } else {
    int64_t resumed = now_us();
    cfg.set_reading(true);
    end = now_ms() + 2000;
    while (now_ms() < end && cfg.asked_count("LINE2_GSM_STATUS") == asked_at_hang) usleep(20 * 1000);
    EXPECT_LE(cfg.asked_before("LINE2_GSM_STATUS", resumed), asked_at_hang + 1)
        << "requests piled up in its queue";
  }
  cfg.set("LINE2_GSM_STATUS", "NOLOGIN");
  EXPECT_TRUE(wait_tel(2, "MSRB\n", ms(5000))) << "the monitor did not recover";
}

INSTANTIATE_TEST_SUITE_P(Cases, HungServerTest,
                         ::testing::Values(HangCase{"NeverAnswers", true},
                                           HangCase{"StopsReading", false}),
                         [](const auto &info) { return std::string(info.param.name); });

// A stop signal while the start-up waits for a server that reads its
// requests and never answers: the service ends within a second, with the
// clean stop's status, and no line is ever started.
class StopDuringTheWait : public CfgFaultTest, public ::testing::WithParamInterface<int> {};

TEST_P(StopDuringTheWait, EndsTheStartWithinASecond) {
  lines = 2;
  expect_exit = true;
  launch(false);
  cfg.set_answering(false);
  int64_t end = now_ms() + ms(3000);
  while (now_ms() < end && cfg.asked_count("TELPORT") == 0) usleep(2000);
  ASSERT_EQ(cfg.asked_count("TELPORT"), 1u) << "the start-up did not ask\n" << svc.err();
  int64_t t0 = now_ms();
  ASSERT_EQ(kill(svc.pid(), GetParam()), 0);
  EXPECT_EQ(svc.wait_exit(ms(1000)), 0) << "not ended within 1 s with status 0\n" << svc.err();
  EXPECT_LT(now_ms() - t0, ms(1000));
  std::string name = GetParam() == SIGTERM ? "SIGTERM" : "SIGINT";
  EXPECT_NE(wait_log(": stopping on " + name + "\n", ms(1000)), std::string::npos) << svc.err();
  EXPECT_EQ(svc.err().find("create channels failed!"), std::string::npos) << svc.err();
  EXPECT_EQ(svc.err().find("refused"), std::string::npos) << "a stop taken for a refusal: " << svc.err();
  EXPECT_FALSE(wait_dgram(any_from(1), 100)) << "a line was started";
}

INSTANTIATE_TEST_SUITE_P(Signals, StopDuringTheWait, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto &info) { return std::string(info.param == SIGTERM ? "Term" : "Int"); });

#ifndef VOK_TOOLS_DIR
#define VOK_TOOLS_DIR ""
#endif

// The configuration server of tools/ (vok-syscfg-server) in place of the
// test's stand-in, optionally run by the unprivileged user 65534.
class ToolServerTest : public CfgFaultTest {
 protected:
  void SetUp() override {
    CfgFaultTest::SetUp();
    if (tools_.empty() || access((tools_ + "/vok-syscfg-server").c_str(), X_OK) != 0)
      GTEST_SKIP() << "the simulator programs are not built";
  }
  void TearDown() override {
    CfgFaultTest::TearDown();
    tool.stop();
    holder.stop();
    unlink("/tmp/.syscfg-server");
  }
  static std::vector<std::string> as_nobody(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    return argv;
  }
  // Starts the server with these settings and further arguments.
  void start_tool(const std::map<std::string, std::string> &values,
                  const std::vector<std::string> &more, bool nobody) {
    std::vector<std::string> argv = {tools_ + "/vok-syscfg-server", "--events"};
    for (auto &[k, v] : values) argv.insert(argv.end(), {"--set", k + "=" + v});
    argv.insert(argv.end(), more.begin(), more.end());
    ASSERT_TRUE(tool.run(nobody ? as_nobody(argv) : argv, {{"PATH", "/usr/bin:/bin"}}));
    ASSERT_NE(tool.wait_out("ready socket=", 5000), std::string::npos) << tool.err();
  }
  // The settings the fixture would give, for the tool to serve.
  std::map<std::string, std::string> served() {
    prepare_settings();
    return settings;
  }
  std::string tools_ = VOK_TOOLS_DIR;
  Process tool;
  Process holder;  // another user's program, for the attacks
};

// Every reply comes twice, the copy 2 ms after it (and each reply 10 ms
// late), so that the copy arrives when the next request has gone out.
// Neither the start-up nor the monitor takes a copy for the next answer.
TEST_F(ToolServerTest, ServerThatAnswersTwiceShiftsNoSetting) {
  lines = 4;
  args = {"-t", "5"};
  auto values = served();
  for (int l = 1; l <= lines; l++)
    values["LINE" + std::to_string(l) + "_GSM_STATUS"] = l == 2 ? "NOLOGIN" : "LOGIN";
  start_tool(values, {"--reply-delay", "10", "--twice", "2"}, false);
  use_cfg_server = false;
  settings.clear();  // none in the environment: only the server gives them
  launch();          // every line logs in with its own id and the key
  EXPECT_NE(wait_log(": svr=127.0.0.1:56011 id=1\n", ms(1000)), std::string::npos) << svc.err();
  // The first round of status reads: line 2 only is asked to restart.
  EXPECT_TRUE(wait_tel(2, "MSRB\n", ms(8000))) << "line 2 is not restarted";
  for (int l : {1, 3, 4}) expect_no_tel(l, ms(l == 1 ? 1000 : 100), "MSRB\n");
  EXPECT_GE(tool.count_out("reply copy=1 "), 5u) << "the server sent no copies";
}

// While the server is away, an unprivileged user serves "the settings"
// (its own SIM server and key, a module that is not logged in) from a
// socket of its own at the server's path.  The service believes none of
// it: it says so once and takes the environment, as with no server.
TEST_F(ToolServerTest, ServerSocketOfAnotherUserIsNotBelieved) {
  args = {"-t", "1"};
  start_tool({{"TELPORT", "1"}, {"VOK_SVR", "127.0.0.1:56999"}, {"VOK_ID", "9"},
              {"VOK_KEY", "impostor-key"}, {"RMSIM", "2"}, {"LINE1_GSM_STATUS", "NOLOGIN"}},
             {}, true);
  struct stat st;
  ASSERT_EQ(lstat("/tmp/.syscfg-server", &st), 0);
  ASSERT_EQ(st.st_uid, 65534u);
  use_cfg_server = false;  // the environment holds the real settings
  launch();                // logs in to the real server with the real key
  // Several status checks later: no restart request, and the impostor was
  // never asked anything.
  expect_no_tel(1, ms(2500), "MSRB\n");
  EXPECT_EQ(svc.count_err("configuration server /tmp/.syscfg-server is owned by uid 65534, not by "
                          "root or uid 0: not trusted; the settings come from the environment\n"),
            1u)
      << svc.err();
  EXPECT_EQ(tool.out().find("request from="), std::string::npos) << tool.out();
}

// An unprivileged user holds the client's name (.syscfg-client-<pid>) before
// the service asks anything: whatever the server answered would go to that
// socket.  The service says so once and takes the environment.
TEST_F(ToolServerTest, TakenClientNameCountsAsNoServer) {
  prepare_settings();
  extra_env = settings;         // the real settings, in the environment
  settings["VOK_ID"] = "9";     // what the configuration server would say
  mkfifo("/tmp/go", 0600);
  // The binary is held back until the name is taken: its pid is known.
  prefix = {"/bin/sh", "-c", "read go < /tmp/go; exec \"$@\"", "sh"};
  launch(false);
  const char *script =
      "import socket, sys, time\n"
      "s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)\n"
      "s.bind(('\\0.syscfg-client-' + sys.argv[1]).encode().ljust(108, b'\\0'))\n"
      "print('bound', flush=True)\n"
      "time.sleep(120)\n";
  ASSERT_TRUE(holder.run(as_nobody({"/usr/bin/python3", "-c", script, std::to_string(svc.pid())}),
                         {{"PATH", "/usr/bin:/bin"}}));
  ASSERT_NE(holder.wait_out("bound", 5000), std::string::npos) << holder.err();
  ASSERT_TRUE(write_text_file("/tmp/go", "go\n"));
  ASSERT_TRUE(wait_exact(1, expected(1, T_LOGIN), ms(5000))) << "no login with the environment's id\n"
                                                             << svc.err();
  EXPECT_NE(wait_log(" is taken by another socket: the configuration server counts as unreachable\n",
                     ms(1000)),
            std::string::npos)
      << svc.err();
  EXPECT_EQ(svc.count_err("configuration client name @.syscfg-client-" + std::to_string(svc.pid()) +
                          " is taken by another socket"),
            1u)
      << svc.err();
  EXPECT_TRUE(cfg.asked().empty());
  unlink("/tmp/go");
}

}  // namespace
