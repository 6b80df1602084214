// The least a relay of SIM exchanges can do, as the floor that the service's
// figures are measured against (service_bench row l): the same peers, the
// same datagrams and lines, and the system calls of the protocol only.
//   line mode    "+SIMDATA" line -> SIM-data datagram (and its copy 20 ms
//                later); answer datagram -> "AT+SIMDATA=" line;
//   serial mode  module bytes, sent 10 ms after the last; answer bytes to
//                the module one per millisecond, the first at once.
// The request's copy goes out whether or not the answer came first, as the
// service's does.  At start every line sends its login and its state report 30, each with
// its copy, as the service does.  One thread, one epoll set, timers as the
// wait's time-out: 3 wake-ups per exchange in line mode, 5 in serial mode.
// No settings, no checks, no logs: a floor, not a service.
//
// Usage: floor_relay LINES line|serial KEY [ID]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include "app/proto.h"
#include "app/wire_format.h"

namespace {

constexpr int kServerPort = 56011;
constexpr int64_t kCopyUs = 20000;
constexpr int64_t kSilenceUs = 10000;
constexpr int64_t kByteUs = 1000;

int64_t now_us() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

struct Line {
  int n = 0;
  int udp = -1;
  int tel = -1;   // line mode
  int port = -1;  // serial mode: the module's port
  int32_t seq = 0;
  unsigned char copy[PROTO_MAX_DATAGRAM];
  int copy_len = 0;
  int64_t copy_at = 0;  // 0: none due
  unsigned char req[512];
  int req_len = 0;
  int64_t send_at = 0;  // serial: end of the module's silence
  unsigned char out[1024];
  int out_len = 0, out_pos = 0;
  int64_t byte_at = 0;  // serial: next answer byte
};

const char *g_key = "";
int g_id = 1;
struct sockaddr_in g_server;

void send_datagram(Line &l, int type, int32_t seq, const unsigned char *payload, int n) {
  int len = proto_build(l.copy, l.n + 100 * g_id, type, seq, g_key, payload, n);
  sendto(l.udp, l.copy, (size_t)len, MSG_DONTWAIT, (const struct sockaddr *)&g_server, sizeof g_server);
  l.copy_len = len;
  l.copy_at = now_us() + kCopyUs;
}

int hex(int c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

void on_tel(Line &l) {
  char buf[1024];
  ssize_t n = recv(l.tel, buf, sizeof buf - 1, MSG_DONTWAIT);
  if (n <= 0) return;
  buf[n] = 0;
  const char *q = strchr(buf, '"');
  if (!q) return;
  unsigned char data[512];
  int len = 0;
  for (q++; q[0] && q[1] && q[0] != '"' && len < (int)sizeof data; q += 2)
    data[len++] = (unsigned char)(hex(q[0]) * 16 + hex(q[1]));
  send_datagram(l, wire::MSG_SIM_DATA, l.seq++, data, len);
}

void on_module(Line &l) {
  ssize_t n = read(l.port, l.req + l.req_len, sizeof l.req - (size_t)l.req_len);
  if (n <= 0) return;
  l.req_len += (int)n;
  l.send_at = now_us() + kSilenceUs;
}

void on_server(Line &l) {
  unsigned char buf[1024];
  ssize_t n = recv(l.udp, buf, sizeof buf, MSG_DONTWAIT);
  if (n < PROTO_HEADER_SIZE || wire::read_u16(buf, wire::kType) != wire::MSG_SIM_DATA) return;
  const unsigned char *p = buf + wire::kSimDataPayload;
  int len = (int)n - (int)wire::kSimDataPayload;
  if (l.tel >= 0) {
    static const char digits[] = "0123456789abcdef";
    char text[16 + 2 * sizeof buf];
    int t = snprintf(text, sizeof text, "AT+SIMDATA=\"");
    for (int i = 0; i < len; i++) {
      text[t++] = digits[p[i] >> 4];
      text[t++] = digits[p[i] & 15];
    }
    text[t++] = '"';
    text[t++] = '\n';
    struct sockaddr_un to = {};
    to.sun_family = AF_UNIX;
    snprintf(to.sun_path, sizeof to.sun_path, "/tmp/.vok%d", l.n);
    sendto(l.tel, text, (size_t)t, MSG_DONTWAIT, (const struct sockaddr *)&to, sizeof to);
    return;
  }
  if (len <= 0) return;
  memcpy(l.out, p, (size_t)len);
  l.out_len = len;
  l.out_pos = 1;
  ssize_t w = write(l.port, l.out, 1);
  (void)w;
  l.byte_at = l.out_pos < l.out_len ? now_us() + kByteUs : 0;
}

// What is due at `now`; the next time something is due, or 0.
int64_t run_due(std::vector<Line> &lines, int64_t now) {
  int64_t next = 0;
  auto consider = [&](int64_t at) {
    if (at && (!next || at < next)) next = at;
  };
  for (Line &l : lines) {
    if (l.send_at && l.send_at <= now) {
      l.send_at = 0;
      send_datagram(l, wire::MSG_SIM_DATA, l.seq++, l.req, l.req_len);
      l.req_len = 0;
    }
    if (l.byte_at && l.byte_at <= now) {
      ssize_t w = write(l.port, l.out + l.out_pos, 1);
      (void)w;
      l.out_pos++;
      l.byte_at = l.out_pos < l.out_len ? l.byte_at + kByteUs : 0;
    }
    if (l.copy_at && l.copy_at <= now) {
      l.copy_at = 0;
      sendto(l.udp, l.copy, (size_t)l.copy_len, MSG_DONTWAIT, (const struct sockaddr *)&g_server,
             sizeof g_server);
    }
    consider(l.send_at);
    consider(l.byte_at);
    consider(l.copy_at);
  }
  return next;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: floor_relay LINES line|serial KEY [ID]\n");
    return 2;
  }
  int count = atoi(argv[1]);
  bool serial = strcmp(argv[2], "serial") == 0;
  g_key = argv[3];
  if (argc > 4) g_id = atoi(argv[4]);
  g_server.sin_family = AF_INET;
  g_server.sin_port = htons(kServerPort);
  g_server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int ep = epoll_create1(EPOLL_CLOEXEC);
  std::vector<Line> lines((size_t)count);
  for (int i = 0; i < count; i++) {
    Line &l = lines[(size_t)i];
    l.n = i + 1;
    l.udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)(50000 + l.n));
    if (bind(l.udp, (struct sockaddr *)&a, sizeof a) != 0) {
      perror("bind");
      return 1;
    }
    struct epoll_event e = {};
    e.events = EPOLLIN;
    e.data.u64 = (uint64_t)i * 4;
    epoll_ctl(ep, EPOLL_CTL_ADD, l.udp, &e);
    char path[64];
    if (serial) {
      snprintf(path, sizeof path, "/dev/ttyS%d", l.n + 4);
      l.port = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (l.port < 0) {
        perror(path);
        return 1;
      }
      struct termios tio = {};
      tio.c_cflag = B57600 | CS8 | CREAD | CLOCAL;
      tcsetattr(l.port, TCSANOW, &tio);
      e.data.u64 = (uint64_t)i * 4 + 1;
      epoll_ctl(ep, EPOLL_CTL_ADD, l.port, &e);
    } else {
      l.tel = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      struct sockaddr_un u = {};
      u.sun_family = AF_UNIX;
      snprintf(u.sun_path, sizeof u.sun_path, "/tmp/.vok_cli%d", l.n);
      unlink(u.sun_path);
      if (bind(l.tel, (struct sockaddr *)&u, sizeof u) != 0) {
        perror(u.sun_path);
        return 1;
      }
      e.data.u64 = (uint64_t)i * 4 + 2;
      epoll_ctl(ep, EPOLL_CTL_ADD, l.tel, &e);
    }
    // Login and state report, each with its copy at once.
    for (int type : {(int)wire::MSG_LOGIN, (int)wire::MSG_STATE_LOGOUT})
      for (int k = 0; k < 2; k++) {
        send_datagram(l, type, l.n + 100 * g_id, nullptr, 0);
        l.copy_at = 0;
      }
  }
  struct epoll_event ev[64];
  int64_t next = 0;
  for (;;) {
    int wait_ms = -1;
    if (next) {
      int64_t left = next - now_us();
      wait_ms = left <= 0 ? 0 : (int)((left + 999) / 1000);
    }
    int n = epoll_wait(ep, ev, 64, wait_ms);
    for (int i = 0; i < n; i++) {
      Line &l = lines[ev[i].data.u64 / 4];
      switch (ev[i].data.u64 % 4) {
        case 0: on_server(l); break;
        case 1: on_module(l); break;
        default: on_tel(l); break;
      }
    }
    next = run_due(lines, now_us());
  }
}
