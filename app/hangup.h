// SIGHUP, which a terminal's hang-up or an operator's "reload" sends: it
// never ends the service.  It logs one line and opens the connection to the
// system log afresh (for a log daemon that was restarted or replaced);
// nothing else is read again.
#ifndef VOK_APP_HANGUP_H
#define VOK_APP_HANGUP_H

// Watches SIGHUP (lib/app/signal_event.h).  Call at the start, before
// anything a hang-up could cut short.  0, or -1 (logged) when it cannot be
// watched: the signal then keeps its disposition.
int hangup_init(void);

// At the clean stop: stops watching SIGHUP and frees the event; SIGHUP is
// ignored from then on.
void hangup_shutdown(void);

// What SIGHUP does: logs "SIGHUP: ..." with the outcome of the reopen.
void hangup(void);

#endif
