// Timers on a hand-moved clock: expiry arithmetic, ordering, counts,
// re-arming, what a callback may do to its own timer.
#include "lib/app/timer.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <time.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/unit/test_support.h"

namespace {

using test_support::TestClock;
using test_support::tv;

// Runs timers against a clock that the tests move by hand, so expiries can be compared to the
// microsecond. TimerTest sets the clock to 5000 s, makes Probe objects whose shared callback logs
// to g_fired and then acts on timers as its flags ask, and destroys what is left at the end.
// Moving the clock fires nothing by itself: a test advances it and then calls
// timer_check_timeout(). One long test compares the store with Model, a sorted list kept by the
// same rules, and the last tests cover beats, which run their members together on one schedule.
void advance_ms(int ms) { TestClock::advance_ms(ms); }
void advance_us(long us) { TestClock::advance_us(us); }

// The expiry the store holds for t, as (seconds, microseconds).
std::pair<long, long> expiry_of(const struct app_timer *t) {
  struct timeval when;
  // {-1, -1} cannot equal an expiry that these tests expect, so a timer found unarmed shows up as
  // a failed comparison and `when` is not read.
  if (!timer_expiry(t, &when)) return {-1, -1};
  return {when.tv_sec, when.tv_usec};
}

// What the callbacks saw, in firing order.
std::vector<std::string> g_fired;

struct Probe {
  std::string name;
  // Null once a callback has destroyed the timer; TearDown() relies on that to avoid destroying it
  // twice.
  struct app_timer *timer = nullptr;
  int fired = 0;
  // 99 is neither of the results the tests look for (0 and -1), so a callback that never ran its
  // stop is noticed.
  int stop_result = 99;     // stop_timer() inside the callback, when asked
  bool stop_in_callback = false;
  bool destroy_in_callback = false;
  bool restart_in_callback = false;
  struct timer_beat *join = nullptr;  // joins this beat (again) in the callback
  Probe *victim = nullptr;            // whose timer the callback destroys
  // Needs `join` to be set as well, because the recruit is started on this probe's beat.
  Probe *recruit = nullptr;           // whom the callback starts on `join`
};

// The order of the steps matters. The run is logged first, a stop comes before a join so that both
// flags together mean "leave and join again", and the probe's own timer is destroyed last because
// the steps before it still use that timer.
void probe_cb(void *object) {
  Probe *p = static_cast<Probe *>(object);
  p->fired++;
  g_fired.push_back(p->name);
  if (p->stop_in_callback) p->stop_result = stop_timer(p->timer);
  if (p->restart_in_callback) start_timer(p->timer, -1);
  if (p->join) start_timer_on_beat(p->timer, p->join);
  if (p->recruit) start_timer_on_beat(p->recruit->timer, p->join);
  // Clearing the victim's pointer makes this happen once, even when the callback runs again on
  // later ticks.
  if (p->victim && p->victim->timer) {
    destroy_timer(p->victim->timer);
    p->victim->timer = nullptr;
  }
  if (p->destroy_in_callback) {
    destroy_timer(p->timer);
    p->timer = nullptr;
  }
}

class TimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The armed count is shared by all tests in the process, so a timer left over from an earlier
    // one would falsify the counts checked here.
    ASSERT_EQ(timer_armed_count(), 0);
    TestClock::install(tv(5000, 0));
    g_fired.clear();
  }
  void TearDown() override {
    // Timers go before beats, so the beats have no members left when they are destroyed. The final
    // count then shows whether an arming was left behind.
    for (auto &p : probes_)
      if (p->timer) destroy_timer(p->timer);
    for (auto *b : beats_) timer_beat_destroy(b);
    TestClock::uninstall();
    EXPECT_EQ(timer_armed_count(), 0);
  }
  // The probe's address is handed to the timer as its callback object. Holding it through a
  // unique_ptr keeps that address fixed when probes_ grows.
  Probe *make(const char *name, int period) {
    probes_.push_back(std::make_unique<Probe>());
    Probe *p = probes_.back().get();
    p->name = name;
    p->timer = create_timer(period, p, probe_cb);
    return p;
  }
  struct timer_beat *beat(int period) {
    beats_.push_back(timer_beat_create(period, "beat"));
    return beats_.back();
  }
  std::vector<std::unique_ptr<Probe>> probes_;
  // Destroyed in TearDown(). A test that destroys a beat itself must take it out of here first.
  std::vector<struct timer_beat *> beats_;
};

