// Event loop under the service's kind of load: periodic 1 ms timers and
// registered sockets that never become ready, on the library's loop and
// (same workload, same process) on libuv and libevent, for each number of
// idle descriptors in turn.
//
// Figures per loop: CPU used (getrusage, user + system) as a share of the
// wall time, firings per timer and second (a perfect 1 ms timer gives
// 1000), wake-ups per second (context switches), and the overshoot of each
// interval between two firings of the same timer over its 1 ms period
// (median, p99).  The library and libuv re-arm a repeating timer from the
// moment it is processed, so for them the overshoot is the lateness of each
// firing; libevent keeps the phase of a persistent timer, so an early firing
// after a late one shows up as a negative overshoot.  Every figure is the
// median over the runs, with the lowest and highest in brackets; the runs
// take the loops and descriptor counts in turn, so that a change in the
// machine's load falls on all of them alike.
//
// Rows: vok (this library), wait (the floor: a bare epoll_pwait2 to each
// millisecond of a fixed schedule with the library's slack, the callbacks
// run in a row, no loop), libuv, libevent (default configuration) and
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
// Usage: event_loop_bench [--timers N] [--idle N,N,..] [--seconds S]
//                         [--runs R] [--no-ops] [--raw]
//   defaults: 64 timers; 0, 64, 256 and 1024 idle descriptors; 3 s per
//   loop; 3 runs; the timer operations table.  --raw also prints each
//   run's figures as one "raw idle=.. loop=.. cpu=.." line, for a script
//   that puts several builds' runs side by side.
#include <getopt.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <errno.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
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

constexpr long kPeriodNs = 1000000;

int g_timers = 64;  // --timers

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
};

struct Run {
  std::vector<TimerState> timers;
  std::vector<int> overshoot_ns;
  long fires = 0;
  long wakeups0 = 0;  // at the start of the measured run
  double cpu0 = 0;
  long long t0 = 0;
};

// One loop's figures in one run.
struct Figures {
  double cpu_pct, fires_per_s, wakeups_per_s, median_us, p99_us;
};

void on_fire(TimerState *t) {
  long long now = mono_ns();
  Run *r = t->run;
  r->fires++;
  if (t->last_ns) r->overshoot_ns.push_back((int)(now - t->last_ns - kPeriodNs));
  t->last_ns = now;
}

void prepare(Run &r, double seconds) {
  r.timers.assign((size_t)g_timers, TimerState{&r, 0});
  r.overshoot_ns.clear();
  r.overshoot_ns.reserve((size_t)(g_timers * 1100 * (seconds + 1)));
  r.fires = 0;
}

// Starts the measured part: after the loop's set-up, just before it runs.
void begin(Run &r) {
  r.wakeups0 = wakeups();
  r.cpu0 = cpu_seconds();
  r.t0 = mono_ns();
}

Figures finish(Run &r) {
  double wall = (mono_ns() - r.t0) / 1e9, cpu = cpu_seconds() - r.cpu0;
  std::vector<int> &s = r.overshoot_ns;
  std::sort(s.begin(), s.end());
  Figures f;
  f.median_us = s.empty() ? 0 : s[s.size() / 2] / 1000.0;
  f.p99_us = s.empty() ? 0 : s[std::min(s.size() - 1, s.size() * 99 / 100)] / 1000.0;
  f.cpu_pct = 100.0 * cpu / wall;
  f.fires_per_s = r.fires / wall / g_timers;
  f.wakeups_per_s = (wakeups() - r.wakeups0) / wall;
  return f;
}

