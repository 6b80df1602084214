// The event loop and its descriptor registry.
//
// One thread, no locks.  Every descriptor is registered with an object and a
// callback; app_run() waits for all of them on one epoll instance
// (level-triggered: a descriptor that stays ready is reported at every wait)
// and runs the callbacks of the ready ones, then the due timers (timer.h).
// A wait costs in proportion to the descriptors that are ready, not to those
// registered, so idle lines cost the loop nothing.
//
// Slots.  A slot is the triple (descriptor, object, callback); one
// descriptor may have several slots, each called with its own bits.  The
// registry does not own descriptors or objects.  Unregister a descriptor's
// slots before closing it: the kernel forgets a closed descriptor, so a slot
// left behind is never called again.  A descriptor that epoll cannot watch
// is still served the way poll() would serve it: a regular file is always
// ready for reading and writing, a descriptor that is not open reports an
// error at every cycle.
//
// Dispatch order.  The ready slots of one wait are called in the order the
// slots were registered, the oldest first (a triple registered again with
// new events keeps its place), each once.
//
// What a callback may do: register or unregister any slot, its own
// included; use every timer operation (destroy timers, its own included);
// run _app_schedule().  A slot unregistered by an earlier callback of the
// same cycle is not called, even when its descriptor was ready; a slot
// registered during a cycle is first served after the next wait; a slot
// that a nested _app_schedule() already served is not called again by the
// cycle around it.
#ifndef VOK_APP_APP_H
#define VOK_APP_APP_H

#include <poll.h>

// Event bits handed to a registry callback.
enum {
  APP_EV_READ = 1,   // POLLIN or POLLPRI
  APP_EV_WRITE = 4,  // POLLOUT
  APP_EV_ERROR = 8,  // any other returned bit (POLLERR, POLLHUP, POLLNVAL, ...)
};

// callback(object, event bits, descriptor).  See above for what it may do.
// A slot with an error bit gets the line "error: <fd>" logged before its
// callback runs, unless the only error is a hang-up of a descriptor that is
// also readable (a peer that closed its end: the callback reads the end of
// the stream).  A callback that leaves an erroring descriptor registered is
// called again (and the error logged) in every cycle: removing it is the
// callback's business.
typedef void (*sock_callback_t)(void *object, int bits, int fd);

// Registers (fd, object, callback) for the poll events (POLLIN, POLLOUT,
// ...; low 16 bits used).  An existing slot of the same triple only gets
// the new events, which cannot fail.  Returns 0, or -1 when memory runs
// out, the kernel refuses to watch more descriptors or fd is negative
// (nothing changed then).  So register a descriptor where it is made, with
// a failure path there; later changes of its events use set_sock_events().
[[nodiscard]] int register_sock(int fd, int events, void *object, sock_callback_t callback);
// Gives the registered slot of the triple new events (0: none; errors and
// hang-ups are still reported).  Cannot fail: everything the slot needs was
// reserved by register_sock().  No effect without such a slot.
void set_sock_events(int fd, int events, void *object, sock_callback_t callback);
// Tells the loop that the slot's callback read everything its descriptor
// held (a datagram socket read until it would block).  A slot drained 4
// times within a millisecond, or again within a millisecond after a rest,
// is flooded: it rests, its events not watched (errors and hang-ups still
// are) for up to 1 ms, and then what came meanwhile is read in one go.  A
// flood then costs about one wake-up a millisecond, shared by every resting
// slot, instead of one per few datagrams; the other slots are watched as
// before, so one descriptor's flood does not delay another's events, and
// its own datagrams stay in their order, at most a rest late.  No effect
// without such a slot.
void sock_drained(int fd, void *object, sock_callback_t callback);
// Whether the slot of the triple rests now (sock_drained).
bool sock_resting(int fd, void *object, sock_callback_t callback);
// Frees the slot of the triple; a freed slot that was ready in the current
// cycle is not called.  Returns 0, or -1 when no slot matches.
int unregister_sock(int fd, void *object, sock_callback_t callback);
// Frees every slot of the object (any descriptor, any callback).  Returns
// how many were freed.
int unregister_socks_of(void *object);
// Frees every slot, as unregister_sock() would one by one.  For a test that
// needs an empty registry, or code that leaves the loop for good.
void unregister_all_socks(void);
// The end of a watched descriptor: unregister_sock() of the triple, then
// close(fd).  A negative fd is left alone.  close()'s result (0 for a
// negative fd).
int unregister_and_close(int fd, void *object, sock_callback_t callback);

// ---- asking the registry (tests and diagnostics) ----------------------------

// The slot's place in dispatch order (0: registered first of those still
// registered), or -1 when no slot matches.  Costs a walk of the registry.
int find_registered_sock(int fd, void *object, sock_callback_t callback);
// Number of slots of the descriptor; with fd -1, of every descriptor.
int registered_sock_count(int fd);

// ---- the loop -----------------------------------------------------------------

// Runs the loop until app_quit(); returns the low 16 bits of its code.
// First it narrows the kernel's timer slack for this thread (app.cpp says
// how far; the old value is restored on return), so that the waits end when
// the next timer is due.  Each cycle:
//   1. one wait, until a descriptor is ready or the next timer is due
//      (to the microsecond; a kernel without epoll_pwait2 gets waits of
//      10 ms or more in whole milliseconds, rounded up; without limit when
//      no timer is armed);
//   2. the clock is read, so that timer_last_now() is the time of the
//      event that ended the wait while its callbacks run;
//   3. the ready slots are dispatched;
//   4. the timer pass (timer_check_timeout()).
// The rule between descriptors and timers: a timer pass begins only when
// every descriptor that was ready at its start has been served.  When the
// wait ended on descriptors and a timer fell due while they were served,
// the loop looks once more without waiting, and dispatches, before the
// pass; so a datagram already queued when its answer timer falls due is
// read before that timer fires.
// A failed wait (e.g. interrupted by a signal) is logged and the loop goes
// on.  Once the quit word is set the cycle ends without waiting again, and
// 1000 timer passes follow before the function returns.
int app_run(void);
// One non-blocking cycle (a wait that does not wait, the clock read,
// dispatch, one timer pass), for code that runs long inside a callback.
// Returns the timer-pass result (see timer_check_timeout()).
int _app_schedule(void);
// Waits until a registered descriptor is ready or timeout_ms passed (-1:
// without limit); dispatches nothing and runs no timer, so what was ready
// stays ready for the next cycle.  Returns the number of ready descriptors,
// 0 at the time-out, or -1 (errno set).  For code that runs the loop's
// cycles by hand with _app_schedule(), e.g. a test waiting for an event
// with a deadline.
int app_wait_ready(int timeout_ms);
// Ends the loop at the end of its current cycle: the quit word becomes code
// with its top 8 bits cleared and bits 16-23 set (non-zero even for code 0).
// It is never cleared again.
void app_quit(unsigned int code);
extern int app_quit_code;

#endif
