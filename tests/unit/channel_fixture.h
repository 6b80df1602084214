// The fixtures that the channel tests share: a line-mode channel with its
// two stand-in peers, the command gate off for a while, the timers' clock
// moved by hand, and what a socket or a list holds.
#ifndef VOK_TESTS_CHANNEL_FIXTURE_H
#define VOK_TESTS_CHANNEL_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/cli.h"
#include "app/server_guard.h"
#include "lib/app/app.h"
#include "lib/util/datalist.h"
#include "tests/unit/cli_test_support.h"

namespace clitest {

// A channel in line mode with its two stand-in peers.
struct Channel {
  FakeServer server;
  FakeTelephony tel;
  struct cli *c = nullptr;
  std::vector<Bytes> got;          // datagrams received by the server so far
  std::vector<std::string> lines;  // datagrams received by the telephony side

  explicit Channel(int line, int gateway_id = 0, const char *key = "secret") : tel(line) {
    c = cli_create(nullptr, TestSettings(server.text(), gateway_id, key), line);
  }
  void collect() {
    for (auto &d : server.take()) got.push_back(d);
    for (auto &l : tel.take()) lines.push_back(l);
  }
  // Pumps until the server holds n datagrams in total.
  bool wait_datagrams(size_t n, int ms = 3000) {
    return pump_until([&] { collect(); return got.size() >= n; }, ms);
  }
  bool wait_line(const std::string &line, int ms = 3000) {
    return pump_until([&] {
      collect();
      for (auto &l : lines)
        if (l == line) return true;
      return false;
    }, ms);
  }
  // Pumps ms and keeps what arrived.
  void settle(int ms) {
    pump_for(ms);
    collect();
  }
  void clear() {
    collect();
    got.clear();
    lines.clear();
  }
  void from_server(const Bytes &d) { server.send_to(c->local_port, d); }
  // Everything the channel holds goes with it, so a later test may take
  // the same line again.
  ~Channel() { cli_destroy(c); }
};

// The command gate and the budget of unasked SIM data off while it lives,
// for tests that send commands of one type, or SIM data, in quick
// succession.
struct GateOff {
  guard_options saved = *server_guard_options();
  GateOff() {
    guard_options o = saved;
    o.command_window_ms = 0;
    o.machine_reboot_window_ms = 0;
    o.unasked_rate = 0;
    server_guard_set_options(&o);
  }
  ~GateOff() { server_guard_set_options(&saved); }
};

inline int bound_port(int fd) {
  struct sockaddr_in a;
  socklen_t len = sizeof a;
  if (getsockname(fd, (struct sockaddr *)&a, &len) != 0) return -1;
  return ntohs(a.sin_port);
}

class ManualTime : public ::testing::Test {
 protected:
  void SetUp() override { ManualClock::install(); }
  void TearDown() override { ManualClock::uninstall(); }
  // Moves the clock 1 ms at a time for ms, running the loop at each step;
  // calls seen(t) after each step with the time since the start.
  template <typename F>
  void run(int ms, F seen) {
    for (int t = 1; t <= ms; t++) {
      ManualClock::advance_ms(1);
      _app_schedule();
      seen(t);
    }
  }
};

// The copies reached from the list's first, or -1 when the chain does not
// end at its last.
inline int chained(const struct copy_list &copies) {
  int n = 0;
  const struct rsmsg *end = nullptr;
  for (const struct rsmsg *r = copies.first; r; r = r->next) {
    end = r;
    n++;
  }
  return end == copies.last ? n : -1;
}

}  // namespace clitest

#endif
