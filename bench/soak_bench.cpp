// Soak run of the whole vok_module binary: 32 line-mode channels for many
// minutes on a clock ten times faster (a time-warping preload, as the
// port-change system tests use), against a SIM server that drops, duplicates
// and delays answers and is restarted now and then for long enough that
// every line moves to a new local port, and telephony processes that keep
// asking.  It reports the resident memory and the open descriptors of the
// service over the run, and checks that every answer the protocol should
// deliver reached its telephony process exactly once.
//
//   soak_bench [seconds, default 600] [seed]
//
// Needs root (or user namespaces) and faketime; runs the native binary only
// (VOK_BIN, default this build's), since the preload cannot speed up an
// emulated guest.  Exit status 0 when nothing was lost or delivered twice and
// memory and descriptors stayed flat.
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <queue>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "tests/system/sys_peers.h"
#include "tests/system/sys_proc.h"
#include "tests/system/sys_wire.h"

using namespace sys;

namespace {

const char *kKey = "soak-key-4711";
const char *kFaketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
constexpr int kLines = 32;
constexpr int kGateway = 1;
constexpr double kSpeed = 10.0;            // the service's clock against ours
constexpr int kServerPort = 56011;
// The service moves a line after 300 s of its clock without a keep-alive
// answer: 30 s here.  The server stays away longer than that.
constexpr int kDownMs = 40000;
constexpr int kUpMs = 140000;              // between two restarts
constexpr int kModuleTimeoutMs = 1500;     // a module gives up on an answer
constexpr int kSampleMs = 10000;           // memory and descriptor samples

int64_t now() { return now_ms(); }

// Timed actions of the driver, earliest first.
struct Action {
  int64_t at;
  uint64_t order;
  std::function<void()> run;
  bool operator>(const Action &o) const { return std::tie(at, order) > std::tie(o.at, o.order); }
};

class Soak {
 public:
  Soak(int seconds, unsigned seed) : seconds_(seconds), rng_(seed) {}
  bool run();

 private:
  struct Line {
    int fd = -1;                 // the telephony process's socket /tmp/.voknn
    int32_t last_request = -1;   // highest seq of a SIM request seen (copies repeat it)
    uint16_t port = 0;           // where this server saw the line last (0: not yet)
    uint16_t last_port = 0;      // where any server saw it last
    int32_t answer_seq = 0;      // the server's seq of its next answer
    bool waiting = false;        // the module waits for an answer
    uint64_t wait_id = 0;
  };
  // An answer the server sent: (restart epoch, line, server seq).
  using Tag = std::tuple<int, int, int32_t>;

  void after(int ms, std::function<void()> f) {
    actions_.push(Action{now() + ms, order_++, std::move(f)});
  }
  bool open_server();
  void close_server();
  bool open_line(int l);
  void on_datagram(const uint8_t *b, size_t n, uint16_t from_port);
  void answer(int l, uint16_t port, int tag_epoch);
  void send_answer(int l, uint16_t port, int32_t seq, int epoch);
  void module_ask(int l);
  void on_line(int l, const std::string &text);
  void sample();
  bool report();

  int seconds_;
  std::mt19937 rng_;
  std::priority_queue<Action, std::vector<Action>, std::greater<Action>> actions_;
  uint64_t order_ = 0;
  int server_fd_ = -1;
  int epoch_ = 0;
  Line lines_[kLines + 1];
  CfgServer cfg_;
  Process svc_;

