// The descriptor registry and the event loop, on real pipes, sockets,
// signals and the real clock.
#include "lib/app/app.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/app/timer.h"
#include "lib/log/log.h"
#include "tests/unit/log_capture.h"

namespace {

// Drives the descriptor registry and the event loop, and reads back both the registry's own arrays
// and what the callbacks recorded. A test registers a descriptor with an object and a callback,
// makes it ready, then runs one cycle with _app_schedule() or the whole loop with app_run(), which
// lasts until app_quit() is called. The callbacks write into records owned by the test, which the
// test then checks. Registry, timers and quit code are shared by the whole process, so the
// LoopTest fixture resets them around each test.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int p[2];
    if (pipe2(p, O_NONBLOCK) == 0) {
      r = p[0];
      w = p[1];
    }
  }
  ~Pipe() {
    close_reader();
    close_writer();
  }
  // No callback here reads the byte, so the pipe stays readable and is reported again by each
  // later poll. The "!" quiets the unused-result warning, which a plain void cast doesn't do with
  // GCC.
  void fill() { (void)!write(w, "x", 1); }
  void close_reader() {
    if (r >= 0) close(r);
    // Marks the end as closed, so the destructor can't close the same number again after something
    // else has been given it.
    r = -1;
  }
  void close_writer() {
    if (w >= 0) close(w);
    w = -1;
  }
};

// A callback's record of its calls.
struct Calls {
  int count = 0;
  int bits = 0;
  int fd = -1;
  // Optional list shared by several records; each call appends its tag, which gives the order of
  // calls across slots.
  std::vector<int> *order = nullptr;
  int tag = 0;
};

void record_cb(void *object, int bits, int fd) {
  Calls *c = static_cast<Calls *>(object);
  c->count++;
  c->bits = bits;
  c->fd = fd;
  if (c->order) c->order->push_back(c->tag);
}

// Does the same as record_cb but has another address, so registering it with a known descriptor
// and object is a different triple.
void other_cb(void *object, int bits, int fd) { record_cb(object, bits, fd); }

void clear_registry() { unregister_all_socks(); }

class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_registry();
    // A timer left armed by an earlier test would fire into this one and change the timeouts it
    // sees.
    ASSERT_EQ(timer_armed_count(), 0);
    app_quit_code = 0;  // the loop can only be left once per process otherwise
  }
  // Runs after a failed ASSERT as well, so no alarm, fake clock or timer reaches the next test. By
  // now the objects given to slots and timers are gone with the test body's locals, so nothing may
  // be dispatched here, only removed.
  void TearDown() override {
    clear_registry();
    for (auto *t : timers_) destroy_timer(t);
    timer_set_clock(nullptr);
    app_quit_code = 0;
    alarm(0);
  }
  // Tests create their timers through this so that TearDown() destroys them.
  struct app_timer *timer(int period, void *object, timer_callback_t cb) {
    struct app_timer *t = _create_timer(period, object, cb, "test");
    timers_.push_back(t);
    return t;
  }
  std::vector<struct app_timer *> timers_;
};

// Hundreds of descriptors that never become ready cost nothing and hide
// nothing: the few that are ready are the only ones called, once each.
TEST_F(LoopTest, HundredsOfIdleDescriptorsAndAFewReadyOnes) {
  const int n = 600;
  std::vector<int> fds;
  std::vector<Calls> calls(n);
  std::vector<int> order;
  for (int i = 0; i < n; i++) {
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ASSERT_GE(fd, 0) << i;
    fds.push_back(fd);
    calls[i].order = &order;
    calls[i].tag = i;
    ASSERT_EQ(register_sock(fd, POLLIN, &calls[i], record_cb), 0) << i;
  }
  EXPECT_EQ(registered_sock_count(-1), n);
  EXPECT_EQ(find_registered_sock(fds[0], &calls[0], record_cb), 0);
  EXPECT_EQ(find_registered_sock(fds[n - 1], &calls[n - 1], record_cb), n - 1);
  _app_schedule();
  EXPECT_TRUE(order.empty());
  // Made ready out of registration order.
  const int ready[] = {577, 3, 250, 599, 0};
  for (int i : ready) {
    uint64_t one = 1;
    ASSERT_EQ(write(fds[i], &one, sizeof one), (ssize_t)sizeof one);
  }
  EXPECT_EQ(app_wait_ready(1000), 5);
  _app_schedule();
  EXPECT_EQ(order, (std::vector<int>{0, 3, 250, 577, 599}));
  for (int i = 0; i < n; i++) EXPECT_EQ(calls[i].fd, calls[i].count ? fds[i] : -1) << i;
  clear_registry();
  EXPECT_EQ(registered_sock_count(-1), 0);
  for (int fd : fds) close(fd);
}

