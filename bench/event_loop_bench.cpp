// Event loop under the service's kind of load: 64 periodic 1 ms timers and
// 64 registered sockets that never become ready, for a few seconds, on the
// library's loop and (same workload, same process) on libuv and libevent.
//
// Figures per loop: CPU seconds used (getrusage, user + system), firings per
// timer and second (a perfect 1 ms timer gives 1000), wake-ups per second
// (context switches), and the overshoot of
// each interval between two firings of the same timer over its 1 ms period
// (median, p99).  The library and libuv re-arm a repeating timer from the
// moment it is processed, so for them the overshoot is the lateness of each
// firing; libevent keeps the phase of a persistent timer, so an early firing
// after a late one shows up as a negative overshoot.
//
// Rows: vok (this library), libuv, libevent (default configuration) and
// libevent+ (EVENT_BASE_FLAG_PRECISE_TIMER), each with the thread's timer
// slack as it comes (the kernel's default; the library's loop sets its own
// while it runs).  Rows marked /slack run libuv and libevent+ again with the
// slack that the library's loop used, to show how much of the lateness is
// the kernel's slack rather than the loop.
//
// A second table gives the library's cost per timer operation with 64,
// 1,000 and 10,000 other timers armed (periods mixed as in the service:
// 1 ms to 300 s): arming a disarmed timer, re-arming an armed one
// (start_timer on it) and stopping one.
//
// Usage: event_loop_bench [seconds]   (default 5)
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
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

// Context switches so far: each wake-up from a wait counts one.
long wakeups() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_nvcsw + ru.ru_nivcsw;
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
  long wakeups0 = 0;  // at the start of the measured run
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
  r.wakeups0 = wakeups();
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
  printf("%-15s %8.3f %8.1f%% %10.0f %10.0f %12.1f %10.1f\n", name, cpu, 100.0 * cpu / wall, rate,
         (wakeups() - r.wakeups0) / wall, median, p99);
}

void idle_cb(void *, int, int) {}

// --- the library's loop -----------------------------------------------------
int g_vok_slack_ns = -1;  // the thread's timer slack seen inside the library's loop

void vok_fire(void *object) {
  if (g_vok_slack_ns < 0) g_vok_slack_ns = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  on_fire(static_cast<TimerState *>(object));
}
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
  report("vok", r, cpu, wall);
}

// --- libuv ------------------------------------------------------------------
#ifdef VOK_BENCH_HAVE_LIBUV
void uv_fire(uv_timer_t *h) { on_fire(static_cast<TimerState *>(h->data)); }
void uv_stop_cb(uv_timer_t *h) { uv_stop(h->loop); }
void uv_idle_cb(uv_poll_t *, int, int) {}

void run_libuv(double seconds, const std::vector<int> &fds, const char *name = "libuv") {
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
  report(name, r, cpu, wall);
}
#endif

// --- libevent -----------------------------------------------------------------
#ifdef VOK_BENCH_HAVE_LIBEVENT
void ev_fire(evutil_socket_t, short, void *arg) { on_fire(static_cast<TimerState *>(arg)); }
void ev_idle(evutil_socket_t, short, void *) {}

// precise: without EVENT_BASE_FLAG_PRECISE_TIMER libevent reads a coarse
// clock (4 ms steps on many kernels), which its default figures show.
void run_libevent(double seconds, const std::vector<int> &fds, bool precise,
                  const char *name = nullptr) {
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
  report(name ? name : precise ? "libevent+" : "libevent", r, cpu, wall);
}
#endif

// --- cost per timer operation ----------------------------------------------
constexpr int kServicePeriods[] = {1, 10, 20, 400, 2000, 10000, 30000, 300000};
constexpr int kProbes = 64;

void no_fire(void *) {}

// Deterministic choice of periods, the same in every run.
struct Lcg {
  unsigned v = 12345;
  int period() {
    v = v * 1103515245u + 12345u;
    return kServicePeriods[(v >> 16) % (sizeof kServicePeriods / sizeof *kServicePeriods)];
  }
};

double ns_per(long long ns, long ops) { return (double)ns / (double)ops; }

// Per operation (ns): arm, re-arm and stop of kProbes timers with `armed`
// others armed all along.
void bench_timer_ops(int armed) {
  Lcg lcg;
  std::vector<struct app_timer *> others, probes;
  for (int i = 0; i < armed; i++) {
    others.push_back(_create_timer(lcg.period(), nullptr, no_fire, "other"));
    start_timer(others.back(), -1);
  }
  for (int i = 0; i < kProbes; i++) probes.push_back(_create_timer(lcg.period(), nullptr, no_fire, "probe"));
  // Enough rounds for a steady figure, fewer where each operation is slow.
  int rounds = std::max(20, 2000000 / (kProbes * (armed + 100)));
  long long arm_ns = 0, rearm_ns = 0, stop_ns = 0;
  for (int r = 0; r < rounds; r++) {
    long long t0 = mono_ns();
    for (auto *t : probes) start_timer(t, -1);
    long long t1 = mono_ns();
    for (auto *t : probes) start_timer(t, -1);
    long long t2 = mono_ns();
    for (auto *t : probes) stop_timer(t);
    long long t3 = mono_ns();
    arm_ns += t1 - t0;
    rearm_ns += t2 - t1;
    stop_ns += t3 - t2;
  }
  long ops = (long)rounds * kProbes;
  printf("%8d %10.0f %10.0f %10.0f\n", armed, ns_per(arm_ns, ops), ns_per(rearm_ns, ops),
         ns_per(stop_ns, ops));
  for (auto *t : probes) destroy_timer(t);
  for (auto *t : others) destroy_timer(t);
}

}  // namespace

int main(int argc, char **argv) {
  double seconds = argc > 1 ? atof(argv[1]) : 5.0;
  if (seconds <= 0) seconds = 5.0;
  std::vector<int> fds = idle_sockets();
  printf("event loop: %d periodic 1 ms timers, %d idle UDP sockets, %.1f s per loop\n", kTimers,
         kSockets, seconds);
  printf("%-15s %8s %9s %10s %10s %12s %10s\n", "loop", "cpu s", "cpu/wall", "fires/s", "wakeups/s",
         "median us", "p99 us");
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
#if defined(VOK_BENCH_HAVE_LIBUV) || defined(VOK_BENCH_HAVE_LIBEVENT)
  int default_slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  if (g_vok_slack_ns > 0 && prctl(PR_SET_TIMERSLACK, (unsigned long)g_vok_slack_ns, 0, 0, 0) == 0) {
#ifdef VOK_BENCH_HAVE_LIBUV
    run_libuv(seconds, fds, "libuv/slack");
#endif
#ifdef VOK_BENCH_HAVE_LIBEVENT
    run_libevent(seconds, fds, true, "libevent+/slack");
#endif
    prctl(PR_SET_TIMERSLACK, (unsigned long)default_slack, 0, 0, 0);
  }
#endif
  printf("timer slack: %d ns by default, %d ns inside the library's loop\n",
         prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0), g_vok_slack_ns);
  for (int fd : fds) close(fd);
  printf("\ntimer operations (ns each), with other timers armed:\n");
  printf("%8s %10s %10s %10s\n", "armed", "arm", "re-arm", "stop");
  for (int armed : {64, 1000, 10000}) bench_timer_ops(armed);
  return 0;
}
