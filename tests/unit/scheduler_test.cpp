// Deferred tasks, one-shot calls and the SIGALRM interval timer, driven by
// real timer passes of the event loop on a test clock.
#include "lib/app/scheduler.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/app/app.h"
#include "lib/app/timer.h"
#include "lib/log/btrace.h"
#include "lib/log/log.h"
#include "tests/unit/test_support.h"

namespace {

using test_support::TestClock;

// Advances by one microsecond per reading, so that a period-0 timer re-armed
// inside a pass is due only in the next pass (as on a real clock), and can
// be moved forward by hand.  It goes on from where the last test left it.
void install_clock() {
  // Zero seconds means that no test has set the clock yet, so it starts at 1000 s. Later tests
  // keep the current value, and time does not run backwards between them.
  if (TestClock::now().tv_sec == 0) TestClock::now() = test_support::tv(1000, 0);
  TestClock::install(TestClock::now(), 1);
}
void advance_ms(int ms) { TestClock::advance_ms(ms); }

// What the tasks did, in order: "<object name>:<function name>".
std::vector<std::string> ran;
// Stands for the owner of a task. record casts the void pointer back to this type, so a task that
// calls record must be queued with an obj.
struct obj {
  const char *name;
};
void record(const char *fn, void *o) { ran.push_back(std::string(static_cast<obj *>(o)->name) + ":" + fn); }
// Separate functions are needed because the scheduler identifies a task by its object and function
// together.
void task_a(void *o) { record("a", o); }
void task_b(void *o) { record("b", o); }
void task_c(void *o) { record("c", o); }

// Runs tasks through two schedulers: s, which belongs to the test, and the program-wide one behind
// schedule_task and cancel_task. Adding a task arms the scheduler's timer, each
// timer_check_timeout call is one pass that runs at most one task per scheduler, and the tasks
// write their order into ran.
class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_clock();
    ran.clear();
    scheduler_init(&s);

  }
  void TearDown() override {
    // Release frees the tasks and disarms the timer but keeps the timer object, so it is destroyed
    // here, provided that an added task ever created it. The program-wide scheduler keeps its
    // timer for later tests.
    scheduler_release(&s);
    if (s.timer) destroy_timer(s.timer);
    scheduler_release(&__app_thread_scheduler);
    timer_set_clock(nullptr);
  }
  // Runs timer passes until the queue is empty (bounded).
  int run_passes(int max = 100) {
    // Watches both queues, so a test may use either scheduler. The bound ends the loop if a task
    // keeps queueing itself. With both queues empty no pass runs at all, even if a timer is still
    // armed.
    int passes = 0;
    while ((s.head || __app_thread_scheduler.head) && passes < max) {
      timer_check_timeout();
      passes++;
    }
    return passes;
  }
  std::vector<int> priorities() {
    std::vector<int> v;
    for (task *t = s.head; t; t = t->next) v.push_back(t->priority);
    return v;
  }
  struct scheduler s;
  obj x{"x"}, y{"y"};
};

TEST_F(SchedulerTest, InitHasNoTimerAndEmptyQueue) {
  EXPECT_EQ(s.timer, nullptr);
  EXPECT_EQ(s.head, nullptr);
  EXPECT_EQ(scheduler_disable(&s), 0);
}

TEST_F(SchedulerTest, EqualPrioritiesRunInOrderOnePerPassThenTimerDisarms) {
  ASSERT_EQ(scheduler_add_task(&s, &x, task_a, 5), 0);
  // The first task creates the timer; scheduler_init left it null.
  ASSERT_NE(s.timer, nullptr);
  EXPECT_EQ(s.timer->period, 0);
  EXPECT_STREQ(s.timer->name, "scheduler_callback");
  EXPECT_TRUE(timer_armed(s.timer));
  ASSERT_EQ(scheduler_add_task(&s, &x, task_b, 5), 0);
  ASSERT_EQ(scheduler_add_task(&s, &x, task_c, 5), 0);

  timer_check_timeout();
  EXPECT_EQ(ran, (std::vector<std::string>{"x:a"}));
  EXPECT_TRUE(timer_armed(s.timer));
  timer_check_timeout();
  EXPECT_EQ(ran, (std::vector<std::string>{"x:a", "x:b"}));
  EXPECT_TRUE(timer_armed(s.timer));
  timer_check_timeout();
  EXPECT_EQ(ran, (std::vector<std::string>{"x:a", "x:b", "x:c"}));
  EXPECT_FALSE(timer_armed(s.timer));
  // Stopping a timer that is not armed gives -1, which confirms that the last task disarmed it.
  EXPECT_EQ(stop_timer(s.timer), -1);
  EXPECT_EQ(s.head, nullptr);
}