// A slot registered once has its events changed without a failure path:
// none (only errors reported), then reading again, keeping its place; a
// triple without a slot is left alone.
TEST_F(LoopTest, EventsOfARegisteredSlotChangeInPlace) {
  Pipe p, q;
  Calls a, b;
  ASSERT_EQ(register_sock(p.r, POLLIN, &a, record_cb), 0);
  ASSERT_EQ(register_sock(q.r, POLLIN, &b, record_cb), 0);
  p.fill();
  set_sock_events(p.r, 0, &a, record_cb);
  _app_schedule();
  EXPECT_EQ(a.count, 0) << "called without events";
  set_sock_events(p.r, POLLIN, &a, record_cb);
  _app_schedule();
  EXPECT_EQ(a.count, 1);
  EXPECT_EQ(find_registered_sock(p.r, &a, record_cb), 0);
  set_sock_events(p.r, POLLIN, &b, record_cb);  // no such slot
  EXPECT_EQ(registered_sock_count(p.r), 1);
  q.fill();
  _app_schedule();
  EXPECT_EQ(b.count, 1);
  clear_registry();
}

TEST_F(LoopTest, SameTripleKeepsOneSlotWithTheLaterEvents) {
  Pipe p;
  Calls a, b;
  ASSERT_GE(register_sock(p.r, POLLIN, &a, record_cb), 0);
  ASSERT_GE(register_sock(p.r, POLLPRI, &a, record_cb), 0);
  EXPECT_EQ(registered_sock_count(p.r), 1);
  p.fill();
  _app_schedule();
  EXPECT_EQ(a.count, 0);  // a pipe has no urgent data: only POLLPRI is asked for now
  // Another object or another callback makes a slot of its own.
  ASSERT_GE(register_sock(p.r, POLLIN, &b, record_cb), 0);
  ASSERT_GE(register_sock(p.r, POLLIN, &a, other_cb), 0);
  EXPECT_EQ(registered_sock_count(p.r), 3);
  EXPECT_EQ(register_sock(p.r, POLLIN, &a, record_cb), 0);
  EXPECT_EQ(registered_sock_count(p.r), 3);
  _app_schedule();
  EXPECT_EQ(a.count, 2);  // once through record_cb, once through other_cb
  EXPECT_EQ(b.count, 1);
}

TEST_F(LoopTest, UnregisterFreesTheSlotAndTheOthersKeepTheirOrder) {
  Pipe p[4];
  Calls c[4];
  std::vector<int> order;
  for (int i = 0; i < 4; i++) {
    c[i].order = &order;
    c[i].tag = i;
    ASSERT_GE(register_sock(p[i].r, POLLIN, &c[i], record_cb), 0);
  }
  EXPECT_EQ(unregister_sock(p[1].r, &c[1], record_cb), 0);
  EXPECT_EQ(unregister_sock(p[1].r, &c[1], record_cb), -1);
  EXPECT_EQ(unregister_sock(p[2].r, &c[1], record_cb), -1);  // wrong object
  EXPECT_EQ(unregister_sock(p[2].r, &c[2], other_cb), -1);   // wrong callback
  EXPECT_EQ(registered_sock_count(-1), 3);
  EXPECT_EQ(find_registered_sock(p[0].r, &c[0], record_cb), 0);
  EXPECT_EQ(find_registered_sock(p[1].r, &c[1], record_cb), -1);
  EXPECT_EQ(find_registered_sock(p[2].r, &c[2], record_cb), 1);
  EXPECT_EQ(find_registered_sock(p[3].r, &c[3], record_cb), 2);
  EXPECT_EQ(unregister_sock(p[3].r, &c[3], record_cb), 0);
  EXPECT_EQ(registered_sock_count(-1), 2);
  for (auto &x : p) x.fill();
  _app_schedule();
  EXPECT_EQ(order, (std::vector<int>{0, 2}));
  // A descriptor registered again after its slot went is served again.
  ASSERT_GE(register_sock(p[1].r, POLLIN, &c[1], record_cb), 0);
  order.clear();
  _app_schedule();
  EXPECT_EQ(order, (std::vector<int>{0, 2, 1}));
}

struct Unregisterer {
  Calls calls;
  int victim_fd;
  void *victim_object;
};

// Frees a slot that the dispatcher hasn't reached yet, and then the one it is serving.
void unregister_other_cb(void *object, int bits, int fd) {
  Unregisterer *u = static_cast<Unregisterer *>(object);
  record_cb(&u->calls, bits, fd);
  unregister_sock(u->victim_fd, u->victim_object, record_cb);
  unregister_sock(fd, object, unregister_other_cb);  // its own slot too
}

