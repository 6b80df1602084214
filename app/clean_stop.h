// The stop of the service on SIGTERM and SIGINT, and on SIGQUIT, SIGUSR2,
// SIGALRM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF and SIGPWR, whose default
// action would end the process without it.
//
// The signals are an event of the loop (lib/app/signal_event.h: a
// signalfd, or a handler and a pipe where there is none), so that the stop
// is an ordinary callback of the loop.  It logs one
// line, destroys the channels (their sockets closed, the socket files of
// the telephony links removed), unwatches every other descriptor and
// disarms every other timer, so that nothing new goes to the server, the
// telephony process or a module on the way out, and ends the loop; main()
// then returns 0.
#ifndef VOK_APP_CLEAN_STOP_H
#define VOK_APP_CLEAN_STOP_H

#include <span>

// Watches the stop signals.  Call before the first socket is made, so
// that a signal during the start-up waits for the loop instead of ending
// the process with its sockets left behind.  0, or -1 (logged) when the
// signals cannot be watched: they then end the process as before.
int clean_stop_init(void);

// The stop signals.
std::span<const int> clean_stop_signals(void);

// The descriptor of the stop signals, readable while one waits to be
// handled (signal_event_fd()), or -1.
int clean_stop_fd(void);

// Signal-event callback: stops on the signal.
void clean_stop_signal(void *object, int sig);

// The stop itself: logs "stopping on <signal name>", destroys the channels,
// ends what traffic is left and asks the loop to end with status 0.
void clean_stop(int sig);

#endif
