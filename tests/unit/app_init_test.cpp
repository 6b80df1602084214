// Start-up and process hooks, each case in a forked child whose standard
// error and exit status the parent examines (app_init installs process-wide
// hooks that must not touch the test runner itself).
#include "lib/app/app_init.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "lib/app/options.h"
#include "lib/app/scheduler.h"
#include "lib/app/timer.h"
#include "lib/log/log.h"
#include "tests/unit/child_run.h"

namespace {

const struct app_option kTable[] = {
    {"timeout", 't', nullptr, OPT_STRING, "timeout"},
    {nullptr, 0, nullptr, 0, nullptr},
};

using test_support::child_result;
using test_support::run_child;

int count(const std::string &text, const std::string &what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// A whole log line "  <func>(): app_init.cpp: <number>: <message>".
bool has_log_line(const std::string &text, const std::string &func, const std::string &msg) {
  const std::string head = "  " + func + "(): app_init.cpp: ";
  const std::string tail = ": " + msg;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) return false;
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.size() <= head.size() + tail.size() || line.compare(0, head.size(), head) != 0 ||
        line.compare(line.size() - tail.size(), tail.size(), tail) != 0)
      continue;
    std::string num = line.substr(head.size(), line.size() - head.size() - tail.size());
    if (num.find_first_not_of("0123456789") == std::string::npos) return true;
  }
  return false;
}
bool has_exiting_line(const std::string &text) { return has_log_line(text, "app_atexit", "exiting ..."); }

TEST(AppInit, InvalidCommandLineEndsWithStatus255AndLogsTheExit) {
  child_result r = run_child([] {
    char a0[] = "vok_test", a1[] = "--timeout";
    char *argv[] = {a0, a1, nullptr};
    app_init(2, argv, kTable, "vok_test_nonexistent");
    return 0;  // not reached
  });
  ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
  EXPECT_EQ(WEXITSTATUS(r.status), 255);
  EXPECT_NE(r.err.find("option \"--timeout\" require an argument\n"), std::string::npos) << r.err;
  EXPECT_TRUE(has_exiting_line(r.err)) << r.err;
  // The parser's message comes before the exit line.
  EXPECT_LT(r.err.find("require an argument"), r.err.find("exiting ..."));
}

TEST(AppInit, ShortOptionWithoutValueAlsoEndsTheProcess) {
  child_result r = run_child([] {
    char a0[] = "vok_test", a1[] = "-t";
    char *argv[] = {a0, a1, nullptr};
    app_init(2, argv, kTable, "vok_test_nonexistent");
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 255);
  EXPECT_NE(r.err.find("option \"-t\" require an argument\n"), std::string::npos) << r.err;
  EXPECT_TRUE(has_exiting_line(r.err)) << r.err;
}

TEST(AppInit, ValidAndUnknownOptionsLetStartUpGoOn) {
  child_result r = run_child([] {
    char a0[] = "vok_test", a1[] = "--timeout=7", a2[] = "--bogus";
    char *argv[] = {a0, a1, a2, nullptr};
    if (app_init(3, argv, kTable, "vok_test_nonexistent") != 0) return 1;
    const char *v = app_getopt("timeout", 0);
    return v && strcmp(v, "7") == 0 ? 42 : 2;
  });
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 42) << r.err;
  EXPECT_EQ(count(r.err, "exiting ..."), 1) << r.err;
}

