// The stop of the service on SIGTERM and SIGINT.
//
// The two signals are blocked and read from a signalfd that the event loop
// watches, so that no handler ever runs in signal context and no poll is
// interrupted: the stop is an ordinary callback of the loop.  It logs one
// line, destroys the channels (their sockets closed, the socket files of
// the telephony links removed), unwatches every other descriptor and
// disarms every other timer, so that nothing new goes to the server, the
// telephony process or a module on the way out, and ends the loop; main()
// then returns 0.
#ifndef VOK_APP_CLEAN_STOP_H
#define VOK_APP_CLEAN_STOP_H

// Blocks SIGTERM and SIGINT and watches them.  Call before the first socket
// is made, so that a signal during the start-up waits for the loop instead
// of ending the process with its sockets left behind.  0, or -1 (logged)
// when the signals cannot be watched: they then end the process as before.
int clean_stop_init(void);

// The signal descriptor (readable while a stop signal waits), or -1.
int clean_stop_fd(void);

// Registry callback of the signal descriptor: reads one signal and stops.
void clean_stop_signal(void *object, int bits, int fd);

// The stop itself: logs "stopping on <signal name>", destroys the channels,
// ends what traffic is left and asks the loop to end with status 0.
void clean_stop(int sig);

#endif
