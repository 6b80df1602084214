// vok_module: relays the SIM traffic of the gateway's GSM modules to the
// remote SIM server, one channel per telephone line.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <span>

#include "app/callback.h"
#include "app/channels.h"
#include "app/check_identity.h"
#include "app/clean_stop.h"
#include "app/defaults_file.h"
#include "app/hangup.h"
#include "app/instance_lock.h"
#include "app/mmon.h"
#include "app/server_guard.h"
#include "app/status.h"
#include "app/usage.h"
#include "lib/app/app.h"
#include "lib/app/app_init.h"
#include "lib/app/options.h"
#include "lib/log/log.h"
#include "lib/syscfg/syscfg.h"

#ifndef VOK_VERSION
#error "VOK_VERSION must come from the build (the CMake project's version)"
#endif

namespace {

bool check_only = false;
constexpr int kHangup[] = {SIGHUP};
sigset_t g_mask_before;  // the signal mask the service was started with

// The signals the service handles on its loop (the stops, SIGHUP, SIGUSR1)
// are held blocked from the first instruction until their events take
// them, so that one sent in the first milliseconds after exec (a reload
// that came too early, a stop during the start-up) waits for the loop
// instead of ending the process by its default action.
void hold_signals() {
  sigset_t held;
  sigemptyset(&held);
  for (int sig : clean_stop_signals()) sigaddset(&held, sig);
  sigaddset(&held, SIGHUP);
  sigaddset(&held, SIGUSR1);
  sigprocmask(SIG_BLOCK, &held, &g_mask_before);
}

// The signals of a set whose event could not be had get their default
// action back.
void release_signals(std::span<const int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : signals)
    if (sigismember(&g_mask_before, sig) != 1) sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

// Whatever the starter left open beyond the standard streams (a shell's
// files, an ssh session's sockets) is not the service's: closed before
// anything of its own is opened, so that it holds nothing it was not
// meant to, whoever started it.
void close_inherited_descriptors() {
  if (syscall(SYS_close_range, 3U, ~0U, 0U) == 0) return;
  // Without close_range: every number the process may have open.
  long max = sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 65536) max = 65536;
  for (int fd = 3; fd < max; fd++) close(fd);
}

// The command line alone decides these, before any file, setting or socket
// is touched: --help and --version answer at once, a mistyped argument is
// refused, and --check takes its identity and is noted for later.
int answer_command_line(int result, const struct cmdline_refusal *refusal) {
  if (result > 0) {
    usage_refuse(refusal);
    return VOK_EXIT_REFUSED;
  }
  if (app_getopt("help", 0)) {
    usage_print(stdout);
    return VOK_EXIT_OK;
  }
  if (app_getopt("version", 0)) {
    printf("vok_module %s\n", VOK_VERSION);
    return VOK_EXIT_OK;
  }
  check_only = app_getopt("check", 0) != nullptr;
  if (!check_only && app_getopt("check-user", 0)) {
    // A start runs as whoever starts it: the option would be taken for a
    // user change that does not happen.
    fprintf(stderr, "vok_module: --check-user is for --check alone (a start runs as the user "
                    "that starts it); refused\n");
    return VOK_EXIT_REFUSED;
  }
  if (!check_only) return -1;
  // Before the options files are read: as the user and HOME of the start
  // it stands for.  No end of a check is logged as a start's ("exiting
  // ..."), a refused options file's included.
  if (check_identity_take(stdout) < 0) return VOK_EXIT_REFUSED;
  return APP_CMDLINE_GO_ON_UNLOGGED;
}

// A refused start ends with one line at error priority, so that the
// journal's and the system log's errors show it; the line before says why.
[[noreturn]] void refuse_start(const char *what) {
  DLOG_SEV(LOG_SEV_ERR, "start refused: %s (the line before says why)", what);
  exit(VOK_EXIT_REFUSED);
}

// The log's form, from the options:
//   --log-time  UTC time stamps and severities on the log lines
//   --syslog    log lines to the system log (/dev/log, facility daemon,
//               ident "vok_module") instead of standard error
// Applied once the start is sure to go ahead (the lock is held), before
// the status socket and the channels write their start-up lines.
void apply_log_options() {
  if (app_getopt("log-time", 0)) set_log_time(1);
  if (app_getopt("syslog", 0) && set_log_syslog("vok_module", nullptr) < 0) LOGSYSERR();
}

}  // namespace

int main(int argc, char **argv) {
  hold_signals();
  close_inherited_descriptors();
  // Lines go to the journal with their priorities when standard error is
  // the journal's stream.
  log_journal_detect();
  signal(SIGCHLD, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  app_init_strict(argc, argv, vok_options, "vok_module", answer_command_line);
  if (check_only) {
    // A check holds nothing: the signals act as they always do on it.
    sigprocmask(SIG_SETMASK, &g_mask_before, nullptr);
    // A check takes no lock: it must work beside a running service.
    int checked = usage_check(stdout);
    fflush(stdout);
    fflush(stderr);
    // Not through the exit handler: a check is no start whose end is
    // logged ("exiting ...").
    if (checked == USAGE_CHECK_REFUSED) _exit(VOK_EXIT_REFUSED);
    _exit(checked == USAGE_CHECK_WARNED ? VOK_EXIT_CHECK_WARNED : VOK_EXIT_OK);
  }
  unsigned telephony_uid;
  // Refused, and logged why.
  if (usage_unusable_security_option() || mmon_period() < 0 || server_guard_configure() < 0 ||
      callback_telephony_user(&telephony_uid) < 0)
    refuse_start("an option");
  // The start-up scripts' settings, as --check reads them (logged when
  // the file cannot be read; the environment is used as it is then).  A
  // file another user could have written refuses the start, before
  // anything of the service is made.
  if (const char *defaults = app_getopt("defaults", 0);
      defaults && *defaults && defaults_file_load(defaults) == DEFAULTS_FILE_REFUSED)
    refuse_start("the defaults file");
  // Before any socket of the service is made, so that a second start
  // leaves the sockets of the running one alone.
  const char *lock = instance_lock_path();
  if (runtime_dir_prepare(lock, ", refused") < 0 || instance_lock(lock) < 0)
    refuse_start("the instance lock");
  if (clean_stop_init() < 0) release_signals(clean_stop_signals());
  if (hangup_init(argc, argv) < 0) release_signals(std::span<const int>(kHangup));
  // A stop signal ends the start-up's waits for the configuration server.
  syscfg_set_break(clean_stop_fd());
  apply_log_options();
  status_init();
  int made = create_channels();
  syscfg_set_break(-1);
  if (made < 0 && made != CHANNELS_STOPPED) {
    DLOG_SEV(LOG_SEV_ERR, "create channels failed!");
    exit(VOK_EXIT_REFUSED);
  }
  // On a stop that came during the start-up, the loop's first pass finds
  // the signal and stops as always.
  app_run();
  return VOK_EXIT_OK;
}