TEST(AppInit, BrokenPipeIsLoggedAndTheProcessGoesOn) {
  child_result r = run_child([] {
    signal(SIGPIPE, SIG_IGN);  // as the service's main does first
    if (app_init(0, nullptr, nullptr, "vok_test") != 0) return 1;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 2;
    close(sv[1]);
    errno = 0;
    if (write(sv[0], "x", 1) != -1 || errno != EPIPE) return 3;
    if (write(sv[0], "y", 1) != -1 || errno != EPIPE) return 4;
    close(sv[0]);
    struct sigaction sa;
    sigaction(SIGPIPE, nullptr, &sa);
    return sa.sa_handler == sigio_handler ? 42 : 5;
  });
  ASSERT_TRUE(WIFEXITED(r.status)) << "killed by signal " << WTERMSIG(r.status);
  EXPECT_EQ(WEXITSTATUS(r.status), 42) << r.err;
  // One line for both: the second came within the second of the first.
  EXPECT_EQ(count(r.err, "SIGPIPE!"), 1) << r.err;
  EXPECT_TRUE(has_log_line(r.err, "sigio_handler", "SIGPIPE!"))
      << r.err;
}

// A storm of SIGPIPE (any root process can send one) writes at most one
// line a second, and the next line counts what was not written.
TEST(AppInit, SigpipeStormWritesAtMostOneLineASecondWithACount) {
  child_result r = run_child([] {
    alarm(20);
    signal(SIGPIPE, SIG_IGN);
    if (app_init(0, nullptr, nullptr, "vok_test") != 0) return 1;
    struct timespec t0, t;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    int sent = 0;
    do {
      kill(getpid(), SIGPIPE);
      sent++;
      clock_gettime(CLOCK_MONOTONIC, &t);
    } while ((t.tv_sec - t0.tv_sec) * 1000 + (t.tv_nsec - t0.tv_nsec) / 1000000 < 2500);
    fprintf(stderr, "sent=%d\n", sent);
    return 42;
  });
  ASSERT_TRUE(WIFEXITED(r.status)) << "killed by signal " << WTERMSIG(r.status);
  EXPECT_EQ(WEXITSTATUS(r.status), 42) << r.err;
  int sent = 0;
  size_t at = r.err.find("sent=");
  ASSERT_NE(at, std::string::npos) << r.err;
  sent = atoi(r.err.c_str() + at + 5);
  EXPECT_GT(sent, 100);
  // 2.5 s: lines at 0, 1 and 2 s, each later one with the count of those
  // held back.
  int lines = count(r.err, "SIGPIPE!");
  EXPECT_GE(lines, 2) << r.err;
  EXPECT_LE(lines, 4) << r.err;
  EXPECT_NE(r.err.find("more since the last such line, not logged one by one)\n"), std::string::npos)
      << r.err;
}

// Standard error on a pipe whose reader has gone: the first line fails with
// EPIPE and raises SIGPIPE, whose handler logs to the same descriptor.  That
// descriptor is then written no more, so the handler's own line raises
// nothing and the process goes on; SIGPIPE from elsewhere within the second
// is counted by the handler and writes no line at all.
TEST(AppInit, BrokenStandardErrorEndsInOneSignalNotInASpin) {
  child_result r = run_child([] {
    alarm(10);  // a spin would end the child by SIGALRM
    signal(SIGPIPE, SIG_IGN);
    if (app_init(0, nullptr, nullptr, "vok_test") != 0) return 1;
    int saved = dup(2);
    int p[2];
    if (saved < 0 || pipe(p) != 0) return 2;
    close(p[0]);
    dup2(p[1], 2);
    close(p[1]);
    unsigned before = log_lines_dropped();
    dlog(0, "f", "x", 1, "nobody reads this");
    bool closed = log_fd_closed() == 1;
    unsigned after_line = log_lines_dropped() - before;
    dlog(0, "f", "x", 2, "nor this");
    for (int i = 0; i < 3; i++) kill(getpid(), SIGPIPE);
    unsigned after_kills = log_lines_dropped() - before;
    dup2(saved, 2);
    fprintf(stderr, "closed=%d line=%u kills=%u\n", closed ? 1 : 0, after_line, after_kills);
    return 42;
  }, test_support::ChildEnd::kImmediate);
  ASSERT_TRUE(WIFEXITED(r.status)) << "killed by signal " << WTERMSIG(r.status) << "\n" << r.err;
  EXPECT_EQ(WEXITSTATUS(r.status), 42) << r.err;
  // The line and the handler's "SIGPIPE!" (at most twice: the signal its
  // own write raised is delivered once after it), then one for the second
  // line; the signals that follow within the second try no line.
  unsigned line = 0, kills = 0;
  int closed = 0;
  ASSERT_EQ(sscanf(r.err.c_str(), "closed=%d line=%u kills=%u", &closed, &line, &kills), 3) << r.err;
  EXPECT_EQ(closed, 1);
  EXPECT_GE(line, 2u);
  EXPECT_LE(line, 3u);
  EXPECT_EQ(kills, line + 1);
}

