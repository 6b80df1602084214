// Millisecond timers of the event loop.
//
// Times are (seconds, microseconds) values of CLOCK_MONOTONIC, so a wall
// clock stepped by NTP does not stall or bunch the timers.  Tests may replace
// the clock with timer_set_clock() and move it by hand.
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

// New timer, not armed; null when memory runs out.
struct app_timer *_create_timer(int period_ms, void *object, timer_callback_t callback,
                                const char *name);
#define create_timer(period, object, callback) _create_timer(period, object, callback, #callback)
// Arms the timer for count expiries (-1: repeat until stopped); an armed
// timer restarts its period from now.  0, or -1 when memory runs out (the
// timer is then disarmed).
int start_timer(struct app_timer *timer, int count);
// 0 when the timer was armed, -1 when it was not.
int stop_timer(struct app_timer *timer);
// Disarms and frees the timer; a callback may destroy its own timer.
void destroy_timer(struct app_timer *timer);
// One timer pass: fires every due timer (re-armed or disarmed before its
// callback runs).  Returns the milliseconds until the next expiry, rounded
// towards zero, or -1 when no timer is armed.
int timer_check_timeout(void);
// Exact time until the next expiry (0 when due); false when none is armed.
// The loop waits this long instead of the rounded milliseconds.
bool timer_next_wait(struct timespec *wait);
// Sets the entry's expiry from the clock and its timer's period and inserts it.
int add_timer(struct timer_entry *entry);
// Unlinks and frees the timer's armed entry: 0, or -1 when it had none.
int remove_timer(struct app_timer *timer);

// 1 when a is later, -1 when earlier, 0 when equal.
int tvcmp(struct timeval a, struct timeval b);
// *result = a - b, borrowing a second when the microseconds go negative.
void tvsub(struct timeval a, struct timeval b, struct timeval *result);

// The timers' clock: CLOCK_MONOTONIC unless a test set another source.
void timer_now(struct timeval *now);
typedef void (*timer_clock_fn)(struct timeval *now);
// Replaces the clock (null restores CLOCK_MONOTONIC).
void timer_set_clock(timer_clock_fn clock);

#endif
