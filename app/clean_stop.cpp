// The stop of the service on SIGTERM, SIGINT, SIGQUIT, SIGUSR2, SIGALRM and
// the other signals whose default action ends the process, run on the
// event loop.
#include "app/clean_stop.h"

#include <signal.h>

#include "app/channels.h"
#include "app/hangup.h"
#include "app/status.h"
#include "lib/app/app.h"
#include "lib/app/signal_event.h"
#include "lib/app/timer.h"
#include "lib/log/log.h"

namespace {

// The signals whose default action ends the process, and that a daemon's
// operators, a resource limit (SIGXCPU, SIGXFSZ), a stray timer (SIGALRM,
// SIGVTALRM, SIGPROF) or a power monitor (SIGPWR) may send: each of them
// ends the service as SIGTERM does, never half-way.  SIGHUP is harmless
// instead (hangup.h).
constexpr int kStopSignals[] = {SIGTERM, SIGINT,  SIGQUIT,   SIGUSR2, SIGALRM,
                                SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGPWR};

const char *signal_name(int sig) {
  switch (sig) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGUSR2: return "SIGUSR2";
    case SIGALRM: return "SIGALRM";
    case SIGXCPU: return "SIGXCPU";
    case SIGXFSZ: return "SIGXFSZ";
    case SIGVTALRM: return "SIGVTALRM";
    case SIGPROF: return "SIGPROF";
    case SIGPWR: return "SIGPWR";
    default: return "a signal";
  }
}

// Whatever the channels left (the library's own timers, this descriptor):
// the slots of every descriptor are freed (a slot that is ready in this
// very cycle is then not called) and every timer is disarmed (the loop's
// last timer passes fire nothing).
void end_traffic(void) {
  unregister_all_socks();
  stop_all_timers();
}

}  // namespace

namespace {
struct signal_event *g_event = nullptr;
}  // namespace

int clean_stop_fd(void) { return signal_event_fd(g_event); }

std::span<const int> clean_stop_signals(void) { return kStopSignals; }

int clean_stop_init(void) {
  g_event = signal_event_create(kStopSignals, nullptr, clean_stop_signal);
  return g_event ? 0 : -1;
}

void clean_stop_signal(void *object, int sig) {
  (void)object;
  clean_stop(sig);
}

void clean_stop(int sig) {
  DLOG("stopping on %s", signal_name(sig));
  channels_destroy();
  status_shutdown();
  hangup_shutdown();
  end_traffic();
  app_quit(0);
}