// Registered before app_init, so it runs after app_atexit: every descriptor
// from 0 to 255 must be closed by then.
void check_all_closed(void) {
  for (int fd = 0; fd <= 255; fd++)
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) _exit(100 + (fd % 100));
  _exit(42);
}

TEST(AppInit, ExitHandlerClosesEveryDescriptorUpTo255) {
  child_result r = run_child([] {
    int fd = open("/dev/null", O_WRONLY);
    if (fd < 0 || dup2(fd, 255) != 255 || dup2(fd, 100) != 100) return 1;
    atexit(check_all_closed);
    app_init(0, nullptr, nullptr, "vok_test");
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(r.status));
  // 100 + (n mod 100) names a descriptor n that was still open.
  EXPECT_EQ(WEXITSTATUS(r.status), 42) << r.err;
  EXPECT_TRUE(has_exiting_line(r.err)) << r.err;
}

TEST(AppInit, NoLoggingAfterTheExitHandler) {
  // The log descriptor (2) is closed too: a line logged later goes nowhere.
  child_result r = run_child([] {
    atexit([] { (void)!write(2, "late\n", 5); });
    app_init(0, nullptr, nullptr, "vok_test");
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 0);
  EXPECT_EQ(r.err.find("late"), std::string::npos) << r.err;
}

int task_runs;
void count_task(void *) { task_runs++; }

TEST(AppInit, NullTablePreparesTheSchedulerAndBothHooks) {
  child_result r = run_child([] {
    char a0[] = "vok_test", a1[] = "--timeout";  // not parsed without a table
    char *argv[] = {a0, a1, nullptr};
    __app_thread_scheduler.head = reinterpret_cast<struct task *>(0x1);  // garbage
    if (app_init(2, argv, nullptr, "vok_test") != 0) return 1;
    if (__app_thread_scheduler.head != nullptr || __app_thread_scheduler.timer != nullptr) return 2;
    if (schedule_task(nullptr, count_task, 0) != 0) return 3;
    timer_check_timeout();
    if (task_runs != 1) return 4;
    struct sigaction sa;
    sigaction(SIGPIPE, nullptr, &sa);
    if (sa.sa_handler != sigio_handler) return 5;
    if (app_getopt("timeout", 0) != nullptr) return 6;
    return 42;
  });
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 42) << r.err;
  EXPECT_EQ(count(r.err, "exiting ..."), 1) << r.err;
  EXPECT_EQ(r.err.find("require an argument"), std::string::npos) << r.err;
}

// ---- app_init_strict ---------------------------------------------------

int seen_result = -2;
const char *seen_arg = nullptr;
bool seen_timeout = false;

// Ends with 7 on --bogus, goes on otherwise; notes what it was shown.
int check_for_tests(int result, const struct cmdline_refusal *refusal) {
  seen_result = result;
  seen_arg = refusal->arg;
  seen_timeout = app_getopt("timeout", 0) != nullptr;
  return result > 0 ? 7 : -1;
}

TEST(AppInitStrict, CheckEndsTheProcessBeforeAnyHookOrFile) {
  child_result r = run_child([] {
    char a0[] = "vok_test", a1[] = "-t", a2[] = "3", a3[] = "--bogus";
    char *argv[] = {a0, a1, a2, a3, nullptr};
    app_init_strict(4, argv, kTable, "vok_test_nonexistent", check_for_tests);
    return 0;  // not reached
  });
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 7);
  // No exit handler yet: not even "exiting ..." is written.
  EXPECT_EQ(r.err, "");
}