TEST(TimeValues, CompareAndSubtract) {
  struct {
    struct timeval a, b;
    int cmp;
    // The microseconds of a difference stay within 0 to 999999 and the seconds carry the sign: 7.7
    // s minus 10.2 s is -2.5 s, held as -3 s plus 500000 us.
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
  // A null clock selects the default one. This test does not use the fixture, so no TestClock is
  // installed for it.
  timer_set_clock(nullptr);
  struct timespec before, after;
  struct timeval now;
  clock_gettime(CLOCK_MONOTONIC, &before);
  timer_now(&now);
  clock_gettime(CLOCK_MONOTONIC, &after);
  long long t = (long long)now.tv_sec * 1000000 + now.tv_usec;
  // The two readings enclose the call to timer_now(). Division drops the fraction of a microsecond
  // on both sides, so the upper check also expects timer_now() not to round up.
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
    TestClock::now() = c.now;
    p->timer->period = c.period;
    start_timer(p->timer, 1);
    EXPECT_EQ(expiry_of(p->timer), std::make_pair(c.sec, c.usec)) << c.period;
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
  start_timer(p->timer, -1);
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
  start_timer(p->timer, 1);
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
    start_timer(p->timer, c.count);
    for (int i = 0; i < 6; i++) {
      advance_ms(1000);
      timer_check_timeout();
    }
    EXPECT_EQ(p->fired, c.expected_fires) << c.count;
    EXPECT_EQ(stop_timer(p->timer), c.armed_after ? 0 : -1) << c.count;
    EXPECT_EQ(timer_armed_count(), 0);
  }
}

TEST_F(TimerTest, FiresInExpiryOrderAndLaterInsertionFirstOnTies) {
  Probe *a = make("a", 300);
  Probe *b = make("b", 100);
  Probe *c = make("c", 200);
  Probe *d = make("d", 200);  // same expiry as c, armed after it
  for (Probe *p : {a, b, c, d}) start_timer(p->timer, 1);
  advance_ms(300);
  EXPECT_EQ(timer_check_timeout(), -1);
  EXPECT_EQ(g_fired, (std::vector<std::string>{"b", "d", "c", "a"}));
}

TEST_F(TimerTest, StartingAnArmedTimerMovesItsExpiry) {
  Probe *p = make("p", 1000);
  start_timer(p->timer, -1);
  advance_ms(600);
  start_timer(p->timer, -1);
  EXPECT_EQ(timer_armed_count(), 1);
  advance_ms(500);  // the first arming would be due now
  EXPECT_EQ(timer_check_timeout(), 500);
  EXPECT_EQ(p->fired, 0);
  advance_ms(500);
  timer_check_timeout();
  EXPECT_EQ(p->fired, 1);
}

TEST_F(TimerTest, RearmCountsFromProcessingNotFromOldExpiry) {
  Probe *p = make("p", 1000);
  start_timer(p->timer, -1);
  advance_ms(3500);  // three and a half periods late
  EXPECT_EQ(timer_check_timeout(), 1000);
  EXPECT_EQ(p->fired, 1);  // missed periods are not caught up
  EXPECT_EQ(expiry_of(p->timer), std::make_pair(5004L, 500000L));
}

// A pass late by less than a period: the next expiry stays on the timer's
// schedule, so lateness does not add up; the timers of one expiry keep
// their order at every pass.
TEST_F(TimerTest, RepeatingTimerKeepsItsScheduleAndItsPlace) {
  Probe *a = make("a", 1000);
  Probe *b = make("b", 1000);
  start_timer(a->timer, -1);
  start_timer(b->timer, -1);  // same expiry, armed later: fires first
  auto first = expiry_of(a->timer);
  for (int k = 1; k <= 3; k++) {
    advance_ms(k == 1 ? 1300 : 1000);  // 300 ms late, then on time
    timer_check_timeout();
    auto want = std::make_pair(first.first + k, first.second);
    EXPECT_EQ(expiry_of(a->timer), want) << k;
    EXPECT_EQ(expiry_of(b->timer), want) << k;
  }
  EXPECT_EQ(g_fired, (std::vector<std::string>{"b", "a", "b", "a", "b", "a"}));
}

// Without the schedule (a loop without exact waits) a late pass re-arms a
// period after the pass, as it does a whole period late.
TEST_F(TimerTest, RepeatingTimerWithoutScheduleRearmsFromThePass) {
  timer_keep_schedule(false);
  Probe *p = make("p", 1000);
  start_timer(p->timer, -1);
  auto first = expiry_of(p->timer);
  advance_ms(1300);
  timer_check_timeout();
  timer_keep_schedule(true);
  EXPECT_EQ(expiry_of(p->timer), std::make_pair(first.first + 1, first.second + 300000)) << "expected the pass plus a period";
}