TEST_F(LoopTest, SlotUnregisteredDuringDispatchIsNotCalled) {
  Pipe a, b;
  Calls victim;
  Unregisterer u{{}, b.r, &victim};
  ASSERT_GE(register_sock(a.r, POLLIN, &u, unregister_other_cb), 0);
  ASSERT_GE(register_sock(b.r, POLLIN, &victim, record_cb), 0);
  a.fill();
  b.fill();
  _app_schedule();
  EXPECT_EQ(u.calls.count, 1);
  EXPECT_EQ(victim.count, 0);
  EXPECT_EQ(registered_sock_count(-1), 0);
  _app_schedule();
  EXPECT_EQ(victim.count, 0);
}

struct Registerer {
  Calls calls;
  std::vector<std::unique_ptr<Pipe>> extra;
  std::vector<Calls> extra_calls;
};

void register_more_cb(void *object, int bits, int fd) {
  Registerer *r = static_cast<Registerer *>(object);
  record_cb(&r->calls, bits, fd);
  if (r->calls.count > 1) return;
  // Enough new slots to move both arrays while the dispatcher walks them.
  for (size_t i = 0; i < r->extra.size(); i++) {
    r->extra[i]->fill();
    EXPECT_EQ(register_sock(r->extra[i]->r, POLLIN, &r->extra_calls[i], record_cb), 0);
  }
}

TEST_F(LoopTest, SlotRegisteredDuringDispatchWaitsForNextPoll) {
  Pipe a, b;
  Registerer reg;
  for (int i = 0; i < 40; i++) reg.extra.push_back(std::make_unique<Pipe>());
  reg.extra_calls.resize(40);
  Calls later;
  ASSERT_GE(register_sock(a.r, POLLIN, &reg, register_more_cb), 0);
  ASSERT_GE(register_sock(b.r, POLLIN, &later, record_cb), 0);
  a.fill();
  b.fill();
  _app_schedule();
  EXPECT_EQ(reg.calls.count, 1);
  EXPECT_EQ(later.count, 1);  // still found after the arrays moved
  for (auto &c : reg.extra_calls) EXPECT_EQ(c.count, 0);
  EXPECT_EQ(registered_sock_count(-1), 42);
  _app_schedule();
  for (auto &c : reg.extra_calls) EXPECT_EQ(c.count, 1);
}

