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
//   f) CPU per forged SIM-data datagram (each with a new seq, from the
//      server's address) when 100 to 100,000 of them arrive within 2 s.
//   g) the status socket with 64 channels: time and service CPU per report.
// The binary is VOK_BIN (default: this build's), optionally run through
// VOK_EMU (e.g. qemu-arm); the figures are labelled with what ran.
#include <arpa/inet.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <string.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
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

struct Run {
  UdpPeer server;
  CfgServer cfg;
  std::vector<std::unique_ptr<TelPeer>> tel;
  std::vector<std::unique_ptr<Pty>> pty;
  Process svc;
  int lines = 0;

  ~Run() {
    svc.stop();
    cfg.stop();
  }

  bool start(int n, bool serial) {
    lines = n;
    if (!server.open("127.0.0.1", 56011)) return fail("server socket");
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
    mkdir("/tmp/home", 0755);
    std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"}, {"HOME", "/tmp/home"},
                                              {"ASAN_OPTIONS", "detect_leaks=0"}};
    if (target().emulated()) env["QEMU_LD_PREFIX"] = "/usr/arm-linux-gnueabi";
    if (!svc.start({}, env)) return fail("start");
    // Wait for every line's four start-up datagrams.
    int want = 4 * n, got = 0;
    while (got < want && server.recv(5000)) got++;
    if (got < want) return fail("start-up datagrams missing");
    for (auto &t : tel)
      while (t->recv(50)) {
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
  bool start(pid_t pid) {
    if (access(kPerf, X_OK) != 0) return false;
    std::string p = std::to_string(pid);
    // perf writes its counts to standard error (the Process collects it).
    ok_ = perf_.run({kPerf, "stat", "-x,", "-e", "raw_syscalls:sys_enter", "-p", p},
                    {{"PATH", "/usr/bin:/bin"}});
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
  double c0 = r.svc.cpu_ms();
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
         "CPU %8.1f ms, %6.2f us per datagram\n",
         label, sent, window_s, received, cpu, received > 0 ? cpu * 1000.0 / received : 0.0);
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

}  // namespace

// Usage: service_bench [rows], e.g. "e" or "abf" (default: every row).
int main(int argc, char **argv) {
  signal(SIGPIPE, SIG_IGN);
  std::string why;
  if (target().bin.empty() || access(target().bin.c_str(), X_OK) != 0) {
    fprintf(stderr, "service_bench: no binary (set VOK_BIN)\n");
    return 1;
  }
  if (!enter_sandbox(&why)) {
    fprintf(stderr, "service_bench: cannot prepare the sandbox: %s\n", why.c_str());
    return 1;
  }
  std::string label = target().emulated() ? "emulated " + target().bin : "native " + target().bin;
  printf("service_bench: %s\n", label.c_str());
  const char *l = target().emulated() ? "qemu" : "native";
  std::string rows = argc > 1 ? argv[1] : "abcdefg";
  auto want = [&](const char *any) { return rows.find_first_of(any) != std::string::npos; };
  bool ok = true;
  int burst_rounds = getenv("VOK_BENCH_ROUNDS") ? atoi(getenv("VOK_BENCH_ROUNDS")) : 5;
  if (want("a")) ok = bench_idle(l) && ok;
  if (want("bc")) ok = bench_serial(l, 100) && ok;
  if (want("d")) ok = bench_line_mode(l, 20) && ok;
  if (want("e")) ok = bench_serial_burst(l, burst_rounds > 0 ? burst_rounds : 5) && ok;
  if (want("f"))
    for (int n : {100, 1000, 10000, 100000}) ok = bench_flood(l, n) && ok;
  if (want("g")) ok = bench_status(l, 50) && ok;
  return ok ? 0 : 1;
}
