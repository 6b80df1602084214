// What a flood of forged server datagrams does to the whole vok_module
// binary: datagrams with the SIM server's source address from a raw socket
// (in the bench's own network namespace), a digest of zeros and each
// line's id, the chosen types in turn (by default every command type, set
// IMEI and limits among them, and SIM data with a new seq each time), at a
// fixed rate on 4 lines of 8, while the other 4 relay SIM exchanges
// (request line to datagram, answer datagram to line).  For each rate it
// prints what reached the telephony processes of the flooded lines (by
// kind: MLIMITT, MRSIMEI, AT+SIMDATA, ...), what went back to the server
// from them, how much the log grew, the service's CPU, and the relay times
// of the other lines (a few hundred exchanges a second).  The binary is
// VOK_BIN (default: this build's), optionally run through VOK_EMU; the
// figures are labelled with what ran.
//
// Usage: forged_flood_bench [--types=T,...] [--verify] [--read-rate=N] [seconds [rate...]]
//   --types      the type numbers to forge (default: 0 10 11 40 41 42 43 44 60 61 90 100)
//   --verify     start the service with --verify-server-digest
//   --read-rate  the flooded lines' telephony processes read at most N lines a
//                second each (their queues fill: the service's send failures)
//   --service-arg=ARG  one more argument of the service (--command-window=0, ...)
//   (default: 5 s at 20000 and 100000 datagrams a second)
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/system/sys_peers.h"
#include "tests/system/sys_proc.h"
#include "tests/system/sys_raw.h"
#include "tests/system/sys_wire.h"

using namespace sys;

