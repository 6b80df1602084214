// Timers on a hand-moved clock: expiry arithmetic, ordering, counts,
// re-arming, what a callback may do to its own timer.
#include "lib/app/timer.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <time.h>

#include <memory>
#include <string>
#include <vector>

namespace {

struct timeval g_now;

void fake_clock(struct timeval *now) { *now = g_now; }

void advance_ms(int ms) {
  long usec = g_now.tv_usec + (long)(ms % 1000) * 1000;
  g_now.tv_sec += ms / 1000 + usec / 1000000;
  g_now.tv_usec = usec % 1000000;
}

void advance_us(long us) {
  long usec = g_now.tv_usec + us;
  g_now.tv_sec += usec / 1000000;
  g_now.tv_usec = usec % 1000000;
}

struct timeval tv(long sec, long usec) {
  struct timeval t;
  t.tv_sec = sec;
  t.tv_usec = usec;
  return t;
}

int list_length() {
  int n = 0;
  for (struct timer_entry *e = timer_list; e; e = e->next) n++;
  return n;
}

struct timer_entry *entry_of(struct app_timer *t) {
  for (struct timer_entry *e = timer_list; e; e = e->next)
    if (e->timer == t) return e;
  return nullptr;
}

// What the callbacks saw, in firing order.
std::vector<std::string> g_fired;

struct Probe {
  std::string name;
  struct app_timer *timer = nullptr;
  int fired = 0;
  int stop_result = 99;     // stop_timer() inside the callback, when asked
  bool stop_in_callback = false;
  bool destroy_in_callback = false;
  bool restart_in_callback = false;
};

void probe_cb(void *object) {
  Probe *p = static_cast<Probe *>(object);
  p->fired++;
  g_fired.push_back(p->name);
  if (p->stop_in_callback) p->stop_result = stop_timer(p->timer);
  if (p->restart_in_callback) start_timer(p->timer, -1);
  if (p->destroy_in_callback) {
    destroy_timer(p->timer);
    p->timer = nullptr;
  }
}

class TimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(timer_list, nullptr);
    g_now = tv(5000, 0);
    timer_set_clock(fake_clock);
    g_fired.clear();
  }
  void TearDown() override {
    for (auto &p : probes_)
      if (p->timer) destroy_timer(p->timer);
    timer_set_clock(nullptr);
    EXPECT_EQ(timer_list, nullptr);
  }
  Probe *make(const char *name, int period) {
    probes_.push_back(std::make_unique<Probe>());
    Probe *p = probes_.back().get();
    p->name = name;
    p->timer = create_timer(period, p, probe_cb);
    return p;
  }
  std::vector<std::unique_ptr<Probe>> probes_;
};

TEST(TimeValues, CompareAndSubtract) {
  struct {
    struct timeval a, b;
    int cmp;
    long sec, usec;  // a - b
  } cases[] = {
      {tv(5, 0), tv(5, 0), 0, 0, 0},
      {tv(5, 1), tv(5, 0), 1, 0, 1},
      {tv(5, 0), tv(5, 1), -1, -1, 999999},
      {tv(6, 0), tv(5, 999999), 1, 0, 1},
      {tv(4, 999999), tv(5, 0), -1, -1, 999999},
      {tv(10, 200000), tv(7, 700000), 1, 2, 500000},
      {tv(7, 700000), tv(10, 200000), -1, -3, 500000},
  };
  for (auto &c : cases) {
    EXPECT_EQ(tvcmp(c.a, c.b), c.cmp) << c.a.tv_sec << "." << c.a.tv_usec;
    struct timeval r;
    tvsub(c.a, c.b, &r);
    EXPECT_EQ(r.tv_sec, c.sec) << c.a.tv_sec << "." << c.a.tv_usec;
    EXPECT_EQ(r.tv_usec, c.usec) << c.a.tv_sec << "." << c.a.tv_usec;
  }
}

TEST(TimerClock, DefaultIsMonotonicNotWallClock) {
  timer_set_clock(nullptr);
  struct timespec before, after;
  struct timeval now;
  clock_gettime(CLOCK_MONOTONIC, &before);
  timer_now(&now);
  clock_gettime(CLOCK_MONOTONIC, &after);
  long long t = (long long)now.tv_sec * 1000000 + now.tv_usec;
  long long lo = (long long)before.tv_sec * 1000000 + before.tv_nsec / 1000;
  long long hi = (long long)after.tv_sec * 1000000 + after.tv_nsec / 1000;
  EXPECT_GE(t, lo);
  EXPECT_LE(t, hi);
  EXPECT_GE(now.tv_usec, 0);
  EXPECT_LT(now.tv_usec, 1000000);
}

