// The event loop and its descriptor registry.
//
// One thread, no locks.  Every descriptor is registered with an object and a
// callback; app_run() polls them all with one poll() and runs the callbacks of
// the ready ones, then fires the due timers (timer.h), then polls again,
// waiting only until the next timer is due.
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
// any slot (its own included) and use every timer operation.
typedef void (*sock_callback_t)(void *object, int bits, int fd);

struct pfd_owner {
  void *object;
  sock_callback_t callback;
};

// Registry state, exposed for tests and diagnostics.
extern struct pollfd *pfd;
extern struct pfd_owner *pfd_cb;
extern int pfd_size;
extern int pfd_count;
extern int pfd_defrag;

// Registers (fd, object, callback) for the poll events; an existing slot of
// the same triple only gets the new events.  Returns >= 0, or -1 when the
// arrays cannot grow.
int register_sock(int fd, int events, void *object, sock_callback_t callback);
// Frees the slot of the triple (compaction waits for the loop).  Returns the
// slot index, or -1 when no slot matches.
int unregister_sock(int fd, void *object, sock_callback_t callback);
// Index of the first slot matching the triple, or -1.
int find_registered_sock(int fd, void *object, sock_callback_t callback);
// Moves the used slots down over the freed ones, keeping their order.
void pfd_defragment(void);

// Runs the loop until app_quit(); returns the low 16 bits of its code.
int app_run(void);
// One non-blocking cycle (poll with time-out 0, dispatch, one timer pass),
// for code that runs long inside a callback.  Returns the timer-pass result.
int _app_schedule(void);
// Ends the loop at its next check.
void app_quit(unsigned int code);
// Runs the callbacks of up to n slots with returned events (n: the count
// poll() reported), then clears their returned events.  Used by the loop;
// exposed for tests.
void dispatch_sock_events(int n);
extern int app_quit_code;

#endif
