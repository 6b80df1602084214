// Signals as events of the loop: a signalfd, or a handler and a pipe where
// there is none.
#include "lib/app/signal_event.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "lib/app/app.h"
#include "lib/log/log.h"

struct signal_event {
  sigset_t set;          // the signals
  sigset_t was_blocked;  // those of them that were blocked before
  int fd;                // the signalfd, or the pipe's read end
  int pipe_write;        // the pipe's write end (step 2), or -1
  void *object;
  signal_event_cb_t callback;
  int count;
  int *signals;                  // count of them
  struct sigaction *old_action;  // count of them, step 2: what they had
};

namespace {

bool g_allow_signalfd = true;

// The pipe's write end of each signal of step 2, plus one (0: none).  The
// handler reads nothing else.
volatile sig_atomic_t g_pipe_of[NSIG];

void on_signal(int sig) {
  int saved = errno;
  int fd = sig > 0 && sig < NSIG ? (int)g_pipe_of[sig] - 1 : -1;
  if (fd >= 0) {
    unsigned char b = (unsigned char)sig;
    ssize_t r = write(fd, &b, 1);
    (void)r;  // a full pipe holds a wake-up already
  }
  errno = saved;
}

void signal_readable(void *object, int bits, int fd) {
  struct signal_event *ev = static_cast<struct signal_event *>(object);
  if (!(bits & APP_EV_READ)) return;
  int first = 0;
  if (ev->pipe_write < 0) {
    struct signalfd_siginfo info[4];
    ssize_t n;
    while ((n = read(fd, info, sizeof info)) >= (ssize_t)sizeof info[0])
      if (!first) first = (int)info[0].ssi_signo;
  } else {
    unsigned char buf[64];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
      if (!first) first = buf[0];
  }
  // Last: the callback may destroy the event.
  if (first) ev->callback(ev->object, first);
}

// Step 1.  False (logged) when it cannot be had; nothing is left changed.
bool watch_signalfd(struct signal_event *ev) {
  int fd = signalfd(-1, &ev->set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) {
    LOGSYSERR();
    return false;
  }
  if (register_sock(fd, POLLIN, ev, signal_readable) < 0) {
    LOGFAIL();
    close(fd);
    return false;
  }
  // Blocked only once the descriptor is watched.
  sigset_t before;
  if (sigprocmask(SIG_BLOCK, &ev->set, &before) < 0) {
    LOGSYSERR();
    unregister_and_close(fd, ev, signal_readable);
    return false;
  }
  sigemptyset(&ev->was_blocked);
  for (int i = 0; i < ev->count; i++)
    if (sigismember(&before, ev->signals[i]) == 1) sigaddset(&ev->was_blocked, ev->signals[i]);
  ev->fd = fd;
  return true;
}

// Step 2.  False (logged) when it cannot be had; nothing is left changed.
bool watch_pipe(struct signal_event *ev) {
  int p[2];
  if (pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0) {
    LOGSYSERR();
    return false;
  }
  if (register_sock(p[0], POLLIN, ev, signal_readable) < 0) {
    LOGFAIL();
    close(p[0]);
    close(p[1]);
    return false;
  }
  ev->fd = p[0];
  ev->pipe_write = p[1];
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  for (int i = 0; i < ev->count; i++) {
    g_pipe_of[ev->signals[i]] = p[1] + 1;
    sigaction(ev->signals[i], &sa, &ev->old_action[i]);
  }
  // Signals the program held blocked until an event took them (from the
  // start of main) come to the handler now; the end of the event blocks
  // them again.
  sigset_t before;
  sigprocmask(SIG_UNBLOCK, &ev->set, &before);
  sigemptyset(&ev->was_blocked);
  for (int i = 0; i < ev->count; i++)
    if (sigismember(&before, ev->signals[i]) == 1) sigaddset(&ev->was_blocked, ev->signals[i]);
  return true;
}

void free_event(struct signal_event *ev) {
  free(ev->signals);
  free(ev->old_action);
  free(ev);
}

}  // namespace

struct signal_event *signal_event_create(std::span<const int> signals, void *object,
                                         signal_event_cb_t callback) {
  bool valid = !signals.empty() && callback;
  for (int sig : signals) valid = valid && sig > 0 && sig < NSIG;
  if (!valid) {
    errno = EINVAL;
    LOGFAIL();
    return nullptr;
  }
  struct signal_event *ev = static_cast<struct signal_event *>(calloc(1, sizeof *ev));
  if (ev) {
    ev->count = (int)signals.size();
    ev->signals = static_cast<int *>(calloc(signals.size(), sizeof *ev->signals));
    ev->old_action = static_cast<struct sigaction *>(calloc(signals.size(), sizeof *ev->old_action));
  }
  if (!ev || !ev->signals || !ev->old_action) {
    LOGSYSERR();
    if (ev) free_event(ev);
    return nullptr;
  }
  ev->fd = -1;
  ev->pipe_write = -1;
  ev->object = object;
  ev->callback = callback;
  sigemptyset(&ev->set);
  for (int i = 0; i < ev->count; i++) {
    ev->signals[i] = signals[(size_t)i];
    sigaddset(&ev->set, ev->signals[i]);
  }
  if ((g_allow_signalfd && watch_signalfd(ev)) || watch_pipe(ev)) return ev;
  free_event(ev);
  return nullptr;
}

void signal_event_destroy(struct signal_event *ev) {
  if (!ev) return;
  unregister_and_close(ev->fd, ev, signal_readable);
  if (ev->pipe_write < 0) {
    // Signals that came meanwhile were read by nobody: they are dropped
    // here rather than delivered to the disposition of before.
    struct signalfd_siginfo info;
    int fd = signalfd(-1, &ev->set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd >= 0) {
      while (read(fd, &info, sizeof info) == (ssize_t)sizeof info) {
      }
      close(fd);
    }
    sigset_t unblock = ev->set;
    for (int i = 0; i < ev->count; i++)
      if (sigismember(&ev->was_blocked, ev->signals[i]) == 1) sigdelset(&unblock, ev->signals[i]);
    sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
  } else {
    sigprocmask(SIG_BLOCK, &ev->was_blocked, nullptr);
    for (int i = 0; i < ev->count; i++) {
      sigaction(ev->signals[i], &ev->old_action[i], nullptr);
      g_pipe_of[ev->signals[i]] = 0;
    }
    close(ev->pipe_write);
  }
  free_event(ev);
}

int signal_event_fd(const struct signal_event *ev) { return ev ? ev->fd : -1; }

int signal_event_uses_signalfd(const struct signal_event *ev) {
  return ev && ev->pipe_write < 0 ? 1 : 0;
}

void signal_event_allow_signalfd(int allow) { g_allow_signalfd = allow != 0; }
