// Millisecond timers: a binary heap of armed entries ordered by expiry, and
// beats that share one arming among many timers.
#include "lib/app/timer.h"

#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

struct timer_beat {
  struct app_timer *timer;  // its own timer: armed (repeating) while it has members
  int period;               // milliseconds, at least 1
  int64_t due_us;           // the tick its timer is armed for
  struct timer_entry *first, *last;  // the members, in joining order
  struct timer_entry *cursor;        // next member to visit in the running tick
  uint64_t ticks;                    // ticks begun so far (64 bits: never wraps)
  int members;
  bool ticking;  // inside beat_tick: joining and leaving leave the timer alone
};

namespace {

timer_clock_fn g_clock = nullptr;
struct timeval g_last_now;

constexpr int kUsecPerSec = 1000000;
constexpr int kFirstCapacity = 16;

// The store: a binary heap, g_heap[0] fires first, entry->slot is the
// entry's index.  Every timer that exists has a place in it reserved
// (g_reserved <= g_capacity), so arming never needs memory.  It grows by
// doubling and never shrinks: a burst of timers leaves a few bytes per timer
// behind, which is cheaper than reallocating.
struct timer_entry **g_heap = nullptr;
int g_count = 0;
int g_capacity = 0;
int g_reserved = 0;  // timers created and not yet destroyed
uint64_t g_armings = 0;   // sequence of every arming, for the order of ties
int g_beat_members = 0;   // members of all beats together
bool g_keep_schedule = true;  // repeating timers re-armed on their schedule

// A reading with an out-of-range microsecond part is taken as the start of
// its second (one handed in by the loop as much as the clock's own).
struct timeval cleaned(const struct timeval *at) {
  struct timeval t = *at;
  if (t.tv_usec > kUsecPerSec) t.tv_usec = 0;
  return t;
}

struct timeval clean_now() {
  struct timeval now;
  timer_now(&now);
  return cleaned(&now);
}

int64_t us_of(struct timeval tv) { return (int64_t)tv.tv_sec * kUsecPerSec + tv.tv_usec; }

struct timeval expiry_of(const struct timer_entry *e) {
  struct timeval tv;
  tv.tv_sec = e->expiry_sec;
  tv.tv_usec = e->expiry_usec;
  return tv;
}

// True when a fires before b: earlier expiry, or the same expiry armed later.
bool fires_before(const struct timer_entry *a, const struct timer_entry *b) {
  if (a->expiry_sec != b->expiry_sec) return a->expiry_sec < b->expiry_sec;
  if (a->expiry_usec != b->expiry_usec) return a->expiry_usec < b->expiry_usec;
  return a->order > b->order;
}

void place(int slot, struct timer_entry *e) {
  g_heap[slot] = e;
  e->slot = slot;
}

void sift_up(int slot) {
  struct timer_entry *e = g_heap[slot];
  while (slot > 0) {
    int parent = (slot - 1) / 2;
    if (!fires_before(e, g_heap[parent])) break;
    place(slot, g_heap[parent]);
    slot = parent;
  }
  place(slot, e);
}

void sift_down(int slot) {
  struct timer_entry *e = g_heap[slot];
  for (;;) {
    int child = 2 * slot + 1;
    if (child >= g_count) break;
    if (child + 1 < g_count && fires_before(g_heap[child + 1], g_heap[child])) child++;
    if (!fires_before(g_heap[child], e)) break;
    place(slot, g_heap[child]);
    slot = child;
  }
  place(slot, e);
}

// Moves the entry at slot, whose key changed, to where it belongs.
void resettle(int slot) {
  if (slot > 0 && fires_before(g_heap[slot], g_heap[(slot - 1) / 2]))
    sift_up(slot);
  else
    sift_down(slot);
}

bool grow_store() {
  int capacity = g_capacity ? 2 * g_capacity : kFirstCapacity;
  void *p = realloc(g_heap, sizeof *g_heap * (size_t)capacity);
  if (!p) return false;
  g_heap = static_cast<struct timer_entry **>(p);
  g_capacity = capacity;
  return true;
}

// Puts the entry, its expiry set, into the store, or moves it within.
// Each call is an arming: among equal expiries it now fires first.  The
// room was reserved when its timer was made.
void store(struct timer_entry *e) {
  e->order = ++g_armings;
  if (e->slot >= 0) {
    resettle(e->slot);
    return;
  }
  place(g_count++, e);
  sift_up(e->slot);
}

void unstore(struct timer_entry *e) {
  int slot = e->slot;
  e->slot = -1;
  struct timer_entry *last = g_heap[--g_count];
  if (last == e) return;
  place(slot, last);
  resettle(slot);
}

void set_expiry_us(struct timer_entry *e, int64_t us) {
  e->expiry_sec = (int)(us / kUsecPerSec);
  e->expiry_usec = (int)(us % kUsecPerSec);
}

// The clock plus the timer's period.
void set_expiry_from_now(struct timer_entry *e) {
  struct timeval now = clean_now();
  unsigned period = (unsigned)e->timer->period;
  // Unsigned arithmetic: a huge period must not overflow a signed int.
  unsigned sec = (unsigned)now.tv_sec + period / 1000;
  unsigned usec = (unsigned)now.tv_usec + (period % 1000) * 1000;
  if (usec >= (unsigned)kUsecPerSec) {
    usec -= kUsecPerSec;
    sec++;
  }
  e->expiry_sec = (int)sec;
  e->expiry_usec = (int)usec;
}

// Re-arms a repeating entry that fires at the pass: a period after its
// expiry, so that the lateness of one firing does not delay the next (64
// timers of 1 ms fire 1,000 times a second, not 970).  A pass a whole period
// or more late starts its schedule afresh a period after the pass: missed
// periods are not caught up.  The same arming, so it keeps its order among
// equal expiries, and the pass's own reading is all the clock it needs.
// Without exact waits (timer_keep_schedule) every re-arming is a period
// after the pass, so that timers one pass served stay together.
void rearm_after(struct timer_entry *e, struct timeval pass) {
  int64_t period = (int64_t)(unsigned)e->timer->period * 1000;
  int64_t expiry = us_of(expiry_of(e));
  int64_t at = us_of(pass);
  int64_t next = expiry + period;
  // A period of 0 fires once per pass, never twice in one.
  if (!g_keep_schedule || next <= at) next = at + (period > 0 ? period : 1);
  set_expiry_us(e, next);
  resettle(e->slot);
}

bool is_due(const struct timer_entry *e, struct timeval at) {
  return tvcmp(at, expiry_of(e)) >= 0;
}

// ---- beats ----

void beat_tick(void *object);

bool disarm(struct timer_entry *e);

void beat_stop(struct timer_beat *b) {
  struct timer_entry *own = &b->timer->entry;
  if (own->slot >= 0) unstore(own);
}

// Arms the beat's own timer for its due tick.
void beat_arm(struct timer_beat *b) {
  struct timer_entry *own = &b->timer->entry;
  own->remaining = 0;  // repeating: the pass keeps it in the store
  set_expiry_us(own, b->due_us);
  store(own);
}

void beat_unlink(struct timer_entry *e) {
  struct timer_beat *b = e->beat;
  if (b->cursor == e) b->cursor = e->beat_next;
  if (e->beat_prev) e->beat_prev->beat_next = e->beat_next;
  else b->first = e->beat_next;
  if (e->beat_next) e->beat_next->beat_prev = e->beat_prev;
  else b->last = e->beat_prev;
  e->beat = nullptr;
  e->beat_prev = e->beat_next = nullptr;
  b->members--;
  g_beat_members--;
  // The last member gone: idle, no wake-ups (a running tick decides at its end).
  if (b->members == 0 && !b->ticking) beat_stop(b);
}

void beat_append(struct timer_beat *b, struct timer_entry *e) {
  e->beat = b;
  e->joined = b->ticks;
  e->beat_next = nullptr;
  e->beat_prev = b->last;
  if (b->last) b->last->beat_next = e;
  else b->first = e;
  b->last = e;
  b->members++;
  g_beat_members++;
}

// The next slot of the schedule after the one just served.  Slots that have
// come already (the loop was late by a period or more) are skipped, not made
// up: making them up would write bytes back to back.
void beat_advance(struct timer_beat *b) {
  int64_t period = (int64_t)b->period * 1000;
  int64_t now = us_of(clean_now());
  b->due_us += period;
  if (b->due_us <= now) b->due_us += ((now - b->due_us) / period + 1) * period;
}

// The beat's own timer callback: every member once, in joining order, then
// the next tick on the schedule.  The pass re-armed the timer from now
// before calling this; it is moved to the scheduled time here, so lateness
// does not add up.
void beat_tick(void *object) {
  struct timer_beat *b = static_cast<struct timer_beat *>(object);
  // A member that runs a loop cycle of its own (_app_schedule) for long
  // enough could meet the next tick inside this one: that one is skipped.
  if (b->ticking) return;
  b->ticks++;
  b->ticking = true;
  // The cursor lets a callback stop, destroy or start any member, itself
  // included; members that join now have joined == ticks and wait.
  for (struct timer_entry *e = b->first; e; e = b->cursor) {
    b->cursor = e->beat_next;
    if (e->joined < b->ticks) e->timer->callback(e->timer->object);
  }
  b->cursor = nullptr;
  b->ticking = false;
  if (b->members == 0) {
    beat_stop(b);
    return;
  }
  beat_advance(b);
  beat_arm(b);
}

bool is_beat_timer(const struct app_timer *t) { return t->callback == beat_tick; }

// Disarms the entry wherever it is; true when it was armed.
bool disarm(struct timer_entry *e) {
  if (e->slot >= 0) {
    unstore(e);
    return true;
  }
  if (e->beat) {
    beat_unlink(e);
    return true;
  }
  return false;
}

}  // namespace