// The order of registration, not of descriptor numbers or of readiness;
// a descriptor's second slot takes its own place in that order.
TEST_F(LoopTest, ReadySlotsAreCalledInRegistrationOrder) {
  Pipe p[4];
  Calls c[5];
  std::vector<int> order;
  for (int i = 0; i < 5; i++) {
    c[i].order = &order;
    c[i].tag = i;
  }
  ASSERT_GE(register_sock(p[3].r, POLLIN, &c[0], record_cb), 0);
  ASSERT_GE(register_sock(p[1].r, POLLIN, &c[1], record_cb), 0);
  ASSERT_GE(register_sock(p[0].r, POLLIN, &c[2], record_cb), 0);
  ASSERT_GE(register_sock(p[2].r, POLLIN, &c[3], record_cb), 0);
  ASSERT_GE(register_sock(p[1].r, POLLIN, &c[4], record_cb), 0);
  // Registered again with other events: keeps its place.
  ASSERT_GE(register_sock(p[0].r, POLLIN | POLLPRI, &c[2], record_cb), 0);
  for (int i : {2, 0, 3, 1}) p[i].fill();
  _app_schedule();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

struct Nested {
  Calls calls;
  int victim_fd;
  void *victim_object;
};

// Long work inside a callback runs cycles of its own, which compact the
// arrays under the outer dispatcher.
void nested_schedule_cb(void *object, int bits, int fd) {
  Nested *n = static_cast<Nested *>(object);
  record_cb(&n->calls, bits, fd);
  // The descriptor is still readable, so the inner cycle calls this again; without the return it
  // would nest without end.
  if (n->calls.count > 1) return;
  unregister_sock(n->victim_fd, n->victim_object, record_cb);
  _app_schedule();
}

TEST_F(LoopTest, ScheduleInsideCallbackServesEachReadySlotOnce) {
  Pipe a, b, c;
  Calls victim, last;
  Nested n{{}, b.r, &victim};
  ASSERT_GE(register_sock(a.r, POLLIN, &n, nested_schedule_cb), 0);
  ASSERT_GE(register_sock(b.r, POLLIN, &victim, record_cb), 0);
  ASSERT_GE(register_sock(c.r, POLLIN, &last, record_cb), 0);
  b.fill();
  c.fill();
  a.fill();
  _app_schedule();
  EXPECT_EQ(victim.count, 0);
  EXPECT_EQ(last.count, 1);   // by the inner cycle only
  EXPECT_EQ(n.calls.count, 2);  // a is still readable: the inner cycle ran it again
  EXPECT_EQ(registered_sock_count(-1), 2);
}

const void *g_top_seen = nullptr;
int g_depth_seen = 0;

// Notes the call stack from inside the callback, as the entry is gone again once the dispatcher
// returns. The results go to globals because the slot is registered with a null object.
void stack_probe_cb(void *, int, int) {
  g_depth_seen = log_call_depth;
  g_top_seen = log_call_depth > 0 ? log_call_stack[log_call_depth - 1] : nullptr;
}

TEST_F(LoopTest, CallbackRunsOnTheLoggedCallStack) {
  Pipe p;
  ASSERT_GE(register_sock(p.r, POLLIN, nullptr, stack_probe_cb), 0);
  p.fill();
  int base = log_call_depth;
  _app_schedule();
  EXPECT_EQ(g_depth_seen, base + 1);
  EXPECT_EQ(g_top_seen, reinterpret_cast<const void *>(&stack_probe_cb));
  EXPECT_EQ(log_call_depth, base);
}

TEST_F(LoopTest, EventBitsAndErrorLine) {
  struct Case {
    const char *name;
    int expected_bits;
  };
  LogCapture cap;
  ASSERT_TRUE(cap.ok());
  const std::string prefix = "  dispatch_sock_events(): app.cpp: ";

  auto run = [&](const char *name, int fd, int events, int expected, bool line = true) {
    clear_registry();
    Calls c;
    ASSERT_GE(register_sock(fd, events, &c, record_cb), 0);
    cap.writes();
    // Twice: the slot stays registered and errors are reported each time.
    for (int round = 0; round < 2; round++) {
      _app_schedule();
      EXPECT_EQ(c.count, expected ? round + 1 : 0) << name;
      EXPECT_EQ(c.bits, expected) << name;
      auto w = cap.writes();
      if ((expected & APP_EV_ERROR) && line) {
        ASSERT_EQ(w.size(), 1u) << name;
        std::string suffix = ": error: " + std::to_string(fd) + "\n";
        EXPECT_EQ(w[0].compare(0, prefix.size(), prefix), 0) << w[0];
        ASSERT_GT(w[0].size(), suffix.size());
        EXPECT_EQ(w[0].substr(w[0].size() - suffix.size()), suffix) << w[0];
      } else {
        EXPECT_TRUE(w.empty()) << name;
      }
    }
  };

  Pipe data_hup;
  data_hup.fill();
  data_hup.close_writer();
  run("data and hang-up", data_hup.r, POLLIN, APP_EV_READ | APP_EV_ERROR, false);

  Pipe hup;
  hup.close_writer();
  run("hang-up alone", hup.r, POLLIN, APP_EV_ERROR);

  int closed = dup(0);
  close(closed);
  run("closed descriptor", closed, POLLIN, APP_EV_ERROR);

  // A regular file has nothing to wait for: ready whenever asked.
  FILE *file = tmpfile();
  ASSERT_NE(file, nullptr);
  run("regular file", fileno(file), POLLIN | POLLOUT, APP_EV_READ | APP_EV_WRITE);
  run("regular file, urgent data only", fileno(file), POLLPRI, 0);
  fclose(file);

  // A stream peer that hangs up: readable (the end of the stream) and
  // hung up, which is no error worth a line.
  int gone[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, gone), 0);
  close(gone[1]);
  run("peer closed", gone[0], POLLIN, APP_EV_READ | APP_EV_ERROR, false);
  close(gone[0]);

  int sp[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
  run("writable", sp[0], POLLOUT, APP_EV_WRITE);
  (void)!write(sp[1], "y", 1);
  run("readable and writable", sp[0], POLLIN | POLLOUT, APP_EV_READ | APP_EV_WRITE);
  close(sp[0]);
  close(sp[1]);
}

// A forked child has a copy of the registry: what it registers or
// unregisters must not change what the parent's loop watches.
TEST_F(LoopTest, ForkedChildLeavesTheParentsRegistryAlone) {
  Pipe a, b;
  Calls ca, cb;
  ASSERT_GE(register_sock(a.r, POLLIN, &ca, record_cb), 0);
  _app_schedule();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int bad = unregister_sock(a.r, &ca, record_cb) != 0;
    bad |= register_sock(b.r, POLLIN, &cb, record_cb) != 0;
    b.fill();
    _app_schedule();
    _exit(bad || cb.count != 1 ? 1 : 0);
  }
  int status = -1;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(status, 0);
  a.fill();
  b.fill();
  EXPECT_EQ(app_wait_ready(1000), 1);
  _app_schedule();
  EXPECT_EQ(ca.count, 1);
  EXPECT_EQ(cb.count, 0);
  EXPECT_EQ(registered_sock_count(-1), 1);
}

// The clock as the callbacks see it (timer_last_now()) is read when the
// wait returns, not left from whatever read it last.
std::atomic<long> g_clock_sec{1000};
void thread_clock(struct timeval *tv) {
  tv->tv_sec = g_clock_sec.load();
  tv->tv_usec = 250;
}
struct TimeSeen {
  struct timeval seen = {0, 0};
};
void time_seen_cb(void *object, int, int fd) {
  char c;
  (void)!read(fd, &c, 1);
  timer_last_now(&static_cast<TimeSeen *>(object)->seen);
  app_quit(0);
}

