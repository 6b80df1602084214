// SIGHUP, which a terminal's hang-up or an operator's "reload" sends: it
// never ends the service.  It reads the options again (the command line,
// the options files, under the same trust rule as at the start) and takes
// up what a running service can change: the module monitor's period, the
// gate of the server's commands (its windows, refuse-machine-reboot,
// verify-server-digest).  Options that only a start can apply
// (status-socket, status-group, lock-file, telephony-user, syslog,
// log-time, defaults) and the gateway's settings stay as they are; one line
// says what was taken up and which changed options need a restart.  The
// connection to the system log is opened afresh (for a log daemon that was
// restarted or replaced).  Options that a start would refuse (a period or
// window out of range, a security switch that is neither on nor off, a
// file a user can write) are not taken up: the service goes on with those
// of before, and the line says so.
//
// At most one reload a second: the signals that come sooner are served by
// one reload when the second is up, whose line counts them ("SIGHUP (12
// signals): ...").
//
// Nothing in the service may keep a text of the option store across a
// reload (every option is looked up when it is used): the store of before
// is freed.
#ifndef VOK_APP_HANGUP_H
#define VOK_APP_HANGUP_H

// Watches SIGHUP (lib/app/signal_event.h) and keeps the command line for
// the reloads.  Call at the start, before anything a hang-up could cut
// short.  0, or -1 (logged) when it cannot be watched: the signal then
// keeps its disposition.
int hangup_init(int argc, char **argv);

// At the clean stop: stops watching SIGHUP and frees the event and the
// timer; SIGHUP is ignored from then on.
void hangup_shutdown(void);

// What SIGHUP does, at once: reads the options again, takes up what can
// be, reopens the system log and logs "SIGHUP: ..." with the outcome.
// held is the number of signals it serves (told when more than one).
void hangup(int held);

#endif