void timer_now(struct timeval *now) {
  if (g_clock) {
    g_clock(now);
  } else {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    now->tv_sec = ts.tv_sec;
    now->tv_usec = ts.tv_nsec / 1000;
  }
  g_last_now = *now;
}

void timer_last_now(struct timeval *now) { *now = g_last_now; }

void timer_set_clock(timer_clock_fn clock) { g_clock = clock; }

void timer_keep_schedule(bool on) { g_keep_schedule = on; }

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
  if (g_reserved == g_capacity && !grow_store()) return nullptr;
  struct app_timer *t = static_cast<struct app_timer *>(malloc(sizeof *t));
  if (!t) return nullptr;
  g_reserved++;
  t->period = period_ms;
  t->object = object;
  t->callback = callback;
  t->name = name;
  memset(&t->entry, 0, sizeof t->entry);
  t->entry.timer = t;
  t->entry.slot = -1;
  return t;
}

void add_timer(struct timer_entry *entry) {
  if (entry->beat) beat_unlink(entry);
  set_expiry_from_now(entry);
  store(entry);
}

// A null timer is one never created: not armed.
int remove_timer(struct app_timer *timer) { return timer && disarm(&timer->entry) ? 0 : -1; }

void start_timer(struct app_timer *timer, int count) {
  timer->entry.remaining = count;
  add_timer(&timer->entry);
}

