// Figures of the whole vok_module binary, driven from the host with the
// system tests' peer stand-ins in private namespaces (needs root, or user
// namespaces):
//   a) idle CPU of 32 serial-link channels on pseudo-terminals over 10 s;
//   b) time from a module's last request byte to the datagram at the
//      server, less the 10 ms of silence that ends a request;
//   c) time to write a 300-byte answer to the module;
//   d) CPU per SIM request and answer with 64 channels in line mode;
//   e) 32 serial-link channels each given a 300-byte answer at the same
//      moment: CPU and system calls per byte written, and each line's time
//      from its answer's datagram to its last byte at the module.
//   f) CPU and wake-ups per forged SIM-data datagram (each with a new seq,
//      from the server's address) when 100 to 100,000 of them arrive within
//      2 s (VOK_BENCH_FLOOD: one of these counts only; VOK_BENCH_COUNT_WAITS:
//      the loop's epoll waits counted by perf as well).
//   g) the status socket with 64 channels: time and service CPU per report.
//   h) CPU per SIM exchange by line count: 8, 64 and 256 lines, in line mode
//      and in serial-link mode, with one line exchanging (one exchange after
//      the other) and with every line exchanging at once;
//   i) system calls per exchange, counted (perf), when exchanges come one
//      at a time on one of 8 lines, in each mode;
//   j) resident memory of the service at 8, 64 and 256 lines, each mode;
//   l) CPU and wake-ups per SIM exchange at a module's pace: one exchange
//      every 40 ms on one line of 8, 64 and 256, in each mode, over a window
//      that holds the requests' copies and the 2 s the server's seqs are
//      remembered, less the idle cost in as long, both before the lines'
//      first periodic work (10 s after the start); beside the same figures of
//      the minimal relay (bench/floor_relay.cpp, --floor PATH), the floor;
//   k) 256 line-mode lines booting at once through the project's
//      simulators (vok-sim-server, vok-tel-sim; VOK_TOOLS names another
//      build's tools directory), 10 times: SIM requests resent, datagrams
//      the server's socket dropped, boots that failed;
//   s) start-up: from exec to the last line's login datagram at the server,
//      at 8, 64 and 256 lines (line mode), the settings from the
//      configuration-server stand-in.
// The binary is VOK_BIN (default: this build's), optionally run through
// VOK_EMU (e.g. qemu-arm); the figures are labelled with what ran.
// VOK_BENCH_CPU and VOK_BENCH_SELF_CPU pin the service and the bench to a
// core each (steadier CPU figures on a shared machine).  Rows h
// to k can put several binaries side by side (--bin LABEL=PATH, repeated:
// e.g. a build from before a change and one from after it): each figure is
// taken from each binary in turn, --runs times (default 3), and shown as
// the median with the lowest and highest run in brackets.
//
// Usage: service_bench [ROWS] [--lines N] [--active K] [--mode line|serial]
//                      [--runs R] [--bin LABEL=PATH]... [--floor PATH]
//   ROWS: letters, e.g. "e" or "hij" (default: every row).  --lines and
//   --mode narrow rows h, i and j to one line count or mode, --active the
//   number of lines that exchange in row h (default: 1 and all).
#include <arpa/inet.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <string.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <getopt.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/status_proto.h"
#include "tests/system/sys_peers.h"
#include "tests/system/sys_proc.h"
#include "tests/system/sys_wire.h"

using namespace sys;

namespace {

const char *kKey = "bench-key-0123";

#ifndef VOK_TOOLS_DIR
#define VOK_TOOLS_DIR ""
#endif
#ifndef VOK_FLOOR_RELAY
#define VOK_FLOOR_RELAY ""
#endif

// A binary to measure, and the name its figures go under.
struct Binary {
  std::string label;
  std::string path;
  std::vector<std::string> args = {};  // its arguments (the service takes none)
};

// The server side of the bench receives the datagrams of up to 256 lines
// at once: room for a whole burst, so that it never drops one itself.
void big_receive_buffer(int fd) {
  int size = 4 << 20;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

// The environment the service runs with.
std::map<std::string, std::string> service_env() {
  std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"}, {"HOME", "/tmp/home"},
                                            {"ASAN_OPTIONS", "detect_leaks=0"}};
  if (target().emulated()) env["QEMU_LD_PREFIX"] = "/usr/arm-linux-gnueabi";
  return env;
}

// Starts bin (through the emulator, if any) with no arguments.
bool start_service(Process &svc, const Binary &bin) {
  std::vector<std::string> argv;
  // VOK_BENCH_CPU: the core the service runs on (taskset, which execs it:
  // the process measured is the service).
  if (const char *cpu = getenv("VOK_BENCH_CPU"); cpu && *cpu)
    argv = {"/usr/bin/taskset", "-c", cpu};
  argv.insert(argv.end(), target().emu.begin(), target().emu.end());
  argv.push_back(bin.path);
  argv.insert(argv.end(), bin.args.begin(), bin.args.end());
  mkdir("/tmp/home", 0755);
  return svc.run(argv, service_env());
}

struct Run {
  UdpPeer server;
  CfgServer cfg;
  std::vector<std::unique_ptr<TelPeer>> tel;
  std::vector<std::unique_ptr<Pty>> pty;
  Process svc;
  int lines = 0;
  int64_t first_ms = 0;  // when the first start-up datagram came

  ~Run() {
    svc.stop();
    cfg.stop();
  }

  bool start(int n, bool serial, const Binary *bin = nullptr) {
    lines = n;
    if (!server.open("127.0.0.1", 56011)) return fail("server socket");
    big_receive_buffer(server.fd());
    for (int l = 1; l <= n; l++) {
      tel.push_back(std::make_unique<TelPeer>());
      if (!tel.back()->open(l)) return fail("telephony socket");
      if (serial) {
        pty.push_back(std::make_unique<Pty>());
        if (!pty.back()->open("/dev/ttyS" + std::to_string(l + 4))) return fail(pty.back()->error().c_str());
      }
    }
    if (!cfg.start()) return fail("configuration server");
    cfg.set("TELPORT", std::to_string(n));
    cfg.set("VOK_SVR", "127.0.0.1:56011");
    cfg.set("VOK_ID", "1");
    cfg.set("VOK_KEY", kKey);
    cfg.set("RMSIM", serial ? "1" : "2");
    for (int l = 1; l <= n; l++) cfg.set("LINE" + std::to_string(l) + "_GSM_STATUS", "LOGIN");
    if (!start_service(svc, bin ? *bin : Binary{"", target().bin})) return fail("start");
    // Wait for every line's four start-up datagrams.
    int want = 4 * n, got = 0;
    while (got < want && server.recv(5000))
      if (got++ == 0) first_ms = now_ms();
    if (got < want) return fail("start-up datagrams missing");
    // What the lines sent at start-up (all of it was sent before the last
    // start-up datagram; the first line's wait covers the socket's lag).
    for (auto &t : tel)
      while (t->recv(t == tel.front() ? 50 : 0)) {
      }
    return true;
  }

