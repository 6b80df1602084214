// The event loop and its descriptor registry.
//
// One thread, no locks.  Every descriptor is registered with an object and a
// callback; app_run() polls them all with one poll() and runs the callbacks of
// the ready ones, then fires the due timers (timer.h), then polls again,
// waiting only until the next timer is due.
//
// A slot is identified by the triple (descriptor, object, callback); one
// descriptor may have several slots.  Freeing a slot only marks it (fd -1,
// events 0); the loop compacts the arrays before its next poll, so any
// callback may register or unregister any slot, its own included, while the
// dispatcher walks the arrays.
#ifndef VOK_APP_APP_H
#define VOK_APP_APP_H

#include <poll.h>

// Event bits handed to a registry callback.
enum {
  APP_EV_READ = 1,   // POLLIN or POLLPRI
  APP_EV_WRITE = 4,  // POLLOUT
  APP_EV_ERROR = 8,  // any other returned bit (POLLERR, POLLHUP, POLLNVAL, ...)
};

// callback(object, event bits, descriptor).  It may register or unregister
// any slot (its own included) and use every timer operation.  A callback
// that leaves an erroring descriptor registered is called again (and the
// error logged) in every cycle: removing it is the callback's business.
typedef void (*sock_callback_t)(void *object, int bits, int fd);

struct pfd_owner {
  void *object;
  sock_callback_t callback;
};

// Registry state, exposed for tests and diagnostics.  pfd is handed to
// poll() as it is; pfd_cb[i] owns pfd[i].  Both grow 16 slots at a time and
// never shrink.  pfd_defrag counts the slots freed since the last compaction.
extern struct pollfd *pfd;
extern struct pfd_owner *pfd_cb;
extern int pfd_size;
extern int pfd_count;
extern int pfd_defrag;

// Registers (fd, object, callback) for the poll events (low 16 bits used).
// An existing slot of the same triple only gets the new events.  Returns the
// slot's index (>= 0), or -1 when the arrays cannot grow (nothing changed).
// A slot registered from inside a callback is first served after the next
// poll.  The registry does not own fd or object.
int register_sock(int fd, int events, void *object, sock_callback_t callback);
// Frees the slot of the triple (compaction waits for the loop); a freed slot
// that was ready in the current cycle is not called.  Returns the slot index,
// or -1 when no slot matches.
int unregister_sock(int fd, void *object, sock_callback_t callback);
// Frees every slot, as unregister_sock() would one by one (compaction waits
// for the loop).  For a test that needs an empty registry, or code that
// leaves the loop for good.
void unregister_all_socks(void);
// Index of the first slot matching the triple, or -1.
int find_registered_sock(int fd, void *object, sock_callback_t callback);
// The end of a watched descriptor: unregister_sock() of the triple, then
// close(fd).  A negative fd is left alone.  close()'s result (0 for a
// negative fd).
int unregister_and_close(int fd, void *object, sock_callback_t callback);
// Moves the used slots down over the freed ones, keeping their order, and
// clears pfd_defrag.  The loop calls it; a callback that runs
// _app_schedule() gets it too, which the dispatcher tolerates.
void pfd_defragment(void);

// Runs the loop until app_quit(); returns the low 16 bits of its code.
// First it narrows the kernel's timer slack for this thread (app.cpp says
// how far; the old value is restored on return), so that the waits end when
// the next timer is due.  Each cycle:
// compact if due, poll without waiting and dispatch, one timer pass,
// compact if due, poll waiting until the next expiry (exactly, not in whole
// milliseconds; without limit when no timer is armed) and dispatch.
// A failed poll (e.g. interrupted by a signal) is logged and the loop goes
// on.  Once the quit word is set the cycle ends without waiting, and 1000
// timer passes follow before the function returns.
int app_run(void);
// One non-blocking cycle (compact if due, poll with time-out 0, dispatch,
// one timer pass), for code that runs long inside a callback.  Returns the
// timer-pass result (see timer_check_timeout()).
int _app_schedule(void);
// Waits until a registered descriptor is ready or timeout_ms passed (-1:
// without limit), compacting first; dispatches nothing and runs no timer.
// poll()'s result.  For code that runs the loop's cycles by hand with
// _app_schedule(), e.g. a test waiting for an event with a deadline.
int app_wait_ready(int timeout_ms);
// Ends the loop at the end of its current cycle: the quit word becomes code
// with its top 8 bits cleared and bits 16-23 set (non-zero even for code 0).
// It is never cleared again.
void app_quit(unsigned int code);
extern int app_quit_code;
// Runs the callbacks of up to n slots with returned events (n: the count
// poll() reported), each pushed on the logged call stack while it runs, and
// clears their returned events.  A slot with an error bit gets the line
// "error: <fd>" logged before its callback, unless the only error is a
// hang-up of a descriptor that is also readable (a peer that closed its
// end: the callback reads the end of the stream).  Used by the loop; exposed for
// tests.
void dispatch_sock_events(int n);

#endif
