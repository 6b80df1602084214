// A line's counters, round-trip figures and state-change lines, driven
// through the hooks on a channel record of the test's own (no sockets), on
// a clock moved by hand; and the report built from them.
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
#include "tests/unit/log_capture.h"

namespace {

using clitest::ManualClock;

// The members of a JSON object's text ("{...}"), key -> the value's text as
// written (strings with their quotes).  Enough for the report's own JSON.
std::map<std::string, std::string> members(const std::string &obj) {
  std::map<std::string, std::string> out;
  size_t i = 1;
  while (i < obj.size() && obj[i] == '"') {
    size_t key_end = obj.find('"', i + 1);
    std::string key = obj.substr(i + 1, key_end - i - 1);
    size_t v = key_end + 2;  // past the colon
    size_t e = v;
    int depth = 0;
    bool in_text = false;
    for (; e < obj.size(); e++) {
      char c = obj[e];
      if (in_text) {
        if (c == '\\') e++;
        else if (c == '"') in_text = false;
      } else if (c == '"') {
        in_text = true;
      } else if (c == '{' || c == '[') {
        depth++;
      } else if (c == '}' || c == ']' || c == ',') {
        if (depth == 0) break;
        if (c != ',') depth--;
      }
    }
    out[key] = obj.substr(v, e - v);
    i = e + 1;
  }
  return out;
}

std::vector<std::string> words(const std::string &line) {
  std::vector<std::string> out;
  size_t i = 0;
  while ((i = line.find_first_not_of(' ', i)) != std::string::npos) {
    size_t e = line.find(' ', i);
    out.push_back(line.substr(i, e - i));
    i = e;
  }
  return out;
}

// Seconds of the table's "42s" or "3m05s".
double age_seconds(const std::string &t) {
  int a = 0, b = 0;
  if (sscanf(t.c_str(), "%dm%ds", &a, &b) == 2) return a * 60 + b;
  return atoi(t.c_str());
}

bool is_number(const std::string &t) {
  char *end = nullptr;
  strtod(t.c_str(), &end);
  return !t.empty() && *end == 0;
}

// Moves the clock and takes a reading, as the loop does when its wait
// returns, before the hooks run.
void advance_ms(int ms) {
  ManualClock::advance_ms(ms);
  struct timeval tv;
  timer_now(&tv);
}

class LineStats : public ::testing::Test {
 protected:
  struct cli *cli = nullptr;
  struct callback link = {};  // a bound telephony link (its descriptor is never used)
  LogCapture cap;

