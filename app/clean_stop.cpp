// The stop of the service on SIGTERM and SIGINT, run on the event loop.
#include "app/clean_stop.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "app/channels.h"
#include "app/status.h"
#include "lib/app/app.h"
#include "lib/app/timer.h"
#include "lib/log/log.h"

namespace {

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
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  int fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) {
    LOGSYSERR();
    return -1;
  }
  if (register_sock(fd, POLLIN, nullptr, clean_stop_signal) < 0) {
    LOGFAIL();
    close(fd);
    return -1;
  }
  // Blocked only once the descriptor watches them: until then the signals
  // end the process as they always did.
  if (sigprocmask(SIG_BLOCK, &set, nullptr) < 0) {
    LOGSYSERR();
    unregister_sock(fd, nullptr, clean_stop_signal);
    close(fd);
    return -1;
  }
  return 0;
}

void clean_stop_signal(void *object, int bits, int fd) {
  (void)object;
  if (!(bits & APP_EV_READ)) return;
  struct signalfd_siginfo info;
  if (read(fd, &info, sizeof info) != (ssize_t)sizeof info) return;
  clean_stop((int)info.ssi_signo);
}

void clean_stop(int sig) {
  DLOG("stopping on %s", signal_name(sig));
  channels_destroy();
  status_shutdown();
  end_traffic();
  app_quit(0);
}
