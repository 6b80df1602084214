// Nanoseconds per log line, by the form of the log: plain lines to a file
// (/dev/null, so that the figure is the library's and one write(2)), the
// same with the journal's "<N>" priority in front, with UTC time stamps, a
// routine line at debug priority, and lines to a stand-in system log whose
// socket is full, so that every line goes to the queue and out again as it
// drains.
//
// Usage: log_line_bench [seconds per measurement, default 0.5]
// Prints one line per case: name and ns per line, best of five runs.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "lib/log/log.h"

namespace {

double now_seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// ns per call of line(), best of five runs of about `seconds` each.
double measure(const std::function<void(int)> &line, double seconds) {
  double best = 1e300;
  for (int run = 0; run < 5; run++) {
    long calls = 0;
    double start = now_seconds(), elapsed = 0;
    do {
      for (int k = 0; k < 64; k++) line((int)(calls + k));
      calls += 64;
      elapsed = now_seconds() - start;
    } while (elapsed < seconds);
    double ns = elapsed * 1e9 / static_cast<double>(calls);
    if (ns < best) best = ns;
  }
  return best;
}

void plain(int i) { dlog(0, "keepAlive", "session.cpp", 410, "cli%d down=%d", 101, i & 1); }
void routine(int i) {
  dlog_sev(LOG_SEV_DEBUG, 0, "keepAlive", "session.cpp", 410, "cli%d down=%d", 101, i & 1);
}

}  // namespace

int main(int argc, char **argv) {
  double seconds = argc > 1 ? atof(argv[1]) : 0.5;
  if (seconds <= 0) seconds = 0.5;
  if (set_log_file("/dev/null") != 0) {
    perror("/dev/null");
    return 1;
  }
  printf("%-34s %8.0f ns/line\n", "plain", measure(plain, seconds));
  set_log_journal(1);
  printf("%-34s %8.0f ns/line\n", "journal priority", measure(plain, seconds));
  printf("%-34s %8.0f ns/line\n", "journal priority, debug line", measure(routine, seconds));
  set_log_journal(0);
  set_log_time(1);
  printf("%-34s %8.0f ns/line\n", "time stamps", measure(plain, seconds));
  set_log_time(0);

  // A system log that takes nothing until it is read: each line is queued,
  // and a read of everything and a drain empty the queue every 64 lines.
  char dir[] = "/tmp/log_line_benchXXXXXX";
  if (!mkdtemp(dir)) return 1;
  std::string path = std::string(dir) + "/log";
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &one, sizeof one);
  struct sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  if (bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0 ||
      set_log_syslog("vok_module", path.c_str()) != 0) {
    perror(path.c_str());
    return 1;
  }
  char buf[1024];
  double queued = measure(
      [&](int i) {
        plain(i);
        if ((i & 63) == 63) {
          do {
            while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
            }
            log_syslog_drain(nullptr, 0, -1);
          } while (log_syslog_queued() > 0);
        }
      },
      seconds);
  printf("%-34s %8.0f ns/line\n", "system log, full socket (queued)", queued);
  set_log_syslog(nullptr, nullptr);
  close(fd);
  unlink(path.c_str());
  rmdir(dir);
  printf("log lines dropped: %u\n", log_lines_dropped());
  return 0;
}