// UDP sockets on loopback that nobody sends to.
std::vector<int> idle_sockets(int n) {
  std::vector<int> fds;
  for (int i = 0; i < n; i++) {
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

void idle_cb(void *, int, int) {}

// --- the library's loop -----------------------------------------------------
int g_vok_slack_ns = -1;  // the thread's timer slack seen inside the library's loop

void vok_fire(void *object) {
  if (g_vok_slack_ns < 0) g_vok_slack_ns = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  on_fire(static_cast<TimerState *>(object));
}
void vok_stop(void *) { app_quit(0); }

Figures run_vok(double seconds, const std::vector<int> &fds) {
  Run r;
  prepare(r, seconds);
  for (int fd : fds)
    if (register_sock(fd, POLLIN, nullptr, idle_cb) != 0) fprintf(stderr, "event_loop_bench: descriptor %d not watched\n", fd);
  std::vector<struct app_timer *> timers;
  for (int i = 0; i < g_timers; i++) {
    timers.push_back(_create_timer(1, &r.timers[(size_t)i], vok_fire, "vok_fire"));
    start_timer(timers.back(), -1);
  }
  struct app_timer *stop = _create_timer((int)(seconds * 1000), nullptr, vok_stop, "vok_stop");
  start_timer(stop, 1);
  app_quit_code = 0;
  begin(r);
  app_run();
  Figures f = finish(r);
  for (auto *t : timers) destroy_timer(t);
  destroy_timer(stop);
  for (int fd : fds) unregister_sock(fd, nullptr, idle_cb);
  return f;
}

// --- the floor: the kernel's wait alone ---------------------------------------
// One epoll_pwait2 to each millisecond of a fixed schedule on an epoll set
// of the idle descriptors, with the library's slack, then the timers'
// callbacks in a row: no loop and no timer store, so what it shows is what
// the kernel's waits give this machine at that moment (row "wait").
Figures run_wait(double seconds, const std::vector<int> &fds) {
  Run r;
  prepare(r, seconds);
  int ep = epoll_create1(EPOLL_CLOEXEC);
  for (int fd : fds) {
    struct epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  }
  std::vector<struct epoll_event> events(fds.size() + 1);
  int old_slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  if (g_vok_slack_ns > 0) prctl(PR_SET_TIMERSLACK, (unsigned long)g_vok_slack_ns, 0, 0, 0);
  begin(r);
  long long end = r.t0 + (long long)(seconds * 1e9), due = r.t0 + kPeriodNs;
  for (long long now = mono_ns(); now < end; now = mono_ns()) {
    if (now < due) {
      long long left = due - now;
      struct timespec ts = {(time_t)(left / 1000000000LL), (long)(left % 1000000000LL)};
      // Without epoll_pwait2 (qemu-arm): the exact wait on the set itself.
      if (epoll_pwait2(ep, events.data(), (int)events.size(), &ts, nullptr) < 0 && errno == ENOSYS) {
        struct pollfd p = {ep, POLLIN, 0};
        ppoll(&p, 1, &ts, nullptr);
      }
      continue;
    }
    for (TimerState &t : r.timers) on_fire(&t);
    due += kPeriodNs;
    if (due <= now) due = now + kPeriodNs;
  }
  Figures f = finish(r);
  prctl(PR_SET_TIMERSLACK, (unsigned long)old_slack, 0, 0, 0);
  close(ep);
  return f;
}

// --- libuv ------------------------------------------------------------------
#ifdef VOK_BENCH_HAVE_LIBUV
void uv_fire(uv_timer_t *h) { on_fire(static_cast<TimerState *>(h->data)); }
void uv_stop_cb(uv_timer_t *h) { uv_stop(h->loop); }
void uv_idle_cb(uv_poll_t *, int, int) {}

Figures run_libuv(double seconds, const std::vector<int> &fds) {
  Run r;
  prepare(r, seconds);
  uv_loop_t loop;
  uv_loop_init(&loop);
  std::vector<uv_poll_t> polls(fds.size());
  for (size_t i = 0; i < fds.size(); i++) {
    uv_poll_init(&loop, &polls[i], fds[i]);
    uv_poll_start(&polls[i], UV_READABLE, uv_idle_cb);
  }
  std::vector<uv_timer_t> timers((size_t)g_timers);
  for (int i = 0; i < g_timers; i++) {
    uv_timer_init(&loop, &timers[(size_t)i]);
    timers[(size_t)i].data = &r.timers[(size_t)i];
    uv_timer_start(&timers[(size_t)i], uv_fire, 1, 1);
  }
  uv_timer_t stop;
  uv_timer_init(&loop, &stop);
  uv_timer_start(&stop, uv_stop_cb, (uint64_t)(seconds * 1000), 0);
  begin(r);
  uv_run(&loop, UV_RUN_DEFAULT);
  Figures f = finish(r);
  for (auto &t : timers) uv_close((uv_handle_t *)&t, nullptr);
  for (auto &p : polls) uv_close((uv_handle_t *)&p, nullptr);
  uv_close((uv_handle_t *)&stop, nullptr);
  uv_run(&loop, UV_RUN_DEFAULT);
  uv_loop_close(&loop);
  return f;
}
#endif

// --- libevent -----------------------------------------------------------------
#ifdef VOK_BENCH_HAVE_LIBEVENT
void ev_fire(evutil_socket_t, short, void *arg) { on_fire(static_cast<TimerState *>(arg)); }
void ev_idle(evutil_socket_t, short, void *) {}

// precise: without EVENT_BASE_FLAG_PRECISE_TIMER libevent reads a coarse
// clock (4 ms steps on many kernels), which its default figures show.
Figures run_libevent(double seconds, const std::vector<int> &fds, bool precise) {
  Run r;
  prepare(r, seconds);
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
  for (int i = 0; i < g_timers; i++) {
    struct event *e = event_new(base, -1, EV_PERSIST, ev_fire, &r.timers[(size_t)i]);
    event_add(e, &period);
    evs.push_back(e);
  }
  struct timeval end;
  end.tv_sec = (time_t)seconds;
  end.tv_usec = (suseconds_t)((seconds - (double)end.tv_sec) * 1e6);
  event_base_loopexit(base, &end);
  begin(r);
  event_base_dispatch(base);
  Figures f = finish(r);
  for (auto *e : evs) event_free(e);
  event_base_free(base);
  return f;
}
#endif

// --- the table ----------------------------------------------------------------

struct Loop {
  const char *name;
  Figures (*run)(double seconds, const std::vector<int> &fds);
  bool with_vok_slack;  // runs with the slack the library's loop uses
};

#ifdef VOK_BENCH_HAVE_LIBEVENT
Figures run_libevent_default(double s, const std::vector<int> &fds) { return run_libevent(s, fds, false); }
Figures run_libevent_precise(double s, const std::vector<int> &fds) { return run_libevent(s, fds, true); }
#endif

const Loop kLoops[] = {
    {"vok", run_vok, false},
    {"wait", run_wait, false},
#ifdef VOK_BENCH_HAVE_LIBUV
    {"libuv", run_libuv, false},
#endif
#ifdef VOK_BENCH_HAVE_LIBEVENT
    {"libevent", run_libevent_default, false},
    {"libevent+", run_libevent_precise, false},
#endif
#ifdef VOK_BENCH_HAVE_LIBUV
    {"libuv/slack", run_libuv, true},
#endif
#ifdef VOK_BENCH_HAVE_LIBEVENT
    {"libevent+/slack", run_libevent_precise, true},
#endif
};

// "median [lowest-highest]" of one figure over the runs.
std::string spread(std::vector<double> v, const char *fmt) {
  std::sort(v.begin(), v.end());
  char med[32], lo[32], hi[32], out[112];
  snprintf(med, sizeof med, fmt, v[v.size() / 2]);
  snprintf(lo, sizeof lo, fmt, v.front());
  snprintf(hi, sizeof hi, fmt, v.back());
  snprintf(out, sizeof out, "%s [%s-%s]", med, lo, hi);
  return out;
}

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

std::vector<int> parse_counts(const char *text) {
  std::vector<int> out;
  for (const char *p = text; *p;) {
    char *end;
    long v = strtol(p, &end, 10);
    if (end == p || v < 0) return {};
    out.push_back((int)v);
    p = *end == ',' ? end + 1 : end;
    if (*end && *end != ',') return {};
  }
  return out;
}

int usage() {
  fprintf(stderr,
          "usage: event_loop_bench [--timers N] [--idle N,N,..] [--seconds S] [--runs R] "
          "[--no-ops] [--raw]\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  double seconds = 3.0;
  int runs = 3;
  bool ops = true, raw = false;
  std::vector<int> idle_counts = {0, 64, 256, 1024};
  static const struct option longopts[] = {
      {"timers", required_argument, nullptr, 't'}, {"idle", required_argument, nullptr, 'i'},
      {"seconds", required_argument, nullptr, 's'}, {"runs", required_argument, nullptr, 'r'},
      {"no-ops", no_argument, nullptr, 'n'},       {"raw", no_argument, nullptr, 'w'},
      {nullptr, 0, nullptr, 0}};
  int c;
  while ((c = getopt_long(argc, argv, "", longopts, nullptr)) != -1) {
    switch (c) {
      case 't': g_timers = atoi(optarg); break;
      case 'i': idle_counts = parse_counts(optarg); break;
      case 's': seconds = atof(optarg); break;
      case 'r': runs = atoi(optarg); break;
      case 'n': ops = false; break;
      case 'w': raw = true; break;
      default: return usage();
    }
  }
  if (optind != argc || g_timers < 1 || idle_counts.empty() || seconds <= 0 || runs < 1) return usage();
  int most = *std::max_element(idle_counts.begin(), idle_counts.end());
  // Room for the idle sockets and the loops' own descriptors.
  struct rlimit rl;
  getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < (rlim_t)most + 64) {
    rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, (rlim_t)most + 64);
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  std::vector<int> all = idle_sockets(most);
  int default_slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  printf("event loop: %d periodic 1 ms timers, %.1f s per loop, %d runs\n", g_timers, seconds, runs);
  // figures[idle][loop] over the runs
  std::map<int, std::map<std::string, std::vector<Figures>>> figures;
  for (int r = 0; r < runs; r++) {
    for (int idle : idle_counts) {
      std::vector<int> fds(all.begin(), all.begin() + idle);
      for (const Loop &l : kLoops) {
        // The library's own slack is known once its loop has run.
        if (l.with_vok_slack && (g_vok_slack_ns <= 0 ||
                                 prctl(PR_SET_TIMERSLACK, (unsigned long)g_vok_slack_ns, 0, 0, 0) != 0))
          continue;
        Figures f = l.run(seconds, fds);
        figures[idle][l.name].push_back(f);
        if (raw)
          printf("raw idle=%d loop=%s cpu=%.2f fires=%.0f wakeups=%.0f median=%.1f p99=%.1f\n", idle,
                 l.name, f.cpu_pct, f.fires_per_s, f.wakeups_per_s, f.median_us, f.p99_us);
        if (l.with_vok_slack) prctl(PR_SET_TIMERSLACK, (unsigned long)default_slack, 0, 0, 0);
      }
      fprintf(stderr, "event_loop_bench: run %d of %d, %d idle descriptors done\n", r + 1, runs, idle);
    }
  }
  for (int idle : idle_counts) {
    printf("\n%d idle UDP sockets (median [lowest-highest] of %d runs):\n", idle, runs);
    printf("%-16s %-22s %-18s %-20s %-22s %-22s\n", "loop", "cpu/wall %", "fires/s", "wakeups/s",
           "median us", "p99 us");
    for (const Loop &l : kLoops) {
      auto it = figures[idle].find(l.name);
      if (it == figures[idle].end()) continue;
      std::vector<double> cpu, fires, wake, med, p99;
      for (const Figures &f : it->second) {
        cpu.push_back(f.cpu_pct);
        fires.push_back(f.fires_per_s);
        wake.push_back(f.wakeups_per_s);
        med.push_back(f.median_us);
        p99.push_back(f.p99_us);
      }
      printf("%-16s %-22s %-18s %-20s %-22s %-22s\n", l.name, spread(cpu, "%.1f").c_str(),
             spread(fires, "%.0f").c_str(), spread(wake, "%.0f").c_str(), spread(med, "%.1f").c_str(),
             spread(p99, "%.1f").c_str());
    }
  }
#if !defined(VOK_BENCH_HAVE_LIBUV) || !defined(VOK_BENCH_HAVE_LIBEVENT)
  printf("(built without%s%s)\n",
#ifndef VOK_BENCH_HAVE_LIBUV
         " libuv",
#else
         "",
#endif
#ifndef VOK_BENCH_HAVE_LIBEVENT
         " libevent"
#else
         ""
#endif
  );
#endif
  printf("timer slack: %d ns by default, %d ns inside the library's loop\n", default_slack,
         g_vok_slack_ns);
  for (int fd : all) close(fd);
  if (ops) {
    printf("\ntimer operations (ns each), with other timers armed:\n");
    printf("%8s %10s %10s %10s\n", "armed", "arm", "re-arm", "stop");
    for (int armed : {64, 1000, 10000}) bench_timer_ops(armed);
  }
  return 0;
}