TEST_F(LoopTest, CallbacksSeeTheTimeTheWaitReturned) {
  timer_set_clock(thread_clock);
  Pipe p;
  TimeSeen t;
  ASSERT_GE(register_sock(p.r, POLLIN, &t, time_seen_cb), 0);
  struct timeval tv;
  // _app_schedule: the clock moved since the last reading.
  g_clock_sec = 1000;
  timer_now(&tv);
  g_clock_sec = 1005;
  p.fill();
  _app_schedule();
  EXPECT_EQ(t.seen.tv_sec, 1005);
  EXPECT_EQ(t.seen.tv_usec, 250);
  // app_run: the clock moves while the loop waits (nothing armed: without
  // limit) and the descriptor becomes ready afterwards.
  app_quit_code = 0;
  g_clock_sec = 2000;
  std::thread later([&] {
    usleep(20000);
    g_clock_sec = 2005;
    p.fill();
  });
  alarm(20);
  EXPECT_EQ(app_run(), 0);
  alarm(0);
  later.join();
  EXPECT_EQ(t.seen.tv_sec, 2005);
}

TEST_F(LoopTest, ScheduleReturnsTheTimerPassResult) {
  static struct timeval now;
  now.tv_sec = 100;
  now.tv_usec = 0;
  timer_set_clock([](struct timeval *t) { *t = now; });
  EXPECT_EQ(_app_schedule(), -1);
  int fired = 0;
  struct app_timer *t = timer(500, &fired, [](void *o) { ++*static_cast<int *>(o); });
  start_timer(t, -1);
  EXPECT_EQ(_app_schedule(), 500);
  now.tv_usec = 500000;
  EXPECT_EQ(_app_schedule(), 500);
  EXPECT_EQ(fired, 1);
}

void quit_with(void *object) { app_quit(*static_cast<unsigned *>(object)); }

TEST_F(LoopTest, QuitCodesAndLowSixteenBits) {
  struct {
    unsigned code;
    int result;
  } cases[] = {{3, 3}, {0x12345, 0x2345}, {0, 0}, {0xff00ffffu, 0xffff}};
  Pipe idle;  // registered, never ready
  ASSERT_GE(register_sock(idle.r, POLLIN, nullptr, record_cb), 0);
  for (auto &c : cases) {
    app_quit_code = 0;
    struct app_timer *t = timer(5, &c.code, quit_with);
    start_timer(t, 1);
    alarm(20);  // a loop that does not end fails the test instead of hanging
    EXPECT_EQ(app_run(), c.result) << c.code;
    alarm(0);
    EXPECT_NE(app_quit_code, 0);
  }
}

struct QuitInSocket {
  unsigned code;
  int timer_fired;
};

void quit_from_socket_cb(void *object, int, int) {
  app_quit(static_cast<QuitInSocket *>(object)->code);
}

TEST_F(LoopTest, QuitFromCallbackEndsTheCurrentCycle) {
  Pipe p;
  p.fill();
  QuitInSocket q{7, 0};
  ASSERT_GE(register_sock(p.r, POLLIN, &q, quit_from_socket_cb), 0);
  // A timer that is due now fires in the same cycle, one an hour away does
  // not delay the end.
  struct app_timer *due = timer(0, &q.timer_fired, [](void *o) { ++*static_cast<int *>(o); });
  start_timer(due, 1);
  int late = 0;
  struct app_timer *hour = timer(3600 * 1000, &late, [](void *o) { ++*static_cast<int *>(o); });
  start_timer(hour, -1);
  alarm(20);
  EXPECT_EQ(app_run(), 7);
  alarm(0);
  EXPECT_EQ(q.timer_fired, 1);
  EXPECT_EQ(late, 0);
}

TEST_F(LoopTest, QuitBeforeRunStillRunsTheTimerPasses) {
  app_quit(9);
  Pipe p;
  p.fill();
  Calls c;
  ASSERT_GE(register_sock(p.r, POLLIN, &c, record_cb), 0);
  int fired = 0;
  struct app_timer *t = timer(0, &fired, [](void *o) { ++*static_cast<int *>(o); });
  start_timer(t, 1);
  EXPECT_EQ(app_run(), 9);
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(c.count, 0);  // no poll at all
}

// Must be a real handler: by default SIGALRM ends the process, and an ignored signal doesn't
// interrupt poll().
void on_alarm(int) {}