int stop_timer(struct app_timer *timer) { return remove_timer(timer); }

void stop_all_timers(void) {
  while (g_count > 0) {
    struct timer_entry *e = g_heap[g_count - 1];
    // Members are reached through their beat, whose timer is in the store
    // while it has any.
    if (is_beat_timer(e->timer)) {
      struct timer_beat *b = static_cast<struct timer_beat *>(e->timer->object);
      while (b->first) beat_unlink(b->first);
    }
    if (e->slot >= 0) unstore(e);
  }
}

void destroy_timer(struct app_timer *timer) {
  if (!timer) return;
  remove_timer(timer);
  g_reserved--;
  free(timer);
}

int timer_fire_due(const struct timeval *at) {
  struct timeval pass = cleaned(at);
  int fired = 0;
  while (g_count > 0 && is_due(g_heap[0], pass)) {
    struct timer_entry *e = g_heap[0];
    struct app_timer *t = e->timer;
    // A repeating timer (count 0 or less) is not counted down: counting
    // would wrap after 2^32 expiries (49 days of a 1 ms timer) and reach 0.
    if (e->remaining > 0 && --e->remaining == 0) {
      unstore(e);
    } else {
      rearm_after(e, pass);
    }
    // Last: the callback may stop, restart or destroy its own timer.
    t->callback(t->object);
    fired++;
  }
  return fired;
}

