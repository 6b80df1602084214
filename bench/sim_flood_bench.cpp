// vok-sim-server under a flood: the server's CPU time per refused datagram
// and a genuine line's keep-alive round trip, first quiet, then while
// 100,000 datagrams a second arrive that a server must refuse:
//   - unsigned: datagrams of the line with a digest of another key;
//   - captured: the line's login sent back as SIM data from another
//     address (its digest is valid for SIM data with seq = id), with
//     changing payloads;
//   - foreign: the line's captured keep-alive from another address;
//   - replayed: SIM data of a used seq and of seq = id, with changing
//     payloads, forged from the line's own address and port (a raw socket).
// The server traces as it would by default (to /dev/null).  Runs in
// private namespaces like the system tests (needs root).
//
//   sim_flood_bench [--server PATH] [--rate N] [--seconds S]
//
// PATH defaults to the server of this build; give main's build to compare.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/system/sys_proc.h"
#include "tests/system/sys_raw.h"
#include "tests/system/sys_wire.h"

using namespace sys;

#ifndef VOK_TOOLS_DIR
#define VOK_TOOLS_DIR ""
#endif

namespace {

const char *kKey = "bench-key-flood";
constexpr int32_t kLine = 101;
constexpr uint16_t kServerPort = 56011;

int64_t mono_us() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

int udp_on(const char *addr, uint16_t port) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, addr, &a.sin_addr);
  if (s < 0 || bind(s, (struct sockaddr *)&a, sizeof a) != 0) {
    if (s >= 0) close(s);
    return -1;
  }
  a.sin_port = htons(kServerPort);
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (connect(s, (struct sockaddr *)&a, sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// The server's user + system CPU time in microseconds, from /proc.
int64_t cpu_us(pid_t pid) {
  char path[64], buf[1024];
  snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return -1;
  buf[n] = 0;
  const char *p = strrchr(buf, ')');
  if (!p) return -1;
  unsigned long long ut = 0, st = 0;
  // Fields after the name: state(3) ... utime(14) stime(15).
  if (sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &ut, &st) != 2)
    return -1;
  return (int64_t)((ut + st) * 1000000ull / (unsigned long long)sysconf(_SC_CLK_TCK));
}

pid_t start_server(const std::string &path) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  int null = open("/dev/null", O_RDWR);
  dup2(null, 0);
  dup2(null, 1);
  dup2(null, 2);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execl(path.c_str(), path.c_str(), "--key", kKey, "--no-stdin", (char *)nullptr);
  _exit(127);
}

struct Probes {
  std::vector<double> rtt_ms;
  int lost = 0;
};

// Keep-alives of the genuine lines for `ms`: one every 20 ms, the lines in
// turn (a line's keep-alives are byte for byte the same, and a repeat
// within the copy window would be taken for the second copy); an answer
// later than 1 s counts as lost.
Probes probe(const std::vector<int> &lines, int ms) {
  Probes p;
  int64_t end = mono_us() + (int64_t)ms * 1000;
  for (size_t turn = 0; mono_us() < end; turn++) {
    size_t i = turn % lines.size();
    int sock = lines[i];
    Bytes ka = channel_datagram(kKey, kLine + (int32_t)i, T_KEEPALIVE, kLine + (int32_t)i);
    int64_t sent = mono_us();
    if (send(sock, ka.data(), ka.size(), 0) < 0) {
      p.lost++;
      continue;
    }
    bool got = false;
    while (!got) {
      int64_t left = sent + 1000000 - mono_us();
      struct pollfd pf = {sock, POLLIN, 0};
      if (left <= 0 || poll(&pf, 1, (int)(left / 1000) + 1) != 1) break;
      uint8_t buf[2048];
      ssize_t n = recv(sock, buf, sizeof buf, 0);
      if (n >= 32 && buf[8] == T_KEEPALIVE) got = true;
    }
    if (got) p.rtt_ms.push_back((mono_us() - sent) / 1000.0);
    else p.lost++;
    int64_t next = sent + 20000;
    while (mono_us() < next) usleep((useconds_t)std::max<int64_t>(1, next - mono_us()));
  }
  return p;
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, (size_t)(q / 100.0 * (double)(v.size() - 1) + 0.5))];
}

void report(const char *phase, const Probes &p, int64_t cpu, int64_t wall, unsigned long sent) {
  printf("%-6s keep-alive round trip median %.3f ms, p99 %.3f ms, max %.3f ms, lost %d of %zu; "
         "server CPU %.1f %%",
         phase, percentile(p.rtt_ms, 50), percentile(p.rtt_ms, 99), percentile(p.rtt_ms, 100),
         p.lost, p.rtt_ms.size() + (size_t)p.lost, 100.0 * (double)cpu / (double)wall);
  if (sent) printf(", %lu datagrams sent (%.0f/s), %.2f us server CPU per datagram", sent,
                   (double)sent * 1e6 / (double)wall, (double)cpu / (double)sent);
  printf("\n");
}

