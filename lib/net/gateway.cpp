// Gateway address detection through an echo server, with a probe hook as
// the fall-back.
#include "lib/net/gateway.h"

#include <limits.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "lib/log/log.h"
#include "lib/net/net.h"
#include "lib/net/sockaddr.h"

namespace {

constexpr char kRequest[] = "ECHOGWADDRRQ";
constexpr char kReplyMagic[] = "ECHOGWADDRRP";
constexpr size_t kMagicLen = 12;
constexpr size_t kReplyLen = 18;   // magic, address, port
constexpr size_t kReplyRoom = 20;  // the rest of a longer datagram is dropped
constexpr int kAttempts = 8;
constexpr int kAttemptMs = 250;
constexpr time_t kCacheSeconds = 60;
constexpr int kHopsUnset = 1;
constexpr long kTimeoutUnset = 3000;

struct sockaddr_in gateway_cache;
time_t gateway_cache_time;
struct sockaddr_in probe_result;

time_t system_clock() { return time(nullptr); }

gate_clock_fn clock_now = system_clock;
gate_probe_fn probe = get_gate_addr;

// A setting that is unset or empty counts as missing.
const char *env_text(const char *name) {
  const char *v = getenv(name);
  return v != nullptr && v[0] != '\0' ? v : nullptr;
}

// The echo server text with its port suffix, in buf (32 bytes).  A text
// that does not fit is refused rather than cut, since a cut text could name
// another port.
bool echo_server_text(char *buf, size_t size) {
  const char *text = env_text("ECHOSVR_ADDR");
  if (text == nullptr) text = env_text("GKADDR");
  if (text == nullptr) text = VOK_ECHO_SERVER_DEFAULT;
  size_t len = strlen(text);
  size_t need = len + (strchr(text, ':') ? 0 : strlen(VOK_ECHO_SERVER_PORT));
  if (need >= size) return false;
  memcpy(buf, text, len + 1);
  if (strchr(text, ':') == nullptr) strcat(buf, VOK_ECHO_SERVER_PORT);
  return true;
}

bool cache_fresh() {
  if (gateway_cache.sin_family != AF_INET) return false;
  time_t age = clock_now() - gateway_cache_time;
  // A clock set back makes the age negative: ask again rather than keep the
  // answer for as long as the clock was moved.
  if (age >= 0 && age <= kCacheSeconds) return true;
  memset(&gateway_cache, 0, sizeof gateway_cache);
  return false;
}

bool from_server(const struct sockaddr_in &sender, const struct sockaddr_in &server) {
  return sender.sin_family == AF_INET && sender.sin_addr.s_addr == server.sin_addr.s_addr &&
         sender.sin_port == server.sin_port;
}

// Takes a reply's address and port (bytes 12 to 17) as they stand.
void fill_cache(const unsigned char *reply) {
  memset(&gateway_cache, 0, sizeof gateway_cache);
  gateway_cache.sin_family = AF_INET;
  memcpy(&gateway_cache.sin_addr, reply + 12, 4);
  memcpy(&gateway_cache.sin_port, reply + 16, 2);
  gateway_cache_time = clock_now();
}

}  // namespace

void gateway_set_probe(gate_probe_fn fn) { probe = fn ? fn : get_gate_addr; }

void gateway_set_clock(gate_clock_fn fn) { clock_now = fn ? fn : system_clock; }

int get_gate_addr(uint32_t dest, int hops, long timeout, uint32_t *gateway) {
  (void)dest;
  (void)hops;
  (void)timeout;
  (void)gateway;
  return GATE_NO_PROBE;
}

struct sockaddr *echo_gateway_addr(const struct sockaddr *dest, int len) {
  (void)dest;
  if (cache_fresh()) return (struct sockaddr *)&gateway_cache;
  if (len < (int)sizeof(struct sockaddr_in)) {
    LOGFAIL();
    return nullptr;
  }

  char text[32];
  struct sockaddr_in server;
  const int size = sizeof server;
  if (!echo_server_text(text, sizeof text) || sock_aton(text, (struct sockaddr *)&server, &size) != 0) {
    DLOG("echo server address is not correct.");
    return nullptr;
  }
  DLOG("Echo addr: %s\n", text);

  struct sockaddr_in local;
  memset(&local, 0, sizeof local);
  local.sin_family = AF_INET;
  int sock = udp_bind(0, (struct sockaddr *)&local, sizeof local);
  if (sock < 0) {
    LOGSYSERR();
    return nullptr;
  }
  bool ok = false;
  for (int attempt = 0; attempt < kAttempts && !ok; attempt++) {
    if (sendto(sock, kRequest, kMagicLen, 0, (const struct sockaddr *)&server, sizeof server) < 0) {
      LOGSYSERR();
      break;
    }
    struct pollfd p = {sock, POLLIN, 0};
    int rc = poll(&p, 1, kAttemptMs);
    if (rc < 0) {
      LOGSYSERR();
      break;
    }
    if (rc == 0) {
      LOGFAIL();
      continue;
    }
    if (!(p.revents & POLLIN)) continue;

    unsigned char reply[kReplyRoom];
    struct sockaddr_in sender;
    memset(&sender, 0, sizeof sender);
    socklen_t sender_len = sizeof sender;
    ssize_t n = recvfrom(sock, reply, sizeof reply, 0, (struct sockaddr *)&sender, &sender_len);
    if (n < 0) {
      LOGSYSERR();
      break;
    }
    // Other senders, other texts and replies too short to hold an address
    // and a port count as an unanswered attempt.
    if (!from_server(sender, server) || (size_t)n < kReplyLen ||
        memcmp(reply, kReplyMagic, kMagicLen) != 0)
      continue;
    fill_cache(reply);
    ok = true;
  }
  close(sock);
  return ok ? (struct sockaddr *)&gateway_cache : nullptr;
}

struct sockaddr *trace_gateway_addr(const struct sockaddr *dest) {
  if (dest == nullptr || dest->sa_family != AF_INET) {
    LOGFAIL();
    return nullptr;
  }
  memset(&probe_result, 0, sizeof probe_result);

  const char *metric = getenv("GATE_METRIC");
  const char *timeout_text = getenv("GATE_TIMEOUT");
  int hops = kHopsUnset;
  if (metric != nullptr) {
    // The sum is formed wide so that a huge setting cannot overflow.
    long long wide = (long long)strtol(metric, nullptr, 10) + 1;
    hops = wide > INT_MAX ? INT_MAX : wide < INT_MIN ? INT_MIN : (int)wide;
  }
  long timeout = timeout_text ? atol(timeout_text) : kTimeoutUnset;

  struct sockaddr_in target;
  memcpy(&target, dest, sizeof target);
  uint32_t gateway = 0;
  int code = probe(target.sin_addr.s_addr, hops, timeout, &gateway);
  if (code != 0) {
    DLOG("failed: %d", code);
    return nullptr;
  }
  probe_result.sin_family = AF_INET;
  probe_result.sin_addr.s_addr = gateway;
  probe_result.sin_port = 0;
  DLOG("%s", sock_ntop_host((struct sockaddr *)&probe_result, 0));
  return (struct sockaddr *)&probe_result;
}

struct sockaddr *detect_gateway_addr(const struct sockaddr *dest, int len) {
  struct sockaddr *addr = echo_gateway_addr(dest, len);
  if (addr != nullptr) return addr;
  return trace_gateway_addr(dest);
}
