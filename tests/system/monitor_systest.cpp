// The module monitor: the period from the command line or a configuration
// file, the GSM status from the configuration server or the environment,
// and the requests it gives the telephony process.
#include <sys/stat.h>
#include <unistd.h>

#include "tests/system/sys_fixture.h"

using namespace sys;

namespace {

class MonitorTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    args = {"-t", "1"};
  }
  // The times of the MSRB lines to line within window_ms.
  std::vector<int64_t> msrb_times(int line, int window_ms) {
    std::vector<int64_t> at;
    int64_t end = now_ms() + window_ms;
    for (;;) {
      int left = (int)(end - now_ms());
      if (left <= 0) break;
      auto d = wait_tel(line, "MSRB\n", left);
      if (!d) break;
      at.push_back(d->t_us);
    }
    return at;
  }
};

TEST_F(MonitorTest, NotLoggedInGivesMsrbEveryPeriod) {
  launch();
  cfg.set("LINE1_GSM_STATUS", "NOLOGIN");
  EXPECT_NE(wait_log(": timeout=1000\n", ms(2000)), std::string::npos) << svc.err();
  int window = target().emulated() ? 4600 : 3600;
  auto at = msrb_times(1, window);
  ASSERT_GE(at.size(), 2u) << "MSRB lines in " << window << " ms";
  EXPECT_LE(at.size(), (size_t)(window / 990 + 1));
  for (size_t i = 1; i < at.size(); i++) {
    double gap = (at[i] - at[i - 1]) / 1000.0;
    EXPECT_GE(gap, 990) << "check " << i;
    EXPECT_LE(gap, 1000 + 150 * target().slack()) << "check " << i;
  }
  // The monitor asked the server for the line's own status.
  auto asked = cfg.asked();
  EXPECT_NE(std::find(asked.begin(), asked.end(), "LINE1_GSM_STATUS"), asked.end());
  expect_no_tel(1, 0, "MHRB\n");
}

struct StatusCase {
  const char *name;
  const char *value;  // nullptr: the setting does not exist
  bool msrb;
};

class StatusTest : public MonitorTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusTest, OnlyExactLoginCounts) {
  launch();
  if (GetParam().value) cfg.set("LINE1_GSM_STATUS", GetParam().value);
  if (GetParam().msrb)
    EXPECT_TRUE(wait_tel(1, "MSRB\n", ms(2500)));
  else
    expect_no_tel(1, ms(2500), "MSRB\n");
}