// A repeating timer of period 0 fires once per pass.
TEST_F(TimerTest, RepeatingTimerOfNoPeriodFiresOncePerPass) {
  Probe *p = make("p", 0);
  start_timer(p->timer, -1);
  for (int i = 0; i < 3; i++) {
    timer_check_timeout();
    advance_ms(1);
  }
  EXPECT_EQ(p->fired, 3);
}

TEST_F(TimerTest, StopAndRemoveResults) {
  Probe *p = make("p", 100);
  EXPECT_EQ(stop_timer(p->timer), -1);
  EXPECT_EQ(remove_timer(p->timer), -1);
  start_timer(p->timer, -1);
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
  start_timer(rep->timer, -1);
  start_timer(once->timer, 1);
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
  start_timer(p->timer, 1);
  advance_ms(150);
  EXPECT_EQ(timer_check_timeout(), 100);
  EXPECT_EQ(timer_armed_count(), 1);
}

TEST_F(TimerTest, CallbackMayDestroyItsOwnTimer) {
  Probe *p = make("p", 100);
  Probe *q = make("q", 100);
  p->destroy_in_callback = true;
  start_timer(q->timer, -1);
  start_timer(p->timer, -1);  // same expiry: p fires first
  advance_ms(100);
  EXPECT_EQ(timer_check_timeout(), 100);
  EXPECT_EQ(g_fired, (std::vector<std::string>{"p", "q"}));
  EXPECT_EQ(p->timer, nullptr);
  EXPECT_EQ(timer_armed_count(), 1);
  advance_ms(100);
  timer_check_timeout();
  EXPECT_EQ(p->fired, 1);
  EXPECT_EQ(q->fired, 2);
}

TEST_F(TimerTest, NewPeriodAppliesFromNextArming) {
  Probe *p = make("p", 100);
  start_timer(p->timer, -1);
  p->timer->period = 300;
  advance_ms(100);
  EXPECT_EQ(timer_check_timeout(), 300);  // re-armed with the new period
  EXPECT_EQ(p->fired, 1);
}

TEST_F(TimerTest, DestroyArmedTimerUnlinksIt) {
  Probe *p = make("p", 100);
  Probe *q = make("q", 50);
  start_timer(p->timer, -1);
  start_timer(q->timer, -1);
  destroy_timer(p->timer);
  p->timer = nullptr;
  EXPECT_EQ(timer_armed_count(), 1);
  advance_ms(100);
  timer_check_timeout();
  EXPECT_EQ(p->fired, 0);
  EXPECT_EQ(q->fired, 1);
  destroy_timer(nullptr);  // harmless
}

// ---- the store against a plain model of its rules --------------------------

// What the store must do, written the slow and obvious way: a list of
// (expiry, arming number) kept in firing order.
struct ModelEntry {
  // Also the index into the periods vector passed to pass().
  int id;
  long long expiry_us;
  // Number of the arming; a higher one was made later and wins a tie.
  unsigned long long order;
  // Runs left when positive; zero or less repeats without end.
  int remaining;
};

struct Model {
  std::vector<ModelEntry> armed;
  unsigned long long armings = 0;
  static bool fires_before(const ModelEntry &a, const ModelEntry &b) {
    return a.expiry_us != b.expiry_us ? a.expiry_us < b.expiry_us : a.order > b.order;
  }
  void stop(int id) {
    armed.erase(std::remove_if(armed.begin(), armed.end(), [&](auto &e) { return e.id == id; }),
                armed.end());
  }
  void start(int id, long long now, int period, int count) {
    stop(id);
    armed.push_back({id, now + period * 1000LL, ++armings, count});
    std::sort(armed.begin(), armed.end(), fires_before);
  }
  std::vector<int> pass(long long now, const std::vector<int> &periods) {
    std::vector<int> fired;
    while (!armed.empty() && armed[0].expiry_us <= now) {
      ModelEntry e = armed[0];
      armed.erase(armed.begin());
      if (!(e.remaining > 0 && --e.remaining == 0)) {
        // On its schedule, keeping its order; restarted when a period late.
        long long period_us = periods[e.id] * 1000LL;
        e.expiry_us += period_us;
        if (e.expiry_us <= now) e.expiry_us = now + period_us;
        armed.push_back(e);
        std::sort(armed.begin(), armed.end(), fires_before);
      }
      fired.push_back(e.id);
    }
    return fired;
  }
};

std::vector<int> g_fired_ids;
// The object pointer carries the timer's index itself and is not followed.
void record_id(void *object) { g_fired_ids.push_back((int)(intptr_t)object); }

