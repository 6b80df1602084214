// A small poll loop for the simulated peers: descriptor callbacks, one-shot
// timers, work handed over by other threads, and an orderly stop on SIGINT
// or SIGTERM (checked without a race: the signals are blocked except inside
// ppoll; threads started after the Loop inherit the blocked set, so the
// signals always reach the loop's thread).
#ifndef VOK_TOOLS_LOOP_H
#define VOK_TOOLS_LOOP_H

#include <poll.h>
#include <stdint.h>

#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace vt {

// Monotonic milliseconds.
int64_t now_ms();

class Loop {
 public:
  using FdHandler = std::function<void(short revents)>;
  using TimerHandler = std::function<void()>;

  // Installs the signal handling; one Loop per process.
  Loop();
  ~Loop();
  Loop(const Loop &) = delete;
  Loop &operator=(const Loop &) = delete;

  // Calls `handler` whenever `fd` has one of `events` (POLLIN by default).
  // Replaces an earlier handler of the same descriptor.
  void watch(int fd, FdHandler handler, short events = POLLIN);
  void unwatch(int fd);
  // Calls `handler` once, `ms` milliseconds from now; returns an id for
  // cancel().  A handler may add and cancel timers.
  uint64_t after(int64_t ms, TimerHandler handler);
  void cancel(uint64_t id);

  // Runs until stop() or a SIGINT/SIGTERM.  Returns the signal number that
  // ended it, or 0.
  int run();
  void stop() { stopped_ = true; }

  // Runs `fn` on the loop's thread at its next turn, in the order of the
  // calls.  The one member that may be called from any thread; what is
  // still queued when the loop ends is dropped without being run.
  void post(std::function<void()> fn);

 private:
  void run_posted();

  struct Watch {
    int fd;
    short events;
    FdHandler handler;
  };
  std::vector<Watch> watches_;
  std::multimap<int64_t, std::pair<uint64_t, TimerHandler>> timers_;
  uint64_t next_id_ = 1;
  bool stopped_ = false;
  int wake_fd_ = -1;  // eventfd: a post() happened
  std::mutex posted_mu_;
  std::vector<std::function<void()>> posted_;
};

}  // namespace vt

#endif
