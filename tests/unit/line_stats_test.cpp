// A line's counters, round-trip figures and state-change lines, driven
// through the hooks on a channel record of the test's own (no sockets), on
// a clock moved by hand (the report built from them: status_report_test).
#include "app/line_stats.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "app/callback.h"
#include "app/cli.h"
#include "app/status_report.h"
#include "app/uart.h"
#include "lib/app/timer.h"
#include "tests/unit/cli_test_support.h"
#include "tests/unit/line_fixture.h"
#include "tests/unit/log_capture.h"

namespace {

using linetest::advance_ms;

class LineStats : public linetest::LineFixture {};

struct RttCase {
  const char *name;
  std::vector<int> rtts_ms;
  int count;
  double median_ms, p99_ms, max_ms;
};

TEST_F(LineStats, RoundTripFiguresOverTheLast256Exchanges) {
  std::vector<int> hundred, three_hundred;
  for (int i = 1; i <= 100; i++) hundred.push_back(i);
  for (int i = 1; i <= 300; i++) three_hundred.push_back(i);
  const RttCase cases[] = {
      {"one", {12}, 1, 12, 12, 12},
      {"two", {30, 10}, 2, 10, 30, 30},
      {"1..100", hundred, 100, 50, 99, 100},
      // Only the last 256 (45..300) count; 298 ms is above the exact range,
      // and kept as 298.4 (0.13 % over).
      {"1..300", three_hundred, 256, 172, 298.4, 300},
      // Large values within 0.2 %: 1234 ms is kept as 1235.2.
      {"large", {1234}, 1, 1235.2, 1235.2, 1235.2},
      // Beyond what 16 bits of 0.1 ms hold: saturated.
      {"long", {7000}, 1, 6553.5, 6553.5, 6553.5},
  };
  for (const auto &c : cases) {
    memset(cli->stats.rtt, 0, sizeof cli->stats.rtt);
    cli->stats.rtt_count = 0;
    cli->stats.rtt_next = 0;
    for (int ms : c.rtts_ms) exchange(ms);
    struct rtt_summary r;
    line_stats_rtt(&cli->stats, &r);
    EXPECT_EQ(r.count, c.count) << c.name;
    EXPECT_DOUBLE_EQ(r.median_us / 1000.0, c.median_ms) << c.name;
    EXPECT_DOUBLE_EQ(r.p99_us / 1000.0, c.p99_ms) << c.name;
    EXPECT_DOUBLE_EQ(r.max_us / 1000.0, c.max_ms) << c.name;
  }
  // An answer nobody asked for, and one after a reset, count as answers
  // but not as round trips.
  uint32_t answers = cli->stats.sim_answers;
  line_stats_answer(cli);
  line_stats_request(cli);
  line_stats_request_cleared(cli);
  advance_ms(5);
  line_stats_answer(cli);
  EXPECT_EQ(cli->stats.sim_answers, answers + 2);
  EXPECT_EQ(cli->stats.rtt_count, 1);
}

// Every value of 16 bits of 0.1 ms through its code: exact below 204.8 ms,
// within 0.2 % above, and in the same order.
TEST(RttCode, ExactBelowTheLimitWithin0Point2PercentAbove) {
  uint32_t previous = 0;
  for (uint32_t units = 0; units <= UINT16_MAX; units++) {
    uint32_t back = line_stats_rtt_units(line_stats_rtt_code(units));
    ASSERT_LT(line_stats_rtt_code(units), 4096u) << units;
    if (units < STATS_RTT_EXACT) {
      ASSERT_EQ(back, units);
    }
    ASSERT_LE(back > units ? back - units : units - back, units / 500) << units;
    ASSERT_GE(back, previous) << units;
    previous = back;
  }
  EXPECT_EQ(line_stats_rtt_units(line_stats_rtt_code(100000)), (uint32_t)UINT16_MAX);
}

TEST_F(LineStats, SessionChangesAreLoggedOncePerChange) {
  EXPECT_EQ(cli->stats.session, SESSION_WAITING);
  line_stats_keepalive(cli);  // the first: nothing to judge yet
  advance_ms(5);
  line_stats_datagram_in(cli);
  line_stats_datagram_done(cli);
  line_stats_datagram_in(cli);
  line_stats_datagram_done(cli);
  EXPECT_EQ(logged(), std::vector<std::string>{"cli101 server answering"});
  advance_ms(30000);
  line_stats_keepalive(cli);  // answered: nothing
  advance_ms(30000);
  line_stats_keepalive(cli);  // the keep-alive before got no answer
  advance_ms(30000);
  line_stats_keepalive(cli);  // still silent: said already
  EXPECT_EQ(logged(), std::vector<std::string>{"cli101 server silent for 60 s"});
  EXPECT_EQ(cli->stats.session, SESSION_SILENT);
  // Down: no keep-alive goes out, so none is judged.
  cli->down = 1;
  advance_ms(30000);
  line_stats_keepalive(cli);
  cli->down = 0;
  advance_ms(1000);
  line_stats_datagram_in(cli);
  line_stats_datagram_done(cli);
  EXPECT_EQ(logged(), std::vector<std::string>{"cli101 server answering after 121 s of silence"});
  EXPECT_EQ(cli->stats.received, 3u);

  // The report of this line.
  std::string table = report(0, line_stats_clock_us() - 150000000LL);
  EXPECT_NE(table.find("vok_module status at 2023-11-14T22:13:20Z: 1 line, up 2m30s, pid "),
            std::string::npos) << table;
  EXPECT_NE(table.find("\n   1    101 line        127.0.0.1:56011       50001 answering -             0s "),
            std::string::npos) << table;
}

TEST_F(LineStats, GivenUpRequestsWithUnansweredKeepAlivesGiveTheHintOnce) {
  line_stats_keepalive(cli);
  for (int i = 0; i < 2; i++) {
    line_stats_request(cli);
    advance_ms(1600);
    line_stats_given_up(cli);
  }
  // An answer in between starts the count again.
  line_stats_datagram_in(cli);
  line_stats_datagram_done(cli);
  line_stats_keepalive(cli);
  for (int i = 0; i < 3; i++) {
    line_stats_request(cli);
    advance_ms(1600);
    line_stats_given_up(cli);
  }
  auto lines = logged();
  ASSERT_EQ(lines.size(), 7u);
  for (int i : {0, 1, 3, 4, 5}) EXPECT_EQ(lines[i], "cli 101 SIM request given up after 3 resends");
  EXPECT_EQ(lines[2], "cli101 server answering");
  EXPECT_EQ(lines[6], "no answers from the server: check VOK_SVR, VOK_ID and VOK_KEY");
  EXPECT_EQ(line_stats_hint_given(), 1);
  line_stats_request(cli);
  advance_ms(1600);
  line_stats_given_up(cli);
  EXPECT_EQ(logged(), std::vector<std::string>{"cli 101 SIM request given up after 3 resends"});
  EXPECT_EQ(cli->stats.given_up, 6u);
  EXPECT_EQ(cli->stats.rtt_count, 0);
}

TEST_F(LineStats, MonitorRestartsAreLoggedPerWordAndStatus) {
  const char *steps[][2] = {
      {"SEARCHING", "MSRB"}, {"SEARCHING", "MSRB"}, {"SEARCHING", "MHRB"}, {"SEARCHING", "MSRB"},
      {"DENIED", "MSRB"},    {"DENIED", "MSRB"},    {"LOGIN", nullptr},     {"DENIED", "MSRB"},
  };
  for (auto &s : steps) {
    line_stats_gsm_status(cli, s[0]);
    if (s[1]) line_stats_monitor_restart(cli, s[1]);
  }
  std::string prefix = "cli101 monitor asks for a module restart (";
  std::vector<std::string> want = {
      prefix + "MSRB): LINE1_GSM_STATUS is SEARCHING", prefix + "MHRB): LINE1_GSM_STATUS is SEARCHING",
      prefix + "MSRB): LINE1_GSM_STATUS is SEARCHING", prefix + "MSRB): LINE1_GSM_STATUS is DENIED",
      prefix + "MSRB): LINE1_GSM_STATUS is DENIED"};
  EXPECT_EQ(logged(), want);
  EXPECT_EQ(cli->stats.monitor_restarts, 7u);
  EXPECT_STREQ(cli->stats.gsm_status, "DENIED");
}

}  // namespace
