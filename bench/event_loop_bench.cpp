// Event loop under the service's kind of load: 64 periodic 1 ms timers and
// 64 registered sockets that never become ready, for a few seconds, on the
// library's loop and (same workload, same process) on libuv and libevent.
//
// Figures per loop: CPU seconds used (getrusage, user + system), firings per
// timer and second (a perfect 1 ms timer gives 1000), and the overshoot of
// each interval between two firings of the same timer over its 1 ms period
// (median, p99).  The library and libuv re-arm a repeating timer from the
// moment it is processed, so for them the overshoot is the lateness of each
// firing; libevent keeps the phase of a persistent timer, so an early firing
// after a late one shows up as a negative overshoot.
//
// Rows: vok (this library), libuv, libevent (default configuration) and
// libevent+ (EVENT_BASE_FLAG_PRECISE_TIMER).
//
// Usage: event_loop_bench [seconds]   (default 5)
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "lib/app/app.h"
#include "lib/app/timer.h"

#ifdef VOK_BENCH_HAVE_LIBUV
#include <uv.h>
#endif
#ifdef VOK_BENCH_HAVE_LIBEVENT
#include <event2/event.h>
#endif

namespace {

constexpr int kTimers = 64;
constexpr int kSockets = 64;
constexpr long kPeriodNs = 1000000;

long long mono_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

double cpu_seconds() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return (double)(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         (double)(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct Run;

struct TimerState {
  Run *run;
  long long last_ns;  // 0 before the first firing
  void *handle;       // the loop's own timer object
};

struct Run {
  TimerState timers[kTimers];
  std::vector<int> overshoot_ns;
  long fires = 0;
};

void on_fire(TimerState *t) {
  long long now = mono_ns();
  Run *r = t->run;
  r->fires++;
  if (t->last_ns) r->overshoot_ns.push_back((int)(now - t->last_ns - kPeriodNs));
  t->last_ns = now;
}

void prepare(Run &r) {
  r.overshoot_ns.clear();
  r.overshoot_ns.reserve(kTimers * 12000 * 5);
  r.fires = 0;
  for (auto &t : r.timers) {
    t.run = &r;
    t.last_ns = 0;
    t.handle = nullptr;
  }
}

// UDP sockets on loopback that nobody sends to.
std::vector<int> idle_sockets() {
  std::vector<int> fds;
  for (int i = 0; i < kSockets; i++) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
      perror("socket");
      exit(1);
    }
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, (struct sockaddr *)&a, sizeof a) != 0) {
      perror("bind");
      exit(1);
    }
    fds.push_back(fd);
  }
  return fds;
}

void report(const char *name, Run &r, double cpu, double wall) {
  std::vector<int> &s = r.overshoot_ns;
  std::sort(s.begin(), s.end());
  double median = s.empty() ? 0 : s[s.size() / 2] / 1000.0;
  double p99 = s.empty() ? 0 : s[std::min(s.size() - 1, s.size() * 99 / 100)] / 1000.0;
  double rate = r.fires / wall / kTimers;
  printf("%-9s %8.3f %8.1f%% %10.0f %12.1f %10.1f\n", name, cpu, 100.0 * cpu / wall, rate, median,
         p99);
}

void idle_cb(void *, int, int) {}

// --- the library's loop -----------------------------------------------------
void vok_fire(void *object) { on_fire(static_cast<TimerState *>(object)); }
void vok_stop(void *) { app_quit(0); }

void run_vok(double seconds, const std::vector<int> &fds) {
  Run r;
  prepare(r);
  for (int fd : fds) register_sock(fd, POLLIN, nullptr, idle_cb);
  struct app_timer *timers[kTimers];
  for (int i = 0; i < kTimers; i++) {
    timers[i] = _create_timer(1, &r.timers[i], vok_fire, "vok_fire");
    start_timer(timers[i], -1);
  }
  struct app_timer *stop = _create_timer((int)(seconds * 1000), nullptr, vok_stop, "vok_stop");
  start_timer(stop, 1);
  app_quit_code = 0;
  double cpu0 = cpu_seconds();
  long long t0 = mono_ns();
  app_run();
  double wall = (mono_ns() - t0) / 1e9, cpu = cpu_seconds() - cpu0;
  for (auto *t : timers) destroy_timer(t);
  destroy_timer(stop);
  for (int fd : fds) unregister_sock(fd, nullptr, idle_cb);
  pfd_defragment();
  report("vok", r, cpu, wall);
}

