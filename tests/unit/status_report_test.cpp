// The status report (status_report.cpp) of a line's record: its texts
// escaped, the note of a line without a telephony link, the table and the
// JSON form giving the same values, the rows of the SIGUSR1 dump; and its
// figures with one decimal, written without floating point
// (status_tenths): each must read exactly as printf("%.1f") of the double
// quotient wrote it before, ties and signs included.
#include "app/status_report.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "app/cli.h"
#include "app/line_stats.h"
#include "app/uart.h"
#include "lib/log/log.h"
#include "tests/unit/line_fixture.h"

namespace {

using linetest::advance_ms;

class StatusReport : public linetest::LineFixture {};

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

TEST_F(StatusReport, ReportTextsOfSettingsAreEscaped) {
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
TEST_F(StatusReport, GsmStatusIsShownWholeInTheTable) {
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
TEST_F(StatusReport, LineWithoutTelephonyLinkIsNoted) {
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

TEST_F(StatusReport, TableAndJsonReportTheSameValues) {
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

std::vector<std::string> g_emitted;
void keep_line(const char *line) { g_emitted.emplace_back(line); }

// The SIGUSR1 dump logs each table line as one message, which the log cuts
// at LOG_MESSAGE_MAX: a row at the columns' own widths fits whole, and a
// row that a long server name widens comes in pieces that lose no column.
TEST_F(StatusReport, DumpLinesFitOneLogMessageEach) {
  const struct {
    const char *name;
    std::string server;
    bool cut;  // the header and the row come in pieces
  } cases[] = {
      {"own widths", "", false},
      {"long name", "unresolved-" + std::string(150, 'n') + ".example:56011", true},
      {"longest name", std::string(253, 'h') + ":65535", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    free(cli->server);
    cli->server = nullptr;
    if (!c.server.empty()) {
      cli->server_addr.ss_family = 0;  // unresolved: the column shows the whole name
      cli->server = strdup(c.server.c_str());
    }
    std::string table = report(0, line_stats_clock_us());
    std::vector<std::string> want;  // the title, the header and the row
    for (size_t at = 0, nl; (nl = table.find('\n', at)) != std::string::npos; at = nl + 1)
      want.push_back(table.substr(at, nl - at));
    ASSERT_EQ(want.size(), 3u) << table;
    if (!c.cut) {
      EXPECT_EQ(want[2].size(), 249u) << want[2];
    }
    g_emitted.clear();
    struct cli *lines[] = {cli};
    status_report_lines(keep_line, {lines, line_stats_clock_us(), 1700000000, line_stats_clock_us()});
    // A line and its continuations ("+" and the rest from a blank on).
    std::vector<std::string> joined;
    std::vector<size_t> pieces;
    for (const std::string &l : g_emitted) {
      EXPECT_LE(l.size(), (size_t)LOG_MESSAGE_MAX) << l;
      if (l[0] != '+') {
        joined.push_back(l);
        pieces.push_back(1);
        continue;
      }
      ASSERT_FALSE(joined.empty());
      // Only a cell wider than a message is cut inside (the longest name).
      if (c.server.size() + strlen("unresolved ") < LOG_MESSAGE_MAX) {
        EXPECT_EQ(l[1], ' ') << "cut inside a cell: " << l;
      }
      joined.back() += l.substr(1);
      pieces.back()++;
    }
    EXPECT_EQ(joined, want);
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0], 1u);
    EXPECT_EQ(pieces[1] > 1, c.cut);
    EXPECT_EQ(pieces[2] > 1, c.cut);
  }
}

// ---- figures with one decimal ----------------------------------------------

std::string by_printf(int64_t num, int64_t unit) {
  char text[40];
  snprintf(text, sizeof text, "%.1f", (double)num / (double)unit);
  return text;
}

std::string by_integers(int64_t num, int64_t unit) {
  char text[40];
  int n = status_tenths(text, sizeof text, num, unit);
  EXPECT_EQ(n, (int)strlen(text));
  return text;
}

// Exact for units from 100 up (at 10 the double loses the tenths above 2^52).
constexpr int64_t kUnits[] = {100, 1000, 1000000};

TEST(StatusTenths, EveryValueNearZeroAsPrintfWritesIt) {
  for (int64_t unit : kUnits)
    for (int64_t num = -300000; num <= 300000; num++)
      ASSERT_EQ(by_integers(num, unit), by_printf(num, unit)) << num << " / " << unit;
}

// The ties between two tenths are where the double's own rounding decides;
// spread over every magnitude up to 2^53.
TEST(StatusTenths, TiesAndLargeValuesAsPrintfWritesThem) {
  std::mt19937_64 rng(26);
  for (int64_t unit : kUnits) {
    for (int bits = 1; bits <= 53; bits++) {
      for (int i = 0; i < 2000; i++) {
        int64_t num = (int64_t)(rng() & (((uint64_t)1 << bits) - 1));
        if (i % 2) num = num / (unit / 10) * (unit / 10) + unit / 20;  // a tie
        if (i % 4 >= 2) num = -num;
        ASSERT_EQ(by_integers(num, unit), by_printf(num, unit)) << num << " / " << unit;
      }
    }
  }
}

TEST(StatusTenths, CutLikeSnprintf) {
  char text[4];
  EXPECT_EQ(status_tenths(text, sizeof text, 123456, 1000), 5);
  EXPECT_STREQ(text, "123");
  EXPECT_EQ(by_integers(-40, 1000), "-0.0");
  EXPECT_EQ(by_integers(250, 1000), "0.2");
  EXPECT_EQ(by_integers(750, 1000), "0.8");
}

}  // namespace