TEST_F(TimerTest, ExpiryArithmetic) {
  struct {
    struct timeval now;
    int period;
    long sec, usec;
  } cases[] = {
      {tv(10, 600000), 1500, 12, 100000},
      {tv(10, 0), 0, 10, 0},
      {tv(10, 999999), 1, 11, 999},
      {tv(10, 1000001), 1500, 11, 500000},   // out-of-range microseconds read as 0
      {tv(10, 1000000), 500, 11, 500000},    // exactly 1000000 is kept and carried
      {tv(10, 0), -1, 10 + 4294967, 295000},  // the period is unsigned
  };
  Probe *p = make("p", 0);
  for (auto &c : cases) {
    g_now = c.now;
    p->timer->period = c.period;
    ASSERT_EQ(start_timer(p->timer, 1), 0);
    struct timer_entry *e = entry_of(p->timer);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->expiry_sec, (int)c.sec) << c.period;
    EXPECT_EQ(e->expiry_usec, c.usec) << c.period;
    stop_timer(p->timer);
  }
}

TEST_F(TimerTest, NoTimersGivesMinusOne) {
  EXPECT_EQ(timer_check_timeout(), -1);
  struct timespec w;
  EXPECT_FALSE(timer_next_wait(&w));
}

TEST_F(TimerTest, TimeoutRoundsDownButExactWaitDoesNot) {
  Probe *p = make("p", 1000);
  ASSERT_EQ(start_timer(p->timer, -1), 0);
  EXPECT_EQ(timer_check_timeout(), 1000);
  advance_us(999500);  // 0.5 ms before expiry
  EXPECT_EQ(timer_check_timeout(), 0);
  EXPECT_EQ(p->fired, 0);
  struct timespec w;
  ASSERT_TRUE(timer_next_wait(&w));
  EXPECT_EQ(w.tv_sec, 0);
  EXPECT_EQ(w.tv_nsec, 500000L);
  advance_us(500);
  EXPECT_EQ(timer_check_timeout(), 1000);
  EXPECT_EQ(p->fired, 1);
  // Overdue: a wait of zero.
  advance_ms(1500);
  ASSERT_TRUE(timer_next_wait(&w));
  EXPECT_EQ(w.tv_sec, 0);
  EXPECT_EQ(w.tv_nsec, 0);
}

TEST_F(TimerTest, HugePeriodDoesNotTurnIntoAnEndlessWait) {
  Probe *p = make("p", -1);  // 2^32 - 1 ms
  ASSERT_EQ(start_timer(p->timer, 1), 0);
  EXPECT_EQ(timer_check_timeout(), INT_MAX);
}

TEST_F(TimerTest, RepeatingCountsAndOneShot) {
  struct {
    int count;
    int expected_fires;  // over 6 periods
    bool armed_after;
  } cases[] = {
      {-1, 6, true}, {0, 6, true}, {INT_MIN, 6, true}, {1, 1, false}, {3, 3, false},
  };
  for (auto &c : cases) {
    Probe *p = make("p", 1000);
    ASSERT_EQ(start_timer(p->timer, c.count), 0);
    for (int i = 0; i < 6; i++) {
      advance_ms(1000);
      timer_check_timeout();
    }
    EXPECT_EQ(p->fired, c.expected_fires) << c.count;
    EXPECT_EQ(stop_timer(p->timer), c.armed_after ? 0 : -1) << c.count;
    EXPECT_EQ(timer_list, nullptr);
  }
}

TEST_F(TimerTest, FiresInExpiryOrderAndLaterInsertionFirstOnTies) {
  Probe *a = make("a", 300);
  Probe *b = make("b", 100);
  Probe *c = make("c", 200);
  Probe *d = make("d", 200);  // same expiry as c, armed after it
  for (Probe *p : {a, b, c, d}) ASSERT_EQ(start_timer(p->timer, 1), 0);
  advance_ms(300);
  EXPECT_EQ(timer_check_timeout(), -1);
  EXPECT_EQ(g_fired, (std::vector<std::string>{"b", "d", "c", "a"}));
}

