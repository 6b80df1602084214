// Signals as events of the loop, through a signalfd and through the pipe
// that stands in where there is none.  Each case runs in a forked child:
// the events change the process's signal mask and handlers.
#include "lib/app/signal_event.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/app/app.h"
#include "tests/unit/child_run.h"

namespace {

using test_support::child_result;
using test_support::run_child;

std::vector<int> g_seen;
int g_own_handler_calls = 0;

void record(void *, int sig) { g_seen.push_back(sig); }
void own_handler(int) { g_own_handler_calls++; }

struct Policy {
  const char *name;
  int signalfd;
};
const Policy kPolicies[] = {{"signalfd", 1}, {"pipe", 0}};

// Runs body in a child under the policy; the child's code, or -1 when it
// did not end by exit().
child_result in_child(const Policy &p, const std::function<int()> &body) {
  return run_child([&] {
    signal_event_allow_signalfd(p.signalfd);
    return body();
  }, test_support::ChildEnd::kImmediate);
}

bool blocked(int sig) {
  sigset_t now;
  sigprocmask(SIG_BLOCK, nullptr, &now);
  return sigismember(&now, sig) == 1;
}

TEST(SignalEvent, SignalsBeforeTheLoopComeRoundAreOneEvent) {
  for (const Policy &p : kPolicies) {
    child_result r = in_child(p, [&] {
      const int sigs[] = {SIGUSR1, SIGUSR2};
      struct signal_event *ev = signal_event_create(sigs, nullptr, record);
      if (!ev) return 1;
      if (signal_event_uses_signalfd(ev) != p.signalfd) return 2;
      raise(SIGUSR1);
      raise(SIGUSR1);
      raise(SIGUSR2);
      if (!g_seen.empty()) return 3;  // nothing in signal context
      _app_schedule();
      if (g_seen != std::vector<int>{SIGUSR1}) return 4;
      _app_schedule();
      if (g_seen.size() != 1) return 5;  // read, not left for the next turn
      raise(SIGUSR2);
      _app_schedule();
      if (g_seen != std::vector<int>{SIGUSR1, SIGUSR2}) return 6;
      signal_event_destroy(ev);
      return 42;
    });
    ASSERT_TRUE(WIFEXITED(r.status)) << p.name << ": ended by signal " << WTERMSIG(r.status);
    EXPECT_EQ(WEXITSTATUS(r.status), 42) << p.name << "\n" << r.err;
  }
}

TEST(SignalEvent, DestroyGivesTheSignalsTheirDispositionBack) {
  for (const Policy &p : kPolicies) {
    child_result r = in_child(p, [&] {
      signal(SIGUSR1, own_handler);
      sigset_t usr2;
      sigemptyset(&usr2);
      sigaddset(&usr2, SIGUSR2);
      sigprocmask(SIG_BLOCK, &usr2, nullptr);  // blocked before: stays so
      const int sigs[] = {SIGUSR1, SIGUSR2};
      struct signal_event *ev = signal_event_create(sigs, nullptr, record);
      if (!ev) return 1;
      raise(SIGUSR1);
      _app_schedule();
      if (g_own_handler_calls != 0 || g_seen.size() != 1) return 2;
      raise(SIGUSR1);  // not read before the end: dropped
      signal_event_destroy(ev);
      if (g_own_handler_calls != 0) return 3;
      if (blocked(SIGUSR1) || !blocked(SIGUSR2)) return 4;
      raise(SIGUSR1);
      if (g_own_handler_calls != 1) return 5;
      _app_schedule();
      if (g_seen.size() != 1) return 6;  // the event's descriptor is gone
      return 42;
    });
    ASSERT_TRUE(WIFEXITED(r.status)) << p.name << ": ended by signal " << WTERMSIG(r.status);
    EXPECT_EQ(WEXITSTATUS(r.status), 42) << p.name << "\n" << r.err;
  }
}

struct signal_event *g_ev = nullptr;
void quit_on(void *, int sig) {
  signal_event_destroy(g_ev);  // its own event, from its own callback
  g_ev = nullptr;
  app_quit((unsigned)sig);
}

// A signal that comes while the loop sleeps wakes it, with no timer and no
// other descriptor to do so.
TEST(SignalEvent, SignalDuringTheWaitWakesTheLoop) {
  for (const Policy &p : kPolicies) {
    child_result r = in_child(p, [&] {
      const int sigs[] = {SIGTERM};
      g_ev = signal_event_create(sigs, nullptr, quit_on);
      if (!g_ev) return 1;
      pid_t self = getpid();
      pid_t helper = fork();
      if (helper == 0) {
        usleep(100 * 1000);
        kill(self, SIGTERM);
        _exit(0);
      }
      int code = app_run();
      waitpid(helper, nullptr, 0);
      return code == SIGTERM ? 42 : 2;
    });
    ASSERT_TRUE(WIFEXITED(r.status)) << p.name << ": ended by signal " << WTERMSIG(r.status);
    EXPECT_EQ(WEXITSTATUS(r.status), 42) << p.name << "\n" << r.err;
  }
}

TEST(SignalEvent, NoSignalsOrNoCallbackIsRefused) {
  child_result r = run_child([] {
    const int none[] = {0};
    if (signal_event_create(std::span<const int>(), nullptr, record)) return 1;
    if (signal_event_create(none, nullptr, record)) return 2;
    const int usr1[] = {SIGUSR1};
    if (signal_event_create(usr1, nullptr, nullptr)) return 3;
    return blocked(SIGUSR1) ? 4 : 42;
  }, test_support::ChildEnd::kImmediate);
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 42) << r.err;
}

}  // namespace
