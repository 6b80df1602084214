// SIGHUP: one line and a fresh connection to the system log.
#include "app/hangup.h"

#include <signal.h>

#include "lib/app/signal_event.h"
#include "lib/log/log.h"

namespace {

constexpr int kHangupSignals[] = {SIGHUP};

struct signal_event *g_event = nullptr;

void on_hangup(void *object, int sig) {
  (void)object;
  (void)sig;
  hangup();
}

}  // namespace

int hangup_init(void) {
  g_event = signal_event_create(kHangupSignals, nullptr, on_hangup);
  return g_event ? 0 : -1;
}

void hangup_shutdown(void) {
  if (!g_event) return;
  signal_event_destroy(g_event);
  g_event = nullptr;
  // What is left of the stop is not cut short by a hang-up.
  signal(SIGHUP, SIG_IGN);
}

void hangup(void) {
  if (log_syslog_reopen() == 0)
    DLOG("SIGHUP: the connection to the system log is open afresh; going on");
  else if (log_syslog_on())
    DLOG("SIGHUP: the system log cannot be reached; going on");
  else
    DLOG("SIGHUP: nothing to reopen (the log is standard error); going on");
}