TEST_F(LoopTest, InterruptedPollIsLoggedAndTheLoopGoesOn) {
  struct sigaction sa = {};
  sa.sa_handler = on_alarm;
  struct sigaction old;
  ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
  LogCapture cap;
  ASSERT_TRUE(cap.ok());
  unsigned code = 5;
  struct app_timer *t = timer(300, &code, quit_with);
  start_timer(t, 1);
  struct itimerval it = {};
  it.it_value.tv_usec = 50000;
  ASSERT_EQ(setitimer(ITIMER_REAL, &it, nullptr), 0);
  EXPECT_EQ(app_run(), 5);
  sigaction(SIGALRM, &old, nullptr);
  auto w = cap.writes();
  ASSERT_EQ(w.size(), 1u);
  const std::string prefix = "  SYSERROR: app_run(): app.cpp: ";
  const std::string suffix = std::string(": ") + strerror(EINTR) + "\n";
  EXPECT_EQ(w[0].compare(0, prefix.size(), prefix), 0) << w[0];
  ASSERT_GT(w[0].size(), suffix.size());
  EXPECT_EQ(w[0].substr(w[0].size() - suffix.size()), suffix) << w[0];
}

void quit_on_alarm(int) { app_quit(4); }

// Nothing else can end the wait: no descriptor is registered and no timer is armed. The handler
// sets the quit code, poll() returns with EINTR, and the loop then sees the code.
TEST_F(LoopTest, WithNothingArmedTheLoopWaitsUntilASignal) {
  struct sigaction sa = {};
  sa.sa_handler = quit_on_alarm;
  struct sigaction old;
  ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
  LogCapture cap;  // the interrupted poll is logged
  ASSERT_TRUE(cap.ok());
  struct itimerval it = {};
  it.it_value.tv_usec = 100000;
  ASSERT_EQ(setitimer(ITIMER_REAL, &it, nullptr), 0);
  struct timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  EXPECT_EQ(app_run(), 4);
  clock_gettime(CLOCK_MONOTONIC, &t1);
  sigaction(SIGALRM, &old, nullptr);
  double waited = (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9;
  // The signal is due after 100 ms; the bound leaves 10 ms of slack.
  EXPECT_GE(waited, 0.09);
  EXPECT_EQ(cap.writes().size(), 1u);
}

// User and system time of the whole process, so callers take the difference of two readings.
double cpu_seconds() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return (double)(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         (double)(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double mono_seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

struct Periodic {
  int fired = 0;
};

// With 1 ms timers the next expiry is nearly always less than a millisecond
// away, so a loop that waited the rounded-down milliseconds would spin at
// full load the whole time.
TEST_F(LoopTest, IdleLoopWithArmedTimersDoesNotSpin) {
  std::vector<std::unique_ptr<Pipe>> idle;
  for (int i = 0; i < 16; i++) {
    idle.push_back(std::make_unique<Pipe>());
    ASSERT_GE(register_sock(idle.back()->r, POLLIN, nullptr, record_cb), 0);
  }
  Periodic per[8];
  for (auto &p : per) {
    struct app_timer *t = timer(1, &p, [](void *o) { static_cast<Periodic *>(o)->fired++; });
    start_timer(t, -1);
  }
  unsigned code = 1;
  struct app_timer *stop = timer(300, &code, quit_with);
  start_timer(stop, 1);
  double cpu0 = cpu_seconds(), wall0 = mono_seconds();
  alarm(20);
  EXPECT_EQ(app_run(), 1);
  alarm(0);
  double cpu = cpu_seconds() - cpu0, wall = mono_seconds() - wall0;
  EXPECT_GE(wall, 0.29);
  // Honest bound for shared machines, sanitizers and emulation; a spinning
  // loop uses the whole wall time.
  EXPECT_LT(cpu, 0.5 * wall) << "cpu " << cpu << " s over " << wall << " s";
  for (auto &p : per) {
    EXPECT_GT(p.fired, 50);  // they did run
    EXPECT_LT(p.fired, 400);
  }
  printf("idle loop: %.3f s CPU over %.3f s, %d expiries of one 1 ms timer\n", cpu, wall,
         per[0].fired);
}

struct Lateness {
  struct app_timer *timer = nullptr;
  struct timeval armed;
  std::vector<long> late_us;
  size_t wanted = 0;
};

void lateness_cb(void *object) {
  Lateness *l = static_cast<Lateness *>(object);
  struct timeval now;
  timer_now(&now);
  struct timeval d;
  tvsub(now, l->armed, &d);
  // Measured from before the arming, so this is an upper bound.
  l->late_us.push_back((long)d.tv_sec * 1000000 + d.tv_usec - 1000);
  if (l->late_us.size() >= l->wanted) {
    app_quit(0);
    return;
  }
  // Read before start_timer(), so the time spent arming counts as lateness and can't hide any. The
  // timer is armed afresh for each sample, so one late expiry doesn't carry over into the next.
  timer_now(&l->armed);
  start_timer(l->timer, 1);
}

TEST_F(LoopTest, OneMillisecondTimerFiresWithSubMillisecondLateness) {
  Lateness l;
  l.wanted = 300;
  l.timer = timer(1, &l, lateness_cb);
  timer_now(&l.armed);
  start_timer(l.timer, 1);
  alarm(20);
  EXPECT_EQ(app_run(), 0);
  alarm(0);
  ASSERT_EQ(l.late_us.size(), l.wanted);
  std::vector<long> s = l.late_us;
  std::sort(s.begin(), s.end());
  EXPECT_GE(s.front(), 0) << "fired early";
  long median = s[s.size() / 2];
  long p90 = s[s.size() * 9 / 10];
#if defined(__arm__)
  const long median_bound = 600;  // emulated
#else
  const long median_bound = 300;
#endif
  EXPECT_LT(median, median_bound) << "p90 " << p90;
  printf("1 ms timer lateness: median %ld us, p90 %ld us, max %ld us\n", median, p90, s.back());
}

// ---- slots that rest under a flood (sock_drained) ------------------------------

// A datagram socket pair whose reading end is drained by its callback, as
// the server sockets' reader does, under a clock the test moves.
struct Drained {
  int fds[2] = {-1, -1};
  int calls = 0;
  int read = 0;   // datagrams read
  int bits = 0;   // of the last call
  Drained() { (void)!socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds); }
  ~Drained() {
    unregister_sock(fds[0], this, cb);
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }
  void send(int n = 1) {
    for (int i = 0; i < n; i++) (void)!write(fds[1], "d", 1);
  }
  static void cb(void *object, int bits, int fd) {
    Drained *d = static_cast<Drained *>(object);
    d->calls++;
    d->bits = bits;
    char c;
    while (recv(fd, &c, 1, MSG_DONTWAIT) == 1) d->read++;
    sock_drained(fd, d, cb);
  }
};

struct timeval g_rest_clock;
void rest_clock(struct timeval *t) { *t = g_rest_clock; }
void rest_clock_move_us(long us) {
  long total = g_rest_clock.tv_usec + us;
  g_rest_clock.tv_sec += total / 1000000;
  g_rest_clock.tv_usec = total % 1000000;
}

class RestTest : public LoopTest {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    g_rest_clock = {5000, 0};
    timer_set_clock(rest_clock);
  }
  // One datagram, one cycle: the calls that it made.
  int send_and_cycle(Drained &d) {
    int before = d.calls;
    d.send();
    _app_schedule();
    return d.calls - before;
  }
};

// Drained four times within a millisecond, the slot rests: what comes is
// not reported until the rest is over, and is then read in one call, in
// its order; ready again at once after the rest, it rests again; once the
// flood is over it is served at once as before.
TEST_F(RestTest, AFloodedSlotRestsAndIsReadInOneGoAfterIt) {
  Drained d;
  ASSERT_GE(d.fds[0], 0);
  ASSERT_EQ(register_sock(d.fds[0], POLLIN, &d, Drained::cb), 0);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(send_and_cycle(d), 1) << i;
    rest_clock_move_us(100);
  }
  EXPECT_EQ(timer_armed_count(), 0);
  EXPECT_EQ(send_and_cycle(d), 1);  // the fourth drain: it rests now
  EXPECT_EQ(timer_armed_count(), 1);
  d.send(5);
  for (int i = 0; i < 3; i++) _app_schedule();
  EXPECT_EQ(d.calls, 4);
  EXPECT_EQ(d.read, 4);
  // The rest ends a millisecond later; the next wait reports what came.
  rest_clock_move_us(1000);
  _app_schedule();
  _app_schedule();
  EXPECT_EQ(d.calls, 5);
  EXPECT_EQ(d.read, 9);
  // Ready at the first wait after the rest: still flooded, it rests again.
  d.send();
  _app_schedule();
  EXPECT_EQ(d.calls, 5);
  EXPECT_EQ(timer_armed_count(), 1);
  rest_clock_move_us(1000);
  _app_schedule();  // the rest ends
  _app_schedule();  // read at once: rests again
  EXPECT_EQ(d.read, 10);
  // The flood is over: the rest ends with nothing queued, and later
  // datagrams are each read by the next wait.
  rest_clock_move_us(1000);
  _app_schedule();
  _app_schedule();
  EXPECT_EQ(timer_armed_count(), 0);
  for (int i = 0; i < 6; i++) {
    rest_clock_move_us(5000);
    EXPECT_EQ(send_and_cycle(d), 1) << i;
  }
  EXPECT_EQ(d.read, 16);
  EXPECT_EQ(timer_armed_count(), 0);
}

