// Lookups in a child process, answered through a pipe that the loop
// watches: answers, failures, the time bound, a child that dies, the
// descriptors the child keeps, cancelling, and that every child is waited
// for whether SIGCHLD is ignored (as in the service) or not.
#include "app/resolver.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <string>

#include "lib/app/timer.h"
#include "tests/unit/cli_test_support.h"
#include "tests/unit/ns_main.h"

using namespace clitest;

namespace {

struct Outcome {
  int calls = 0;
  struct resolve_answer a = {};
};

void record(void *object, const struct resolve_answer *a) {
  Outcome *o = (Outcome *)object;
  o->calls++;
  o->a = *a;
}

// No child of this process left, running or unwaited (the wait does not
// reap: WNOWAIT).
bool no_child_left() {
  siginfo_t info;
  memset(&info, 0, sizeof info);
  return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
}

bool all_reaped(int ms = 3000) {
  return pump_until([] { return resolver_children() == 0 && no_child_left(); }, ms);
}

int found(const char *, char *out, int size) {
  snprintf(out, (size_t)size, "10.1.2.3");
  return RESOLVE_OK;
}
int unreachable(const char *, char *, int) {
  errno = EHOSTUNREACH;
  return RESOLVE_NOT_FOUND;
}
int odd_family(const char *, char *, int) {
  errno = 0;
  return RESOLVE_BAD_FAMILY;
}
int name_echo(const char *name, char *out, int size) {
  snprintf(out, (size_t)size, "%s", name);
  return RESOLVE_OK;
}
int hangs(const char *, char *, int) {
  for (;;) pause();
}
int dies(const char *, char *, int) {
  _exit(3);
}

// SIGCHLD as the service sets it (ignored) or as a plain program has it.
class ResolverTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { old_ = signal(SIGCHLD, GetParam() ? SIG_IGN : SIG_DFL); }
  void TearDown() override {
    EXPECT_TRUE(all_reaped()) << resolver_children() << " children not waited for";
    signal(SIGCHLD, old_);
  }
  sighandler_t old_ = SIG_DFL;
};

TEST_P(ResolverTest, AnswersOfTheChildReachTheCallback) {
  struct Case {
    resolve_lookup_t lookup;
    int code, err;
    const char *addr;
  } cases[] = {
      {found, RESOLVE_OK, -1, "10.1.2.3"},
      {unreachable, RESOLVE_NOT_FOUND, EHOSTUNREACH, ""},
      {odd_family, RESOLVE_BAD_FAMILY, 0, ""},
      {name_echo, RESOLVE_OK, -1, "sim.example"},
  };
  StderrCapture err;
  for (const Case &k : cases) {
    Outcome o;
    struct resolver *r = resolver_start("sim.example", k.lookup, 5000, &o, record);
    ASSERT_NE(r, nullptr) << strerror(errno);
    ASSERT_TRUE(pump_until([&] { return o.calls > 0; }, 5000)) << k.addr;
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(o.a.code, k.code);
    if (k.err >= 0) {
      EXPECT_EQ(o.a.err, k.err);
    }
    EXPECT_STREQ(o.a.addr, k.addr);
    pump_for(20);
    EXPECT_EQ(o.calls, 1) << "a second answer";
  }
  // An answering child never shows the loop a hung-up descriptor.
  EXPECT_EQ(err.take(), "");
}

TEST_P(ResolverTest, ChildThatDoesNotAnswerInTimeIsKilled) {
  Outcome o;
  long long t0 = now_ms();
  struct resolver *r = resolver_start("sim.example", hangs, 200, &o, record);
  ASSERT_NE(r, nullptr);
  // The loop goes on meanwhile: a 1 ms timer keeps firing.
  int ticks = 0;
  struct app_timer *tick = create_timer(1, &ticks, [](void *p) { ++*(int *)p; });
  start_timer(tick, -1);
  ASSERT_TRUE(pump_until([&] { return o.calls > 0; }, 5000));
  long long took = now_ms() - t0;
  destroy_timer(tick);
  EXPECT_EQ(o.a.code, RESOLVE_TIMED_OUT);
  EXPECT_EQ(o.a.err, ETIMEDOUT);
  EXPECT_GE(took, 190);
  EXPECT_GT(ticks, 50) << "the loop stood still while the child hung";
}

