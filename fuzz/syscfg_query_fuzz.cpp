// The configuration client's reads from inside the loop (syscfg_query.h),
// against a stand-in server that the input drives step by step: it reads
// requests when it likes, answers them late, in any order, with garbage or
// never, is restarted (its old socket living on and still answering) or
// goes away, while queries are started and cancelled, a stranger sends to
// the client's address, and time passes on the timers' clock.
//
// What must hold whatever the input: a query's answer is its own setting's
// value or a failure, never another setting's value (each setting's value
// names the setting, here and in the environment the client falls back
// to); a cancelled query is not answered; and once enough time has passed
// every query has been answered.
//
// Input: steps, each an op byte (low 4 bits: what; high bits: which
// record) and, for some ops, an argument byte (a name, or the length of a
// garbage reply followed by its bytes).
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <deque>
#include <string>

#include "fuzz/fuzz_support.h"
#include "lib/app/app.h"
#include "lib/syscfg/syscfg_query.h"

namespace {

constexpr const char kServerPath[] = "/tmp/.syscfg-server";
const char *const kNames[] = {
    "VOK_SVR", "TELPORT", "LINE1_GSM_STATUS", "LINE2_GSM_STATUS", "VOK_ID",
    "X", "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345",   // the longest name taken
    "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456",       // one too long: refused
};
constexpr size_t kNameCount = sizeof kNames / sizeof kNames[0];
constexpr int kRecords = 4;
constexpr size_t kMaxPending = 8;

enum Op {
  kStart, kStartChained, kCancel, kServerRead, kAnswerOldest, kAnswerNewest, kGarbage, kIgnore,
  kSchedule, kTime300, kTime1000, kRestart, kVanish, kStranger, kStaleRead, kNop,
};

std::string value_of(const std::string &name) { return "v-" + name; }

// A request the stand-in has read and not yet answered.
struct Pending {
  int fd;  // the server socket it came to
  struct sockaddr_un from;
  socklen_t from_len;
  std::string name;
};

struct Record {
  struct syscfg_query q = {};
  const char *name = nullptr;
  int chain = -1;  // a name to start from the callback, once
};

struct World {
  int server = -1;
  int stale = -1;  // the restarted server's old socket, still open
  int stranger = -1;
  std::deque<Pending> pending;
  Record rec[kRecords];
} w;

void on_done(void *user, const char *value) {
  Record *r = static_cast<Record *>(user);
  if (r->q.busy || !r->name) abort();  // answered twice, or after a cancel
  if (value && strncmp(value, "v-", 2) == 0 && value != value_of(r->name)) abort();
  r->name = nullptr;
  if (r->chain >= 0) {
    const char *next = kNames[r->chain];
    r->chain = -1;
    if (syscfg_query_start(&r->q, next, on_done, r) == 0) r->name = next;
  }
}

int server_socket() {
  unlink(kServerPath);
  return fuzz::unix_dgram_socket(kServerPath);
}

void forget_pending_of(int fd) {
  for (size_t i = 0; i < w.pending.size();)
    if (w.pending[i].fd == fd)
      w.pending.erase(w.pending.begin() + (long)i);
    else
      i++;
}

void server_read(int fd) {
  if (fd < 0 || w.pending.size() >= kMaxPending) return;
  char req[SYSCFG_BUF_SIZE];
  Pending p;
  p.fd = fd;
  memset(&p.from, 0, sizeof p.from);
  p.from_len = sizeof p.from;
  ssize_t n = recvfrom(fd, req, sizeof req, 0, (struct sockaddr *)&p.from, &p.from_len);
  if (n <= 0) return;
  if (req[0] != '?') abort();  // the client only reads settings here
  p.name.assign(req + 1, (size_t)n - 1);
  w.pending.push_back(p);
}

void answer(const Pending &p, const std::string &text) {
  sendto(p.fd, text.data(), text.size(), MSG_DONTWAIT, (const struct sockaddr *)&p.from, p.from_len);
}

// A reply the protocol does not foresee, in place of a genuine one: it may
// begin with ">", but cannot forge another setting's value.
std::string garbage(fuzz::Input &in) {
  size_t n;
  const uint8_t *d = in.take(in.byte(), &n);
  std::string g(reinterpret_cast<const char *>(d), n);
  if (g.size() >= 3 && g.compare(1, 2, "v-") == 0) g[1] = 'x';
  return g;
}

void stranger_send() {
  struct sockaddr_un a;
  memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path + 1, sizeof a.sun_path - 1, ".syscfg-client-%d", (int)getpid());
  const std::string forged = ">" + value_of("VOK_SVR");
  sendto(w.stranger, forged.data(), forged.size(), MSG_DONTWAIT, (struct sockaddr *)&a, sizeof a);
}