  // Figures.
  std::map<Tag, int> sent_, delivered_;
  long requests_ = 0, copies_ = 0, dropped_ = 0, duplicated_ = 0, delayed_ = 0;
  long module_timeouts_ = 0, stale_port_ = 0, unknown_lines_ = 0, keepalives_ = 0;
  long commands_sent_ = 0, commands_seen_ = 0, moves_ = 0, restarts_ = 0;
  struct Sample {
    double t_s;
    long rss_kb, fds;
  };
  std::vector<Sample> samples_;
};

bool Soak::open_server() {
  server_fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(server_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int big = 1 << 22;
  setsockopt(server_fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(kServerPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return bind(server_fd_, reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 0;
}

void Soak::close_server() {
  close(server_fd_);
  server_fd_ = -1;
}

bool Soak::open_line(int l) {
  Line &line = lines_[l];
  line.fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  std::string path = "/tmp/.vok" + std::to_string(l);
  unlink(path.c_str());
  struct sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  return bind(line.fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 0;
}

void Soak::send_answer(int l, uint16_t port, int32_t seq, int epoch) {
  if (server_fd_ < 0 || epoch != epoch_) return;  // the server that owed it is gone
  if (port != lines_[l].port) stale_port_++;
  // The payload names the answer, so that its delivery can be counted.
  Bytes payload = {(uint8_t)l, 0, 0, 0, 0, (uint8_t)epoch, 0x90, 0x00};
  put_le32(payload, 1, (uint32_t)seq);
  Bytes d = server_datagram(T_SIMDATA, l + 100 * kGateway, seq, payload);
  struct sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sendto(server_fd_, d.data(), d.size(), 0, reinterpret_cast<struct sockaddr *>(&to), sizeof to);
  sent_[Tag{epoch, l, seq}]++;
}

// The fate of an answer: most go at once; some are dropped, sent twice (the
// same seq) or held back, up to longer than the service's 2 s memory of seqs
// and its 1.6 s of resends.
void Soak::answer(int l, uint16_t port, int epoch) {
  int32_t seq = lines_[l].answer_seq++;
  int dice = std::uniform_int_distribution<int>(0, 99)(rng_);
  if (dice < 8) {
    dropped_++;
    return;
  }
  if (dice < 15) {
    duplicated_++;
    send_answer(l, port, seq, epoch);
    int gap = std::uniform_int_distribution<int>(0, 30)(rng_);
    after(gap, [=, this] { send_answer(l, port, seq, epoch); });
    return;
  }
  if (dice < 22) {
    delayed_++;
    int hold = std::uniform_int_distribution<int>(30, 400)(rng_);
    after(hold, [=, this] { send_answer(l, port, seq, epoch); });
    return;
  }
  send_answer(l, port, seq, epoch);
}

void Soak::on_datagram(const uint8_t *b, size_t n, uint16_t from_port) {
  if (n < 32 || get_le32({b, n}, 0) != kMagic) return;
  int id = (int)(int32_t)get_le32({b, n}, 4);
  int l = id - 100 * kGateway;
  if (l < 1 || l > kLines) {
    unknown_lines_++;
    return;
  }
  Line &line = lines_[l];
  if (line.last_port && line.last_port != from_port) moves_++;
  line.port = line.last_port = from_port;
  uint16_t type = get_le16({b, n}, 8);
  int32_t seq = (int32_t)get_le32({b, n}, 12);
  if (type == T_KEEPALIVE) {
    // Its copy, 2 ms later here, is answered too: harmless.
    keepalives_++;
    Bytes k = server_datagram(T_KEEPALIVE, id, id);
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(from_port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(server_fd_, k.data(), k.size(), 0, reinterpret_cast<struct sockaddr *>(&to), sizeof to);
    return;
  }
  if (type != T_SIMDATA) return;
  if (seq <= line.last_request) {  // the copy of a request (same seq)
    copies_++;
    return;
  }
  line.last_request = seq;
  requests_++;
  answer(l, from_port, epoch_);
}

void Soak::module_ask(int l) {
  Line &line = lines_[l];
  static const char *apdus[] = {"a0b0000009", "a0a40000027f20", "a0f2000016", "a0c000000f"};
  std::string text = std::string("+SIMDATA: \"") + apdus[std::uniform_int_distribution<int>(0, 3)(rng_)] + "\"\n";
  // Now and then a state or call-time line goes along.
  int dice = std::uniform_int_distribution<int>(0, 49)(rng_);
  if (dice == 0) text = "MBUSY\n" + text;
  if (dice == 1) text = "MIDLE\nGEXP" + std::to_string(dice * 17) + "\n" + text;
  struct sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof a.sun_path, "/tmp/.vok_cli%d", l);
  sendto(line.fd, text.data(), text.size(), 0, reinterpret_cast<struct sockaddr *>(&a), sizeof a);
  line.waiting = true;
  uint64_t wait = ++line.wait_id;
  after(kModuleTimeoutMs, [=, this] {
    Line &w = lines_[l];
    if (!w.waiting || w.wait_id != wait) return;
    module_timeouts_++;
    w.waiting = false;
    module_ask(l);
  });
}

void Soak::on_line(int l, const std::string &text) {
  if (text.rfind("MSRB", 0) == 0) {
    commands_seen_++;
    return;
  }
  if (text.rfind("AT+SIMDATA=\"", 0) != 0) return;
  Bytes b;
  for (size_t i = 12; i + 1 < text.size() && text[i] != '"'; i += 2)
    b.push_back((uint8_t)strtoul(text.substr(i, 2).c_str(), nullptr, 16));
  if (b.size() == 8 && b[0] == l) delivered_[Tag{b[5], l, (int32_t)get_le32(b, 1)}]++;
  Line &line = lines_[l];
  if (!line.waiting) return;  // a late or unasked answer
  line.waiting = false;
  int think = std::uniform_int_distribution<int>(0, 100)(rng_);
  after(think, [=, this] {
    if (!lines_[l].waiting) module_ask(l);
  });
}

void Soak::sample() {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/status", (int)svc_.pid());
  long rss = -1;
  if (FILE *f = fopen(path, "r")) {
    char line[256];
    while (fgets(line, sizeof line, f))
      if (sscanf(line, "VmRSS: %ld", &rss) == 1) break;
    fclose(f);
  }
  snprintf(path, sizeof path, "/proc/%d/fd", (int)svc_.pid());
  long fds = 0;
  if (DIR *d = opendir(path)) {
    while (struct dirent *e = readdir(d))
      if (e->d_name[0] != '.') fds++;
    closedir(d);
  }
  samples_.push_back({0, rss, fds});
}

bool Soak::run() {
  if (!open_server()) return false;
  for (int l = 1; l <= kLines; l++)
    if (!open_line(l)) return false;
  if (!cfg_.start()) return false;
  cfg_.set("TELPORT", std::to_string(kLines));
  cfg_.set("VOK_SVR", "127.0.0.1:" + std::to_string(kServerPort));
  cfg_.set("VOK_ID", std::to_string(kGateway));
  cfg_.set("VOK_KEY", kKey);
  cfg_.set("RMSIM", "2");
  for (int l = 1; l <= kLines; l++) cfg_.set("LINE" + std::to_string(l) + "_GSM_STATUS", "LOGIN");
  mkdir("/tmp/home", 0755);
  std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"}, {"HOME", "/tmp/home"},
                                            {"LD_PRELOAD", kFaketime}, {"FAKETIME", "+0 x10"},
                                            {"ASAN_OPTIONS", "detect_leaks=0"}};
  if (!svc_.start({}, env)) return false;
  const int64_t t0 = now(), end = t0 + (int64_t)seconds_ * 1000;
  for (int l = 1; l <= kLines; l++) after(200 + 10 * l, [=, this] { module_ask(l); });
  // Server restarts: away long enough for a port change, then a new server
  // (its answer seqs start again at 0).
  for (int64_t down = t0 + kUpMs; down + kDownMs < end - 20000; down += kUpMs + kDownMs) {
    actions_.push(Action{down, order_++, [this] {
      close_server();
      epoch_++;
      restarts_++;
    }});
    actions_.push(Action{down + kDownMs, order_++, [this] {
      open_server();
      // A new server knows no channel until it hears from it.
      for (int l = 1; l <= kLines; l++) {
        lines_[l].last_request = -1;
        lines_[l].port = 0;
        lines_[l].answer_seq = 0;
      }
    }});
  }
  // A server command to some line every few seconds.
  std::function<void()> command = [&] {
    if (server_fd_ >= 0) {
      int l = std::uniform_int_distribution<int>(1, kLines)(rng_);
      if (lines_[l].port) {
        Bytes c = server_datagram(T_MSRB, l + 100 * kGateway, l + 100 * kGateway);
        struct sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(lines_[l].port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sendto(server_fd_, c.data(), c.size(), 0, reinterpret_cast<struct sockaddr *>(&to), sizeof to);
        commands_sent_++;
      }
    }
    after(3000, command);
  };
  after(3000, command);
  std::function<void()> sampler = [&] {
    sample();
    samples_.back().t_s = (now() - t0) / 1000.0;
    after(kSampleMs, sampler);
  };
  after(kSampleMs, sampler);

  bool modules_on = true;
  int64_t stop_at = end;
  while (now() < stop_at + 3000) {
    if (modules_on && now() >= stop_at) {
      // The modules stop asking; late and delayed answers still come in.
      modules_on = false;
      for (int l = 1; l <= kLines; l++) lines_[l].waiting = false, lines_[l].wait_id++;
    }
    while (!actions_.empty() && actions_.top().at <= now()) {
      Action a = actions_.top();
      actions_.pop();
      if (!modules_on && a.at > stop_at) continue;  // nothing new after the end
      a.run();
    }
    std::vector<struct pollfd> p;
    p.push_back({server_fd_, POLLIN, 0});
    for (int l = 1; l <= kLines; l++) p.push_back({lines_[l].fd, POLLIN, 0});
    int wait = actions_.empty() ? 50 : (int)std::clamp<int64_t>(actions_.top().at - now(), 0, 50);
    if (poll(p.data(), p.size(), wait) < 0 && errno != EINTR) return false;
    if (!svc_.running()) {
      fprintf(stderr, "soak_bench: the service ended, status %d\n%s", svc_.wait_exit(0),
              svc_.err().c_str());
      return false;
    }
    uint8_t buf[2048];
    if (server_fd_ >= 0 && (p[0].revents & POLLIN)) {
      for (;;) {
        struct sockaddr_in from;
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(server_fd_, buf, sizeof buf, 0, reinterpret_cast<struct sockaddr *>(&from), &len);
        if (n < 0) break;
        on_datagram(buf, (size_t)n, ntohs(from.sin_port));
      }
    }
    for (int l = 1; l <= kLines; l++) {
      if (!(p[l].revents & POLLIN)) continue;
      for (;;) {
        ssize_t n = recv(lines_[l].fd, buf, sizeof buf, 0);
        if (n < 0) break;
        std::string text((const char *)buf, (size_t)n);
        size_t start = 0;
        for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
          on_line(l, text.substr(start, nl - start));
      }
    }
  }
  sample();
  samples_.back().t_s = (now() - t0) / 1000.0;
  bool ok = report();
  svc_.stop();
  cfg_.stop();
  return ok;
}

bool Soak::report() {
  long answers = (long)sent_.size(), lost = 0, twice = 0, unknown = 0;
  for (auto &[tag, n] : sent_) {
    auto it = delivered_.find(tag);
    if (it == delivered_.end()) lost++;
    else if (it->second > 1) twice++;
  }
  for (auto &[tag, n] : delivered_)
    if (!sent_.count(tag)) unknown++;
  std::string err = svc_.err();
  auto count = [&](const std::string &what) {
    long k = 0;
    for (size_t p = err.find(what); p != std::string::npos; p = err.find(what, p + 1)) k++;
    return k;
  };
  long port_changes = count(" change local port:");
  printf("soak_bench: %d lines, %.0f s (%.0f s of the service's clock), %ld server restarts\n",
         kLines, samples_.back().t_s, samples_.back().t_s * kSpeed, restarts_);
  printf("  SIM requests %ld (copies %ld), answers %ld: dropped %ld, duplicated %ld, delayed %ld\n",
         requests_, copies_, answers + dropped_, dropped_, duplicated_, delayed_);
  printf("  answers sent %ld, delivered once %ld, lost %ld, delivered twice %ld, unknown %ld, "
         "to a stale port %ld\n",
         answers, answers - lost - twice, lost, twice, unknown, stale_port_);
  printf("  module time-outs %ld, keep-alives %ld, port changes %ld (moves seen %ld), "
         "commands %ld sent / %ld seen\n",
         module_timeouts_, keepalives_, port_changes, moves_, commands_sent_, commands_seen_);
  long rss_first = -1, rss_max = 0, rss_min = 1L << 40, fd_min = 1L << 30, fd_max = 0;
  for (auto &s : samples_) {
    if (s.t_s >= 60 && rss_first < 0) rss_first = s.rss_kb;
    if (s.t_s >= 60) {
      rss_max = std::max(rss_max, s.rss_kb);
      rss_min = std::min(rss_min, s.rss_kb);
    }
    fd_min = std::min(fd_min, s.fds);
    fd_max = std::max(fd_max, s.fds);
  }
  long rss_last = samples_.back().rss_kb;
  printf("  resident memory after the first minute: %ld kB, at the end %ld kB (min %ld, max %ld); "
         "open descriptors %ld..%ld\n",
         rss_first, rss_last, rss_min, rss_max, fd_min, fd_max);
  printf("  samples (s: kB, fds):");
  for (auto &s : samples_) printf(" %.0f:%ld,%ld", s.t_s, s.rss_kb, s.fds);
  printf("\n");
  bool ok = true;
  if (lost || twice || unknown || stale_port_ || commands_seen_ != commands_sent_) ok = false;
  if (restarts_ > 0 && port_changes < kLines * restarts_) {
    printf("  FAILED: fewer port changes than lines times restarts\n");
    ok = false;
  }
  // Flat: after the first minute the service's memory moves by less than a
  // few pages, and its descriptors by at most the configuration client's
  // socket, which lives only while a query is out.
  if (rss_first < 0 || rss_max - rss_min > 256 || fd_max - fd_min > 1) ok = false;
  printf("soak_bench: %s\n", ok ? "ok" : "FAILED");
  return ok;
}

}  // namespace

int main(int argc, char **argv) {
  signal(SIGPIPE, SIG_IGN);
  int seconds = argc > 1 ? atoi(argv[1]) : 600;
  unsigned seed = argc > 2 ? (unsigned)strtoul(argv[2], nullptr, 0) : 7;
  if (target().bin.empty() || access(target().bin.c_str(), X_OK) != 0) {
    fprintf(stderr, "soak_bench: no binary (set VOK_BIN)\n");
    return 1;
  }
  if (target().emulated()) {
    fprintf(stderr, "soak_bench: the clock of an emulated guest cannot be sped up\n");
    return 1;
  }
  if (access(kFaketime, R_OK) != 0) {
    fprintf(stderr, "soak_bench: needs %s (faketime)\n", kFaketime);
    return 1;
  }
  std::string why;
  if (!enter_sandbox(&why)) {
    fprintf(stderr, "soak_bench: cannot prepare the sandbox: %s\n", why.c_str());
    return 1;
  }
  printf("soak_bench: %s, %d s, seed %u\n", target().bin.c_str(), seconds, seed);
  fflush(stdout);
  Soak soak(seconds, seed);
  return soak.run() ? 0 : 1;
}