INSTANTIATE_TEST_SUITE_P(Table, StatusTest,
                         ::testing::Values(StatusCase{"Login", "LOGIN", false},
                                           StatusCase{"LowerCase", "login", true},
                                           StatusCase{"Empty", "", true},
                                           StatusCase{"Missing", nullptr, false},
                                           StatusCase{"LoginWithBlank", "LOGIN ", true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(MonitorTest, StatusFromEnvironmentWithoutServer) {
  use_cfg_server = false;
  extra_env["LINE1_GSM_STATUS"] = "SEARCHING";
  launch();
  EXPECT_TRUE(wait_tel(1, "MSRB\n", ms(2500)));
}

TEST_F(MonitorTest, StatusIsReadAgainAtEachCheck) {
  launch();
  cfg.set("LINE1_GSM_STATUS", "NOLOGIN");
  ASSERT_TRUE(wait_tel(1, "MSRB\n", ms(2500)));
  cfg.set("LINE1_GSM_STATUS", "LOGIN");
  // One check may already be under way; after it, none.
  wait_tel(1, "MSRB\n", ms(1100));
  expect_no_tel(1, ms(2200), "MSRB\n");
}

TEST_F(MonitorTest, EachLineWatchesItsOwnStatus) {
  lines = 2;
  launch();
  cfg.set("LINE1_GSM_STATUS", "LOGIN");
  cfg.set("LINE2_GSM_STATUS", "NOLOGIN");
  EXPECT_TRUE(wait_tel(2, "MSRB\n", ms(2500)));
  expect_no_tel(1, 0, "MSRB\n");
  expect_no_tel(1, ms(500), "MSRB\n");
}

TEST_F(MonitorTest, SimTrafficPostponesTheCheck) {
  launch();
  cfg.set("LINE1_GSM_STATUS", "NOLOGIN");
  ASSERT_TRUE(wait_tel(1, "MSRB\n", ms(2500)));
  // Requests, each answered, every 300 ms for 2.4 s: no check in between.
  int64_t t_last = 0;
  for (int i = 0; i < 8; i++) {
    ASSERT_TRUE(tel_send(1, "+SIMDATA: \"a0c0000016\"\n"));
    auto req = wait_dgram(of_type(1, T_SIMDATA), ms(1000));
    ASSERT_TRUE(req);
    to_line(1, server_datagram(T_SIMDATA, 101, 1000 + i, Bytes{0x90, 0x00}));
    t_last = now_us();
    usleep(300 * 1000);
    // The copy of the request, if it has not been read yet.
    while (wait_dgram(of_type(1, T_SIMDATA), 0)) {
    }
  }
  // Lines during the traffic: only answers.
  std::vector<std::string> seen;
  while (auto d = tel[0]->recv(0)) seen.emplace_back(d->bytes.begin(), d->bytes.end());
  for (auto &p : tel_pending_[1]) seen.emplace_back(p.bytes.begin(), p.bytes.end());
  tel_pending_[1].clear();
  int early = 0;
  for (auto &s : seen) early += s == "MSRB\n";
  EXPECT_LE(early, 1) << "checks ran during SIM traffic";  // one may be due right at the start
  auto next = wait_tel(1, "MSRB\n", ms(2500));
  ASSERT_TRUE(next);
  EXPECT_GE((next->t_us - t_last) / 1000.0, 600.0) << "check came too soon after the last request";
}

TEST_F(MonitorTest, ServerCommandsPostponeTheCheck) {
  args.insert(args.end(), {"--command-window", "0"});  // every one of the repeated commands acts
  launch();
  cfg.set("LINE1_GSM_STATUS", "NOLOGIN");
  ASSERT_TRUE(wait_tel(1, "MSRB\n", ms(2500)));
  for (int i = 0; i < 6; i++) {
    to_line(1, server_datagram(T_NOBND));
    ASSERT_TRUE(wait_tel(1, "MNOBND\n", ms(1000)));
    usleep(400 * 1000);
  }
  expect_no_tel(1, 0, "MSRB\n");
  EXPECT_TRUE(wait_tel(1, "MSRB\n", ms(2500)));
}

struct PeriodCase {
  const char *name;
  std::vector<std::string> args;
  const char *rc;  // contents of ~/.vok_modulerc, or nullptr
  const char *log;
};

class PeriodTest : public ServiceTest, public ::testing::WithParamInterface<PeriodCase> {};

TEST_P(PeriodTest, PeriodFromOptionOrFile) {
  args = GetParam().args;
  mkdir("/tmp/home", 0755);
  if (GetParam().rc)
    ASSERT_TRUE(write_text_file("/tmp/home/.vok_modulerc", GetParam().rc));
  else
    unlink("/tmp/home/.vok_modulerc");
  launch();
  EXPECT_NE(wait_log(std::string(": ") + GetParam().log + "\n", ms(2000)), std::string::npos) << svc.err();
  unlink("/tmp/home/.vok_modulerc");
}

INSTANTIATE_TEST_SUITE_P(
    Table, PeriodTest,
    ::testing::Values(PeriodCase{"Default", {}, nullptr, "timeout=10000"},
                      PeriodCase{"Long", {"--timeout=30"}, nullptr, "timeout=30000"},
                      PeriodCase{"LongSeparate", {"--timeout", "2"}, nullptr, "timeout=2000"},
                      PeriodCase{"Short", {"-t", "0x3"}, nullptr, "timeout=3000"},
                      PeriodCase{"File", {}, "# period\n\ntimeout=4\n", "timeout=4000"},
                      PeriodCase{"LineWins", {"-t", "5"}, "timeout=4\n", "timeout=5000"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