TEST_F(SchedulerTest, ArmedSchedulerAsksTheLoopNotToWait) {
  ASSERT_EQ(scheduler_add_task(&s, &x, task_a, 0), 0);
  ASSERT_EQ(scheduler_add_task(&s, &x, task_b, 0), 0);
  // After the first task the timer is re-armed for "now": poll time-out 0.
  EXPECT_EQ(timer_check_timeout(), 0);
  EXPECT_EQ(ran.size(), 1u);
  // This pass runs the last task and disarms the timer. -1 means no time-out for poll, which also
  // requires that no other timer is left armed.
  EXPECT_EQ(timer_check_timeout(), -1);
  EXPECT_EQ(ran.size(), 2u);
}

TEST_F(SchedulerTest, SamePairReplacesTheQueuedTask) {
  scheduler_add_task(&s, &x, task_a, 1);
  scheduler_add_task(&s, &x, task_b, 1);
  scheduler_add_task(&s, &y, task_a, 1);  // other object: a task of its own
  // The earlier x/task_a entry is dropped and the new one goes to the end, so it runs once and
  // after y:a instead of keeping its first place.
  scheduler_add_task(&s, &x, task_a, 1);
  run_passes();
  EXPECT_EQ(ran, (std::vector<std::string>{"x:b", "y:a", "x:a"}));
}

TEST_F(SchedulerTest, CancelTask) {
  EXPECT_EQ(cancel_task(&x, task_a), -1);
  ASSERT_EQ(schedule_task(&x, task_a, 0), 0);
  ASSERT_EQ(schedule_task(&x, task_b, 0), 0);
  // Object and function must both match: task_c was never queued for x, and task_a was not queued
  // for y.
  EXPECT_EQ(cancel_task(&x, task_c), -1);
  EXPECT_EQ(cancel_task(&y, task_a), -1);
  EXPECT_EQ(cancel_task(&x, task_a), 0);
  EXPECT_EQ(cancel_task(&x, task_a), -1);
  run_passes();
  EXPECT_EQ(ran, (std::vector<std::string>{"x:b"}));
}

TEST_F(SchedulerTest, CancelLastTaskLeavesTimerUntilNextRun) {
  ASSERT_EQ(schedule_task(&x, task_a, 0), 0);
  EXPECT_EQ(cancel_task(&x, task_a), 0);
  // Cancelling empties the queue but leaves the timer alone; the next pass finds nothing to run
  // and disarms it.
  EXPECT_TRUE(timer_armed(__app_thread_scheduler.timer));
  timer_check_timeout();
  EXPECT_FALSE(timer_armed(__app_thread_scheduler.timer));
  EXPECT_TRUE(ran.empty());
}

void sock_cb(void *, int, int) {}

