// Client of the gateway's configuration server over Unix datagrams: the
// operations that wait for their answer (with bounds).
#include "lib/syscfg/syscfg.h"

#include <errno.h>
#include <poll.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "lib/syscfg/syscfg_link.h"

namespace {

char exchange[SYSCFG_BUF_SIZE];
int quiet_ms = SYSCFG_QUIET_MS;
int break_fd = -1;

long long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

bool break_ready() {
  if (break_fd < 0) return false;
  struct pollfd p = {break_fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

// Waits until the client socket has one of `events` or the deadline has
// passed; false at the deadline (or without a socket), and at once when
// the break descriptor is readable.
bool wait_socket(short events, long long deadline) {
  for (;;) {
    int fd = syscfg_link_fd();
    long long left = deadline - now_ms();
    if (fd < 0 || left <= 0) return false;
    struct pollfd p[2] = {{fd, events, 0}, {break_fd, POLLIN, 0}};
    int r = poll(p, break_fd >= 0 ? 2 : 1, (int)left);
    if (r > 0 && p[1].revents) return false;
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

enum Sent { kSent, kNoServer, kNotSent };

// One request out: first up to SYSCFG_REPLY_TIMEOUT_MS for an earlier
// request's late reply to settle it (and, before a listing, the last
// reply's quiet time to pass), then up to as long again for room in the
// server's queue.  On kSent, *deadline is when the reply is due.
Sent send_request(const char *text, size_t len, int expect, long long *deadline) {
  if (break_ready()) return kNotSent;
  long long settle_by = now_ms() + SYSCFG_REPLY_TIMEOUT_MS;
  for (;;) {
    int r = syscfg_link_prepare();
    if (r == SYSCFG_LINK_NO_SERVER) return kNoServer;
    if (r == SYSCFG_LINK_READY && (expect != SYSCFG_EXPECT_LIST || syscfg_link_quiet_left() == 0)) break;
    if (r == SYSCFG_LINK_READY) {
      // Waited out here in real time (the timers' clock may be a test's);
      // what comes meanwhile is dropped by the next prepare.
      long long quiet_end = now_ms() + syscfg_link_quiet_left();
      // A socket that is ready with nothing to read has an error: the
      // next prepare finds out.
      while (wait_socket(POLLIN, quiet_end) && syscfg_link_drain() > 0) {
      }
      if (break_ready()) return kNotSent;
      syscfg_link_end_quiet();
      continue;
    }
    if (!wait_socket(POLLIN, settle_by)) return kNotSent;
  }
  *deadline = now_ms() + SYSCFG_REPLY_TIMEOUT_MS;
  for (;;) {
    int n = syscfg_link_send(text, len, expect, quiet_ms);
    if (n >= 0) return kSent;
    if (n == SYSCFG_LINK_FAILED) return kNoServer;
    if (!wait_socket(POLLOUT, *deadline)) return kNotSent;
  }
}

// The next reply datagram (zero-filled to `size` first) within the
// deadline: its length, or -1 (the request is then abandoned, and its late
// reply will be dropped).
int recv_reply(char *buf, size_t size, long long deadline) {
  for (;;) {
    int n = syscfg_link_recv(buf, size);
    if (n >= 0) return n;
    if (n == SYSCFG_LINK_FAILED) break;
    int hold = syscfg_link_hold_left();
    if (hold > 0) {
      // A held-back answer is due unless another datagram comes first
      // (waited in real time, as the quiet time).
      long long due = now_ms() + hold;
      if (!wait_socket(POLLIN, due < deadline ? due : deadline)) {
        if (break_ready() || now_ms() >= deadline) break;
        syscfg_link_end_hold();
      }
      continue;
    }
    if (!wait_socket(POLLIN, deadline)) break;
  }
  memset(buf, 0, size);
  syscfg_link_abandon();
  return -1;
}

bool reply_ok(const char *reply) { return strncmp(reply, "!OK", 3) == 0; }

int server_command(const char *command) {
  memset(exchange, 0, sizeof exchange);
  int len = snprintf(exchange, sizeof exchange, "%s", command);
  long long deadline;
  if (send_request(exchange, (size_t)len, SYSCFG_EXPECT_ONE, &deadline) != kSent) {
    fputs("write failed!\n", stderr);
    return -1;
  }
  if (recv_reply(exchange, sizeof exchange, deadline) <= 0) return -1;
  return reply_ok(exchange) ? 0 : -1;
}

// Splits ">name=value" in place.  Returns false when there is no "=".
bool split_entry(char *entry, const char **name, const char **value) {
  char *eq = strchr(entry, '=');
  if (eq == nullptr) return false;
  *eq = '\0';
  *name = entry;
  char *v = eq + 1;
  if (*v == '"') {
    ++v;
    char *close = strchr(v, '"');
    if (close != nullptr) *close = '\0';
  }
  *value = v;
  return true;
}

}  // namespace

int unix_bind(const char *path) {
  int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  if (fd < 0) {
    fprintf(stderr, "unix_bind(): %s\n", strerror(errno));
    return -1;
  }
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path[0] != '\0') {
    unlink(path);
    strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
  } else {
    // Abstract names are not NUL-terminated: the zero padding is part of
    // the name, which is why the full record size is passed to bind().
    size_t n = strlen(path + 1);
    memcpy(addr.sun_path + 1, path + 1, n < sizeof addr.sun_path - 1 ? n : sizeof addr.sun_path - 1);
  }
  if (bind(fd, (struct sockaddr *)&addr, sizeof addr) != 0) {
    int err = errno;  // EADDRINUSE tells a taken name
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

namespace {
enum syscfg_source last_source = SYSCFG_NO_ANSWER;
}  // namespace

enum syscfg_source syscfg_last_source(void) { return last_source; }

void syscfg_set_quiet(int ms) { quiet_ms = ms > 0 ? ms : 0; }

void syscfg_set_break(int fd) { break_fd = fd; }

bool syscfg_broken(void) { return break_ready(); }

const char *getsyscfg(const char *name) {
  last_source = SYSCFG_NO_ANSWER;
  // A longer name would be cut by the request format and silently read a
  // different setting.
  if (strlen(name) > SYSCFG_NAME_MAX) return nullptr;
  memset(exchange, 0, sizeof exchange);
  int len = snprintf(exchange, SYSCFG_NAME_MAX + 2, "?%s", name);
  long long deadline;
  Sent s = send_request(exchange, (size_t)len, SYSCFG_EXPECT_ONE, &deadline);
  if (s == kNoServer) {
    last_source = SYSCFG_FROM_ENVIRONMENT;
    return getenv(name);
  }
  if (s != kSent) return nullptr;
  int n = recv_reply(exchange, sizeof exchange - 1, deadline);
  if (n <= 0) return nullptr;
  last_source = exchange[0] == '>' ? SYSCFG_FROM_SERVER : SYSCFG_SERVER_LACKS;
  if (exchange[0] != '>') return nullptr;
  exchange[n] = '\0';
  return exchange + 1;
}

const char *get_syscfg(const char *fmt, ...) {
  char name[255];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(name, sizeof name, fmt, ap);
  va_end(ap);
  return getsyscfg(name);
}

int setsyscfg(const char *name, const char *value) {
  memset(exchange, 0, sizeof exchange);
  int len = snprintf(exchange, sizeof exchange, "%s=%s", name, value);
  // A cut request would store a truncated value (or a different name).
  if (len < 0 || (size_t)len >= sizeof exchange) return -1;
  long long deadline;
  Sent s = send_request(exchange, (size_t)len, SYSCFG_EXPECT_ONE, &deadline);
  if (s == kNoServer) return setenv(name, value, 1);
  if (s != kSent) return -1;
  recv_reply(exchange, sizeof exchange, deadline);
  return reply_ok(exchange) ? 0 : -1;
}

int syscfg_enum(syscfg_enum_cb callback, void *user) {
  memset(exchange, 0, sizeof exchange);
  memcpy(exchange, "%list", 5);
  long long deadline;
  if (send_request(exchange, 5, SYSCFG_EXPECT_LIST, &deadline) != kSent) return -1;
  bool stopped = false;
  for (;;) {
    int n = recv_reply(exchange, sizeof exchange - 1, deadline);
    if (n < 0) return -1;
    deadline = now_ms() + SYSCFG_REPLY_TIMEOUT_MS;  // each entry is awaited anew
    exchange[n] = '\0';
    if (strcmp(exchange, "!OK") == 0) return 0;  // the link has settled the listing too
    if (exchange[0] != '>' || stopped) continue;
    const char *name;
    const char *value;
    if (!split_entry(exchange + 1, &name, &value)) {
      // The rest of the list is dropped as it comes, never taken for the
      // answer to a later request.
      syscfg_link_abandon();
      return -1;
    }
    if (callback(user, name, value) != 0) stopped = true;
  }
}

int syscfg_apply(void) { return server_command("%apply"); }
int syscfg_save(void) { return server_command("%save"); }
int syscfg_reset(void) { return server_command("%reset"); }
int syscfg_reload(void) { return server_command("%reload"); }
