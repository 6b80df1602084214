// Client of the gateway's configuration server over Unix datagrams.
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

namespace {

constexpr const char kServerPath[] = "/tmp/.syscfg-server";

// Family plus path, zero-filled to the full record: every send passes the
// full record size, so the server sees the same address each time.
const struct sockaddr_un kServerAddr = {AF_UNIX, "/tmp/.syscfg-server"};

int client_fd = -1;
char exchange[SYSCFG_BUF_SIZE];

void close_client() {
  if (client_fd >= 0) close(client_fd);
  client_fd = -1;
}

long long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

bool from_server(const struct sockaddr_un &from, socklen_t len) {
  if (len <= offsetof(struct sockaddr_un, sun_path) || from.sun_family != AF_UNIX) return false;
  size_t n = len - offsetof(struct sockaddr_un, sun_path);
  if (n > sizeof from.sun_path) n = sizeof from.sun_path;
  // The kernel reports a path-bound peer with its path and usually its NUL;
  // compare the path only, up to the first NUL of what was reported.
  size_t plen = strnlen(from.sun_path, n);
  return plen == sizeof kServerPath - 1 && memcmp(from.sun_path, kServerPath, plen) == 0;
}

// Whatever is queued before a request goes out cannot answer it: it is a
// late reply to an earlier request or the tail of an abandoned listing.
void drop_stale_datagrams() {
  char junk[64];
  while (recv(client_fd, junk, sizeof junk, MSG_DONTWAIT) >= 0) {
  }
}

// Opens the client socket when there is none, then sends one datagram to
// the server.  Returns the byte count, or -1 (socket closed) on failure.
int syscfg_send(const void *buf, size_t len) {
  if (client_fd < 0) {
    char name[30];
    memset(name, 0, sizeof name);
    snprintf(name + 1, sizeof name - 1, ".syscfg-client-%d", (int)getpid());
    client_fd = unix_bind(name);
    if (client_fd < 0) return -1;
  } else {
    drop_stale_datagrams();
  }
  ssize_t n;
  do {
    n = sendto(client_fd, buf, len, 0, (const struct sockaddr *)&kServerAddr, sizeof kServerAddr);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    close_client();
    return -1;
  }
  return (int)n;
}

// Zeroes `size` bytes of buf and receives the server's next datagram into
// it, discarding datagrams of other senders.  Returns the datagram's length
// (0 or more); 0 with the socket closed when the receive fails or no reply
// comes in time; -1 when there is no socket.
int syscfg_recv(char *buf, size_t size) {
  if (client_fd < 0) return -1;
  memset(buf, 0, size);
  long long deadline = now_ms() + SYSCFG_REPLY_TIMEOUT_MS;
  for (;;) {
    long long left = deadline - now_ms();
    if (left <= 0) break;
    struct pollfd p = {client_fd, POLLIN, 0};
    int r = poll(&p, 1, (int)left);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    struct sockaddr_un from;
    memset(&from, 0, sizeof from);
    socklen_t flen = sizeof from;
    ssize_t n = recvfrom(client_fd, buf, size, MSG_DONTWAIT, (struct sockaddr *)&from, &flen);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      break;
    }
    if (from_server(from, flen)) return (int)n;
    memset(buf, 0, size);
  }
  memset(buf, 0, size);
  close_client();
  return 0;
}

bool reply_ok(const char *reply) { return strncmp(reply, "!OK", 3) == 0; }

int server_command(const char *command) {
  memset(exchange, 0, sizeof exchange);
  int len = snprintf(exchange, sizeof exchange, "%s", command);
  if (syscfg_send(exchange, (size_t)len) < 0) {
    fputs("write failed!\n", stderr);
    return -1;
  }
  if (syscfg_recv(exchange, sizeof exchange) <= 0) return -1;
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
    memcpy(addr.sun_path + 1, path + 1, strnlen(path + 1, sizeof addr.sun_path - 1));
  }
  if (bind(fd, (struct sockaddr *)&addr, sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

const char *getsyscfg(const char *name) {
  // A longer name would be cut by the request format and silently read a
  // different setting.
  if (strlen(name) > SYSCFG_NAME_MAX) return nullptr;
  memset(exchange, 0, sizeof exchange);
  int len = snprintf(exchange, SYSCFG_NAME_MAX + 2, "?%s", name);
  if (syscfg_send(exchange, (size_t)len) < 0) return getenv(name);
  int n = syscfg_recv(exchange, sizeof exchange - 1);
  if (n <= 0 || exchange[0] != '>') return nullptr;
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
  if (syscfg_send(exchange, (size_t)len) < 0) return setenv(name, value, 1);
  syscfg_recv(exchange, sizeof exchange);
  return reply_ok(exchange) ? 0 : -1;
}

int syscfg_enum(syscfg_enum_cb callback, void *user) {
  memset(exchange, 0, sizeof exchange);
  memcpy(exchange, "%list", 5);
  if (syscfg_send(exchange, 5) < 0) return -1;
  bool stopped = false;
  for (;;) {
    int n = syscfg_recv(exchange, sizeof exchange - 1);
    if (n < 0 || client_fd < 0) return -1;
    exchange[n] = '\0';
    if (strcmp(exchange, "!OK") == 0) return 0;
    if (exchange[0] != '>' || stopped) continue;
    const char *name;
    const char *value;
    if (!split_entry(exchange + 1, &name, &value)) {
      close_client();
      return -1;
    }
    if (callback(user, name, value) != 0) stopped = true;
  }
}

int syscfg_apply(void) { return server_command("%apply"); }
int syscfg_save(void) { return server_command("%save"); }
int syscfg_reset(void) { return server_command("%reset"); }
int syscfg_reload(void) { return server_command("%reload"); }