void start(Record &r, fuzz::Input &in, bool chained) {
  const char *name = kNames[in.byte() % kNameCount];
  if (chained) r.chain = (int)(in.byte() % kNameCount);
  if (syscfg_query_start(&r.q, name, on_done, &r) == 0) {
    r.name = name;
  } else if (!r.q.busy) {
    r.chain = -1;
  }
}

void step(fuzz::Input &in) {
  const uint8_t op = in.byte();
  Record &r = w.rec[(op >> 4) % kRecords];
  switch (op & 15) {
    case kStart:
    case kStartChained:
      start(r, in, (op & 15) == kStartChained);
      break;
    case kCancel:
      syscfg_query_cancel(&r.q);
      if (!r.q.busy) r.name = nullptr, r.chain = -1;
      break;
    case kServerRead:
      server_read(w.server);
      break;
    case kStaleRead:
      server_read(w.stale);
      break;
    case kAnswerOldest:
    case kAnswerNewest:
      if (w.pending.empty()) break;
      if ((op & 15) == kAnswerOldest) {
        answer(w.pending.front(), ">" + value_of(w.pending.front().name));
        w.pending.pop_front();
      } else {
        answer(w.pending.back(), ">" + value_of(w.pending.back().name));
        w.pending.pop_back();
      }
      break;
    case kGarbage:
      if (w.pending.empty()) break;
      answer(w.pending.front(), garbage(in));
      w.pending.pop_front();
      break;
    case kIgnore:
      if (!w.pending.empty()) w.pending.pop_front();
      break;
    case kSchedule:
      _app_schedule();
      break;
    case kTime300:
      fuzz::Clock::advance_ms(300);
      _app_schedule();
      break;
    case kTime1000:
      fuzz::Clock::advance_ms(SYSCFG_REPLY_TIMEOUT_MS);
      _app_schedule();
      break;
    case kRestart:
      if (w.stale >= 0) {
        forget_pending_of(w.stale);
        close(w.stale);
      }
      w.stale = w.server;
      w.server = server_socket();
      break;
    case kVanish:
      if (w.server < 0) break;
      forget_pending_of(w.server);
      close(w.server);
      unlink(kServerPath);
      w.server = -1;
      break;
    case kStranger:
      stranger_send();
      break;
    default:
      break;
  }
}

// Every query must have been answered once its waits are over: at most two
// of SYSCFG_REPLY_TIMEOUT_MS each, for every query queued or chained.
void check_all_answered() {
  for (int i = 0; i < 4 * kRecords + 4; i++) {
    fuzz::Clock::advance_ms(SYSCFG_REPLY_TIMEOUT_MS);
    _app_schedule();
  }
  for (Record &r : w.rec)
    if (r.q.busy || r.name) abort();
}

// The next input starts from the same state: no query, no server socket
// that was sent anything (a new one, which the client connects to afresh).
void reset() {
  for (Record &r : w.rec) {
    syscfg_query_cancel(&r.q);
    r.name = nullptr;
    r.chain = -1;
  }
  w.pending.clear();
  if (w.stale >= 0) close(w.stale);
  if (w.server >= 0) close(w.server);
  w.stale = -1;
  w.server = server_socket();
  pfd_defragment();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::enter_namespaces();
  fuzz::quiet_log();
  fuzz::Clock::install();
  // What the client falls back to when no server can be reached.
  for (const char *n : kNames) setenv(n, value_of(n).c_str(), 1);
  w.stranger = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  if (w.stranger < 0) fuzz::give_up("socket");
  w.server = server_socket();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Input in{data, size};
  while (in.size > 0) step(in);
  // A server that answers from now on, so that no query waits for ever.
  for (int i = 0; i < 4 * kRecords + 4; i++) {
    server_read(w.server);
    while (!w.pending.empty()) {
      answer(w.pending.front(), ">" + value_of(w.pending.front().name));
      w.pending.pop_front();
    }
    fuzz::Clock::advance_ms(SYSCFG_REPLY_TIMEOUT_MS / 2);
    _app_schedule();
  }
  check_all_answered();
  reset();
  return 0;
}