TEST_F(TimerTest, StoreFollowsTheOrderRulesUnderMixedOperations) {
  // Few distinct periods and a clock that stands still between steps: many
  // equal expiries, where the one armed last must fire first.
  const int kTimers = 60, kSteps = 4000;
  const int kPeriods[] = {1, 2, 5, 5, 10, 30, 100};
  std::vector<struct app_timer *> timers;
  std::vector<int> periods;
  for (int i = 0; i < kTimers; i++) {
    periods.push_back(kPeriods[i % 7]);
    timers.push_back(_create_timer(periods.back(), (void *)(intptr_t)i, record_id, "model"));
  }
  Model model;
  unsigned rnd = 1;
  auto next = [&](unsigned n) {
    rnd = rnd * 1103515245u + 12345u;
    return (rnd >> 16) % n;
  };
  auto now_us = [] { return (long long)TestClock::now().tv_sec * 1000000 + TestClock::now().tv_usec; };
  for (int step = 0; step < kSteps; step++) {
    int id = (int)next(kTimers);
    switch (next(5)) {
      case 0:
      case 1: {
        int count = next(3) == 0 ? 1 + (int)next(3) : -1;
        start_timer(timers[id], count);
        model.start(id, now_us(), periods[id], count);
        break;
      }
      case 2:
        EXPECT_EQ(stop_timer(timers[id]) == 0,
                  std::any_of(model.armed.begin(), model.armed.end(), [&](auto &e) { return e.id == id; }));
        model.stop(id);
        break;
      default: {
        advance_us((long)next(2500));
        g_fired_ids.clear();
        timer_check_timeout();
        ASSERT_EQ(g_fired_ids, model.pass(now_us(), periods)) << "step " << step;
      }
    }
    ASSERT_EQ(timer_armed_count(), (int)model.armed.size());
    if (step % 97 == 0) {
      std::vector<int> listed;
      for (struct app_timer *t : test_support::armed_timers()) listed.push_back((int)(intptr_t)t->object);
      std::vector<int> want;
      for (auto &e : model.armed) want.push_back(e.id);
      ASSERT_EQ(listed, want) << "step " << step;
    }
  }
  for (auto *t : timers) destroy_timer(t);
}

TEST_F(TimerTest, QueriesReportArmedState) {
  Probe *p = make("p", 250);
  EXPECT_FALSE(timer_armed(p->timer));
  struct timeval when;
  EXPECT_FALSE(timer_expiry(p->timer, &when));
  EXPECT_EQ(timers_armed(nullptr, 0), 0);
  start_timer(p->timer, 2);
  EXPECT_TRUE(timer_armed(p->timer));
  EXPECT_EQ(expiry_of(p->timer), std::make_pair(5000L, 250000L));
  struct app_timer *one = nullptr;
  EXPECT_EQ(timers_armed(&one, 1), 1);
  EXPECT_EQ(one, p->timer);
  advance_ms(500);
  timer_check_timeout();  // the first of its two expiries
  EXPECT_TRUE(timer_armed(p->timer));
  advance_ms(250);
  timer_check_timeout();
  EXPECT_FALSE(timer_armed(p->timer));
  EXPECT_EQ(timer_armed_count(), 0);
}

// ---- beats --------------------------------------------------------------------

TEST_F(TimerTest, BeatRunsEveryMemberOncePerTickOnAnAbsoluteSchedule) {
  struct timer_beat *b = beat(1);
  ASSERT_NE(b, nullptr);
  Probe *x = make("x", 77);  // a member's own period does not matter
  Probe *y = make("y", 5);
  start_timer_on_beat(x->timer, b);
  start_timer_on_beat(y->timer, b);
  EXPECT_EQ(timer_beat_members(b), 2);
  EXPECT_TRUE(timer_armed(y->timer));
  EXPECT_EQ(timer_armed_count(), 3);  // the beat's own timer and its two members
  EXPECT_EQ(expiry_of(x->timer), std::make_pair(5000L, 1000L));
  advance_us(999);
  EXPECT_EQ(timer_check_timeout(), 0);
  EXPECT_TRUE(g_fired.empty());
  advance_us(1);
  timer_check_timeout();
  EXPECT_EQ(g_fired, (std::vector<std::string>{"x", "y"}));
  // 0.7 ms late: the next tick keeps its slot at 3 ms.
  advance_us(1700);
  timer_check_timeout();
  EXPECT_EQ(x->fired, 2);
  EXPECT_EQ(expiry_of(x->timer), std::make_pair(5000L, 3000L));
  // A stall over several slots: one run, not one per missed slot, and the
  // schedule goes on at the next slot to come.
  advance_us(3800);  // 6.5 ms
  timer_check_timeout();
  EXPECT_EQ(x->fired, 3);
  EXPECT_EQ(expiry_of(y->timer), std::make_pair(5000L, 7000L));
  // A whole period late, exactly: the slot that has come is not run at once.
  advance_us(1500);  // 8 ms
  timer_check_timeout();
  EXPECT_EQ(y->fired, 4);
  EXPECT_EQ(expiry_of(y->timer), std::make_pair(5000L, 9000L));
}

