// Millisecond timers of the event loop.
//
// Times are (seconds, microseconds) values of CLOCK_MONOTONIC, so a wall
// clock stepped by NTP does not stall or bunch the timers.  Tests may replace
// the clock with timer_set_clock() and move it by hand.
//
// The armed entries form timer_list, sorted by expiry; among equal expiries
// the entry armed last comes first.  A timer has at most one armed entry.
// A repeating timer is re-armed from the moment its expiry is processed
// (missed periods are not caught up), and that happens before its callback
// runs, so inside the callback stop_timer() stops it, start_timer() restarts
// its period from that moment and destroy_timer() may free it.
#ifndef VOK_APP_TIMER_H
#define VOK_APP_TIMER_H

#include <sys/time.h>
#include <time.h>

typedef void (*timer_callback_t)(void *object);

// A timer record, created and destroyed by its owner.  The owner may write
// period at any time; it applies from the next arming.
struct app_timer {
  int period;                 // milliseconds (taken as unsigned)
  void *object;               // handed to callback
  timer_callback_t callback;  // called at each expiry
  const char *name;           // label only
};

// An armed entry, owned by the timer list.
struct timer_entry {
  struct app_timer *timer;
  int expiry_sec;
  int expiry_usec;
  int remaining;  // expiries left; 0 or less repeats until stopped
  struct timer_entry *next;
};

extern struct timer_entry *timer_list;

// New timer, not armed; null when memory runs out.  The caller owns it and
// frees it with destroy_timer() (never free() an armed timer).  name is
// stored, not copied.
struct app_timer *_create_timer(int period_ms, void *object, timer_callback_t callback,
                                const char *name);
#define create_timer(period, object, callback) _create_timer(period, object, callback, #callback)
// Arms the timer for count expiries (0 or less: repeat until stopped); an
// armed timer restarts its period from now (it never gets two entries).
// Returns 0, or -1 when memory runs out (the timer is then disarmed).
int start_timer(struct app_timer *timer, int count);
// Disarms the timer: 0 when it was armed, -1 when it was not.
int stop_timer(struct app_timer *timer);
// Disarms and frees the timer (null is ignored); a callback may destroy its
// own timer.
void destroy_timer(struct app_timer *timer);
// One timer pass: reads the clock once and fires every timer due at that
// reading, in list order.  Returns the milliseconds from that reading to the
// next expiry, rounded towards zero (so 0 when less than 1 ms is left, and
// at most INT_MAX), or -1 when no timer is armed.
int timer_check_timeout(void);
// Exact time from now until the next expiry (0 when it is due) in *wait;
// false when no timer is armed.  The loop waits this long instead of the
// rounded milliseconds, so it neither spins nor fires a millisecond late.
bool timer_next_wait(struct timespec *wait);
// Sets the entry's expiry to the clock plus its timer's period and inserts
// it into timer_list.  Returns 0.
int add_timer(struct timer_entry *entry);
// Unlinks and frees the timer's armed entry: 0, or -1 when it had none.
int remove_timer(struct app_timer *timer);

// 1 when a is later, -1 when earlier, 0 when equal (seconds first).
int tvcmp(struct timeval a, struct timeval b);
// *result = a - b: microseconds subtracted (1000000 added and a second
// borrowed when negative), then seconds.
void tvsub(struct timeval a, struct timeval b, struct timeval *result);

// The timers' clock: CLOCK_MONOTONIC unless a test set another source.
void timer_now(struct timeval *now);
// The last reading timer_now() returned (to whichever caller: every arming
// and every timer pass reads the clock), without reading the clock again.
// For time stamps that must cost no system call on a target without a
// fast clock; it is as old as the last timer operation.
void timer_last_now(struct timeval *now);
typedef void (*timer_clock_fn)(struct timeval *now);
// Replaces the clock (null restores CLOCK_MONOTONIC).  For tests: the real
// wait of the loop still sleeps in real time.
void timer_set_clock(timer_clock_fn clock);

#endif
