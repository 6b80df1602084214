// The stop on SIGTERM and SIGINT, each case in a forked child (the stop
// blocks the signals and ends the loop of the whole process): it runs on
// the loop, logs one line and lets nothing else of the service run.
#include "app/clean_stop.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "lib/app/app.h"
#include "lib/app/timer.h"
#include "tests/unit/child_run.h"

namespace {

using test_support::child_result;
using test_support::run_child;

int socket_calls = 0;
int timer_calls = 0;
void on_socket(void *, int, int fd) {
  char c;
  if (read(fd, &c, 1) == 1) socket_calls++;
}
void on_timer(void *) { timer_calls++; }

// A socket that is ready and a timer that is due when the signal is read:
// the stop must leave both unserved.
int stop_with(int sig) {
  if (clean_stop_init() != 0) return 1;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) != 0) return 2;
  if (register_sock(sv[0], POLLIN, nullptr, on_socket) != 0) return 2;
  struct app_timer *t = create_timer(0, nullptr, on_timer);
  if (!t) return 3;
  start_timer(t, -1);
  if (write(sv[1], "x", 1) != 1) return 4;
  raise(sig);  // blocked: waits for the loop
  int status = app_run();
  if (status != 0) return 10 + status;
  if (socket_calls != 0) return 5;
  if (timer_calls != 0) return 6;
  return 42;
}

TEST(CleanStop, SigtermEndsTheLoopWithNothingElseServed) {
  child_result r = run_child([] { return stop_with(SIGTERM); }, test_support::ChildEnd::kImmediate);
  ASSERT_TRUE(WIFEXITED(r.status)) << "ended by signal " << WTERMSIG(r.status) << "\n" << r.err;
  EXPECT_EQ(WEXITSTATUS(r.status), 42) << r.err;
  EXPECT_NE(r.err.find("(): clean_stop.cpp: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(": stopping on SIGTERM\n"), std::string::npos) << r.err;
  // One line: no interrupted poll either.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

TEST(CleanStop, SigintToo) {
  child_result r = run_child([] { return stop_with(SIGINT); }, test_support::ChildEnd::kImmediate);
  ASSERT_TRUE(WIFEXITED(r.status)) << "ended by signal " << WTERMSIG(r.status) << "\n" << r.err;
  EXPECT_EQ(WEXITSTATUS(r.status), 42) << r.err;
  EXPECT_NE(r.err.find(": stopping on SIGINT\n"), std::string::npos) << r.err;
}

// The signals whose default action would end the process without the
// stop, a resource limit's and a stray timer's among them: each one stops.
TEST(CleanStop, EverySignalThatWouldEndTheProcessStopsCleanly) {
  const struct {
    int sig;
    const char *name;
  } cases[] = {{SIGQUIT, "SIGQUIT"},   {SIGUSR2, "SIGUSR2"}, {SIGALRM, "SIGALRM"},
               {SIGXCPU, "SIGXCPU"},   {SIGXFSZ, "SIGXFSZ"}, {SIGVTALRM, "SIGVTALRM"},
               {SIGPROF, "SIGPROF"},   {SIGPWR, "SIGPWR"}};
  for (const auto &c : cases) {
    int sig = c.sig;
    child_result r = run_child([sig] { return stop_with(sig); }, test_support::ChildEnd::kImmediate);
    ASSERT_TRUE(WIFEXITED(r.status)) << c.name << ": ended by signal " << WTERMSIG(r.status);
    EXPECT_EQ(WEXITSTATUS(r.status), 42) << c.name << "\n" << r.err;
    EXPECT_NE(r.err.find(std::string(": stopping on ") + c.name + "\n"), std::string::npos) << r.err;
  }
  // And the table the service blocks from its start is the same.
  auto listed = clean_stop_signals();
  for (const auto &c : cases)
    EXPECT_NE(std::find(listed.begin(), listed.end(), c.sig), listed.end()) << c.name;
}

// A signal that comes while the loop sleeps wakes it.
TEST(CleanStop, SignalDuringTheWaitWakesTheLoop) {
  child_result r = run_child([] {
    if (clean_stop_init() != 0) return 1;
    pid_t self = getpid();
    pid_t helper = fork();
    if (helper == 0) {
      usleep(100 * 1000);
      kill(self, SIGTERM);
      _exit(0);
    }
    // No timer, no other descriptor: only the signal can end this wait.
    return app_run() == 0 ? 42 : 2;
  }, test_support::ChildEnd::kImmediate);
  ASSERT_TRUE(WIFEXITED(r.status)) << "ended by signal " << WTERMSIG(r.status) << "\n" << r.err;
  EXPECT_EQ(WEXITSTATUS(r.status), 42) << r.err;
  EXPECT_NE(r.err.find(": stopping on SIGTERM\n"), std::string::npos) << r.err;
}

}  // namespace