TEST_F(SchedulerTest, UnregisterObjectFreesSlotsAndTasksOfThatObjectOnly) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // Compacting first removes old holes, so the three registrations below land at base, base + 1
  // and base + 2.
  pfd_defragment();
  int base = pfd_count;
  int defrag = pfd_defrag;
  ASSERT_GE(register_sock(sv[0], POLLIN, &x, sock_cb), 0);
  ASSERT_GE(register_sock(sv[1], POLLIN, &y, sock_cb), 0);
  ASSERT_GE(register_sock(sv[1], POLLIN, &x, sock_cb), 0);
  schedule_task(&x, task_a, 0);
  schedule_task(&y, task_a, 0);
  schedule_task(&x, task_b, 0);
  schedule_task(&y, task_b, 0);
  schedule_task(&x, task_c, 0);

  unregister_object(&x);

  // Freed slots are only marked with fd -1 and counted in pfd_defrag; the array keeps its length
  // until pfd_defragment runs. The other indexes therefore stay valid here.
  EXPECT_EQ(pfd_defrag, defrag + 2);
  EXPECT_EQ(pfd[base].fd, -1);
  EXPECT_EQ(pfd[base].events, 0);
  // This slot has the same descriptor as the freed one at base + 2, which shows that slots are
  // matched by object and not by descriptor.
  EXPECT_EQ(pfd[base + 1].fd, sv[1]);
  EXPECT_EQ(pfd[base + 1].events, POLLIN);
  EXPECT_EQ(pfd[base + 2].fd, -1);
  EXPECT_EQ(find_registered_sock(sv[0], &x, sock_cb), -1);
  EXPECT_EQ(find_registered_sock(sv[1], &y, sock_cb), base + 1);
  // A second call finds nothing more to free.
  unregister_object(&x);
  EXPECT_EQ(pfd_defrag, defrag + 2);

  run_passes();
  EXPECT_EQ(ran, (std::vector<std::string>{"y:a", "y:b"}));

  EXPECT_GE(unregister_sock(sv[1], &y, sock_cb), 0);
  pfd_defragment();
  // With y's slot released too, compaction drops all three holes and the count returns to where it
  // began.
  EXPECT_EQ(pfd_count, base);
  close(sv[0]);
  close(sv[1]);
}

int self_runs;
std::vector<int> self_passes;
int pass_no;
void self_rescheduling(void *o) {
  self_passes.push_back(pass_no);
  // Runs 1 to 3 queue the task again and run 4 does not, so the chain ends by itself.
  if (++self_runs < 4) schedule_task(o, self_rescheduling, 0);
}