TEST_P(ResolverTest, ChildThatEndsWithoutAnswerIsAFailure) {
  Outcome o;
  ASSERT_NE(resolver_start("sim.example", dies, 5000, &o, record), nullptr);
  ASSERT_TRUE(pump_until([&] { return o.calls > 0; }, 5000));
  EXPECT_EQ(o.a.code, RESOLVE_NO_CHILD);
}

TEST_P(ResolverTest, CancelledLookupGivesNoAnswer) {
  Outcome o;
  struct resolver *r = resolver_start("sim.example", hangs, 5000, &o, record);
  ASSERT_NE(r, nullptr);
  pump_for(20);
  resolver_cancel(r);
  EXPECT_TRUE(all_reaped());
  pump_for(20);
  EXPECT_EQ(o.calls, 0);
}

INSTANTIATE_TEST_SUITE_P(Sigchld, ResolverTest, ::testing::Values(true, false),
                         [](const auto &info) { return info.param ? "Ignored" : "Default"; });

// What the child still has open, reported as text: how many descriptors
// above standard error, and whether one of them is the parent's socket.
ino_t g_probe_ino = 0;
int inherited(const char *, char *out, int size) {
  int open_fds = 0;
  bool probe = false;
  for (int fd = 3; fd < 1024; fd++) {
    struct stat st;
    if (fstat(fd, &st) != 0) continue;
    open_fds++;
    if (st.st_ino == g_probe_ino) probe = true;
  }
  snprintf(out, (size_t)size, "open=%d probe=%d stderr=%d", open_fds, probe,
           fcntl(2, F_GETFD) != -1);
  return RESOLVE_OK;
}

TEST(ResolverChild, KeepsNoDescriptorOfTheParentButStandardError) {
  // A socket of the parent (a bound port, say) below the descriptors of the
  // answer channel, a copy of it above them, and some files.
  int low = socket(AF_INET, SOCK_DGRAM, 0);
  struct stat st;
  ASSERT_EQ(fstat(low, &st), 0);
  g_probe_ino = st.st_ino;
  int fds[8];
  for (int &f : fds) f = open("/dev/null", O_RDONLY);
  int high = fcntl(low, F_DUPFD, 40);
  ASSERT_GE(high, 40);
  Outcome o;
  ASSERT_NE(resolver_start("x", inherited, 5000, &o, record), nullptr);
  ASSERT_TRUE(pump_until([&] { return o.calls > 0; }, 5000));
  // One descriptor: its end of the answer channel.
  EXPECT_STREQ(o.a.addr, "open=1 probe=0 stderr=1");
  for (int f : fds) close(f);
  close(low);
  close(high);
  EXPECT_TRUE(all_reaped());
}

TEST(ResolverChild, SystemLookupFindsAHostsFileName) {
  // The test's own hosts file (test_ns.h) names a host only it knows; the
  // resolver reads it before any name server.
  FILE *f = fopen("/etc/hosts", "a");
  ASSERT_NE(f, nullptr) << strerror(errno);
  fputs("127.0.3.4 simserver.resolver-test\n", f);
  fclose(f);
  Outcome o;
  ASSERT_NE(resolver_start("simserver.resolver-test", system_lookup, 10000, &o, record), nullptr);
  ASSERT_TRUE(pump_until([&] { return o.calls > 0; }, 10000));
  EXPECT_EQ(o.a.code, RESOLVE_OK);
  EXPECT_STREQ(o.a.addr, "127.0.3.4");
  EXPECT_TRUE(all_reaped());
}

}  // namespace

// A mount namespace of its own: its /etc/hosts is the test's.
TEST_NS_MAIN(test_ns::private_tmp, "a private mount namespace")
