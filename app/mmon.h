// The module monitor of a channel: asks the telephony process to restart a
// module whose "LINE%d_GSM_STATUS" is not "LOGIN".
//
// check_timer (the "timeout" option in seconds, default 10 s) sends "MSRB"
// and (re)arms reboot_timer; reboot_timer (1200000 ms, 480000 ms after
// "REGSTART") sends "MHRB" when it runs out with the module still not in.
// SIM traffic and some server commands restart check_timer.
#ifndef VOK_APP_MMON_H
#define VOK_APP_MMON_H

struct cli;
struct app_timer;

enum {
  MMON_DEFAULT_MS = 10000,
  MMON_REBOOT_MS = 1200000,
  MMON_REGSTART_MS = 480000,
};

struct mmon {
  struct app_timer *check_timer;   // monitor period, module_state_moning
  struct app_timer *reboot_timer;  // module_state_moning2, not armed at first
  struct cli *cli;
};

// Creates the armed monitor, for cli_create() to keep in mmon_link; null
// (logged).
struct mmon *mmon_create(struct cli *cli);
// Disarms and frees the monitor's timers and the monitor; null is ignored.
void mmon_destroy(struct mmon *m);
// Monitor period in ms from the "timeout" option.
int mmon_period(void);
// Timer callbacks (mmon).
void module_state_moning(void *m);
void module_state_moning2(void *m);
// Sets reboot_timer's period and restarts it (no effect without monitor).
void mmon_restart_reboot(struct cli *cli, int period_ms);
// Stops reboot_timer (no effect without monitor).
void mmon_stop_reboot(struct cli *cli);

#endif