// A reader that takes two datagrams a call, as the server sockets' reader
// takes a batch: what came during a rest takes it several calls, and it
// rests again when it has read all of it.
void two_at_a_time(void *object, int, int fd) {
  Drained *d = static_cast<Drained *>(object);
  d->calls++;
  int got = 0;
  char c;
  while (got < 2 && recv(fd, &c, 1, MSG_DONTWAIT) == 1) got++;
  d->read += got;
  if (got < 2) sock_drained(fd, d, two_at_a_time);
}

TEST_F(RestTest, AfterARestEverythingQueuedIsReadBeforeTheNextRest) {
  Drained d;
  ASSERT_EQ(register_sock(d.fds[0], POLLIN, &d, two_at_a_time), 0);
  for (int i = 0; i < 4; i++) {
    d.send();
    _app_schedule();
  }
  ASSERT_EQ(timer_armed_count(), 1);
  d.send(5);
  _app_schedule();
  EXPECT_EQ(d.read, 4);
  rest_clock_move_us(1000);
  _app_schedule();  // the rest ends
  for (int i = 0; i < 3; i++) {
    _app_schedule();
    rest_clock_move_us(10);
  }
  EXPECT_EQ(d.read, 9);
  EXPECT_EQ(d.calls, 7);
  // Read to the end within a millisecond of the rest: it rests again.
  EXPECT_EQ(timer_armed_count(), 1);
  d.send();
  _app_schedule();
  EXPECT_EQ(d.read, 9);
  unregister_sock(d.fds[0], &d, two_at_a_time);
}