TEST_F(TimerTest, BeatMembersJoiningDuringATickWaitForTheNext) {
  struct timer_beat *b = beat(1);
  Probe *first = make("first", 1);
  Probe *late = make("late", 1);
  Probe *again = make("again", 1);
  first->join = b;
  first->recruit = late;  // joins during the tick, after `first` in order
  again->stop_in_callback = true;
  again->join = b;  // leaves and joins again in its own callback
  start_timer_on_beat(first->timer, b);
  start_timer_on_beat(again->timer, b);
  advance_ms(1);
  timer_check_timeout();
  EXPECT_EQ(g_fired, (std::vector<std::string>{"first", "again"}));
  EXPECT_EQ(timer_beat_members(b), 3);
  g_fired.clear();
  advance_ms(1);
  timer_check_timeout();
  EXPECT_EQ(g_fired, (std::vector<std::string>{"first", "late", "again"}));
}

TEST_F(TimerTest, BeatMembersMayLeaveOrBeDestroyedDuringATick) {
  struct timer_beat *b = beat(2);
  Probe *killer = make("killer", 1);
  Probe *victim = make("victim", 1);
  Probe *self = make("self", 1);
  Probe *quits = make("quits", 1);
  killer->victim = victim;
  self->destroy_in_callback = true;
  quits->stop_in_callback = true;
  for (Probe *p : {killer, victim, self, quits}) start_timer_on_beat(p->timer, b);
  advance_ms(2);
  timer_check_timeout();
  EXPECT_EQ(g_fired, (std::vector<std::string>{"killer", "self", "quits"}));
  EXPECT_EQ(quits->stop_result, 0);
  EXPECT_EQ(timer_beat_members(b), 1);
  advance_ms(2);
  timer_check_timeout();
  EXPECT_EQ(killer->fired, 2);
  EXPECT_EQ(quits->fired, 1);
}

TEST_F(TimerTest, IdleBeatHoldsNoArmingAndStartsAfreshWhenJoined) {
  struct timer_beat *b = beat(1);
  Probe *p = make("p", 1);
  start_timer_on_beat(p->timer, b);
  start_timer_on_beat(p->timer, b);  // already a member: keeps its place
  EXPECT_EQ(timer_beat_members(b), 1);
  EXPECT_EQ(stop_timer(p->timer), 0);
  EXPECT_EQ(stop_timer(p->timer), -1);
  EXPECT_EQ(timer_armed_count(), 0);  // no wake-ups while idle
  struct timespec w;
  EXPECT_FALSE(timer_next_wait(&w));
  advance_us(12345);
  start_timer_on_beat(p->timer, b);
  EXPECT_EQ(expiry_of(p->timer), std::make_pair(5000L, 13345L));
  // A member's last run empties the beat: it stops with it.
  p->stop_in_callback = true;
  advance_ms(1);
  EXPECT_EQ(timer_check_timeout(), -1);
  EXPECT_EQ(p->fired, 1);
}

TEST_F(TimerTest, TimersMoveBetweenTheStoreAndABeat) {
  struct timer_beat *b = beat(1);
  Probe *p = make("p", 100);
  Probe *q = make("q", 100);
  start_timer(p->timer, -1);
  start_timer_on_beat(p->timer, b);  // leaves the store
  start_timer_on_beat(q->timer, b);
  EXPECT_EQ(timer_armed_count(), 3);
  start_timer(p->timer, 1);  // back on its own period
  EXPECT_EQ(timer_beat_members(b), 1);
  EXPECT_EQ(expiry_of(p->timer), std::make_pair(5000L, 100000L));
  for (int ms = 0; ms < 100; ms++) {
    advance_ms(1);
    timer_check_timeout();
  }
  EXPECT_EQ(p->fired, 1);
  EXPECT_EQ(q->fired, 100);
  // Destroying the beat disarms its members.
  timer_beat_destroy(b);
  beats_.clear();
  EXPECT_FALSE(timer_armed(q->timer));
  EXPECT_EQ(timer_armed_count(), 0);
}

}  // namespace