int fail(const std::string &what) {
  fprintf(stderr, "sim_flood_bench: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  std::string server = std::string(VOK_TOOLS_DIR) + "/vok-sim-server";
  long rate = 100000;
  int seconds = 5;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--server" && i + 1 < argc) server = argv[++i];
    else if (a == "--rate" && i + 1 < argc) rate = atol(argv[++i]);
    else if (a == "--seconds" && i + 1 < argc) seconds = atoi(argv[++i]);
    else return fail("usage: sim_flood_bench [--server PATH] [--rate N] [--seconds S]");
  }
  if (rate <= 0 || seconds <= 0) return fail("bad --rate or --seconds");
  if (access(server.c_str(), X_OK) != 0) return fail("no server at " + server);
  std::string why;
  if (!enter_sandbox(&why)) return fail(why);

  pid_t pid = start_server(server);
  // 16 genuine lines, 101 to 116, each on a port of its own.
  std::vector<int> lines;
  for (int i = 0; i < 16; i++) {
    int s = udp_on("127.0.0.1", (uint16_t)(50001 + i));
    if (s < 0) return fail("no socket for the lines");
    lines.push_back(s);
  }
  Bytes login = channel_datagram(kKey, kLine, T_LOGIN, kLine);
  // The server is up once a keep-alive is answered.
  bool up = false;
  for (int i = 0; i < 100 && !up; i++) {
    usleep(50000);
    up = !probe({lines[0]}, 1).rtt_ms.empty();
  }
  if (!up) {
    kill(pid, SIGKILL);
    return fail("the server does not answer");
  }
  for (size_t i = 0; i < lines.size(); i++) {
    Bytes l = channel_datagram(kKey, kLine + (int32_t)i, T_LOGIN, kLine + (int32_t)i);
    send(lines[i], l.data(), l.size(), 0);
  }
  usleep(300000);
  printf("server %s, flood %ld datagrams/s for %d s\n", server.c_str(), rate, seconds);

  int64_t c0 = cpu_us(pid), t0 = mono_us();
  Probes quiet = probe(lines, 2000);
  int64_t c1 = cpu_us(pid), t1 = mono_us();
  report("quiet", quiet, c1 - c0, t1 - t0, 0);

  // Four senders, one per kind, each a quarter of the rate, in bursts
  // every millisecond.
  std::atomic<bool> stop{false};
  std::atomic<unsigned long> sent{0};
  auto flood = [&](int kind) {
    const char *addr = kind == 2 ? "127.0.0.67" : "127.0.0.66";
    int s = kind == 3 ? -1 : udp_on(addr, (uint16_t)(41000 + kind));
    RawUdp raw;
    if (kind == 3 ? !raw.open() : s < 0) return;
    Bytes unsigned_dg = channel_datagram("not-the-key", kLine, T_SIMDATA, 12345,
                                         Bytes{0xA0, 0xB0, 0x00, 0x00, 0x09});
    Bytes keepalive = channel_datagram(kKey, kLine, T_KEEPALIVE, kLine);
    long per_ms = rate / 4 / 1000;
    if (per_ms < 1) per_ms = 1;
    uint32_t n = 0;
    int64_t next = mono_us();
    while (!stop) {
      for (long i = 0; i < per_ms; i++, n++) {
        Bytes d;
        if (kind == 0) {
          d = unsigned_dg;
          d[12] = (uint8_t)n;  // another seq each time
          d[13] = (uint8_t)(n >> 8);
        } else if (kind == 1) {
          d = login;  // the captured login as SIM data, payloads changing
          d[8] = 0;
          d.insert(d.end(), {0xA0, 0xB0, (uint8_t)(n >> 8), (uint8_t)n, 0x01});
        } else if (kind == 2) {
          d = keepalive;
        } else {
          // seq 0 (the line's first request) or seq = id, any payload.
          d = channel_datagram(kKey, kLine, T_SIMDATA, n % 2 ? kLine : 0,
                               Bytes{0xA0, 0xB0, (uint8_t)(n >> 8), (uint8_t)n, 0x01});
          if (raw.send(d, "127.0.0.1", 50001, "127.0.0.1", kServerPort)) sent++;
          continue;
        }
        if (send(s, d.data(), d.size(), MSG_DONTWAIT) > 0) sent++;
      }
      next += 1000;
      int64_t wait = next - mono_us();
      if (wait > 0) usleep((useconds_t)wait);
    }
    if (s >= 0) close(s);
  };
  std::vector<std::thread> senders;
  int64_t c2 = cpu_us(pid), t2 = mono_us();
  for (int k = 0; k < 4; k++) senders.emplace_back(flood, k);
  Probes during = probe(lines, seconds * 1000);
  stop = true;
  for (auto &t : senders) t.join();
  int64_t c3 = cpu_us(pid), t3 = mono_us();
  report("flood", during, c3 - c2, t3 - t2, sent.load());

  kill(pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 100 && waitpid(pid, &status, WNOHANG) == 0; i++) usleep(50000);
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  for (int s : lines) close(s);
  return 0;
}
