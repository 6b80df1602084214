// The module monitor: restart requests for a module that is not logged in.
#include "mmon.h"

#include <stdlib.h>
#include <string.h>

#include "callback.h"
#include "cli.h"
#include "lib/app/options.h"
#include "lib/app/timer.h"
#include "lib/log/log.h"
#include "lib/syscfg/syscfg.h"
#include "proto.h"

namespace {

// The line's GSM status: 1 logged in, 0 not, -1 no value.
int module_logged_in(const struct mmon *m) {
  const char *status = get_syscfg("LINE%d_GSM_STATUS", m->cli->line);
  if (!status) return -1;
  return strcmp(status, "LOGIN") == 0 ? 1 : 0;
}

}  // namespace

int mmon_period(void) {
  const char *text = app_getopt("timeout", 0);
  if (!text) return MMON_DEFAULT_MS;
  return (int)(parse_unsigned(text) * 1000u);
}

struct mmon *mmon_create(struct cli *cli) {
  int period = mmon_period();
  DLOG("timeout=%d", period);
  struct mmon *m = (struct mmon *)calloc(1, sizeof *m);
  if (!m) {
    LOGSYSERR();
    return nullptr;
  }
  m->cli = cli;
  m->check_timer = create_timer(period, m, module_state_moning);
  m->reboot_timer = create_timer(MMON_REBOOT_MS, m, module_state_moning2);
  if (!m->check_timer || !m->reboot_timer || start_timer(m->check_timer, -1) < 0) {
    LOGSYSERR();
    if (m->check_timer) destroy_timer(m->check_timer);
    if (m->reboot_timer) destroy_timer(m->reboot_timer);
    free(m);
    return nullptr;
  }
  return m;
}

void mmon_destroy(struct mmon *m) {
  if (!m) return;
  destroy_timer(m->check_timer);
  destroy_timer(m->reboot_timer);
  free(m);
}

void module_state_moning(void *object) {
  struct mmon *m = (struct mmon *)object;
  stop_timer(m->check_timer);
  if (module_logged_in(m) == 0) {
    unix_write_text(m->cli, "MSRB");
    m->reboot_timer->period = MMON_REBOOT_MS;
    start_timer(m->reboot_timer, -1);
  }
  start_timer(m->check_timer, -1);
}

void module_state_moning2(void *object) {
  struct mmon *m = (struct mmon *)object;
  stop_timer(m->reboot_timer);
  if (module_logged_in(m) != 0) return;
  unix_write_text(m->cli, "MHRB");
  m->reboot_timer->period = MMON_REBOOT_MS;
  start_timer(m->reboot_timer, -1);
}

void mmon_restart_reboot(struct cli *cli, int period_ms) {
  if (!cli->mmon_link) return;
  cli->mmon_link->reboot_timer->period = period_ms;
  start_timer(cli->mmon_link->reboot_timer, -1);
}

void mmon_stop_reboot(struct cli *cli) {
  if (cli->mmon_link) stop_timer(cli->mmon_link->reboot_timer);
}