TEST_F(SchedulerTest, TaskReschedulingItselfRunsAgainInLaterPasses) {
  self_runs = 0;
  self_passes.clear();
  schedule_task(&x, self_rescheduling, 0);
  // pass_no is a global so that the task can note the pass it runs in. The passes after the fourth
  // show that nothing is left to run.
  for (pass_no = 0; pass_no < 10; pass_no++) timer_check_timeout();
  EXPECT_EQ(self_runs, 4);
  EXPECT_EQ(self_passes, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_FALSE(timer_armed(__app_thread_scheduler.timer));
}

// Changes the queue from inside a running task, so the scheduler must not rely on a next task it
// looked up before the call.
void add_and_cancel(void *o) {
  record("adder", o);
  schedule_task(o, task_b, 0);
  cancel_task(o, task_c);  // queued behind us: never runs
}

TEST_F(SchedulerTest, TaskMayAddAndCancelOtherTasks) {
  schedule_task(&x, add_and_cancel, 0);
  schedule_task(&x, task_c, 0);
  run_passes();
  EXPECT_EQ(ran, (std::vector<std::string>{"x:adder", "x:b"}));
}

const void *seen_top;
int seen_depth;
void look_at_call_stack(void *) {
  seen_depth = log_call_depth;
  // The newest entry is at depth - 1; with an empty stack there is no entry to read.
  seen_top = log_call_depth > 0 ? log_call_stack[log_call_depth - 1] : nullptr;
}

TEST_F(SchedulerTest, TaskRunsOnTheLoggedCallStack) {
  int depth = log_call_depth;
  schedule_task(&x, look_at_call_stack, 0);
  run_passes();
  // The scheduler pushes the task's address before the call and pops it afterwards, so the depth
  // is one higher inside the task and back to its old value at the end.
  EXPECT_EQ(seen_depth, depth + 1);
  EXPECT_EQ(seen_top, reinterpret_cast<const void *>(look_at_call_stack));
  EXPECT_EQ(log_call_depth, depth);
}

TEST_F(SchedulerTest, DifferentPriorities) {
  // A lower priority than the head goes in front; otherwise before the first
  // later task of lower priority.
  struct Case {
    std::vector<int> added;
    std::vector<int> queued;
  };
  // The queue is not fully sorted. For {5, 7, 3, 6}: 7 goes behind 5, 3 is lower than the head and
  // goes in front, and 6 passes the head 3 and stops before 5, giving 3, 6, 5, 7. In {3, 5, 4} no
  // task after the head is lower than 4, so 4 goes last.
  const Case cases[] = {
      {{5, 5, 5}, {5, 5, 5}},
      {{5, 3}, {3, 5}},
      {{3, 5}, {3, 5}},
      {{3, 5, 4}, {3, 5, 4}},
      {{5, 7, 3, 6}, {3, 6, 5, 7}},
      {{5, 3, 4}, {3, 5, 4}},
      {{1, 9, 5, 9}, {1, 9, 9, 5}},
  };
  // One function per position, as a repeated object and function pair would replace the earlier
  // task. These tasks are never run; scheduler_release empties the queue between cases.
  task_func_t funcs[] = {task_a, task_b, task_c, look_at_call_stack};
  for (const Case &c : cases) {
    for (size_t i = 0; i < c.added.size(); i++) scheduler_add_task(&s, &x, funcs[i], c.added[i]);
    EXPECT_EQ(priorities(), c.queued);
    scheduler_release(&s);
  }
}

TEST_F(SchedulerTest, DisableKeepsTasksUntilEnabled) {
  scheduler_add_task(&s, &x, task_a, 0);
  EXPECT_EQ(scheduler_disable(&s), 0);
  EXPECT_FALSE(timer_armed(s.timer));
  for (int i = 0; i < 3; i++) timer_check_timeout();
  EXPECT_TRUE(ran.empty());
  // Enabling arms the timer again for the task that was kept; no new task has to be added.
  EXPECT_EQ(scheduler_enable(&s), 0);
  run_passes();
  EXPECT_EQ(ran, (std::vector<std::string>{"x:a"}));
}

TEST_F(SchedulerTest, ReleaseFreesTasksAndKeepsTheTimerForLater) {
  scheduler_add_task(&s, &x, task_a, 0);
  scheduler_add_task(&s, &y, task_b, 0);
  struct app_timer *t = s.timer;
  scheduler_release(&s);
  EXPECT_EQ(s.head, nullptr);
  EXPECT_EQ(s.timer, t);
  EXPECT_FALSE(timer_armed(t));
  timer_check_timeout();
  EXPECT_TRUE(ran.empty());
  scheduler_add_task(&s, &x, task_c, 0);
  // The next task arms the same timer object again, so releasing and reusing a scheduler does not
  // create a second timer.
  EXPECT_EQ(s.timer, t);
  EXPECT_TRUE(timer_armed(t));
  run_passes();
  EXPECT_EQ(ran, (std::vector<std::string>{"x:c"}));
}

TEST_F(SchedulerTest, DeleteAllRemovesEveryTaskOfTheObject) {
  scheduler_add_task(&s, &x, task_a, 0);
  scheduler_add_task(&s, &y, task_a, 0);
  scheduler_add_task(&s, &x, task_b, 0);
  scheduler_add_task(&s, &x, task_c, 0);
  scheduler_delete_all(&s, &x);
  run_passes();
  EXPECT_EQ(ran, (std::vector<std::string>{"y:a"}));
  // cancel_all_task works on the program-wide scheduler.
  schedule_task(&y, task_a, 0);
  schedule_task(&x, task_b, 0);
  cancel_all_task(&y);
  // Clears y:a from the first half, so that the check below sees only the program-wide scheduler's
  // tasks.
  ran.clear();
  run_passes();
  EXPECT_EQ(ran, (std::vector<std::string>{"x:b"}));
}

TEST_F(SchedulerTest, TaskRecordsWhereItWasAdded) {
  // Must come before the lookup below, which turns a recorded address into a function name.
  ASSERT_EQ(btrace_init(), 0);
  scheduler_add_task(&s, &x, task_a, 0);
  ASSERT_NE(s.head, nullptr);
  ASSERT_NE(s.head->origin[0], nullptr);
  const char *name = addr_to_name(reinterpret_cast<uintptr_t>(s.head->origin[0]));
  ASSERT_NE(name, nullptr);
  // The first recorded address lies in scheduler_add_task itself, not in its caller. A substring
  // is enough, so the name may carry more text.
  EXPECT_NE(std::string(name).find("scheduler_add_task"), std::string::npos) << name;
}

// --- one-shot calls ----------------------------------------------------------

int shots;
void *shot_object;
void shot(void *o) {
  shots++;
  shot_object = o;
}

TEST_F(SchedulerTest, SingleShotWithDelayZeroRunsOnceInTheNextPass) {
  shots = 0;
  ASSERT_EQ(single_shot(0, &x, shot), 0);
  std::vector<struct app_timer *> armed = test_support::armed_timers();
  // Counts the timers of the whole program, so it also requires that earlier tests left none
  // armed.
  ASSERT_EQ(armed.size(), 1u);
  EXPECT_STREQ(armed[0]->name, "call_back");
  // Even with delay 0 the call waits for a timer pass and is never made from inside single_shot.
  EXPECT_EQ(shots, 0);
  timer_check_timeout();
  EXPECT_EQ(shots, 1);
  EXPECT_EQ(shot_object, &x);
  EXPECT_EQ(timer_armed_count(), 0);
  for (int i = 0; i < 3; i++) timer_check_timeout();
  EXPECT_EQ(shots, 1);
}

TEST_F(SchedulerTest, SingleShotWaitsForItsDelay) {
  shots = 0;
  ASSERT_EQ(single_shot(250, &y, shot), 0);
  // The clock moves on a little with each reading, so just under 250 ms remain; dividing by 10
  // accepts 240 to 249.
  EXPECT_EQ(timer_check_timeout() / 10, 24);  // about 250 ms to go
  advance_ms(200);
  timer_check_timeout();
  EXPECT_EQ(shots, 0);
  advance_ms(50);
  timer_check_timeout();
  EXPECT_EQ(shots, 1);
  EXPECT_EQ(shot_object, &y);
  EXPECT_EQ(timer_armed_count(), 0);
}

TEST(SingleShotLoop, RunsFromTheRealEventLoop) {
  // _app_schedule is the loop's own non-blocking cycle on the real clock.
  shots = 0;
  // The object may be null; it is handed to the callback as it is, and shot does not dereference
  // it.
  ASSERT_EQ(single_shot(0, nullptr, shot), 0);
  struct timespec start, now;
  clock_gettime(CLOCK_MONOTONIC, &start);
  do {
    _app_schedule();
    clock_gettime(CLOCK_MONOTONIC, &now);
  } while (shots == 0 && now.tv_sec - start.tv_sec < 10);
  EXPECT_EQ(shots, 1);
  EXPECT_EQ(_app_schedule(), -1);
  EXPECT_EQ(shots, 1);
}

// --- interval timer ----------------------------------------------------------

volatile sig_atomic_t alarms;
void *volatile alarm_arg;
// Runs inside the signal handler, so it only writes volatile variables. The argument is stored
// before the count goes up, so code that sees the new count also finds the argument.
void on_alarm(void *arg) {
  alarm_arg = arg;
  alarms = alarms + 1;
}

sighandler_t current_alarm_handler() {
  struct sigaction sa;
  // A null new action makes sigaction report the current handler without changing it.
  sigaction(SIGALRM, nullptr, &sa);
  return sa.sa_handler;
}

// Waits for n alarms with SIGALRM blocked between checks (no lost wake-up).
bool wait_alarms(int n, int seconds) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGALRM);
  sigprocmask(SIG_BLOCK, &block, &old);
  struct timespec start, now;
  clock_gettime(CLOCK_MONOTONIC, &start);
  bool ok = true;
  while (alarms < n) {
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Compares whole seconds, so a limit of 10 gives up after 10 to 11 seconds.
    if (now.tv_sec - start.tv_sec > seconds) {
      ok = false;
      break;
    }
    // Wakes at least every 50 ms, so the deadline is checked even if no signal arrives.
    struct timespec ts = {0, 50 * 1000 * 1000};
    sigset_t wait = old;
    sigdelset(&wait, SIGALRM);
    // Swaps in the mask that lets SIGALRM through and waits as one atomic step. Unblocking first
    // and then waiting could let the alarm arrive in between, and the wait would miss it.
    ppoll(nullptr, 0, &ts, &wait);
  }
  // An alarm still pending is delivered here if the caller had SIGALRM unblocked, so alarms may
  // end up above n.
  sigprocmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

class ITimerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The timer has to stop before the default action returns, because an alarm under SIG_DFL
    // would end the test program.
    stop_itimer();
    register_itimer(nullptr, nullptr);
    signal(SIGALRM, SIG_DFL);
  }
};

TEST_F(ITimerTest, StartSplitsMillisecondsIntoSecondsAndMicroseconds) {
  // 1500 ms must become 1 s and 500000 µs, as setitimer rejects a microsecond part of a million or
  // more. The 250 ms interval needs no seconds.
  ASSERT_EQ(start_itimer(1500, 250), 0);
  EXPECT_EQ(current_alarm_handler(), sigalarm_handler);
  struct itimerval it;
  ASSERT_EQ(getitimer(ITIMER_REAL, &it), 0);
  EXPECT_EQ(it.it_interval.tv_sec, 0);
  EXPECT_EQ(it.it_interval.tv_usec, 250000);
  long long left = it.it_value.tv_sec * 1000000LL + it.it_value.tv_usec;
  EXPECT_LE(left, 1500000);
  EXPECT_GT(left, 1000000);  // generous for a loaded machine

  // Starting again replaces the running timer; interval 0 makes it fire once, and the old 250 ms
  // must not remain.
  ASSERT_EQ(start_itimer(500, 0), 0);
  ASSERT_EQ(getitimer(ITIMER_REAL, &it), 0);
  EXPECT_EQ(it.it_interval.tv_sec, 0);
  EXPECT_EQ(it.it_interval.tv_usec, 0);
  left = it.it_value.tv_sec * 1000000LL + it.it_value.tv_usec;
  EXPECT_LE(left, 500000);
  EXPECT_GT(left, 0);

  ASSERT_EQ(stop_itimer(), 0);
  ASSERT_EQ(getitimer(ITIMER_REAL, &it), 0);
  EXPECT_EQ(it.it_value.tv_sec, 0);
  EXPECT_EQ(it.it_value.tv_usec, 0);
  EXPECT_EQ(it.it_interval.tv_usec, 0);
}

