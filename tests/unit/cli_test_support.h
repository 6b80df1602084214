// Stand-ins and helpers for the channel tests: a SIM server on loopback, a
// telephony process on "/tmp/.vok%d", a loop pump and the stderr capture
// (the helpers shared with other tests are in test_support.h).
// The tests that use them run in private mount and network namespaces.
#ifndef VOK_TESTS_CLI_TEST_SUPPORT_H
#define VOK_TESTS_CLI_TEST_SUPPORT_H

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "app/channels.h"
#include "app/cli.h"
#include "lib/app/app.h"
#include "lib/app/timer.h"
#include "tests/unit/stderr_capture.h"
#include "tests/unit/test_ns.h"
#include "tests/unit/test_support.h"

namespace clitest {

using namespace test_support;

// Private /tmp and network for a channel test program, entered before any
// thread starts.  The channels take local ports from 50001 to 60000, inside
// the kernel's default range for automatic ports: a stand-in's socket bound
// to port 0 could hold one of them and make a channel's bind fail, so the
// namespace hands out automatic ports from 61000 up.
inline bool enter_channel_namespaces() {
  return test_ns::private_tmp_and_net() &&
         test_ns::write_file("/proc/sys/net/ipv4/ip_local_port_range", "61000 65535");
}

// The settings of a test channel, as settings_make() takes them; freed at
// the end of the statement that made it (cli_create() copies what it needs).
struct TestSettings {
  struct vok_settings s;
  explicit TestSettings(const std::string &server, int gateway_id = 0, const char *key = "secret",
                        int mode = 0) {
    // A refused text would make a channel of nothing: the test is wrong.
    EXPECT_EQ(settings_make(&s, server.c_str(), gateway_id, key, mode), 0) << server;
  }
  ~TestSettings() { settings_free(&s); }
  TestSettings(const TestSettings &) = delete;
  TestSettings &operator=(const TestSettings &) = delete;
  operator const vok_settings &() const { return s; }
};

inline long long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Runs the event loop's cycles until done() or the deadline (ms).  True when
// done() became true.
inline bool pump_until(const std::function<bool()> &done, int deadline_ms) {
  long long end = now_ms() + deadline_ms;
  for (;;) {
    _app_schedule();
    if (done()) return true;
    if (now_ms() >= end) return false;
    // Wait for a descriptor or 1 ms, whichever comes first.
    app_wait_ready(1);
  }
}

// Runs the loop for ms milliseconds.
inline void pump_for(int ms) {
  pump_until([] { return false; }, ms);
}

// The timers' clock, moved by hand, from the real clock's reading on (so
// armed timers keep their places).
struct ManualClock {
  static void install() { TestClock::install_at_real_time(); }
  static void uninstall() { TestClock::uninstall(); }
  static void advance_ms(int ms) { TestClock::advance_ms(ms); }
  static void advance_us(long us) { TestClock::advance_us(us); }
};

// The sorted names of a channel's armed timers: its own, its serial link's,
// monitor's and telephony link's, and those of its pending copies.
inline std::vector<std::string> channel_armed_timers(const struct cli *c) {
  const void *parts[] = {c, c->uart, c->mmon_link, c->callback_link};
  std::vector<std::string> names;
  for (struct app_timer *t : armed_timers()) {
    bool mine = std::find(std::begin(parts), std::end(parts), t->object) != std::end(parts) &&
                t->object != nullptr;
    if (t->callback == resend_msg) mine = static_cast<const struct rsmsg *>(t->object)->cli == c;
    if (mine) names.push_back(t->name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

inline int count_of(const std::string &text, const std::string &what) {
  int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
  return n;
}

// The SIM server: a UDP socket on 127.0.0.1.
class FakeServer {
 public:
  FakeServer() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, (struct sockaddr *)&a, sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, (struct sockaddr *)&a, &len);
    port_ = ntohs(a.sin_port);
  }
  ~FakeServer() { close(fd_); }
  FakeServer(const FakeServer &) = delete;
  FakeServer &operator=(const FakeServer &) = delete;

  int port() const { return port_; }
  std::string text() const { return "127.0.0.1:" + std::to_string(port_); }

  // Every datagram waiting now; the sender's port of the last one in *from_port.
  std::vector<Bytes> take(int *from_port = nullptr) { return take_upto(-1, from_port); }

 private:
  std::vector<Bytes> take_one(int *from_port) { return take_upto(1, from_port); }
  std::vector<Bytes> take_upto(int max, int *from_port) {
    std::vector<Bytes> out;
    while (max < 0 || (int)out.size() < max) {
      unsigned char buf[2048];
      struct sockaddr_in from;
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, (struct sockaddr *)&from, &len);
      if (n < 0) break;
      out.emplace_back(buf, buf + n);
      if (from_port) *from_port = ntohs(from.sin_port);
    }
    return out;
  }

 public:
  // Every datagram waiting now, each with its sender's port.
  std::vector<std::pair<Bytes, int>> take_with_ports() {
    std::vector<std::pair<Bytes, int>> out;
    for (;;) {
      int from = 0;
      std::vector<Bytes> one = take_one(&from);
      if (one.empty()) break;
      out.push_back({one[0], from});
    }
    return out;
  }
  // Sends to a local port on 127.0.0.1.
  void send_to(int port, const Bytes &data) {
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    sendto(fd_, data.data(), data.size(), 0, (struct sockaddr *)&a, sizeof a);
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The telephony process of one line: listens on "/tmp/.vok%d" and sends to
// "/tmp/.vok_cli%d".
class FakeTelephony {
 public:
  explicit FakeTelephony(int line, const char *own_path = nullptr) : line_(line) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    char path[64];
    if (own_path) snprintf(path, sizeof path, "%s", own_path);
    else snprintf(path, sizeof path, "/tmp/.vok%d", line);
    unlink(path);
    struct sockaddr_un a;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    strcpy(a.sun_path, path);
    bind(fd_, (struct sockaddr *)&a, sizeof a);
    path_ = path;
  }
  ~FakeTelephony() {
    close(fd_);
    unlink(path_.c_str());
  }
  FakeTelephony(const FakeTelephony &) = delete;
  FakeTelephony &operator=(const FakeTelephony &) = delete;

  // Raw datagrams waiting now.
  std::vector<std::string> take() {
    std::vector<std::string> out;
    for (;;) {
      char buf[4096];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n < 0) break;
      out.emplace_back(buf, (size_t)n);
    }
    return out;
  }
  // Reads one datagram, if one waits (a queue drained a line at a time).
  bool take_one() {
    char buf[4096];
    return recv(fd_, buf, sizeof buf, 0) >= 0;
  }
  void send(const std::string &data) {
    struct sockaddr_un a;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "/tmp/.vok_cli%d", line_);
    sendto(fd_, data.data(), data.size(), 0, (struct sockaddr *)&a, sizeof a);
  }

 private:
  int line_;
  int fd_ = -1;
  std::string path_;
};

}  // namespace clitest

#endif
