// The fixture of the line statistics and status report tests: one line's
// record with a bound telephony link on the manual clock, what it logged,
// and its report.
#ifndef VOK_TESTS_LINE_FIXTURE_H
#define VOK_TESTS_LINE_FIXTURE_H

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "app/callback.h"
#include "app/cli.h"
#include "app/line_stats.h"
#include "app/status_report.h"
#include "lib/app/timer.h"
#include "tests/unit/cli_test_support.h"
#include "tests/unit/log_capture.h"

namespace linetest {

using clitest::ManualClock;

// Moves the clock and takes a reading, as the loop does when its wait
// returns, before the hooks run.
inline void advance_ms(int ms) {
  ManualClock::advance_ms(ms);
  struct timeval tv;
  timer_now(&tv);
}

class LineFixture : public ::testing::Test {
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

}  // namespace linetest

#endif
