// The module monitor: restart requests for a module that is not logged in.
#include "app/mmon.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "app/callback.h"
#include "app/cli.h"
#include "lib/app/options.h"
#include "lib/app/timer.h"
#include "lib/log/log.h"

namespace {

// The line's GSM status counts as logged in only when it is exactly "LOGIN".
bool logged_in(const char *status) { return strcmp(status, "LOGIN") == 0; }

// Starts reading the line's status on the idle record read.  A read that
// cannot be started (no memory for the client's timer) is a status that
// cannot be read: no action.
void start_read(struct mmon *m, struct syscfg_query *read, syscfg_query_cb done) {
  char name[SYSCFG_NAME_MAX + 1];
  snprintf(name, sizeof name, "LINE%d_GSM_STATUS", m->cli->line);
  syscfg_query_start(read, name, done, m);
}

void restart_reboot_timer(struct mmon *m) {
  m->reboot_timer->period = MMON_REBOOT_MS;
  start_timer(m->reboot_timer, -1);
}

// The answer to module_state_moning's read.  No value: no action.
void check_answered(void *object, const char *status) {
  struct mmon *m = (struct mmon *)object;
  line_stats_gsm_status(m->cli, status);
  if (!status || logged_in(status) || m->events != m->check_events) return;
  unix_write_text(m->cli, "MSRB");
  line_stats_monitor_restart(m->cli, "MSRB");
  restart_reboot_timer(m);
}

// The answer to module_state_moning2's read.  No value, or logged in:
// reboot_timer stays stopped.
void reboot_answered(void *object, const char *status) {
  struct mmon *m = (struct mmon *)object;
  line_stats_gsm_status(m->cli, status);
  if (!status || logged_in(status) || m->events != m->reboot_events) return;
  unix_write_text(m->cli, "MHRB");
  line_stats_monitor_restart(m->cli, "MHRB");
  restart_reboot_timer(m);
}

// The option's text as a number of seconds, or -1.
long long period_seconds(const char *text) {
  const char *p = text;
  while (isspace((unsigned char)*p)) p++;
  if (!isdigit((unsigned char)*p)) return -1;  // no sign, no empty text
  char *end = nullptr;
  unsigned long long v = strtoull(p, &end, 0);
  while (isspace((unsigned char)*end)) end++;
  if (*end != '\0' || v > (unsigned long long)MMON_PERIOD_MAX_S) return -1;
  return (long long)v;
}

}  // namespace

int mmon_period(void) {
  const char *text = app_getopt("timeout", 0);
  if (!text) return MMON_DEFAULT_MS;
  long long s = period_seconds(text);
  if (s < MMON_PERIOD_MIN_S) {
    DLOG("option \"timeout\" refused: \"%.40s\" is not a number of seconds from %d to %d", text,
         MMON_PERIOD_MIN_S, MMON_PERIOD_MAX_S);
    return -1;
  }
  return (int)(s * 1000);
}

int mmon_quiet_ms(int period_ms) {
  int q = period_ms / (MMON_ROUND_LINES * MMON_ROUND_SHARE);
  if (q < 1) q = 1;
  return q < SYSCFG_QUIET_MS ? q : SYSCFG_QUIET_MS;
}

struct mmon *mmon_create(struct cli *cli) {
  int period = mmon_period();
  if (period < 0) return nullptr;
  DLOG("timeout=%d", period);
  // Every monitor has the same period: the reads' quiet time is theirs.
  syscfg_query_set_quiet(mmon_quiet_ms(period));
  struct mmon *m = (struct mmon *)calloc(1, sizeof *m);
  if (!m) {
    LOGSYSERR();
    return nullptr;
  }
  m->cli = cli;
  m->check_timer = create_timer(period, m, module_state_moning);
  m->reboot_timer = create_timer(MMON_REBOOT_MS, m, module_state_moning2);
  if (!m->check_timer || !m->reboot_timer) {
    LOGSYSERR();
    if (m->check_timer) destroy_timer(m->check_timer);
    if (m->reboot_timer) destroy_timer(m->reboot_timer);
    free(m);
    return nullptr;
  }
  start_timer(m->check_timer, -1);
  return m;
}

void mmon_destroy(struct mmon *m) {
  if (!m) return;
  // A read under way would call back into the freed record.
  syscfg_query_cancel(&m->check_read);
  syscfg_query_cancel(&m->reboot_read);
  destroy_timer(m->check_timer);
  destroy_timer(m->reboot_timer);
  free(m);
}

void module_state_moning(void *object) {
  struct mmon *m = (struct mmon *)object;
  stop_timer(m->check_timer);
  // A SIM request or a command that changes the module's state restarts
  // the period (cli::check_restart_us): they only note the time, and a check
  // that comes before the period since then is over waits for the rest of
  // it (rounded up to the millisecond) instead of reading.
  const int period = m->check_timer->period;
  const int64_t left =
      m->cli->check_restart_us + (int64_t)period * 1000 - line_stats_clock_us();
  if (m->cli->check_restart_us > 0 && left > 0) {
    m->check_timer->period = (int)((left + 999) / 1000);
    start_timer(m->check_timer, -1);
    m->check_timer->period = period;  // the arming after that one is a whole period
    return;
  }
  if (!syscfg_query_busy(&m->check_read)) {
    m->check_events = m->events;
    start_read(m, &m->check_read, check_answered);
  }
  start_timer(m->check_timer, -1);
}

void module_state_moning2(void *object) {
  struct mmon *m = (struct mmon *)object;
  stop_timer(m->reboot_timer);
  // A read still under way answers for this expiry as well.
  if (syscfg_query_busy(&m->reboot_read)) return;
  m->reboot_events = m->events;
  start_read(m, &m->reboot_read, reboot_answered);
}

void mmon_restart_reboot(struct cli *cli, int period_ms) {
  if (!cli->mmon_link) return;
  cli->mmon_link->events++;
  cli->mmon_link->reboot_timer->period = period_ms;
  start_timer(cli->mmon_link->reboot_timer, -1);
}

void mmon_stop_reboot(struct cli *cli) {
  if (!cli->mmon_link) return;
  cli->mmon_link->events++;
  stop_timer(cli->mmon_link->reboot_timer);
}
