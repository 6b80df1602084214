// Millisecond timers of the event loop.
//
// Times are (seconds, microseconds) values of CLOCK_MONOTONIC, so a wall
// clock stepped by NTP does not stall or bunch the timers.  Tests may replace
// the clock with timer_set_clock() and move it by hand.
//
// The armed timers are kept in one store (the loop's only one), ordered by
// expiry; among equal expiries the timer armed last fires first.  A timer has
// at most one arming.  Arming, re-arming and stopping cost about the same
// whether ten or ten thousand timers are armed: the store is a binary heap
// and each timer knows its place in it, so nothing is walked; an operation
// moves an entry at most log2(n) levels, and usually one or two (a new
// expiry is mostly later than the others).  Every timer's place in the
// store is reserved when the timer is made, so arming needs no memory and
// cannot fail.  Ask the store with timer_armed(), timer_expiry() and
// timers_armed(); never look inside.
//
// A repeating timer is re-armed on its own schedule, a period after the
// expiry just processed, so that a late firing does not delay the next; a
// pass a whole period or more late restarts the schedule a period after
// that pass (missed periods are not caught up).  The re-arming happens
// before its callback runs, so inside the callback stop_timer() stops it,
// start_timer() restarts its period from that moment and destroy_timer()
// may free it.  A re-armed timer keeps its place among timers of the same
// expiry (it is the same arming).  A loop whose waits end only to the
// millisecond or so turns the schedule off (timer_keep_schedule): then each
// re-arming is a period after the pass, which keeps the timers that one
// pass served together, instead of each waking the loop on its own.
//
// A beat (timer_beat_create) is one shared tick for many timers that must
// run at the same pace: its members' callbacks all run at each tick, and the
// ticks keep an absolute schedule, so a late tick does not delay the ones
// after it.  The serial lines' byte writers use one.
#ifndef VOK_APP_TIMER_H
#define VOK_APP_TIMER_H

#include <stdint.h>
#include <sys/time.h>
#include <time.h>

typedef void (*timer_callback_t)(void *object);

struct app_timer;
struct timer_beat;

// The arming of a timer, held inside its record.  Private to the timer code:
// ask with the functions below.
struct timer_entry {
  struct app_timer *timer;  // the record this arming belongs to
  int expiry_sec;
  int expiry_usec;
  int remaining;            // expiries left; 0 or less repeats until stopped
  uint64_t order;           // arming sequence: the later of equal expiries fires first
  int slot;                 // place in the store, -1 when not in it
  struct timer_beat *beat;  // the beat it is a member of, or null
  struct timer_entry *beat_prev, *beat_next;  // the beat's members, in joining order
  uint64_t joined;          // the beat's tick count when it joined
};

// A timer record, created and destroyed by its owner.  The owner may write
// period at any time; it applies from the next arming.
struct app_timer {
  int period;                 // milliseconds (taken as unsigned)
  void *object;               // handed to callback
  timer_callback_t callback;  // called at each expiry
  const char *name;           // label only
  struct timer_entry entry;   // private: its arming
};

// New timer, not armed; null when memory runs out.  Its place in the store
// is reserved now, so that arming it can never fail.  The caller owns it
// and frees it with destroy_timer() (never free() a timer).  name is
// stored, not copied.
struct app_timer *_create_timer(int period_ms, void *object, timer_callback_t callback,
                                const char *name);
#define create_timer(period, object, callback) _create_timer(period, object, callback, #callback)
// Arms the timer for count expiries (0 or less: repeat until stopped); an
// armed timer restarts its period from now (it never gets two armings), and
// a beat's member leaves its beat.  Cannot fail (see create_timer).
void start_timer(struct app_timer *timer, int count);
// Disarms the timer (in the store or on a beat): 0 when it was armed, -1
// when it was not.
int stop_timer(struct app_timer *timer);
// Disarms every timer, of the store and of the beats (for a process that
// stops: the loop's last passes then fire nothing).  The records stay their
// owners'.
void stop_all_timers(void);
// Disarms and frees the timer and its reserved place (null is ignored); a
// callback may destroy its own timer.
void destroy_timer(struct app_timer *timer);
// One timer pass: reads the clock once and fires every timer due at that
// reading, in store order.  Returns the milliseconds from that reading to the
// next expiry, rounded towards zero (so 0 when less than 1 ms is left, and
// at most INT_MAX), or -1 when no timer is armed.
int timer_check_timeout(void);
// Exact time from now until the next expiry (0 when it is due) in *wait;
// false when no timer is armed.  The loop waits this long instead of the
// rounded milliseconds, so it neither spins nor fires a millisecond late.
bool timer_next_wait(struct timespec *wait);
// Sets the entry's expiry to the clock plus its timer's period and puts it
// into the store (an entry already there moves to its new place).  The
// entry is its timer's own (&timer->entry).  Cannot fail.
void add_timer(struct timer_entry *entry);
// Disarms the timer: 0, or -1 when it was not armed.
int remove_timer(struct app_timer *timer);