TEST(AppInitStrict, GoesOnLikeAppInitWhenTheCheckSaysSo) {
  child_result r = run_child([] {
    char a0[] = "vok_test", a1[] = "--timeout=9";
    char *argv[] = {a0, a1, nullptr};
    if (app_init_strict(2, argv, kTable, "vok_test_nonexistent", check_for_tests) != 0) return 1;
    if (seen_result != 0 || seen_arg != nullptr || !seen_timeout) return 2;
    struct sigaction sa;
    sigaction(SIGPIPE, nullptr, &sa);
    if (sa.sa_handler != sigio_handler) return 3;
    const char *v = app_getopt("timeout", 0);
    return v && strcmp(v, "9") == 0 ? 42 : 4;
  });
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 42) << r.err;
  EXPECT_EQ(count(r.err, "exiting ..."), 1) << r.err;
}

int go_on_unlogged(int, const struct cmdline_refusal *) { return APP_CMDLINE_GO_ON_UNLOGGED; }

// A run that is no start (a check) goes on without the exit handler: a
// configuration file it refuses ends it without "exiting ...".
TEST(AppInitStrict, GoingOnUnloggedEndsWithoutTheExitLine) {
  constexpr int kNoNamespace = 99;
  child_result r = run_child([] {
    // The file in a /tmp of the child's own.
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("none", "/tmp", "tmpfs", 0, "size=1m") != 0)
      return kNoNamespace;
    int fd = open("/tmp/.vok_test_unloggedrc", O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0 || write(fd, "timeout=3\n", 10) != 10 || fchmod(fd, 0666) != 0) return 1;
    close(fd);
    setenv("HOME", "/tmp", 1);
    char a0[] = "vok_test";
    char *argv[] = {a0, nullptr};
    app_init_strict(1, argv, kTable, "vok_test_unlogged", go_on_unlogged);
    return 2;  // not reached: the file is refused
  });
  ASSERT_TRUE(WIFEXITED(r.status));
  if (WEXITSTATUS(r.status) == kNoNamespace) GTEST_SKIP() << "no mount namespace here (needs root)";
  EXPECT_EQ(WEXITSTATUS(r.status), 255) << r.err;
  EXPECT_NE(r.err.find("/tmp/.vok_test_unloggedrc belongs to uid "), std::string::npos) << r.err;
  EXPECT_EQ(count(r.err, "exiting ..."), 0) << r.err;
}

TEST(AppInitStrict, CommandLineErrorEndsAsAppInitDoes) {
  child_result r = run_child([] {
    char a0[] = "vok_test", a1[] = "--timeout";
    char *argv[] = {a0, a1, nullptr};
    app_init_strict(2, argv, kTable, "vok_test_nonexistent", check_for_tests);
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 255);
  EXPECT_NE(r.err.find("option \"--timeout\" require an argument\n"), std::string::npos) << r.err;
  EXPECT_TRUE(has_exiting_line(r.err)) << r.err;
}

TEST(AppInitStrict, WithoutACheckARefusedArgumentStillEndsTheProcess) {
  child_result r = run_child([] {
    char a0[] = "vok_test", a1[] = "stray";
    char *argv[] = {a0, a1, nullptr};
    app_init_strict(2, argv, kTable, "vok_test_nonexistent", nullptr);
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 255);
  EXPECT_NE(r.err.find("invalid argument \"stray\"\n"), std::string::npos) << r.err;
  EXPECT_TRUE(has_exiting_line(r.err)) << r.err;
}

TEST(AppInit, DebugMessageSendsAndLogsNothing) {
  child_result r = run_child([] { return send_debug_message("hello", 5) == 0 ? 42 : 1; });
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 42);
  EXPECT_EQ(r.err, "");
}

}  // namespace