TEST_F(TimerTest, StartingAnArmedTimerMovesItsExpiry) {
  Probe *p = make("p", 1000);
  ASSERT_EQ(start_timer(p->timer, -1), 0);
  advance_ms(600);
  ASSERT_EQ(start_timer(p->timer, -1), 0);
  EXPECT_EQ(list_length(), 1);
  advance_ms(500);  // the first arming would be due now
  EXPECT_EQ(timer_check_timeout(), 500);
  EXPECT_EQ(p->fired, 0);
  advance_ms(500);
  timer_check_timeout();
  EXPECT_EQ(p->fired, 1);
}

TEST_F(TimerTest, RearmCountsFromProcessingNotFromOldExpiry) {
  Probe *p = make("p", 1000);
  ASSERT_EQ(start_timer(p->timer, -1), 0);
  advance_ms(3500);  // three and a half periods late
  EXPECT_EQ(timer_check_timeout(), 1000);
  EXPECT_EQ(p->fired, 1);  // missed periods are not caught up
  struct timer_entry *e = entry_of(p->timer);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->expiry_sec, 5004);
  EXPECT_EQ(e->expiry_usec, 500000);
}

TEST_F(TimerTest, StopAndRemoveResults) {
  Probe *p = make("p", 100);
  EXPECT_EQ(stop_timer(p->timer), -1);
  EXPECT_EQ(remove_timer(p->timer), -1);
  ASSERT_EQ(start_timer(p->timer, -1), 0);
  EXPECT_EQ(stop_timer(p->timer), 0);
  EXPECT_EQ(stop_timer(p->timer), -1);
  advance_ms(200);
  timer_check_timeout();
  EXPECT_EQ(p->fired, 0);
}

TEST_F(TimerTest, CallbackSeesItsTimerAlreadyRearmedOrDisarmed) {
  Probe *rep = make("rep", 100);
  rep->stop_in_callback = true;
  Probe *once = make("once", 100);
  once->stop_in_callback = true;
  ASSERT_EQ(start_timer(rep->timer, -1), 0);
  ASSERT_EQ(start_timer(once->timer, 1), 0);
  advance_ms(100);
  EXPECT_EQ(timer_check_timeout(), -1);
  EXPECT_EQ(rep->stop_result, 0);    // it was re-armed, and is now stopped
  EXPECT_EQ(once->stop_result, -1);  // its count had run out
  advance_ms(500);
  timer_check_timeout();
  EXPECT_EQ(rep->fired, 1);
}

TEST_F(TimerTest, CallbackRestartCountsFromThatMoment) {
  Probe *p = make("p", 100);
  p->restart_in_callback = true;
  ASSERT_EQ(start_timer(p->timer, 1), 0);
  advance_ms(150);
  EXPECT_EQ(timer_check_timeout(), 100);
  EXPECT_EQ(list_length(), 1);
}

TEST_F(TimerTest, CallbackMayDestroyItsOwnTimer) {
  Probe *p = make("p", 100);
  Probe *q = make("q", 100);
  p->destroy_in_callback = true;
  ASSERT_EQ(start_timer(q->timer, -1), 0);
  ASSERT_EQ(start_timer(p->timer, -1), 0);  // same expiry: p fires first
  advance_ms(100);
  EXPECT_EQ(timer_check_timeout(), 100);
  EXPECT_EQ(g_fired, (std::vector<std::string>{"p", "q"}));
  EXPECT_EQ(p->timer, nullptr);
  EXPECT_EQ(list_length(), 1);
  advance_ms(100);
  timer_check_timeout();
  EXPECT_EQ(p->fired, 1);
  EXPECT_EQ(q->fired, 2);
}

TEST_F(TimerTest, NewPeriodAppliesFromNextArming) {
  Probe *p = make("p", 100);
  ASSERT_EQ(start_timer(p->timer, -1), 0);
  p->timer->period = 300;
  advance_ms(100);
  EXPECT_EQ(timer_check_timeout(), 300);  // re-armed with the new period
  EXPECT_EQ(p->fired, 1);
}

TEST_F(TimerTest, DestroyArmedTimerUnlinksIt) {
  Probe *p = make("p", 100);
  Probe *q = make("q", 50);
  ASSERT_EQ(start_timer(p->timer, -1), 0);
  ASSERT_EQ(start_timer(q->timer, -1), 0);
  destroy_timer(p->timer);
  p->timer = nullptr;
  EXPECT_EQ(list_length(), 1);
  advance_ms(100);
  timer_check_timeout();
  EXPECT_EQ(p->fired, 0);
  EXPECT_EQ(q->fired, 1);
  destroy_timer(nullptr);  // harmless
}

}  // namespace
