// A test case run in a forked child, for code that installs process-wide
// hooks or ends the process's loop: the parent gets the child's standard
// error and exit status.
#ifndef VOK_TESTS_CHILD_RUN_H
#define VOK_TESTS_CHILD_RUN_H

#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace test_support {

struct child_result {
  int status;  // as from waitpid
  std::string err;
};

// How the child ends once body() has returned: through exit(), so that the
// process's exit hooks run (what some tests examine), or at once with
// _exit(), so that nothing of the test runner's own exit runs in the copy.
enum class ChildEnd { kExitHooks, kImmediate };

// Runs body in a child with its standard error on a pipe and no
// configuration file of the test machine in reach (HOME points nowhere).
// A child that stays silent for a minute is killed.
inline child_result run_child(const std::function<int()> &body, ChildEnd end = ChildEnd::kExitHooks) {
  int p[2];
  if (pipe(p) != 0) return {-1, ""};
  fflush(nullptr);  // nothing buffered is written twice
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    dup2(p[1], 2);
    close(p[1]);
    setenv("HOME", "/nonexistent-home-for-tests", 1);
    int code = body();
    if (end == ChildEnd::kImmediate) _exit(code);
    exit(code);
  }
  close(p[1]);
  child_result r{-1, ""};
  char buf[4096];
  for (;;) {
    struct pollfd pf = {p[0], POLLIN, 0};
    if (poll(&pf, 1, 60000) <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    ssize_t n = read(p[0], buf, sizeof buf);
    if (n <= 0) break;
    r.err.append(buf, (size_t)n);
  }
  close(p[0]);
  waitpid(pid, &r.status, 0);
  return r;
}

}  // namespace test_support

#endif
