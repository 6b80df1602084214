// What the fuzz targets share: private namespaces, a hand-moved timer clock,
// and channels of both modes with stand-ins for their peers, as the unit
// tests build them (tests/unit/cli_test_support.h), without GoogleTest.
//
// Every target that opens sockets or fixed paths enters private mount and
// network namespaces in LLVMFuzzerInitialize(), before libFuzzer starts a
// thread: the channels bind their real ports and "/tmp/.vok_cli%d", and no
// packet leaves the process's own loopback.
#ifndef VOK_FUZZ_SUPPORT_H
#define VOK_FUZZ_SUPPORT_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include "lib/app/timer.h"
#include "lib/log/log.h"
#include "tests/unit/test_ns.h"

namespace fuzz {

// Ends the process when the fixture cannot be had: a target that runs
// without it would report nothing useful.
[[noreturn]] inline void give_up(const char *what) {
  fprintf(stderr, "fuzz fixture: %s: %s\n", what, strerror(errno));
  abort();
}

// Log lines go nowhere: they cost more than most inputs.
inline void quiet_log() { set_log_file("/dev/null"); }

// Private /tmp and a loopback-only network.  Automatic ports come from
// 61000 up, away from the channels' 50001..60000.
inline void enter_namespaces() {
  if (!test_ns::private_tmp_and_net()) give_up("private namespaces");
  test_ns::write_file("/proc/sys/net/ipv4/ip_local_port_range", "61000 65535");
}

// A private /dev (inside the private mount namespace) with null, zero,
// urandom, ptmx and the terminals, where "/dev/ttyS<n>" can be bound to a
// pseudo-terminal without touching the machine's /dev.
inline void private_dev() {
  const char *keep[] = {"null", "zero", "urandom"};
  mkdir("/tmp/.fuzzdev", 0700);
  for (const char *k : keep) {
    std::string from = std::string("/dev/") + k, to = std::string("/tmp/.fuzzdev/") + k;
    int f = open(to.c_str(), O_CREAT | O_WRONLY, 0600);
    close(f);
    if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) give_up(from.c_str());
  }
  mkdir("/tmp/.fuzzdev/pts", 0755);
  if (mount("/dev/pts", "/tmp/.fuzzdev/pts", nullptr, MS_BIND, nullptr) != 0) give_up("/dev/pts");
  if (mount("none", "/dev", "tmpfs", 0, "size=1m") != 0) give_up("tmpfs on /dev");
  for (const char *k : keep) {
    std::string from = std::string("/tmp/.fuzzdev/") + k, to = std::string("/dev/") + k;
    int f = open(to.c_str(), O_CREAT | O_WRONLY, 0666);
    close(f);
    if (mount(from.c_str(), to.c_str(), nullptr, MS_MOVE, nullptr) != 0) give_up(to.c_str());
  }
  mkdir("/dev/pts", 0755);
  if (mount("/tmp/.fuzzdev/pts", "/dev/pts", nullptr, MS_MOVE, nullptr) != 0) give_up("pts");
  if (symlink("pts/ptmx", "/dev/ptmx") != 0) give_up("ptmx");
}

// The timers' clock, moved by hand: a target decides when time passes, so
// a run does not depend on how fast the machine is.
struct Clock {
  static struct timeval &now() {
    static struct timeval tv = {1000, 0};
    return tv;
  }
  static void read(struct timeval *out) { *out = now(); }
  static void install() { timer_set_clock(read); }
  static void advance_ms(int ms) {
    struct timeval &tv = now();
    tv.tv_usec += (ms % 1000) * 1000;
    tv.tv_sec += ms / 1000 + tv.tv_usec / 1000000;
    tv.tv_usec %= 1000000;
  }
};

// Moves the clock by ms and fires what is due, as the loop would.
inline void pass_time(int ms) {
  Clock::advance_ms(ms);
  timer_check_timeout();
}

// Reads and drops whatever waits on a non-blocking descriptor.
inline void drain(int fd) {
  unsigned char buf[4096];
  while (read(fd, buf, sizeof buf) > 0) {
  }
}

inline int udp_socket(uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (fd < 0 || bind(fd, (struct sockaddr *)&a, sizeof a) != 0) give_up("udp stand-in");
  return fd;
}

inline int unix_dgram_socket(const char *path) {
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  struct sockaddr_un a;
  memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof a.sun_path, "%s", path);
  unlink(path);
  if (fd < 0 || bind(fd, (struct sockaddr *)&a, sizeof a) != 0) give_up(path);
  return fd;
}

// The module's end of "/dev/ttyS<port>": a pseudo-terminal's master, raw
// and non-blocking, whose slave is bound onto the device path.
inline int fake_serial_port(int port) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) give_up("pty");
  struct termios t;
  tcgetattr(master, &t);
  cfmakeraw(&t);
  tcsetattr(master, TCSANOW, &t);
  fcntl(master, F_SETFL, O_NONBLOCK);
  char path[32];
  snprintf(path, sizeof path, "/dev/ttyS%d", port);
  int f = open(path, O_CREAT | O_WRONLY, 0600);
  close(f);
  if (mount(ptsname(master), path, nullptr, MS_BIND, nullptr) != 0) give_up(path);
  return master;
}

// A copy of the input as a NUL-terminated text (what a parser of lines
// gets); embedded NUL bytes stay and end the text early.
struct Text {
  explicit Text(const uint8_t *data, size_t size) : p(static_cast<char *>(malloc(size + 1))) {
    if (size) memcpy(p, data, size);
    p[size] = 0;
  }
  ~Text() { free(p); }
  Text(const Text &) = delete;
  Text &operator=(const Text &) = delete;
  char *p;
};

// Reads input bytes from the front, with zeros once it is used up.
struct Input {
  const uint8_t *data;
  size_t size;
  uint8_t byte() {
    if (!size) return 0;
    size--;
    return *data++;
  }
  // Up to n bytes from the front; *got receives their count.
  const uint8_t *take(size_t n, size_t *got) {
    const uint8_t *p = data;
    *got = n < size ? n : size;
    data += *got;
    size -= *got;
    return p;
  }
};

}  // namespace fuzz

#endif
