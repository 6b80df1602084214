// The module monitor of a channel: asks the telephony process to restart a
// module whose "LINE%d_GSM_STATUS" is not "LOGIN".
//
// check_timer (the "timeout" option in seconds, default 10 s) sends "MSRB"
// and (re)arms reboot_timer; reboot_timer (1200000 ms, 480000 ms after
// "REGSTART") sends "MHRB" when it runs out with the module still not in.
// SIM traffic and some server commands restart check_timer's period: they
// note the time in cli::check_restart_us, and a check that comes sooner
// than a period after it waits for the rest instead of reading (no timer
// is touched per exchange).
//
// The status is read without waiting (syscfg_query.h): a timer starts the
// read, and what it causes happens when the answer comes.  A read that has
// not been answered when its timer fires again is left to finish; no second
// one is started beside it.
#ifndef VOK_APP_MMON_H
#define VOK_APP_MMON_H

#include "lib/syscfg/syscfg_query.h"

struct cli;
struct app_timer;

enum {
  MMON_DEFAULT_MS = 10000,
  MMON_REBOOT_MS = 1200000,
  MMON_REGSTART_MS = 480000,
  MMON_PERIOD_MIN_S = 1,      // the "timeout" option's range, in seconds:
  MMON_PERIOD_MAX_S = 86400,  // a check at least once a day
  // The status reads of all lines start together (their timers were armed
  // together) and are served one after the other; an answer that repeats
  // a recent one (equal statuses) waits a quiet time first, in which a late
  // copy of a reply is dropped (syscfg.h).  The quiet time is as long as
  // lets a round of MMON_ROUND_LINES reads take at most 1/MMON_ROUND_SHARE
  // of the period even if every read waits it, and at most SYSCFG_QUIET_MS.
  MMON_ROUND_LINES = 256,
  MMON_ROUND_SHARE = 2,
};

struct mmon {
  struct app_timer *check_timer;   // monitor period, module_state_moning
  struct app_timer *reboot_timer;  // module_state_moning2, not armed at first
  struct cli *cli;
  struct syscfg_query check_read;   // the status read of module_state_moning
  struct syscfg_query reboot_read;  // that of module_state_moning2
  // Counts the telephony events that set reboot_timer ("MLOGIN",
  // "MLOGOUT", "REGSTART").  A read started before such an event is out of
  // date when it is answered, and is not acted on: the event has already
  // decided about the timer, as it would have after a read that did not
  // have to wait.
  unsigned events;
  unsigned check_events;   // events when check_read was started
  unsigned reboot_events;  // events when reboot_read was started
};

// Creates the armed monitor, for cli_create() to keep in mmon_link; null
// (logged), also when the period is refused.
struct mmon *mmon_create(struct cli *cli);
// Cancels the monitor's status reads, disarms and frees its timers and the
// monitor; null is ignored.
void mmon_destroy(struct mmon *m);
// Monitor period in ms from the "timeout" option (default MMON_DEFAULT_MS):
// a whole number of seconds from MMON_PERIOD_MIN_S to MMON_PERIOD_MAX_S,
// written with a base prefix (0x hexadecimal, a leading 0 octal) or in
// decimal, blanks around it allowed.  Anything else is refused: -1, with a
// log line naming the option.  Start-up calls it first, so that a refused
// period ends the process before any channel exists.
int mmon_period(void);
// The quiet time after each status read for a monitor period (ms), as
// above: 19 ms at 10 s, 1 ms at 1 s (never less), 50 ms from 26 s on.
int mmon_quiet_ms(int period_ms);
// Timer callbacks (mmon): each starts a status read.
void module_state_moning(void *m);
void module_state_moning2(void *m);
// Sets reboot_timer's period and restarts it (no effect without monitor).
void mmon_restart_reboot(struct cli *cli, int period_ms);
// Stops reboot_timer (no effect without monitor).
void mmon_stop_reboot(struct cli *cli);

#endif
