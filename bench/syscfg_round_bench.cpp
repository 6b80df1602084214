// One round of the module monitor's status reads: the reads of N lines
// started at once (the check timers of all lines, armed together at the
// start, fire together), served one after the other by the configuration
// client's loop reads (lib/syscfg/syscfg_query.h) against a stand-in server
// that answers each request at once, for several quiet times after each
// reply.  A round must fit the monitor's period, or the checks of the last
// lines fall behind it.
//
// Figures per quiet time: the round's duration (median and worst of the
// rounds), the time per read, and the longest period a round still
// outgrows.  The stand-in runs in a child process in a private /tmp.
//
// Usage: syscfg_round_bench [lines] [rounds]   (default 256 and 5)
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "lib/app/app.h"
#include "lib/syscfg/syscfg_query.h"
#include "tests/unit/test_ns.h"

namespace {

constexpr const char kServerPath[] = "/tmp/.syscfg-server";

double now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec * 1000.0 + (double)ts.tv_nsec / 1e6;
}

// The stand-in: "?NAME" answered with ">LOGIN" at once, to the sender.
pid_t start_server() {
  unlink(kServerPath);
  int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  struct sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  strcpy(a.sun_path, kServerPath);
  if (fd < 0 || bind(fd, (struct sockaddr *)&a, sizeof a) != 0) {
    perror("stand-in server");
    exit(1);
  }
  pid_t pid = fork();
  if (pid == 0) {
    for (;;) {
      char buf[512];
      struct sockaddr_un from;
      socklen_t flen = sizeof from;
      ssize_t n = recvfrom(fd, buf, sizeof buf, 0, (struct sockaddr *)&from, &flen);
      if (n <= 0) continue;
      sendto(fd, ">LOGIN", 6, 0, (struct sockaddr *)&from, flen);
    }
  }
  close(fd);
  return pid;
}

struct Round {
  std::vector<struct syscfg_query> reads;
  int answered = 0;
};

void answered(void *user, const char *value) {
  Round *r = static_cast<Round *>(user);
  if (value && strcmp(value, "LOGIN") == 0) r->answered++;
}

// Milliseconds for one round of `lines` reads, or -1 when it did not end.
double one_round(int lines) {
  Round r;
  r.reads.resize((size_t)lines);
  double t0 = now_ms();
  for (int i = 0; i < lines; i++) {
    char name[SYSCFG_NAME_MAX + 1];
    snprintf(name, sizeof name, "LINE%d_GSM_STATUS", i + 1);
    memset(&r.reads[(size_t)i], 0, sizeof r.reads[(size_t)i]);
    if (syscfg_query_start(&r.reads[(size_t)i], name, answered, &r) != 0) return -1;
  }
  double deadline = t0 + 120000;
  while (r.answered < lines && now_ms() < deadline) {
    _app_schedule();
    app_wait_ready(1);
  }
  return r.answered == lines ? now_ms() - t0 : -1;
}

}  // namespace

int main(int argc, char **argv) {
  int lines = argc > 1 ? atoi(argv[1]) : 256;
  int rounds = argc > 2 ? atoi(argv[2]) : 5;
  if (lines < 1 || rounds < 1) {
    fprintf(stderr, "usage: syscfg_round_bench [lines] [rounds]\n");
    return 2;
  }
  if (!test_ns::private_tmp()) {
    perror("private /tmp");
    return 1;
  }
  pid_t server = start_server();
  printf("one round of %d status reads, %d rounds per quiet time\n", lines, rounds);
  printf("%8s %12s %12s %12s\n", "quiet ms", "round ms", "worst ms", "per read ms");
  for (int quiet : {0, 1, 2, 5, 10, 20, 50}) {
    syscfg_query_set_quiet(quiet);
    std::vector<double> took;
    one_round(lines);  // the client's socket and timer made, the quiet of the last reply spent
    for (int i = 0; i < rounds; i++) {
      double ms = one_round(lines);
      if (ms < 0) {
        printf("%8d  a round did not end\n", quiet);
        break;
      }
      took.push_back(ms);
    }
    if (took.empty()) continue;
    std::sort(took.begin(), took.end());
    double median = took[took.size() / 2];
    printf("%8d %12.1f %12.1f %12.3f\n", quiet, median, took.back(), median / lines);
  }
  kill(server, SIGKILL);
  waitpid(server, nullptr, 0);
  unlink(kServerPath);
  return 0;
}
