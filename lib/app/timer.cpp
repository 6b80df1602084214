// Millisecond timers: a list of armed entries sorted by expiry.
#include "lib/app/timer.h"

#include <limits.h>
#include <stdint.h>
#include <stdlib.h>

struct timer_entry *timer_list = nullptr;

namespace {

timer_clock_fn g_clock = nullptr;

constexpr int kUsecPerSec = 1000000;

// A reading with an out-of-range microsecond part is taken as the start of
// its second.
struct timeval clean_now() {
  struct timeval now;
  timer_now(&now);
  if (now.tv_usec > kUsecPerSec) now.tv_usec = 0;
  return now;
}

struct timeval expiry_of(const struct timer_entry *e) {
  struct timeval tv;
  tv.tv_sec = e->expiry_sec;
  tv.tv_usec = e->expiry_usec;
  return tv;
}

void insert_sorted(struct timer_entry *entry) {
  struct timeval when = expiry_of(entry);
  struct timer_entry **link = &timer_list;
  // Before the first entry that is due at the same time or later, so among
  // equal expiries the latest insertion comes first.
  while (*link && tvcmp(when, expiry_of(*link)) > 0) link = &(*link)->next;
  entry->next = *link;
  *link = entry;
}

}  // namespace

void timer_now(struct timeval *now) {
  if (g_clock) {
    g_clock(now);
    return;
  }
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  now->tv_sec = ts.tv_sec;
  now->tv_usec = ts.tv_nsec / 1000;
}

void timer_set_clock(timer_clock_fn clock) { g_clock = clock; }

int tvcmp(struct timeval a, struct timeval b) {
  if (a.tv_sec != b.tv_sec) return a.tv_sec > b.tv_sec ? 1 : -1;
  if (a.tv_usec != b.tv_usec) return a.tv_usec > b.tv_usec ? 1 : -1;
  return 0;
}

void tvsub(struct timeval a, struct timeval b, struct timeval *result) {
  long usec = (long)a.tv_usec - (long)b.tv_usec;
  long borrow = 0;
  if (usec < 0) {
    usec += kUsecPerSec;
    borrow = 1;
  }
  result->tv_usec = usec;
  result->tv_sec = a.tv_sec - b.tv_sec - borrow;
}

struct app_timer *_create_timer(int period_ms, void *object, timer_callback_t callback,
                                const char *name) {
  struct app_timer *t = static_cast<struct app_timer *>(malloc(sizeof *t));
  if (!t) return nullptr;
  t->period = period_ms;
  t->object = object;
  t->callback = callback;
  t->name = name;
  return t;
}

int add_timer(struct timer_entry *entry) {
  struct timeval now = clean_now();
  unsigned period = (unsigned)entry->timer->period;
  // Unsigned arithmetic: a huge period must not overflow a signed int.
  unsigned sec = (unsigned)now.tv_sec + period / 1000;
  unsigned usec = (unsigned)now.tv_usec + (period % 1000) * 1000;
  if (usec >= (unsigned)kUsecPerSec) {
    usec -= kUsecPerSec;
    sec++;
  }
  entry->expiry_sec = (int)sec;
  entry->expiry_usec = (int)usec;
  insert_sorted(entry);
  return 0;
}

int remove_timer(struct app_timer *timer) {
  for (struct timer_entry **link = &timer_list; *link; link = &(*link)->next) {
    struct timer_entry *e = *link;
    if (e->timer != timer) continue;
    *link = e->next;
    free(e);
    return 0;
  }
  return -1;
}

int start_timer(struct app_timer *timer, int count) {
  remove_timer(timer);
  struct timer_entry *e = static_cast<struct timer_entry *>(malloc(sizeof *e));
  if (!e) return -1;
  e->timer = timer;
  e->remaining = count;
  e->next = nullptr;
  return add_timer(e);
}

int stop_timer(struct app_timer *timer) { return remove_timer(timer); }

void destroy_timer(struct app_timer *timer) {
  if (!timer) return;
  remove_timer(timer);
  free(timer);
}

int timer_check_timeout(void) {
  struct timeval pass = clean_now();
  while (timer_list && tvcmp(pass, expiry_of(timer_list)) >= 0) {
    struct timer_entry *e = timer_list;
    timer_list = e->next;
    struct app_timer *t = e->timer;
    // A repeating timer (count 0 or less) is not counted down: counting
    // would wrap after 2^32 expiries (49 days of a 1 ms timer) and reach 0.
    if (e->remaining > 0 && --e->remaining == 0)
      free(e);
    else
      add_timer(e);  // from now: missed periods are not caught up
    // Last: the callback may stop, restart or destroy its own timer.
    t->callback(t->object);
  }
  if (!timer_list) return -1;
  struct timeval left;
  tvsub(expiry_of(timer_list), pass, &left);
  int64_t ms = (int64_t)left.tv_sec * 1000 + left.tv_usec / 1000;
  // A period near 2^32 ms must not turn into a negative (endless) time-out.
  return ms > INT_MAX ? INT_MAX : (int)ms;
}

bool timer_next_wait(struct timespec *wait) {
  if (!timer_list) return false;
  struct timeval now = clean_now();
  struct timeval head = expiry_of(timer_list);
  wait->tv_sec = 0;
  wait->tv_nsec = 0;
  if (tvcmp(now, head) >= 0) return true;
  struct timeval left;
  tvsub(head, now, &left);
  // The reading is cut to whole microseconds, so this never wakes early.
  wait->tv_sec = left.tv_sec;
  wait->tv_nsec = (long)left.tv_usec * 1000;
  return true;
}