bool timer_due_at(const struct timeval *at) { return g_count > 0 && is_due(g_heap[0], cleaned(at)); }

int timer_check_timeout(void) {
  struct timeval pass = clean_now();
  timer_fire_due(&pass);
  if (g_count == 0) return -1;
  struct timeval left;
  tvsub(expiry_of(g_heap[0]), pass, &left);
  int64_t ms = (int64_t)left.tv_sec * 1000 + left.tv_usec / 1000;
  // A period near 2^32 ms must not turn into a negative (endless) time-out.
  return ms > INT_MAX ? INT_MAX : (int)ms;
}

bool timer_next_wait(struct timespec *wait) {
  if (g_count == 0) return false;
  struct timeval now = clean_now();
  return timer_wait_from(&now, wait);
}

bool timer_wait_from(const struct timeval *at, struct timespec *wait) {
  if (g_count == 0) return false;
  struct timeval now = cleaned(at);
  struct timeval head = expiry_of(g_heap[0]);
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

bool timer_armed(const struct app_timer *timer) {
  return timer->entry.slot >= 0 || timer->entry.beat != nullptr;
}

bool timer_expiry(const struct app_timer *timer, struct timeval *when) {
  const struct timer_entry *e = &timer->entry;
  if (e->beat) e = &e->beat->timer->entry;
  if (e->slot < 0) return false;
  *when = expiry_of(e);
  return true;
}

int timer_armed_count(void) { return g_count + g_beat_members; }

int timers_armed(struct app_timer **out, int max) {
  int total = timer_armed_count();
  if (!out || max <= 0 || g_count == 0) return total;
  struct timer_entry **sorted =
      static_cast<struct timer_entry **>(malloc(sizeof *sorted * (size_t)g_count));
  if (!sorted) return -1;
  memcpy(sorted, g_heap, sizeof *sorted * (size_t)g_count);
  std::sort(sorted, sorted + g_count, fires_before);
  int n = 0;
  for (int i = 0; i < g_count && n < max; i++) {
    struct app_timer *t = sorted[i]->timer;
    out[n++] = t;
    if (!is_beat_timer(t)) continue;
    const struct timer_beat *b = static_cast<const struct timer_beat *>(t->object);
    for (const struct timer_entry *m = b->first; m && n < max; m = m->beat_next) out[n++] = m->timer;
  }
  free(sorted);
  return total;
}

struct timer_beat *timer_beat_create(int period_ms, const char *name) {
  struct timer_beat *b = static_cast<struct timer_beat *>(calloc(1, sizeof *b));
  if (!b) return nullptr;
  b->period = period_ms < 1 ? 1 : period_ms;
  b->timer = _create_timer(b->period, b, beat_tick, name);
  if (!b->timer) {
    free(b);
    return nullptr;
  }
  return b;
}

void timer_beat_destroy(struct timer_beat *beat) {
  if (!beat) return;
  while (beat->first) beat_unlink(beat->first);
  destroy_timer(beat->timer);
  free(beat);
}

void start_timer_on_beat(struct app_timer *timer, struct timer_beat *beat) {
  struct timer_entry *e = &timer->entry;
  if (e->beat == beat) return;
  disarm(e);
  if (beat->members == 0 && !beat->ticking) {
    // Idle: the schedule starts now, its first tick one period away.
    beat->due_us = us_of(clean_now()) + (int64_t)beat->period * 1000;
    beat_arm(beat);
  }
  beat_append(beat, e);
}

int timer_beat_members(const struct timer_beat *beat) { return beat->members; }