  static bool fail(const char *what) {
    fprintf(stderr, "service_bench: %s\n", what);
    return false;
  }
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = (size_t)(p / 100.0 * (v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

void settle(Run &r, int ms) {
  int64_t end = now_ms() + ms;
  while (now_ms() < end) {
    r.server.recv((int)std::max<int64_t>(end - now_ms(), 0));
  }
}

// a) Idle CPU of 32 serial-link channels.
bool bench_idle(const char *label) {
  Run r;
  if (!r.start(32, true)) return false;
  settle(r, 1000);
  double c0 = r.svc.cpu_ms();
  long w0 = r.svc.wakeups();
  int64_t t0 = now_us();
  settle(r, 10000);
  double c1 = r.svc.cpu_ms();
  long w1 = r.svc.wakeups();
  double secs = (now_us() - t0) / 1e6;
  printf("[%s] a) idle, 32 serial-link channels, %.1f s: CPU %.3f %% of one core "
         "(%.1f ms), %.1f wake-ups/s\n",
         label, secs, (c1 - c0) / (secs * 10.0), c1 - c0, (w1 - w0) / secs);
  return true;
}

// b) and c) on one serial-link channel.
bool bench_serial(const char *label, int rounds) {
  Run r;
  if (!r.start(1, true)) return false;
  settle(r, 200);
  std::vector<double> lat, answer_ms;
  Bytes req = {0xa0, 0xa4, 0x00, 0x00, 0x02, 0x3f, 0x00};
  Bytes big(300);
  for (size_t i = 0; i < big.size(); i++) big[i] = (uint8_t)(i % 200);  // no 0xFF: no rewrite
  for (int i = 0; i < rounds; i++) {
    int64_t t_write = now_us();
    if (!r.pty[0]->write_bytes(req)) return Run::fail("pty write");
    std::optional<Datagram> d;
    // Skip copies of earlier requests: this one carries seq i.
    while ((d = r.server.recv(2000)) &&
           (get_le16(d->bytes, 8) != T_SIMDATA || (int32_t)get_le32(d->bytes, 12) != i)) {
    }
    if (!d) return Run::fail("request datagram missing");
    lat.push_back((d->t_us - t_write) / 1000.0 - 10.0);
    // Answer it (short answers for b, every tenth a 300-byte one for c).
    bool long_answer = i % 10 == 0;
    const Bytes &payload = long_answer ? big : Bytes{0x90, 0x00};
    int64_t t_ans = now_us();
    r.server.send_to(server_datagram(T_SIMDATA, 101, 1000 + i, payload), 50001);
    std::vector<int64_t> at;
    Bytes got = r.pty[0]->read_bytes(payload.size(), 5000, &at);
    if (got.size() != payload.size()) return Run::fail("answer bytes missing");
    if (long_answer) answer_ms.push_back((at.back() - t_ans) / 1000.0);
    settle(r, 25);  // the request's copy
  }
  printf("[%s] b) last request byte to datagram at the server, less 10 ms: median %.2f ms, "
         "p99 %.2f ms, max %.2f ms (%zu requests)\n",
         label, percentile(lat, 50), percentile(lat, 99), percentile(lat, 100), lat.size());
  printf("[%s] c) 300-byte answer written to the module: median %.1f ms, max %.1f ms (%zu answers)\n",
         label, percentile(answer_ms, 50), percentile(answer_ms, 100), answer_ms.size());
  return true;
}

// d) CPU per request and answer, 64 channels in line mode.
bool bench_line_mode(const char *label, int rounds) {
  const int n = 64;
  Run r;
  if (!r.start(n, false)) return false;
  settle(r, 300);
  double c0 = r.svc.cpu_ms();
  int64_t t0 = now_us();
  int exchanges = 0;
  for (int k = 0; k < rounds; k++) {
    for (int l = 1; l <= n; l++) r.tel[l - 1]->send("+SIMDATA: \"a0b000000a\"\n");
    // Each request arrives twice (first sending and its copy); answer the first.
    std::vector<bool> answered(n + 1, false);
    int firsts = 0;
    int64_t end = now_ms() + 5000;
    while (firsts < n && now_ms() < end) {
      auto d = r.server.recv(1000);
      if (!d || get_le16(d->bytes, 8) != T_SIMDATA) continue;
      int line = d->from_port - 50000;
      if (line < 1 || line > n || answered[line]) continue;
      answered[line] = true;
      firsts++;
      r.server.send_to(server_datagram(T_SIMDATA, 100 + line, k * n + line, Bytes{0x90, 0x00}), d->from_port);
    }
    if (firsts < n) return Run::fail("requests missing");
    for (int l = 1; l <= n; l++) {
      auto d = r.tel[l - 1]->recv(2000);
      if (!d) return Run::fail("answer line missing");
      exchanges++;
    }
    settle(r, 25);  // copies
  }
  double c1 = r.svc.cpu_ms();
  double secs = (now_us() - t0) / 1e6;
  printf("[%s] d) 64 line-mode channels: %d requests and answers in %.2f s, CPU %.1f us per "
         "exchange (%.1f ms in all)\n",
         label, exchanges, secs, (c1 - c0) * 1000.0 / exchanges, c1 - c0);
  return true;
}

// System calls of a running process, counted by perf on the kernel's
// syscall-entry tracepoint (under an emulator: the emulator's own calls).
class SyscallCounter {
 public:
  // by_name: also count each system call on its own (by_name() after stop).
  bool start(pid_t pid, bool by_name = false) {
    if (access(kPerf, X_OK) != 0) return false;
    std::string p = std::to_string(pid);
    std::vector<std::string> argv = {kPerf, "stat", "-x,", "-e", "raw_syscalls:sys_enter"};
    if (by_name) argv.insert(argv.end(), {"-e", "syscalls:sys_enter_*"});
    argv.insert(argv.end(), {"-p", p});
    // perf writes its counts to standard error (the Process collects it).
    ok_ = perf_.run(argv, {{"PATH", "/usr/bin:/bin"}});
    // perf attaches after it has started: give it a moment.
    usleep(300 * 1000);
    return ok_;
  }
  // Ends the count; -1 when nothing could be counted.
  long stop() {
    if (!ok_) return -1;
    kill(perf_.pid(), SIGINT);
    perf_.wait_exit(5000);
    std::string e = perf_.err();
    size_t at = e.find(",raw_syscalls:sys_enter");
    if (at == std::string::npos) return -1;
    size_t from = e.rfind('\n', at);
    from = from == std::string::npos ? 0 : from + 1;
    return atol(e.substr(from, at - from).c_str());
  }
  // After stop(): the calls made, by name (those counted at least once).
  std::map<std::string, long> by_name() {
    std::map<std::string, long> out;
    std::string e = perf_.err();
    const std::string tag = ",syscalls:sys_enter_";
    for (size_t at = e.find(tag); at != std::string::npos; at = e.find(tag, at + 1)) {
      size_t from = e.rfind('\n', at);
      from = from == std::string::npos ? 0 : from + 1;
      long n = atol(e.substr(from, at - from).c_str());
      size_t name_end = e.find(',', at + tag.size());
      if (n > 0) out[e.substr(at + tag.size(), name_end - at - tag.size())] = n;
    }
    return out;
  }

 private:
  static constexpr const char *kPerf = "/usr/bin/perf";
  Process perf_;
  bool ok_ = false;
};

// e) 32 serial lines, a 300-byte answer for each at the same moment.
// CPU and times come from rounds run alone; the system calls are counted in
// as many rounds again, since a counter attached to the process makes each
// of its calls and wake-ups dearer.
bool bench_serial_burst(const char *label, int rounds) {
  const int n = 32;
  const size_t len = 300;
  Run r;
  if (!r.start(n, true)) return false;
  settle(r, 300);
  std::vector<Pty *> ptys;
  for (auto &p : r.pty) ptys.push_back(p.get());
  // For a profiler or tracer attached by hand.
  fprintf(stderr, "service_bench: e) service pid %d\n", (int)r.svc.pid());
  std::vector<double> line_ms;  // every line's time in every round
  double cpu = 0;
  // One round: every line's answer, then all their bytes at the modules.
  auto round = [&](int k, bool measured) {
    std::vector<Bytes> payload(n, Bytes(len));
    for (int l = 0; l < n; l++)
      for (size_t i = 0; i < len; i++) payload[l][i] = (uint8_t)((i * 7 + l + k) % 250);  // no 0xFF
    std::vector<int64_t> sent(n);
    double c0 = r.svc.cpu_ms();
    for (int l = 1; l <= n; l++) {
      sent[l - 1] = now_us();
      r.server.send_to(server_datagram(T_SIMDATA, 100 + l, 5000 + k, payload[l - 1]), 50000 + l);
    }
    std::vector<std::vector<int64_t>> at;
    std::vector<Bytes> got = read_all_bytes(ptys, len, 10000, &at);
    double c1 = r.svc.cpu_ms();
    for (int l = 0; l < n; l++)
      if (got[l] != payload[l]) return Run::fail("answer bytes missing or out of order");
    if (measured) {
      cpu += c1 - c0;
      for (int l = 0; l < n; l++) line_ms.push_back((at[l].back() - sent[l]) / 1000.0);
    }
    settle(r, 50);
    return true;
  };
  for (int k = 0; k < rounds; k++)
    if (!round(k, true)) return false;
  SyscallCounter calls;
  long syscalls = -1;
  if (calls.start(r.svc.pid())) {
    for (int k = rounds; k < 2 * rounds; k++)
      if (!round(k, false)) return false;
    syscalls = calls.stop();
  }
  double bytes = (double)n * len * rounds;
  char per_call[64] = "not counted (no perf)";
  if (syscalls >= 0) snprintf(per_call, sizeof per_call, "%.2f", syscalls / bytes);
  printf("[%s] e) 32 serial lines, 300-byte answers at once (%d rounds): CPU %.2f us per byte, "
         "system calls per byte %s; line time for 300 bytes: fastest %.1f ms, median %.1f ms, "
         "slowest %.1f ms\n",
         label, rounds, cpu * 1000.0 / bytes, per_call, percentile(line_ms, 0),
         percentile(line_ms, 50), percentile(line_ms, 100));
  return true;
}

// Datagrams the kernel dropped at the UDP socket bound to port (its receive
// queue was full), from this namespace's /proc/net/udp; -1 when not found.
long udp_drops(int port) {
  FILE *f = fopen("/proc/net/udp", "r");
  if (!f) return -1;
  char line[512];
  long drops = -1;
  while (fgets(line, sizeof line, f)) {
    unsigned local_port = 0;
    if (sscanf(line, " %*d: %*x:%x", &local_port) != 1 || (int)local_port != port) continue;
    // The last field is the drop count; the kernel pads the line with blanks.
    const char *last = nullptr;
    for (char *tok = strtok(line, " \n"); tok; tok = strtok(nullptr, " \n")) last = tok;
    if (last) drops = strtol(last, nullptr, 10);
  }
  fclose(f);
  return drops;
}

// f) One serial-link channel flooded with n forged SIM-data datagrams, sent
// evenly over a 2 s window, each with a new seq.  The CPU is counted from
// the start of the window until the service is quiet again (records
// expired, queued bytes written), and divided by the datagrams that reached
// the socket's queue (sent less the kernel's drops).
bool bench_flood(const char *label, int n) {
  Run r;
  if (!r.start(1, true)) return false;
  settle(r, 300);
  // No payload: the bytes of an answer cost the 1 ms writer the same, and
  // at most, whatever the number of datagrams; the rows show the cost that
  // grows with the datagrams.
  Bytes d = server_datagram(T_SIMDATA, 101, 0);
  struct sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(50001);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto drain_module = [&] {
    uint8_t buf[4096];
    while (read(r.pty[0]->master(), buf, sizeof buf) > 0) {
    }
  };
  // VOK_BENCH_COUNT_WAITS: the loop's waits (epoll calls) counted by perf
  // over the window too, which makes each call dearer: the CPU figure of
  // such a run is not the service's alone.
  SyscallCounter calls;
  bool counting = getenv("VOK_BENCH_COUNT_WAITS") && calls.start(r.svc.pid(), true);
  double c0 = r.svc.cpu_ms();
  long w0 = r.svc.wakeups();
  int64_t t0 = now_us();
  const int64_t window_us = 2000000;
  int sent = 0;
  while (sent < n) {
    int64_t due = (now_us() - t0) * n / window_us + 1;
    while (sent < n && sent < due) {
      put_le32(d, 12, (uint32_t)(1000 + sent));
      if (sendto(r.server.fd(), d.data(), d.size(), 0, (const struct sockaddr *)&to, sizeof to) < 0 &&
          errno != EAGAIN && errno != ENOBUFS)
        return Run::fail("flood send");
      sent++;
    }
    drain_module();
    usleep(200);
  }
  double window_s = (now_us() - t0) / 1e6;
  long waits = r.svc.wakeups() - w0;  // the window's: the flood's wake-ups
  long epoll_calls = -1;
  if (counting && calls.stop() >= 0) {
    epoll_calls = 0;
    for (auto &[name, count] : calls.by_name())
      if (name.rfind("epoll_wait", 0) == 0 || name.rfind("epoll_pwait", 0) == 0) epoll_calls += count;
  }
  // Quiet: the records' 2 s have run out and the CPU time stopped growing.
  int64_t quiet_from = now_ms() + 2500;
  double last = r.svc.cpu_ms();
  for (;;) {
    for (int i = 0; i < 20; i++) {
      drain_module();
      usleep(5000);
    }
    double c = r.svc.cpu_ms();
    if (now_ms() >= quiet_from && c - last < 0.5) break;
    last = c;
    if (now_ms() > quiet_from + 600000) return Run::fail("flood: service never became quiet");
  }
  double cpu = r.svc.cpu_ms() - c0;
  long drops = udp_drops(50001);
  long received = drops >= 0 ? sent - drops : sent;
  printf("[%s] f) flood of %6d forged SIM-data datagrams in %.2f s: %6ld reached the socket, "
         "CPU %8.1f ms, %6.2f us per datagram, %5.3f wake-ups per datagram in the window\n",
         label, sent, window_s, received, cpu, received > 0 ? cpu * 1000.0 / received : 0.0,
         received > 0 ? (double)waits / received : 0.0);
  if (epoll_calls >= 0)
    printf("[%s] f) flood of %6d: %ld epoll waits in the window, %5.3f per datagram (perf)\n", label,
           sent, epoll_calls, received > 0 ? (double)epoll_calls / received : 0.0);
  fflush(stdout);
  return true;
}

// One request to the status socket; the reply's size, or 0.
size_t ask_status(const char *request) {
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof a.sun_path, "%s", VOK_STATUS_SOCKET_DEFAULT);
  size_t got = 0;
  if (s >= 0 && connect(s, reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 0 &&
      write(s, request, strlen(request)) == (ssize_t)strlen(request)) {
    char buf[65536];
    for (;;) {
      struct pollfd p = {s, POLLIN, 0};
      if (poll(&p, 1, 3000) <= 0) break;
      ssize_t n = read(s, buf, sizeof buf);
      if (n <= 0) break;
      got += (size_t)n;
    }
  }
  if (s >= 0) close(s);
  return got;
}

// g) What a status report costs, with 64 channels.
bool bench_status(const char *label, int rounds) {
  Run r;
  if (!r.start(64, false)) return false;
  settle(r, 300);
  for (const char *request : {"status\n", "json\n"}) {
    double c0 = r.svc.cpu_ms();
    int64_t t0 = now_us();
    size_t bytes = 0;
    for (int i = 0; i < rounds; i++) {
      size_t n = ask_status(request);
      if (n == 0) return Run::fail("no status report");
      bytes = n;
    }
    double c1 = r.svc.cpu_ms();
    double per_ms = (now_us() - t0) / 1000.0 / rounds;
    printf("[%s] g) status socket, 64 channels, \"%.*s\": %.2f ms per report at the client, "
           "service CPU %.1f us per report, %zu bytes\n",
           label, (int)strlen(request) - 1, request, per_ms, (c1 - c0) * 1000.0 / rounds, bytes);
  }
  return true;
}

// ---- rows h to k: figures by line count, several binaries side by side ----

// "median [lowest-highest]" of the figures of the runs.
std::string spread(std::vector<double> v, const char *fmt) {
  if (v.empty()) return "-";
  std::sort(v.begin(), v.end());
  char med[32], lo[32], hi[32], out[112];
  snprintf(med, sizeof med, fmt, v[v.size() / 2]);
  snprintf(lo, sizeof lo, fmt, v.front());
  snprintf(hi, sizeof hi, fmt, v.back());
  snprintf(out, sizeof out, "%s [%s-%s]", med, lo, hi);
  return out;
}

int32_t seq_of(const Datagram &d) { return (int32_t)get_le32(d.bytes, 12); }
bool is_sim_data(const Datagram &d) { return d.bytes.size() >= 32 && get_le16(d.bytes, 8) == T_SIMDATA; }

// The lines' requests and answers, both modes.  A request is known by its
// seq: the copy that follows 20 ms later carries the same one and is
// passed over, so exchanges can follow each other without waiting for it.
class Exchanger {
 public:
  Exchanger(Run &r, bool serial) : r_(r), serial_(serial), answered_((size_t)r.lines + 1, INT32_MIN) {
    for (auto &p : r.pty) ptys_.push_back(p.get());
  }

  // One exchange on each of the lines at the same moment.  False when an
  // answer did not come back.
  bool round(const std::vector<int> &lines) {
    static const Bytes kRequest = {0xa0, 0xa4, 0x00, 0x00, 0x02, 0x3f, 0x00};
    for (int l : lines) {
      if (serial_ ? !r_.pty[(size_t)l - 1]->write_bytes(kRequest)
                  : !r_.tel[(size_t)l - 1]->send("+SIMDATA: \"a0a40000023f00\"\n"))
        return Run::fail("request not written");
    }
    // Answer each line's request when it reaches the server.
    size_t pending = lines.size();
    int64_t end = now_ms() + 20000;
    while (pending > 0 && now_ms() < end) {
      auto d = r_.server.recv(1000);
      if (!d || !is_sim_data(*d)) continue;
      int line = d->from_port - 50000;
      if (line < 1 || line > r_.lines || seq_of(*d) <= answered_[(size_t)line]) continue;
      answered_[(size_t)line] = seq_of(*d);
      r_.server.send_to(server_datagram(T_SIMDATA, 100 + line, ++server_seq_, Bytes{0x90, 0x00}),
                        d->from_port);
      pending--;
    }
    if (pending > 0) return Run::fail("requests missing");
    // Each answer at its module.
    if (serial_) {
      std::vector<Pty *> some;
      for (int l : lines) some.push_back(ptys_[(size_t)l - 1]);
      for (const Bytes &b : read_all_bytes(some, 2, 20000))
        if (b.size() != 2) return Run::fail("answer bytes missing");
    } else {
      for (int l : lines)
        if (!r_.tel[(size_t)l - 1]->recv(20000)) return Run::fail("answer line missing");
    }
    return true;
  }

 private:
  Run &r_;
  bool serial_;
  std::vector<int32_t> answered_;  // per line: the seq last answered
  std::vector<Pty *> ptys_;
  int32_t server_seq_ = 1000;
};

const char *mode_name(bool serial) { return serial ? "serial-link" : "line-mode"; }

// Time after an exchange for its copy to go out on its own (20 ms after the
// request) before the next one starts: exchanges one at a time.
int pace_ms(bool serial) { return serial ? 40 : 30; }

// Service CPU per exchange (us) with `active` of `lines` lines exchanging,
// or a negative value when the run failed.  The exchanges follow each other
// at once (one line: one after the other; several: in rounds, all lines at
// once); each is counted with the copy of its request, 20 ms later.  What
// the service spends in an idle stretch as long just after (the lines' own
// keep-alives and reports, which grow with the lines whatever the loop) is
// taken off.
double exchange_cpu(const Binary &bin, int lines, int active, bool serial) {
  Run r;
  if (!r.start(lines, serial, &bin)) return -1;
  settle(r, 300);
  Exchanger x(r, serial);
  std::vector<int> who;
  for (int l = 1; l <= active; l++) who.push_back(l);
  // About 500 exchanges (150 for one serial line: each takes 13 ms or
  // more), and at least 5 rounds when all lines exchange.
  // VOK_BENCH_EXCHANGES sets another number: more for steadier figures
  // (under an emulator, which translates code as it first runs), or for a
  // profile of the exchanges rather than of the start-up.
  const char *want = getenv("VOK_BENCH_EXCHANGES");
  int total = want && atoi(want) > 0 ? atoi(want) : active == 1 && serial ? 150 : 500;
  int rounds = std::max(active == 1 ? 1 : 5, (total + active - 1) / active);
  // One round first, not counted: the first request of a line costs more.
  if (!x.round(who)) return -1;
  settle(r, 30);
  double c0 = r.svc.cpu_ms();
  int64_t t0 = now_us();
  for (int k = 0; k < rounds; k++)
    if (!x.round(who)) return -1;
  settle(r, 30);  // the last requests' copies
  double busy = r.svc.cpu_ms() - c0;
  int64_t took_ms = (now_us() - t0) / 1000;
  double i0 = r.svc.cpu_ms();
  settle(r, (int)took_ms);
  double idle = r.svc.cpu_ms() - i0;
  return std::max(0.0, busy - idle) * 1000.0 / ((double)rounds * active);
}

// Runs measure(bin) for every binary, `runs` times in turn.
std::vector<std::vector<double>> side_by_side(const std::vector<Binary> &bins, int runs,
                                              const std::function<double(const Binary &)> &measure) {
  std::vector<std::vector<double>> v(bins.size());
  for (int k = 0; k < runs; k++)
    for (size_t b = 0; b < bins.size(); b++) {
      double x = measure(bins[b]);
      if (x >= 0) v[b].push_back(x);
    }
  return v;
}

void print_row(const char *what, const std::vector<Binary> &bins,
               const std::vector<std::vector<double>> &v, const char *fmt) {
  printf("  %-44s", what);
  for (size_t b = 0; b < bins.size(); b++) printf("  %s %-26s", bins[b].label.c_str(), spread(v[b], fmt).c_str());
  printf("\n");
  fflush(stdout);
}

// Milliseconds from the exec of the service to the login datagram of its
// last line (by the kernel's receive stamps), or a negative value.
double startup_ms(const Binary &bin, int lines) {
  Run r;
  if (!r.server.open("127.0.0.1", 56011)) return Run::fail("server socket") ? 0 : -1;
  big_receive_buffer(r.server.fd());
  for (int l = 1; l <= lines; l++) {
    r.tel.push_back(std::make_unique<TelPeer>());
    if (!r.tel.back()->open(l)) return Run::fail("telephony socket") ? 0 : -1;
  }
  if (!r.cfg.start()) return Run::fail("configuration server") ? 0 : -1;
  r.cfg.set("TELPORT", std::to_string(lines));
  r.cfg.set("VOK_SVR", "127.0.0.1:56011");
  r.cfg.set("VOK_ID", "1");
  r.cfg.set("VOK_KEY", kKey);
  r.cfg.set("RMSIM", "2");
  for (int l = 1; l <= lines; l++) r.cfg.set("LINE" + std::to_string(l) + "_GSM_STATUS", "LOGIN");
  int64_t t0 = now_us();
  if (!start_service(r.svc, bin)) return Run::fail("start") ? 0 : -1;
  std::vector<bool> seen(65536);
  int logins = 0;
  int64_t last = 0;
  while (logins < lines) {
    auto d = r.server.recv(5000);
    if (!d) return Run::fail("logins missing") ? 0 : -1;
    if (d->bytes.size() < 32 || get_le16(d->bytes, 8) != T_LOGIN || seen[d->from_port]) continue;
    seen[d->from_port] = true;
    logins++;
    last = d->t_us;
  }
  return (double)(last - t0) / 1000.0;
}

// s) Start-up time by line count.
bool bench_startup(const std::vector<Binary> &bins, const std::vector<int> &counts, int runs) {
  printf("s) start-up, ms from exec to the last line's login (line mode; median [lowest-highest] of "
         "%d runs):\n", runs);
  for (int n : counts) {
    char what[64];
    snprintf(what, sizeof what, "%d lines", n);
    print_row(what, bins, side_by_side(bins, runs, [&](const Binary &b) { return startup_ms(b, n); }), "%.1f");
  }
  return true;
}

struct Scope {
  std::vector<int> lines = {8, 64, 256};
  std::vector<bool> modes = {false, true};
  int active = 0;  // 0: one line, then all of them
  int runs = 3;
};

// h) CPU per exchange by line count.
bool bench_exchanges(const std::vector<Binary> &bins, const Scope &sc) {
  printf("h) service CPU per SIM exchange, us, less an idle stretch as long (median "
         "[lowest-highest] of %d runs); one line: exchanges one after the other; all: in rounds, "
         "all lines at once:\n", sc.runs);
  for (bool serial : sc.modes)
    for (int n : sc.lines) {
      std::vector<int> actives = sc.active ? std::vector<int>{std::min(sc.active, n)} : std::vector<int>{1, n};
      for (int active : actives) {
        char what[96];
        snprintf(what, sizeof what, "%s, %d lines, %d exchanging", mode_name(serial), n, active);
        print_row(what, bins,
                  side_by_side(bins, sc.runs, [&](const Binary &b) { return exchange_cpu(b, n, active, serial); }),
                  "%.1f");
      }
    }
  return true;
}

// System calls of the service while one line exchanges, one exchange at a
// time: per exchange, [0] from each request to its copy, [1] what they
// leave behind (the server's sequence numbers are held for 2 s: their
// expiry), both less what the service does when idle (keep-alives and
// reports), counted over a stretch just before and scaled to their length.
// The exchanges take less than the 2 s, so none of that lands in [0].
bool syscalls_per_exchange(const Binary &bin, int lines, bool serial, double out[2]) {
  Run r;
  if (!r.start(lines, serial, &bin)) return false;
  settle(r, 300);
  Exchanger x(r, serial);
  if (!x.round({1})) return false;
  settle(r, 2500);
  const int n = serial ? 30 : 50;
  const int tail_ms = 2500;
  // VOK_BENCH_SYSCALL_NAMES: which calls, too (the counting costs more).
  bool names = getenv("VOK_BENCH_SYSCALL_NAMES") != nullptr;
  struct Stretch {
    SyscallCounter counter;
    long calls = -1;
    int64_t ms = 0;
  } idle, busy, tail;
  auto counted = [&](Stretch &st, const std::function<bool()> &body) {
    if (!st.counter.start(r.svc.pid(), names)) return false;
    int64_t t0 = now_ms();
    if (!body()) return false;
    // The counter's own start (a wait before it counts) belongs to each.
    st.ms = now_ms() - t0 + 300;
    st.calls = st.counter.stop();
    return st.calls >= 0;
  };
  if (!counted(idle, [&] {
        settle(r, 2000);
        return true;
      }) ||
      !counted(busy, [&] {
        for (int k = 0; k < n; k++) {
          if (!x.round({1})) return false;
          settle(r, pace_ms(serial));
        }
        return true;
      }) ||
      !counted(tail, [&] {
        settle(r, tail_ms);
        return true;
      }))
    return false;
  auto less_idle = [&](const Stretch &st, double count, double idle_count) {
    return (count - idle_count * (double)st.ms / (double)idle.ms) / n;
  };
  out[0] = less_idle(busy, (double)busy.calls, (double)idle.calls);
  out[1] = less_idle(tail, (double)tail.calls, (double)idle.calls);
  if (names) {
    std::map<std::string, long> i = idle.counter.by_name();
    for (Stretch *st : {&busy, &tail}) {
      printf("    %s, %s, %s:", bin.label.c_str(), mode_name(serial), st == &busy ? "exchanges" : "after");
      for (auto &[name, count] : st->counter.by_name())
        printf(" %s %.2f", name.c_str(), less_idle(*st, (double)count, (double)i[name]));
      printf("\n");
    }
  }
  return true;
}

// i) System calls per exchange.
bool bench_syscalls(const std::vector<Binary> &bins, const Scope &sc) {
  if (access("/usr/bin/perf", X_OK) != 0) {
    printf("i) system calls per exchange: not counted (no /usr/bin/perf)\n");
    return true;
  }
  int n = sc.lines.size() == 1 ? sc.lines[0] : 8;
  printf("i) system calls per SIM exchange, one at a time on one of %d lines, less what the idle "
         "service makes in as long (median [lowest-highest] of %d runs); \"exchange\": from the "
         "request to its copy; \"after\": the expiry of the server's sequence numbers, 2 s "
         "later:\n", n, sc.runs);
  for (bool serial : sc.modes) {
    std::vector<std::vector<double>> during(bins.size()), after(bins.size());
    for (int k = 0; k < sc.runs; k++)
      for (size_t b = 0; b < bins.size(); b++) {
        double v[2];
        if (!syscalls_per_exchange(bins[b], n, serial, v)) continue;
        during[b].push_back(v[0]);
        after[b].push_back(v[1]);
      }
    char what[96];
    snprintf(what, sizeof what, "%s, exchange", mode_name(serial));
    print_row(what, bins, during, "%.2f");
    snprintf(what, sizeof what, "%s, after", mode_name(serial));
    print_row(what, bins, after, "%.2f");
  }
  return true;
}

// Resident memory of the process (kB), from /proc: VmRSS, and of it the
// anonymous part (heap and stacks).
bool resident_kb(pid_t pid, long *rss, long *anon) {
  std::string path = "/proc/" + std::to_string(pid) + "/status";
  FILE *f = fopen(path.c_str(), "r");
  if (!f) return false;
  char line[256];
  *rss = *anon = -1;
  while (fgets(line, sizeof line, f)) {
    sscanf(line, "VmRSS: %ld", rss);
    sscanf(line, "RssAnon: %ld", anon);
  }
  fclose(f);
  return *rss >= 0 && *anon >= 0;
}

// j) Resident memory by line count, after start-up and a few exchanges on
// every line (so that each line's lists have had their normal traffic).
bool bench_memory(const std::vector<Binary> &bins, const Scope &sc) {
  printf("j) resident memory of the service, kB: VmRSS / RssAnon (median [lowest-highest] of %d "
         "runs)%s:\n", sc.runs, target().emulated() ? ", the emulator's own included" : "");
  for (bool serial : sc.modes)
    for (int n : sc.lines) {
      std::vector<std::vector<double>> rss(bins.size()), anon(bins.size());
      for (int k = 0; k < sc.runs; k++)
        for (size_t b = 0; b < bins.size(); b++) {
          Run r;
          if (!r.start(n, serial, &bins[b])) continue;
          Exchanger x(r, serial);
          std::vector<int> all;
          for (int l = 1; l <= n; l++) all.push_back(l);
          bool ok = true;
          for (int i = 0; i < 3 && ok; i++) ok = x.round(all);
          settle(r, 500);
          long v, a;
          if (ok && resident_kb(r.svc.pid(), &v, &a)) {
            rss[b].push_back((double)v);
            anon[b].push_back((double)a);
          }
        }
      char what[96];
      snprintf(what, sizeof what, "%s, %d lines, VmRSS", mode_name(serial), n);
      print_row(what, bins, rss, "%.0f");
      snprintf(what, sizeof what, "%s, %d lines, RssAnon", mode_name(serial), n);
      print_row(what, bins, anon, "%.0f");
    }
  return true;
}

// CPU (us) and wake-ups of one exchange at a module's pace.
struct PacedFigures {
  double cpu_us = -1;
  double waits = -1;
};

// One exchange every 40 ms on line 1 of `lines`, counted over a window that
// ends 2.1 s after the last one (its copy, 20 ms later, and the 2 s for
// which its seq is remembered are in it), less what an idle stretch just
// before costs in as long.  Both lie in the first 10 s after the start, before the
// lines' first periodic work (the module monitor's check at 10 s, the
// keep-alive at 30 s), which comes for all lines at once and would swamp
// the one line's exchanges; a run that takes longer is not counted.
PacedFigures paced_exchange(const Binary &bin, int lines, bool serial) {
  PacedFigures f;
  Run r;
  if (!r.start(lines, serial, &bin)) return f;
  settle(r, 100);
  Exchanger x(r, serial);
  const int pace = 40, tail = 2100;
  // One exchange first, not counted (the first of a line costs more), and
  // everything it leaves behind over.
  if (!x.round({1})) return f;
  settle(r, tail);
  const char *want = getenv("VOK_BENCH_EXCHANGES");
  const int n = want && atoi(want) > 0 ? atoi(want) : 60;
  const int window_ms = n * pace + tail, idle_ms = 1500;
  double c0 = r.svc.cpu_ms();
  long w0 = r.svc.wakeups();
  settle(r, idle_ms);
  double idle_cpu = r.svc.cpu_ms() - c0;
  long idle_waits = r.svc.wakeups() - w0;
  c0 = r.svc.cpu_ms();
  w0 = r.svc.wakeups();
  int64_t t0 = now_ms();
  for (int k = 0; k < n; k++) {
    if (!x.round({1})) return f;
    settle(r, (int)std::max<int64_t>(0, t0 + (int64_t)(k + 1) * pace - now_ms()));
  }
  settle(r, (int)std::max<int64_t>(0, t0 + window_ms - now_ms()));
  if (now_ms() > r.first_ms + 9800) {
    fprintf(stderr, "service_bench: l) %s, %d lines: the run took past the first 10 s, not counted\n",
            bin.label.c_str(), lines);
    return f;
  }
  // The idle figures scaled to the window's length.
  double scale = (double)(now_ms() - t0) / idle_ms;
  f.cpu_us = std::max(0.0, r.svc.cpu_ms() - c0 - idle_cpu * scale) * 1000.0 / n;
  f.waits = std::max(0.0, (double)(r.svc.wakeups() - w0) - (double)idle_waits * scale) / n;
  return f;
}

// l) Exchanges at a module's pace, the service beside the floor.
bool bench_paced(const std::vector<Binary> &bins, const Scope &sc, const std::string &floor) {
  std::vector<Binary> all = bins;
  if (!floor.empty()) all.push_back({"floor", floor, {}});
  printf("l) one SIM exchange every 40 ms on one line, service CPU (us) and wake-ups per exchange "
         "over a window with its copy and the 2 s of its seq, less the idle cost in as long "
         "(median [lowest-highest] of %d runs)%s:\n",
         sc.runs, floor.empty() ? "; no floor (--floor PATH)" : "; floor: the minimal relay");
  for (bool serial : sc.modes) {
    std::map<int, std::vector<double>> median_cpu;  // by line count: per binary
    for (int n : sc.lines) {
      std::vector<std::vector<double>> cpu(all.size()), waits(all.size());
      for (int k = 0; k < sc.runs; k++)
        for (size_t b = 0; b < all.size(); b++) {
          Binary bin = all[b];
          if (bin.label == "floor" && b == all.size() - 1 && !floor.empty())
            bin.args = {std::to_string(n), serial ? "serial" : "line", kKey};
          PacedFigures f = paced_exchange(bin, n, serial);
          if (f.cpu_us < 0) continue;
          cpu[b].push_back(f.cpu_us);
          waits[b].push_back(f.waits);
        }
      char what[96];
      snprintf(what, sizeof what, "%s, %d lines, CPU us", mode_name(serial), n);
      print_row(what, all, cpu, "%.1f");
      snprintf(what, sizeof what, "%s, %d lines, wake-ups", mode_name(serial), n);
      print_row(what, all, waits, "%.2f");
      for (size_t b = 0; b < all.size(); b++) {
        std::vector<double> v = cpu[b];
        std::sort(v.begin(), v.end());
        median_cpu[n].push_back(v.empty() ? -1 : v[v.size() / 2]);
      }
    }
    // Ratios of the medians: to the floor at each line count, and of the
    // largest line count to the smallest.
    if (sc.lines.size() > 1) {
      int lo = sc.lines.front(), hi = sc.lines.back();
      printf("  %-44s", (std::string(mode_name(serial)) + ", " + std::to_string(hi) + " / " +
                         std::to_string(lo) + " lines").c_str());
      for (size_t b = 0; b < all.size(); b++)
        printf("  %s %-26.2f", all[b].label.c_str(),
               median_cpu[lo][b] > 0 ? median_cpu[hi][b] / median_cpu[lo][b] : 0.0);
      printf("\n");
    }
    if (!floor.empty())
      for (int n : sc.lines) {
        printf("  %-44s", (std::string(mode_name(serial)) + ", " + std::to_string(n) +
                           " lines, to the floor").c_str());
        double fl = median_cpu[n].back();
        for (size_t b = 0; b + 1 < all.size(); b++)
          printf("  %s %-26.2f", all[b].label.c_str(), fl > 0 ? median_cpu[n][b] / fl : 0.0);
        printf("\n");
      }
    fflush(stdout);
  }
  return true;
}

// Lines of text that hold every one of the words.
size_t count_lines_with(const std::string &text, std::initializer_list<const char *> words) {
  size_t n = 0, at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    bool all = true;
    for (const char *w : words) all = all && line.find(w) != std::string_view::npos;
    if (all) n++;
    at = end + 1;
  }
  return n;
}

struct BootFigures {
  long resends = -1, dropped = -1, failed = -1;
  double seconds = -1;  // from the first request to the last boot done
};

// All `lines` line-mode lines booting at the same moment, through the
// simulators: the service up, then the telephony simulator started with
// --boot start, so that every module reads its SIM at once.
// The simulators: this build's, or those of VOK_TOOLS (another build's
// tools directory, e.g. to compare simulators).
std::string tools_dir() {
  const char *env = getenv("VOK_TOOLS");
  return env && *env ? env : VOK_TOOLS_DIR;
}

BootFigures boot_once(const Binary &bin, int lines) {
  BootFigures f;
  std::string tools = tools_dir();
  CfgServer cfg;
  Process sim, tel, svc;
  auto stop_all = [&] {
    tel.stop();
    svc.stop();
    sim.stop();
    cfg.stop();
  };
  mkdir("/tmp/home", 0755);
  FILE *k = fopen("/tmp/home/key", "w");
  if (!k) return f;
  fprintf(k, "%s\n", kKey);
  fclose(k);
  std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"}, {"HOME", "/tmp/home"}};
  if (!sim.run({tools + "/vok-sim-server", "--bind", "127.0.0.1", "--key-file", "/tmp/home/key",
                "--mode", "line", "--no-stdin", "--events", "--quiet"},
               env) ||
      sim.wait_out("ready port=", 5000) == std::string::npos) {
    Run::fail("vok-sim-server");
    stop_all();
    return f;
  }
  if (!cfg.start()) {
    stop_all();
    return f;
  }
  cfg.set("TELPORT", std::to_string(lines));
  cfg.set("VOK_SVR", "127.0.0.1:56011");
  cfg.set("VOK_ID", "1");
  cfg.set("VOK_KEY", kKey);
  cfg.set("RMSIM", "2");
  for (int l = 1; l <= lines; l++) cfg.set("LINE" + std::to_string(l) + "_GSM_STATUS", "LOGIN");
  if (!start_service(svc, bin)) {
    stop_all();
    return f;
  }
  // Up: every line's login has reached the server.
  int64_t end = now_ms() + 60000;
  while (count_lines_with(sim.out(), {"rx ", "name=login", "copy=0"}) < (size_t)lines && now_ms() < end)
    sim.wait_out("\n", 200, sim.out().size());
  std::string list = "1";
  for (int l = 2; l <= lines; l++) list += "," + std::to_string(l);
  int64_t t0 = now_us();
  if (!tel.run({tools + "/vok-tel-sim", "--lines", list, "--boot", "start", "--no-stdin", "--events",
                "--quiet"},
               env)) {
    stop_all();
    return f;
  }
  end = now_ms() + 120000;
  while (count_lines_with(tel.out(), {"boot line="}) < (size_t)lines && now_ms() < end)
    tel.wait_out("\n", 200, tel.out().size());
  f.seconds = (now_us() - t0) / 1e6;
  f.failed = (long)lines - (long)count_lines_with(tel.out(), {"boot line=", "ok=1"});
  f.resends = (long)svc.count_err("no response resend");
  f.dropped = udp_drops(56011);
  stop_all();
  return f;
}

// k) Boots of all lines at once.
bool bench_boots(const std::vector<Binary> &bins, int lines, int boots) {
  if (tools_dir().empty() || target().emulated()) {
    printf("k) boots: not run (%s)\n", target().emulated() ? "the simulators are host programs; run natively"
                                                          : "no tools directory");
    return true;
  }
  printf("k) %d line-mode lines booting at once through the simulators (%s), %d boots each:\n", lines,
         tools_dir().c_str(), boots);
  bool ok = true;
  for (const Binary &b : bins) {
    long resends = 0, dropped = 0, failed = 0, with_resends = 0;
    std::vector<double> secs;
    for (int i = 0; i < boots; i++) {
      BootFigures f = boot_once(b, lines);
      if (f.resends < 0) {
        ok = false;
        continue;
      }
      resends += f.resends;
      with_resends += f.resends > 0;
      dropped += std::max(0L, f.dropped);
      failed += f.failed;
      secs.push_back(f.seconds);
    }
    printf("  %s: %zu boots, %ld with resends, %ld SIM requests resent in all, %ld datagrams dropped "
           "at the server's socket, %ld modules failed to boot; time to the last boot %s s\n",
           b.label.c_str(), secs.size(), with_resends, resends, dropped, failed,
           spread(secs, "%.2f").c_str());
    fflush(stdout);
  }
  return ok;
}

}  // namespace

namespace {

int usage() {
  fprintf(stderr,
          "usage: service_bench [ROWS] [--lines N] [--active K] [--mode line|serial] [--runs R]\n"
          "                     [--bin LABEL=PATH]... [--floor PATH]\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  signal(SIGPIPE, SIG_IGN);
  Scope sc;
  std::vector<Binary> bins;
  std::string floor = access(VOK_FLOOR_RELAY, X_OK) == 0 ? VOK_FLOOR_RELAY : "";
  static const struct option longopts[] = {
      {"lines", required_argument, nullptr, 'l'}, {"active", required_argument, nullptr, 'a'},
      {"mode", required_argument, nullptr, 'm'},  {"runs", required_argument, nullptr, 'r'},
      {"bin", required_argument, nullptr, 'b'},   {"floor", required_argument, nullptr, 'f'},
      {nullptr, 0, nullptr, 0}};
  int c;
  while ((c = getopt_long(argc, argv, "", longopts, nullptr)) != -1) {
    switch (c) {
      case 'l': {
        int n = atoi(optarg);
        if (n < 1 || n > 256) return usage();
        sc.lines = {n};
        break;
      }
      case 'a':
        sc.active = atoi(optarg);
        if (sc.active < 1) return usage();
        break;
      case 'm':
        if (strcmp(optarg, "line") && strcmp(optarg, "serial")) return usage();
        sc.modes = {strcmp(optarg, "serial") == 0};
        break;
      case 'r':
        sc.runs = atoi(optarg);
        if (sc.runs < 1) return usage();
        break;
      case 'b': {
        const char *eq = strchr(optarg, '=');
        if (!eq || eq == optarg || access(eq + 1, X_OK) != 0) return usage();
        bins.push_back({std::string(optarg, (size_t)(eq - optarg)), eq + 1});
        break;
      }
      case 'f':
        if (access(optarg, X_OK) != 0) return usage();
        floor = optarg;
        break;
      default: return usage();
    }
  }
  if (argc - optind > 1) return usage();
  std::string why;
  if (target().bin.empty() || access(target().bin.c_str(), X_OK) != 0) {
    fprintf(stderr, "service_bench: no binary (set VOK_BIN)\n");
    return 1;
  }
  const char *l = target().emulated() ? "qemu" : "native";
  if (bins.empty()) bins.push_back({l, target().bin});
  if (!enter_sandbox(&why)) {
    fprintf(stderr, "service_bench: cannot prepare the sandbox: %s\n", why.c_str());
    return 1;
  }
  // Room for 256 serial lines' descriptors (pseudo-terminal masters) and
  // the peers' sockets.
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < 4096) {
    rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 4096);
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  // VOK_BENCH_SELF_CPU: the core of the bench and its peers, away from the
  // service's.
  if (const char *cpu = getenv("VOK_BENCH_SELF_CPU"); cpu && *cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(atoi(cpu), &set);
    sched_setaffinity(0, sizeof set, &set);
  }
  std::string label = target().emulated() ? "emulated " + target().bin : "native " + target().bin;
  printf("service_bench: %s\n", label.c_str());
  for (const Binary &b : bins) printf("  %s: %s\n", b.label.c_str(), b.path.c_str());
  std::string rows = optind < argc ? argv[optind] : "abcdefghijkls";
  auto want = [&](const char *any) { return rows.find_first_of(any) != std::string::npos; };
  bool ok = true;
  int burst_rounds = getenv("VOK_BENCH_ROUNDS") ? atoi(getenv("VOK_BENCH_ROUNDS")) : 5;
  if (want("a")) ok = bench_idle(l) && ok;
  if (want("bc")) ok = bench_serial(l, 100) && ok;
  if (want("d")) ok = bench_line_mode(l, 20) && ok;
  if (want("e")) ok = bench_serial_burst(l, burst_rounds > 0 ? burst_rounds : 5) && ok;
  if (want("f"))
    for (int n : {100, 1000, 10000, 100000})
      if (!getenv("VOK_BENCH_FLOOD") || atoi(getenv("VOK_BENCH_FLOOD")) == n) ok = bench_flood(l, n) && ok;
  if (want("g")) ok = bench_status(l, 50) && ok;
  if (want("h")) ok = bench_exchanges(bins, sc) && ok;
  if (want("i")) ok = bench_syscalls(bins, sc) && ok;
  if (want("j")) ok = bench_memory(bins, sc) && ok;
  if (want("l")) ok = bench_paced(bins, sc, floor) && ok;
  if (want("k")) ok = bench_boots(bins, sc.lines.size() == 1 ? sc.lines[0] : 256, 10) && ok;
  if (want("s")) ok = bench_startup(bins, sc.lines, sc.runs) && ok;
  return ok ? 0 : 1;
}