TEST_F(ITimerTest, NegativeTimeIsThePlatformsError) {
  // Cleared so that an EINVAL left by an earlier call cannot satisfy the check.
  errno = 0;
  EXPECT_EQ(start_itimer(-5, 0), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(ITimerTest, RealAlarmCallsTheRegisteredCallback) {
  alarms = 0;
  int token;
  ASSERT_EQ(register_itimer(&token, on_alarm), 0);
  // Registering already installs the handler, before any timer is started.
  EXPECT_EQ(current_alarm_handler(), sigalarm_handler);
  ASSERT_EQ(start_itimer(20, 0), 0);
  ASSERT_TRUE(wait_alarms(1, 10));
  // Only the address of token matters: it shows that the registered object reaches the callback
  // unchanged.
  EXPECT_EQ(alarm_arg, &token);
  // The handler stays installed after it ran.
  EXPECT_EQ(current_alarm_handler(), sigalarm_handler);
}

TEST_F(ITimerTest, IntervalKeepsFiringUntilStopped) {
  alarms = 0;
  int token;
  register_itimer(&token, on_alarm);
  ASSERT_EQ(start_itimer(10, 10), 0);
  // The initial delay accounts for one alarm only, so reaching three takes the interval.
  ASSERT_TRUE(wait_alarms(3, 10));
  ASSERT_EQ(stop_itimer(), 0);
  struct itimerval it;
  ASSERT_EQ(getitimer(ITIMER_REAL, &it), 0);
  EXPECT_EQ(it.it_value.tv_sec, 0);
  EXPECT_EQ(it.it_value.tv_usec, 0);
}

TEST_F(ITimerTest, AlarmWithoutCallbackIsHarmless) {
  alarms = 0;
  // The handler stays installed without a callback. That matters because the default action of
  // SIGALRM would end the process.
  register_itimer(nullptr, nullptr);
  ASSERT_EQ(start_itimer(10, 0), 0);
  // No callback: wait for the single alarm to have passed (timer disarmed).
  struct timespec start, now;
  clock_gettime(CLOCK_MONOTONIC, &start);
  struct itimerval it;
  do {
    getitimer(ITIMER_REAL, &it);
    clock_gettime(CLOCK_MONOTONIC, &now);
  } while ((it.it_value.tv_sec || it.it_value.tv_usec) && now.tv_sec - start.tv_sec < 10);
  // Zero shows that the loop ended because the timer expired and not because the 10 second limit
  // was reached.
  EXPECT_EQ(it.it_value.tv_usec, 0);
  EXPECT_EQ(alarms, 0);
  EXPECT_EQ(current_alarm_handler(), sigalarm_handler);
}

}  // namespace
