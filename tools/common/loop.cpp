// Poll loop of the simulated peers.
#include "tools/common/loop.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

namespace vt {

namespace {
// Runs handlers on one thread: run() fires the timers that are due, waits in ppoll() and then
// calls the handlers of ready descriptors, until stop() or a signal. Other threads hand in work
// through post(), which queues a function under posted_mu_ and wakes the loop by an eventfd that
// is watched like other descriptors. The signal handler just stores the number here for run() to
// test.
volatile sig_atomic_t g_signal = 0;
void on_signal(int sig) { g_signal = sig; }
}  // namespace

int64_t now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

Loop::Loop() {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  // A signal arriving between run()'s test of g_signal and its wait stays pending until ppoll()
  // unblocks it, and so ends that wait.
  sigprocmask(SIG_BLOCK, &block, nullptr);
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ >= 0) watch(wake_fd_, [this](short) { run_posted(); });
}

Loop::~Loop() {
  if (wake_fd_ >= 0) close(wake_fd_);
}

void Loop::post(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> g(posted_mu_);
    posted_.push_back(std::move(fn));
  }
  uint64_t one = 1;
  // A full counter still wakes the loop; nothing to do on failure.
  if (write(wake_fd_, &one, sizeof one) < 0) {
  }
}

void Loop::run_posted() {
  uint64_t count;
  // The counter is cleared before the queue is taken. The other way round, a post() in between
  // could lose its wake-up and leave its function lying there.
  if (read(wake_fd_, &count, sizeof count) < 0) {
  }
  std::vector<std::function<void()>> now;
  {
    std::lock_guard<std::mutex> g(posted_mu_);
    // The functions run without the lock, so they may call post() themselves; what they add waits
    // for the next turn.
    now.swap(posted_);
  }
  for (auto &fn : now) {
    if (stopped_) return;
    fn();
  }
}

void Loop::watch(int fd, FdHandler handler, short events) {
  for (auto &w : watches_) {
    if (w.fd == fd) {
      w.events = events;
      w.handler = std::move(handler);
      return;
    }
  }
  watches_.push_back({fd, events, std::move(handler)});
}

void Loop::unwatch(int fd) {
  for (auto it = watches_.begin(); it != watches_.end(); ++it) {
    if (it->fd == fd) {
      watches_.erase(it);
      return;
    }
  }
}

uint64_t Loop::after(int64_t ms, TimerHandler handler) {
  // Ids start at 1, which leaves 0 free to mean "no timer", as Control uses it.
  uint64_t id = next_id_++;
  timers_.emplace(now_ms() + (ms < 0 ? 0 : ms), std::make_pair(id, std::move(handler)));
  return id;
}

void Loop::cancel(uint64_t id) {
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->second.first == id) {
      timers_.erase(it);
      return;
    }
  }
}

int Loop::run() {
  sigset_t none;
  sigemptyset(&none);
  while (!stopped_ && !g_signal) {
    int64_t now = now_ms();
    while (!timers_.empty() && timers_.begin()->first <= now && !stopped_) {
      // Taken out of the map before the call, since the handler may add or cancel timers.
      TimerHandler h = std::move(timers_.begin()->second.second);
      timers_.erase(timers_.begin());
      h();
    }
    if (stopped_) break;
    struct timespec ts, *tsp = nullptr;
    if (!timers_.empty()) {
      int64_t wait = timers_.begin()->first - now_ms();
      // The deadline may have passed since the timers were checked, and ppoll() rejects a negative
      // time.
      if (wait < 0) wait = 0;
      ts.tv_sec = wait / 1000;
      ts.tv_nsec = (wait % 1000) * 1000000;
      tsp = &ts;
    }
    std::vector<struct pollfd> fds;
    for (const auto &w : watches_) fds.push_back({w.fd, w.events, 0});
    int n = ppoll(fds.data(), fds.size(), tsp, &none);
    if (n < 0) {
      // Back to the loop's condition, which sees the signal.
      if (errno == EINTR) continue;
      perror("ppoll");
      return 0;
    }
    for (const auto &p : fds) {
      if (!p.revents || stopped_) continue;
      // The handler may unwatch descriptors: look the watch up afresh.
      for (const auto &w : watches_) {
        if (w.fd == p.fd) {
          // A copy, because the handler may unwatch itself or add watches, destroying or moving
          // the stored one while it runs. For the same reason the search must end after the call.
          FdHandler h = w.handler;
          h(p.revents);
          break;
        }
      }
    }
  }
  return g_signal;
}

}  // namespace vt