// --- libuv ------------------------------------------------------------------
#ifdef VOK_BENCH_HAVE_LIBUV
void uv_fire(uv_timer_t *h) { on_fire(static_cast<TimerState *>(h->data)); }
void uv_stop_cb(uv_timer_t *h) { uv_stop(h->loop); }
void uv_idle_cb(uv_poll_t *, int, int) {}

void run_libuv(double seconds, const std::vector<int> &fds) {
  Run r;
  prepare(r);
  uv_loop_t loop;
  uv_loop_init(&loop);
  std::vector<uv_poll_t> polls(fds.size());
  for (size_t i = 0; i < fds.size(); i++) {
    uv_poll_init(&loop, &polls[i], fds[i]);
    uv_poll_start(&polls[i], UV_READABLE, uv_idle_cb);
  }
  uv_timer_t timers[kTimers];
  for (int i = 0; i < kTimers; i++) {
    uv_timer_init(&loop, &timers[i]);
    timers[i].data = &r.timers[i];
    uv_timer_start(&timers[i], uv_fire, 1, 1);
  }
  uv_timer_t stop;
  uv_timer_init(&loop, &stop);
  uv_timer_start(&stop, uv_stop_cb, (uint64_t)(seconds * 1000), 0);
  double cpu0 = cpu_seconds();
  long long t0 = mono_ns();
  uv_run(&loop, UV_RUN_DEFAULT);
  double wall = (mono_ns() - t0) / 1e9, cpu = cpu_seconds() - cpu0;
  for (auto &t : timers) uv_close((uv_handle_t *)&t, nullptr);
  for (auto &p : polls) uv_close((uv_handle_t *)&p, nullptr);
  uv_close((uv_handle_t *)&stop, nullptr);
  uv_run(&loop, UV_RUN_DEFAULT);
  uv_loop_close(&loop);
  report("libuv", r, cpu, wall);
}
#endif

// --- libevent -----------------------------------------------------------------
#ifdef VOK_BENCH_HAVE_LIBEVENT
void ev_fire(evutil_socket_t, short, void *arg) { on_fire(static_cast<TimerState *>(arg)); }
void ev_idle(evutil_socket_t, short, void *) {}

// precise: without EVENT_BASE_FLAG_PRECISE_TIMER libevent reads a coarse
// clock (4 ms steps on many kernels), which its default figures show.
void run_libevent(double seconds, const std::vector<int> &fds, bool precise) {
  Run r;
  prepare(r);
  struct event_config *cfg = event_config_new();
  if (precise) event_config_set_flag(cfg, EVENT_BASE_FLAG_PRECISE_TIMER);
  struct event_base *base = event_base_new_with_config(cfg);
  event_config_free(cfg);
  std::vector<struct event *> evs;
  for (int fd : fds) {
    struct event *e = event_new(base, fd, EV_READ | EV_PERSIST, ev_idle, nullptr);
    event_add(e, nullptr);
    evs.push_back(e);
  }
  struct timeval period = {0, 1000};
  for (int i = 0; i < kTimers; i++) {
    struct event *e = event_new(base, -1, EV_PERSIST, ev_fire, &r.timers[i]);
    event_add(e, &period);
    evs.push_back(e);
  }
  struct timeval end;
  end.tv_sec = (time_t)seconds;
  end.tv_usec = (suseconds_t)((seconds - (double)end.tv_sec) * 1e6);
  event_base_loopexit(base, &end);
  double cpu0 = cpu_seconds();
  long long t0 = mono_ns();
  event_base_dispatch(base);
  double wall = (mono_ns() - t0) / 1e9, cpu = cpu_seconds() - cpu0;
  for (auto *e : evs) event_free(e);
  event_base_free(base);
  report(precise ? "libevent+" : "libevent", r, cpu, wall);
}
#endif

}  // namespace

int main(int argc, char **argv) {
  double seconds = argc > 1 ? atof(argv[1]) : 5.0;
  if (seconds <= 0) seconds = 5.0;
  std::vector<int> fds = idle_sockets();
  printf("event loop: %d periodic 1 ms timers, %d idle UDP sockets, %.1f s per loop\n", kTimers,
         kSockets, seconds);
  printf("%-9s %8s %9s %10s %12s %10s\n", "loop", "cpu s", "cpu/wall", "fires/s", "median us",
         "p99 us");
  run_vok(seconds, fds);
#ifdef VOK_BENCH_HAVE_LIBUV
  run_libuv(seconds, fds);
#else
  printf("libuv     (not built in)\n");
#endif
#ifdef VOK_BENCH_HAVE_LIBEVENT
  run_libevent(seconds, fds, false);
  run_libevent(seconds, fds, true);
#else
  printf("libevent  (not built in)\n");
#endif
  for (int fd : fds) close(fd);
  return 0;
}