// ---- the loop's timer pass on its own clock reading ---------------------------
// The loop reads the clock when a wait returns and hands that reading on,
// instead of each step reading it again.  A reading with an out-of-range
// microsecond part is taken as the start of its second, as everywhere.

// The timer pass at *at: fires every timer due at that reading, in store
// order, as timer_check_timeout() does.  Returns how many callbacks ran.
int timer_fire_due(const struct timeval *at);
// True when the first timer of the store is due at *at.
bool timer_due_at(const struct timeval *at);
// Time from *at until the next expiry (0 when it is due) in *wait; false
// when no timer is armed.
bool timer_wait_from(const struct timeval *at, struct timespec *wait);

// ---- asking the store (the only way tests and diagnostics look inside) ----

// True while the timer is armed: in the store, or a member of a beat.
bool timer_armed(const struct app_timer *timer);
// The timer's next expiry in *when (for a beat's member: its beat's next
// tick); false when it is not armed.
bool timer_expiry(const struct app_timer *timer, struct timeval *when);
// Number of armed timers (the store's and the beats' members).
int timer_armed_count(void);
// Up to max armed timers into out, in firing order; a beat's members follow
// their beat's own timer, in the order they fire at its ticks.  Returns how
// many are armed (which may be more than max).  Costs a sort: for tests and
// diagnostics, not for the service's own paths.
int timers_armed(struct app_timer **out, int max);

// ---- beats ------------------------------------------------------------------

// A new beat of period_ms (at least 1), idle; null when memory runs out.
// Its own timer is named name.  An idle beat holds no arming, so costs no
// wake-ups.
struct timer_beat *timer_beat_create(int period_ms, const char *name);
// Disarms every member and frees the beat (null is ignored).  Not from
// inside one of its members' callbacks.
void timer_beat_destroy(struct timer_beat *beat);
// Makes the timer a member of the beat: from the beat's next tick on, its
// callback runs once at every tick until the timer is stopped, destroyed or
// started on its own again (start_timer).  A member joining during a tick is
// first served at the next one, so it never runs twice in one tick; a timer
// that is already a member keeps its place; one armed elsewhere is moved.
// An idle beat starts: its first tick one period from now, tick k at that
// start plus k periods.  A tick that comes late does not delay the next one;
// ticks missed altogether (a stalled loop) are skipped, not made up.  So a
// member runs at most once per slot of the schedule: over any n of its runs
// at least n - 1 periods pass, less the lateness of the first.  The beat
// goes idle when its last member leaves.  Cannot fail.
void start_timer_on_beat(struct app_timer *timer, struct timer_beat *beat);
// The number of the beat's members.
int timer_beat_members(const struct timer_beat *beat);

// ---- time values and the clock -----------------------------------------------

// 1 when a is later, -1 when earlier, 0 when equal (seconds first).
int tvcmp(struct timeval a, struct timeval b);
// *result = a - b: microseconds subtracted (1000000 added and a second
// borrowed when negative), then seconds.
void tvsub(struct timeval a, struct timeval b, struct timeval *result);

// The timers' clock: CLOCK_MONOTONIC unless a test set another source.
void timer_now(struct timeval *now);
// The last reading timer_now() returned (to whichever caller), without
// reading the clock again.  For time stamps that must cost no system call
// on a target without a fast clock.  Inside a descriptor callback run by
// the loop it is the time the loop's wait returned (or later, when an
// earlier callback armed a timer); inside a timer callback, the time of
// its pass or later.
void timer_last_now(struct timeval *now);
// Whether repeating timers keep their schedule (true until set; see above).
void timer_keep_schedule(bool on);
typedef void (*timer_clock_fn)(struct timeval *now);
// Replaces the clock (null restores CLOCK_MONOTONIC).  For tests: the real
// wait of the loop still sleeps in real time.
void timer_set_clock(timer_clock_fn clock);

#endif