  void SetUp() override {
    ManualClock::install();
    advance_ms(0);
    cli = (struct cli *)calloc(1, sizeof *cli);
    cli->line = 1;
    cli->id = 101;
    cli->local_port = 50001;
    link.sock = 0;
    cli->callback_link = &link;
    struct sockaddr_in *a = (struct sockaddr_in *)&cli->server_addr;
    a->sin_family = AF_INET;
    a->sin_port = htons(56011);
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    line_stats_start(cli);
    cap.writes();
  }
  void TearDown() override {
    free(cli->server);
    free(cli);
    ManualClock::uninstall();
  }
  // The messages logged since the last call (the part after "line: ").
  std::vector<std::string> logged() {
    std::vector<std::string> out;
    for (auto &w : cap.writes()) {
      // "  func(): file: line: message"
      size_t at = w.find(": ", w.find(": ", w.find(": ") + 2) + 2);
      std::string m = at == std::string::npos ? w : w.substr(at + 2);
      if (!m.empty() && m.back() == '\n') m.pop_back();
      out.push_back(m);
    }
    return out;
  }
  // The report of the test's one line, now on the test clock.
  std::string report(int json, int64_t started_us, size_t size = 8192) {
    struct cli *lines[] = {cli};
    const struct status_view view = {lines, line_stats_clock_us(), 1700000000, started_us};
    std::vector<char> buf(size);
    size_t n = status_report(buf.data(), size, json, view);
    EXPECT_EQ(n, strlen(buf.data()));
    return std::string(buf.data(), n);
  }
  // One request answered after ms milliseconds.
  void exchange(int ms) {
    line_stats_request(cli);
    advance_ms(ms);
    line_stats_answer(cli);
  }
};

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

TEST_F(LineStats, ReportTextsOfSettingsAreEscaped) {
  cli->server_addr.ss_family = 0;  // unresolved
  cli->server = strdup("sim\"srv\n:1");
  line_stats_gsm_status(cli, "A\\B");
  std::string json = report(1, line_stats_clock_us());
  EXPECT_NE(json.find("\"server\":\"unresolved sim\\\"srv\\u000a:1\",\"server_resolved\":false"),
            std::string::npos) << json;
  EXPECT_NE(json.find("\"gsm_status\":\"A\\\\B\""), std::string::npos) << json;
  EXPECT_EQ(json.find('\n'), json.size() - 1) << "one line of JSON";
  std::string table = report(0, line_stats_clock_us());
  EXPECT_NE(table.find(" unresolved sim\"srv?:1 "), std::string::npos) << table;
  // A buffer too small cuts the report, still terminated.
  EXPECT_EQ(report(0, line_stats_clock_us(), 40).size(), 39u);
}

// A GSM status longer than the column's own width widens the column; the
// short ones keep the table as it was.
TEST_F(LineStats, GsmStatusIsShownWholeInTheTable) {
  line_stats_gsm_status(cli, "REGISTERED");
  std::string narrow = report(0, line_stats_clock_us());
  EXPECT_NE(narrow.find(" REGISTERED   "), std::string::npos) << narrow;
  size_t width = narrow.find('\n', narrow.find('\n') + 1) - narrow.find('\n');
  line_stats_gsm_status(cli, "NOT_REGISTERED");
  std::string wide = report(0, line_stats_clock_us());
  EXPECT_NE(wide.find(" NOT_REGISTERED "), std::string::npos) << wide;
  size_t wider = wide.find('\n', wide.find('\n') + 1) - wide.find('\n');
  EXPECT_EQ(wider, width + 2) << narrow << wide;
}

// Both forms come from the same fields: every field that the table shows and
// JSON names says the same, for traffic that gives each counter a value of
// its own.
// A line whose telephony socket is not bound: a note below the table's
// rows (the row itself unchanged), false in JSON.
TEST_F(LineStats, LineWithoutTelephonyLinkIsNoted) {
  std::string linked = report(0, 0);
  EXPECT_EQ(linked.find("no telephony link"), std::string::npos) << linked;
  EXPECT_NE(report(1, 0).find("\"telephony_link\":true"), std::string::npos);
  link.sock = -1;
  std::string table = report(0, 0);
  EXPECT_EQ(table, linked + "line 1: no telephony link (/tmp/.vok_cli1 cannot be bound; bound "
                            "again every 5 s)\n");
  EXPECT_NE(report(1, 0).find("\"telephony_link\":false"), std::string::npos);
  cli->callback_link = nullptr;  // none could be made at all
  EXPECT_EQ(report(0, 0), table);
}

TEST_F(LineStats, TableAndJsonReportTheSameValues) {
  struct uart u = {};
  u.port = 5;
  cli->uart = &u;
  line_stats_keepalive(cli);
  for (int ms : {10, 20, 30, 40, 50}) exchange(ms);  // 5 answers
  for (int i = 0; i < 2; i++) {                      // 2 given up: 7 requests
    line_stats_request(cli);
    line_stats_given_up(cli);
  }
  // The counters that the relay and the session count where they happen.
  cli->stats.resends = 4;
  cli->stats.duplicates = 3;
  cli->stats.bad_source = 6;
  cli->stats.bad_magic = 8;
  cli->local_port = 50011;
  line_stats_port_changed(cli);
  line_stats_gsm_status(cli, "SEARCHING");
  for (int i = 0; i < 9; i++) line_stats_monitor_restart(cli, "MSRB");
  line_stats_to_module(cli, 321);
  line_stats_from_module(cli, 1234);
  line_stats_datagram_in(cli);
  line_stats_datagram_done(cli);
  line_stats_keepalive(cli);
  advance_ms(30000);
  line_stats_keepalive(cli);  // unanswered: silent since the datagram
  ASSERT_EQ(cli->stats.session, SESSION_SILENT);
  advance_ms(45300);          // the last datagram 75.3 s ago

  std::vector<std::string> table_lines;
  std::string table = report(0, line_stats_clock_us());
  for (size_t at = 0, nl; (nl = table.find('\n', at)) != std::string::npos; at = nl + 1)
    table_lines.push_back(table.substr(at, nl - at));
  ASSERT_EQ(table_lines.size(), 3u) << table;
  std::vector<std::string> headers = words(table_lines[1]), cells = words(table_lines[2]);
  ASSERT_EQ(cells.size(), headers.size()) << table;

  std::string json = report(1, line_stats_clock_us());
  size_t at = json.find("\"lines\":[") + 9;
  std::map<std::string, std::string> line = members(json.substr(at, json.rfind(']') - at));

  size_t column = 0, compared = 0;
  for (int i = 0; i < status_field_count(); i++) {
    struct status_field f = status_field_at(i);
    if (!f.header) continue;
    ASSERT_LT(column, headers.size()) << table;
    EXPECT_EQ(headers[column], f.header) << table;
    const std::string cell = cells[column++];
    if (!f.key) continue;
    const std::string value = f.group ? members(line[f.group])[f.key] : line[f.key];
    ASSERT_FALSE(value.empty()) << f.key << " missing\n" << json;
    SCOPED_TRACE(std::string(f.header) + " / " + f.key + ": " + cell + " / " + value);
    compared++;
    if (cell == "-") {
      EXPECT_EQ(value, "null");
    } else if (value[0] == '"') {
      // A time of day in the table, the full UTC time in JSON.
      std::string text = value.substr(1, value.size() - 2);
      EXPECT_GE(text.size(), cell.size());
      EXPECT_EQ(text.substr(text.size() - cell.size()), cell);
    } else if (is_number(cell)) {
      EXPECT_DOUBLE_EQ(atof(cell.c_str()), atof(value.c_str()));
    } else {
      // A duration: "1m15s" in the table, seconds in JSON.
      EXPECT_EQ(age_seconds(cell), (double)(long long)atof(value.c_str()));
    }
  }
  EXPECT_EQ(column, headers.size()) << "a column of the table is no field";
  // The counters, round trips, serial bytes, times and texts all took part.
  EXPECT_GE(compared, 20u);
  EXPECT_EQ(line["sim_requests"], "7");
  EXPECT_EQ(line["monitor_restarts"], "9");
  EXPECT_EQ(line["last_answer_s"], "75.3");
  EXPECT_EQ(members(line["rtt_ms"])["median"], "30.0");
  cli->uart = nullptr;
}

}  // namespace
