// The stop of the service on SIGTERM and SIGINT, run on the event loop.
#include "app/clean_stop.h"

#include <signal.h>

#include "app/channels.h"
#include "app/status.h"
#include "lib/app/app.h"
#include "lib/app/signal_event.h"
#include "lib/app/timer.h"
#include "lib/log/log.h"

namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT};

const char *signal_name(int sig) {
  switch (sig) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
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

int clean_stop_init(void) {
  return signal_event_create(kStopSignals, nullptr, clean_stop_signal) ? 0 : -1;
}

void clean_stop_signal(void *object, int sig) {
  (void)object;
  clean_stop(sig);
}

void clean_stop(int sig) {
  DLOG("stopping on %s", signal_name(sig));
  channels_destroy();
  status_shutdown();
  end_traffic();
  app_quit(0);
}