// Drains further apart than a millisecond never make it rest.
TEST_F(RestTest, DrainsSpreadOutNeverRest) {
  Drained d;
  ASSERT_EQ(register_sock(d.fds[0], POLLIN, &d, Drained::cb), 0);
  for (int i = 0; i < 20; i++) {
    EXPECT_EQ(send_and_cycle(d), 1) << i;
    EXPECT_EQ(timer_armed_count(), 0) << i;
    rest_clock_move_us(400);
  }
}

// While one slot rests, another descriptor's events are served at once; a
// slot of the same descriptor that never drained is watched too.
TEST_F(RestTest, OthersAreServedWhileOneRests) {
  Drained flooded, other;
  ASSERT_EQ(register_sock(flooded.fds[0], POLLIN, &flooded, Drained::cb), 0);
  ASSERT_EQ(register_sock(other.fds[0], POLLIN, &other, Drained::cb), 0);
  Calls same;
  for (int i = 0; i < 4; i++) send_and_cycle(flooded);
  ASSERT_EQ(timer_armed_count(), 1);
  // Registered on the resting descriptor afterwards: its own events count.
  ASSERT_EQ(register_sock(flooded.fds[0], POLLIN, &same, record_cb), 0);
  flooded.send();
  EXPECT_EQ(send_and_cycle(other), 1);
  EXPECT_EQ(flooded.calls, 4);
  EXPECT_GE(same.count, 1);  // it does not read: called at each wait
  EXPECT_EQ(same.bits, APP_EV_READ);
  unregister_sock(flooded.fds[0], &same, record_cb);
}

// A resting slot still hears of errors and hang-ups: its socket shut down
// is reported at once.
TEST_F(RestTest, HangUpIsReportedDuringTheRest) {
  Drained d;
  ASSERT_EQ(register_sock(d.fds[0], POLLIN, &d, Drained::cb), 0);
  for (int i = 0; i < 4; i++) send_and_cycle(d);
  ASSERT_EQ(timer_armed_count(), 1);
  ASSERT_EQ(shutdown(d.fds[0], SHUT_RDWR), 0);
  _app_schedule();
  EXPECT_EQ(d.calls, 5);
  EXPECT_TRUE(d.bits & APP_EV_ERROR) << d.bits;
}

// Unregistered (or stopped with every timer) while it rests: nothing is
// left armed, and a slot of the same triple registered again is watched.
TEST_F(RestTest, UnregisteredOrStoppedWhileResting) {
  Drained d;
  ASSERT_EQ(register_sock(d.fds[0], POLLIN, &d, Drained::cb), 0);
  for (int i = 0; i < 4; i++) send_and_cycle(d);
  ASSERT_EQ(timer_armed_count(), 1);
  unregister_sock(d.fds[0], &d, Drained::cb);
  EXPECT_EQ(timer_armed_count(), 0);
  ASSERT_EQ(register_sock(d.fds[0], POLLIN, &d, Drained::cb), 0);
  EXPECT_EQ(send_and_cycle(d), 1);
  // stop_all_timers() takes the rest's timer too: the rest ends at the
  // next wait instead of lasting for ever.
  rest_clock_move_us(5000);
  for (int i = 0; i < 4; i++) send_and_cycle(d);
  ASSERT_EQ(timer_armed_count(), 1);
  d.send();
  stop_all_timers();
  _app_schedule();
  _app_schedule();
  EXPECT_EQ(d.read, 10);
}

}  // namespace
