// SIGHUP: the options read again and what can change at run time taken up,
// a fresh connection to the system log, one line.
#include "app/hangup.h"

#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "app/channels.h"
#include "app/cli.h"
#include "app/mmon.h"
#include "app/server_guard.h"
#include "app/usage.h"
#include "lib/app/options.h"
#include "lib/app/signal_event.h"
#include "lib/app/timer.h"
#include "lib/log/log.h"
#include "lib/syscfg/syscfg_query.h"

namespace {

constexpr int kHangupSignals[] = {SIGHUP};
constexpr int kReloadMinMs = 1000;
// Options that only a start applies: a change is told, not taken up.
constexpr const char *kRestartOptions[] = {"status-socket", "status-group", "lock-file",
                                           "telephony-user", "syslog", "log-time", "defaults"};
constexpr int kRestartCount = (int)(sizeof kRestartOptions / sizeof kRestartOptions[0]);

int g_argc = 0;
char **g_argv = nullptr;
long long g_last_ms = -1;  // the last reload, or -1
int g_held = 0;            // signals waiting for the next reload
struct app_timer *g_due = nullptr;
struct signal_event *g_event = nullptr;

long long monotonic_ms() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

// Frees other, a store that is not the one in force.
void free_store(struct app_optval *other) {
  struct app_optval *keep = app_optvals;
  app_optvals = other;
  app_optvals_free();
  app_optvals = keep;
}

bool same_text(const char *a, const char *b) {
  if (!a || !b) return a == b;
  return strcmp(a, b) == 0;
}

// The monitors' period, where it changed: each check starts its new period
// now.
void apply_period(int period_ms) {
  syscfg_query_set_quiet(mmon_quiet_ms(period_ms));
  for (struct cli *cli : cli_channel_list()) {
    struct mmon *m = cli ? cli->mmon_link : nullptr;
    if (!m || !m->check_timer || m->check_timer->period == period_ms) continue;
    m->check_timer->period = period_ms;
    if (timer_armed(m->check_timer)) start_timer(m->check_timer, -1);
  }
}

// What became of the system log, for the line.
const char *system_log_outcome() {
  if (log_syslog_reopen() == 0) return "system log reopened";
  if (log_syslog_on()) return "system log unreachable";
  return "log on standard error";
}

// Reads the options again.  True when they were taken up; the names of the
// changed options that need a restart are appended to restart.
bool reread_options(char *restart, size_t size, int *period_ms) {
  struct app_optval *before = app_optvals;
  const char *was[kRestartCount];
  for (int i = 0; i < kRestartCount; i++) was[i] = app_getopt(kRestartOptions[i], 0);
  app_optvals = nullptr;
  struct cmdline_refusal refusal;
  bool ok = parse_cmdline_strict(g_argc, g_argv, vok_options, &refusal) == 0;
  ok = ok && read_config_files(vok_options, "vok_module") == 0;
  if (ok) read_environment(vok_options);
  ok = ok && !usage_unusable_security_option();
  if (ok) *period_ms = mmon_period();
  // Last: the gate takes its options only when all of them are usable.
  ok = ok && *period_ms >= 0 && server_guard_configure() == 0;
  if (!ok) {
    app_optvals_free();  // the store just read
    app_optvals = before;
    return false;
  }
  size_t n = 0;
  for (int i = 0; i < kRestartCount; i++) {
    if (same_text(was[i], app_getopt(kRestartOptions[i], 0))) continue;
    int w = snprintf(restart + n, size - n, "%s%s", n ? ", " : "", kRestartOptions[i]);
    if (w > 0 && (size_t)w < size - n) n += (size_t)w;
  }
  free_store(before);
  apply_period(*period_ms);
  return true;
}

void reload_now() {
  if (g_due) stop_timer(g_due);  // a reload set for later is this one
  int held = g_held;
  g_held = 0;
  g_last_ms = monotonic_ms();
  hangup(held);
}

void reload_due(void *object) {
  (void)object;
  reload_now();
}

// Signals that came before the loop came round are one reload.
void on_hangup(void *object, int sig) {
  (void)object;
  (void)sig;
  long long since = monotonic_ms() - g_last_ms;
  g_held++;
  if (g_last_ms < 0 || since >= kReloadMinMs || !g_due) {
    reload_now();
    return;
  }
  if (timer_armed(g_due)) return;  // the next reload is set already
  g_due->period = (int)(kReloadMinMs - since);
  start_timer(g_due, 1);
}

}  // namespace

int hangup_init(int argc, char **argv) {
  g_argc = argc;
  g_argv = argv;
  g_due = create_timer(kReloadMinMs, nullptr, reload_due);
  g_event = signal_event_create(kHangupSignals, nullptr, on_hangup);
  return g_event ? 0 : -1;
}

void hangup_shutdown(void) {
  destroy_timer(g_due);
  g_due = nullptr;
  if (!g_event) return;
  signal_event_destroy(g_event);
  g_event = nullptr;
  // What is left of the stop is not cut short by a hang-up.
  signal(SIGHUP, SIG_IGN);
}

void hangup(int held) {
  char restart[160] = "";
  char more[48] = "";
  if (held > 1) snprintf(more, sizeof more, " (%d signals)", held);
  int period_ms = -1;
  bool taken = reread_options(restart, sizeof restart, &period_ms);
  const char *log = system_log_outcome();
  if (!taken) {
    DLOG_SEV(LOG_SEV_WARNING,
             "SIGHUP%s: the options were not taken up (see above): the service goes on with "
             "those of before; %s; going on", more, log);
    return;
  }
  const struct guard_options *g = server_guard_options();
  DLOG("SIGHUP%s: options read again: monitor %d s, command window %d s, machine-reboot window "
       "%d s, machine reboots %s, digests %s; %s; %s; going on",
       more, period_ms / 1000, g->command_window_ms / 1000, g->machine_reboot_window_ms / 1000,
       g->refuse_machine_reboot ? "refused" : "passed on", g->verify_digest ? "verified" : "not verified",
       *restart ? "a restart is needed for some (next line)" : "nothing needs a restart", log);
  if (*restart)
    DLOG_SEV(LOG_SEV_WARNING, "SIGHUP: changed, but taken up only by a restart: %s", restart);
}