namespace {

const char *kKey = "bench-key-0123";
constexpr int kLines = 8;
constexpr int kFlooded = 4;  // lines 1..4; 5..8 relay
constexpr uint16_t kServerPort = 56011;
// Between two exchanges of the relaying lines: a steady load of a few
// hundred a second, so that the service's CPU is mostly the flood's.
constexpr int kExchangeGapUs = 4000;

const std::vector<uint16_t> kDefaultTypes = {T_SIMDATA, T_SIMCHANGE, T_SIMPWROFF, T_MSRB,
                                             T_EXPIRY,  T_IMEIRS,    T_SETIMEI,   T_LIMIT,
                                             T_MACHINERB, T_MHRB,    T_NOBND,     T_NETCHECK};

struct Config {
  std::vector<uint16_t> types = kDefaultTypes;
  bool verify = false;
  int read_rate = 0;  // lines a second a flooded line's telephony process reads; 0: all
  std::vector<std::string> service_args;  // more options of the service
};

// A telephony line by its kind: the lines that carry values by their prefix.
std::string line_kind(std::string text) {
  for (const char *prefix : {"MRSIMEI", "MLIMITT", "AT+SIMDATA"})
    if (text.rfind(prefix, 0) == 0) return prefix;
  if (text.size() > 1 && text.back() == '\n') text.pop_back();
  return text;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = (size_t)(p / 100.0 * (v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

bool fail(const char *what) {
  fprintf(stderr, "forged_flood_bench: %s\n", what);
  return false;
}

bool run(const char *label, const Config &config, double seconds, int rate) {
  UdpPeer server;
  CfgServer cfg;
  std::vector<std::unique_ptr<TelPeer>> tel;
  Process svc;
  RawUdp raw;
  if (!raw.open()) return fail("no raw socket");
  if (!server.open("127.0.0.1", kServerPort)) return fail("server socket");
  for (int l = 1; l <= kLines; l++) {
    tel.push_back(std::make_unique<TelPeer>());
    if (!tel.back()->open(l)) return fail("telephony socket");
  }
  if (!cfg.start()) return fail("configuration server");
  cfg.set("TELPORT", std::to_string(kLines));
  cfg.set("VOK_SVR", "127.0.0.1:56011");
  cfg.set("VOK_ID", "1");
  cfg.set("VOK_KEY", kKey);
  cfg.set("RMSIM", "2");
  for (int l = 1; l <= kLines; l++) cfg.set("LINE" + std::to_string(l) + "_GSM_STATUS", "LOGIN");
  mkdir("/tmp/home", 0755);
  std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"}, {"HOME", "/tmp/home"},
                                            {"ASAN_OPTIONS", "detect_leaks=0"}};
  if (target().emulated()) env["QEMU_LD_PREFIX"] = "/usr/arm-linux-gnueabi";
  std::vector<std::string> args;
  if (config.verify) args.push_back("--verify-server-digest");
  args.insert(args.end(), config.service_args.begin(), config.service_args.end());
  if (!svc.start(args, env)) return fail("start");
  int got = 0;
  while (got < 4 * kLines && server.recv(5000)) got++;
  if (got < 4 * kLines) return fail("start-up datagrams missing");
  while (server.recv(100)) {
  }
  for (auto &t : tel)
    while (t->recv(20)) {
    }

  std::vector<Bytes> flood;
  for (int l = 1; l <= kFlooded; l++)
    for (uint16_t type : config.types) {
      Bytes d = server_datagram(type, 100 + l, 100 + l, type == T_SIMDATA ? Bytes{0x3b, 0x00} : Bytes{});
      if (type == T_SETIMEI) memcpy(d.data() + 12, "35209900176148", 14);
      flood.push_back(d);
    }
  const size_t per_line = config.types.size();
  const size_t log_before = svc.err_size();
  const double cpu_before = svc.cpu_ms();
  const int64_t t_start = now_us();
  std::atomic<bool> stop{false}, stop_reading{false};
  std::atomic<long> sent{0};
  std::thread forger([&] {
    size_t k = 0;
    while (!stop) {
      long due = (long)((now_us() - t_start) * (double)rate / 1e6);
      for (; sent < due; sent++, k++) {
        int line = (int)(k % flood.size() / per_line) + 1;
        Bytes &d = flood[k % flood.size()];
        // SIM data: a new seq each time, so that none is a duplicate.
        if (get_le16(d, 8) == T_SIMDATA) put_le32(d, 12, (uint32_t)(1000000 + k));
        raw.send(d, "127.0.0.1", kServerPort, "127.0.0.1", (uint16_t)(50000 + line));
      }
      usleep(500);
    }
  });
  // The flooded lines' telephony processes read all the while, or (a slow
  // telephony process) at most read_rate lines a second each, so that
  // their queues fill and drain over and over.
  std::map<std::string, long> passed;
  std::thread readers([&] {
    long taken = 0;
    while (!stop_reading) {
      for (int l = 1; l <= kFlooded; l++) {
        long allowed = config.read_rate > 0
                           ? (long)((now_us() - t_start) * (double)config.read_rate / 1e6) * kFlooded
                           : -1;
        while ((allowed < 0 || taken < allowed) && !stop_reading) {
          auto d = tel[l - 1]->recv(0);
          if (!d) break;
          passed[line_kind(std::string(d->bytes.begin(), d->bytes.end()))]++;
          taken++;
        }
      }
      if (config.read_rate > 0) usleep(1000);
    }
  });
  // The other lines' exchanges, round robin; the server side answers each
  // request (its first sending) and counts the flooded lines' datagrams.
  std::vector<double> relay_ms;
  long reflected = 0;
  std::vector<int32_t> seq(kLines + 1, 0);
  int line = kFlooded;
  const char *broken = nullptr;  // why the exchanges stopped early
  while (now_us() - t_start < seconds * 1e6) {
    line = line == kLines ? kFlooded + 1 : line + 1;
    int64_t t0 = now_us();
    tel[line - 1]->send("+SIMDATA: \"a0a40000027f20\"\n");
    std::optional<Datagram> req;
    while (auto d = server.recv(2000)) {
      if (d->from_port >= 50001 && d->from_port <= 50000 + kFlooded) {
        reflected++;
        continue;
      }
      if (d->from_port == 50000 + line && d->bytes.size() >= 32 && get_le16(d->bytes, 8) == T_SIMDATA &&
          (int32_t)get_le32(d->bytes, 12) == seq[line]) {
        req = d;
        break;
      }
    }
    if (!req) {
      broken = "a request of a relaying line did not come";
      break;
    }
    int64_t t2 = now_us();
    // Signed, as the server signs: it passes --verify-server-digest too.
    server.send_to(channel_datagram(kKey, 100 + line, T_SIMDATA, 1000 + seq[line], Bytes{0x90, 0x00}),
                   (uint16_t)(50000 + line));
    std::optional<Datagram> ans;
    while (auto d = tel[line - 1]->recv(2000)) {
      if (std::string(d->bytes.begin(), d->bytes.end()) == "AT+SIMDATA=\"9000\"\n") {
        ans = d;
        break;
      }
    }
    if (!ans) {
      broken = "an answer of a relaying line did not come";
      break;
    }
    relay_ms.push_back((req->t_us - t0 + ans->t_us - t2) / 1000.0);
    seq[line]++;
    usleep(kExchangeGapUs);
  }
  stop = true;
  forger.join();
  const double flood_s = (now_us() - t_start) / 1e6;
  // What the service still had queued.
  int64_t settle_end = now_ms() + 1000;
  while (now_ms() < settle_end)
    if (auto d = server.recv(50); d && d->from_port >= 50001 && d->from_port <= 50000 + kFlooded)
      reflected++;
  stop_reading = true;
  readers.join();
  if (broken) return fail(broken);
  const double cpu = svc.cpu_ms() - cpu_before;
  const size_t log_bytes = svc.err_size() - log_before;
  long lines_total = 0;
  for (auto &[text, n] : passed)
    if (text != "MSTATE") lines_total += n;
  std::string types;
  for (uint16_t t : config.types) types += (types.empty() ? "" : ",") + std::to_string(t);
  printf("[%s] %ld forged datagrams of types %s in %.1f s (%d/s) on %d lines%s%s:\n", label,
         (long)sent, types.c_str(), flood_s, rate, kFlooded,
         (config.verify ? std::string(", --verify-server-digest") : std::string()).append(
             config.service_args.empty() ? "" : ", " + config.service_args[0]).c_str(),
         config.read_rate > 0
             ? (", telephony reads " + std::to_string(config.read_rate) + "/s").c_str()
             : "");
  printf("[%s]   passed on to the telephony processes: %ld lines (%.1f/s), %ld MACHINERB;", label,
         lines_total, lines_total / flood_s, passed["MACHINERB"]);
  for (auto &[text, n] : passed) printf(" %s %ld", text.c_str(), n);
  printf("\n");
  printf("[%s]   reflected to the server: %ld datagrams; log: +%zu bytes (%.0f bytes/s); service CPU "
         "%.0f ms (%.0f %% of a core)\n",
         label, reflected, log_bytes, log_bytes / flood_s, cpu, cpu / (flood_s * 10.0));
  printf("[%s]   relay of the other %d lines: %zu exchanges, median %.2f ms, p99 %.2f ms, max %.2f "
         "ms\n",
         label, kLines - kFlooded, relay_ms.size(), percentile(relay_ms, 50), percentile(relay_ms, 99),
         percentile(relay_ms, 100));
  fflush(stdout);
  svc.stop();
  cfg.stop();
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  signal(SIGPIPE, SIG_IGN);
  if (target().bin.empty() || access(target().bin.c_str(), X_OK) != 0) {
    fprintf(stderr, "forged_flood_bench: no binary (set VOK_BIN)\n");
    return 1;
  }
  std::string why;
  if (!enter_sandbox(&why)) {
    fprintf(stderr, "forged_flood_bench: cannot prepare the sandbox: %s\n", why.c_str());
    return 1;
  }
  Config config;
  int i = 1;
  for (; i < argc && strncmp(argv[i], "--", 2) == 0; i++) {
    if (strcmp(argv[i], "--verify") == 0) {
      config.verify = true;
    } else if (strncmp(argv[i], "--service-arg=", 14) == 0) {
      config.service_args.push_back(argv[i] + 14);
    } else if (strncmp(argv[i], "--read-rate=", 12) == 0) {
      config.read_rate = atoi(argv[i] + 12);
    } else if (strncmp(argv[i], "--types=", 8) == 0) {
      config.types.clear();
      for (const char *p = argv[i] + 8; *p;) {
        config.types.push_back((uint16_t)strtoul(p, (char **)&p, 10));
        if (*p == ',') p++;
        else if (*p) break;
      }
    } else {
      fprintf(stderr, "forged_flood_bench: unknown option %s\n", argv[i]);
      return 1;
    }
  }
  double seconds = i < argc ? atof(argv[i++]) : 5.0;
  std::vector<int> rates;
  for (; i < argc; i++) rates.push_back(atoi(argv[i]));
  if (rates.empty()) rates = {20000, 100000};
  const char *label = target().emulated() ? "qemu" : "native";
  printf("forged_flood_bench: %s %s\n", label, target().bin.c_str());
  bool ok = true;
  for (int rate : rates) ok = run(label, config, seconds, rate) && ok;
  return ok ? 0 : 1;
}
