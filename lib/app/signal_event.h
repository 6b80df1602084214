// Signals as events of the loop.
//
// A set of signals is turned into one callback that the loop runs like any
// other, so that no code of the program runs in signal context and no wait
// of the loop is cut short by a handler.  Every user gets the same policy:
//   1. a signalfd for the set, watched by the loop.  The signals are blocked
//      only once it is watched, so that until then they act as they always
//      did;
//   2. where that cannot be had (no descriptor left, the registry cannot
//      grow), a handler (SA_RESTART) that writes the signal's number into a
//      non-blocking pipe that the loop watches.  The signals stay unblocked,
//      so a wait of the loop that one interrupts fails and is logged there;
//   3. when neither can be had: null, logged; the signals keep whatever
//      disposition they had.
// Signals that come before the loop comes round are one event: the
// callback runs once per wake-up, with the first of them.  Give signals
// that mean different things events of their own.
//
// A signal belongs to at most one event at a time.
#ifndef VOK_LIB_APP_SIGNAL_EVENT_H
#define VOK_LIB_APP_SIGNAL_EVENT_H

#include <span>

// callback(object, signal number), on the loop.  It may use every
// operation of the loop, the timers and the registry, and destroy its own
// event.
typedef void (*signal_event_cb_t)(void *object, int sig);

struct signal_event;

// Watches the signals (at least one) as above.  The event, or null (logged).
struct signal_event *signal_event_create(std::span<const int> signals, void *object,
                                         signal_event_cb_t callback);
// Unwatches the signals and gives them back their disposition of before
// (unblocked unless they were blocked already; the old handler).  A signal
// that came and was not read yet is dropped, not handed on.  Null is
// ignored.
void signal_event_destroy(struct signal_event *ev);
// The descriptor the event reads (the signalfd, or the pipe of step 2):
// readable while a signal of the set waits to be handled, for a wait
// outside the loop that must end on one.  -1 for null.
int signal_event_fd(const struct signal_event *ev);
// 1 when the event reads a signalfd, 0 when it reads the pipe of step 2.
int signal_event_uses_signalfd(const struct signal_event *ev);
// For tests of step 2: with 0, signal_event_create() skips the signalfd
// (1 again: the normal policy).
void signal_event_allow_signalfd(int allow);

#endif
