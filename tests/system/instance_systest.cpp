// One service per gateway and its clean stop: a second start while one
// runs is refused and leaves the running one alone; SIGTERM and SIGINT end
// the service with its sockets removed, status 0 and nothing more sent.
#include <signal.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/system/sys_fixture.h"

using namespace sys;

namespace {

const char kLock[] = "/run/vok_module/vok_module.lock";

// Inode of the file at path, or 0 when there is none.
ino_t inode_of(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::string cli_path(int line) { return "/tmp/.vok_cli" + std::to_string(line); }

class InstanceTest : public ServiceTest {
 protected:
  // Starts one more binary with the environment and arguments of the
  // running one, and these arguments more.
  void start_second(Process &p, const std::vector<std::string> &more = {}) {
    std::vector<std::string> a = args;
    a.insert(a.end(), more.begin(), more.end());
    ASSERT_TRUE(p.start(a, env, prefix));
  }
};

TEST_F(InstanceTest, SecondStartIsRefusedAndLeavesTheRunningOneAlone) {
  lines = 2;
  launch();
  drain();
  ino_t before[] = {inode_of(cli_path(1)), inode_of(cli_path(2))};
  ASSERT_NE(before[0], 0u);
  ASSERT_NE(before[1], 0u);

  // The refused start makes nothing, not even for a moment: its status
  // socket, on a path of its own, is watched for.
  int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, "/tmp", IN_CREATE), 0);
  Process second;
  start_second(second, {"--status-socket", "/tmp/second.sock"});
  EXPECT_EQ(second.wait_exit(ms(5000)), 255) << second.err();
  alignas(struct inotify_event) char events[4096];
  ssize_t n;
  while ((n = read(watch, events, sizeof events)) > 0) {
    for (char *p = events; p < events + n;) {
      const struct inotify_event *e = reinterpret_cast<const struct inotify_event *>(p);
      EXPECT_FALSE(e->len && strcmp(e->name, "second.sock") == 0)
          << "the refused start made its status socket\n" << second.err();
      p += sizeof *e + e->len;
    }
  }
  close(watch);
  std::string why = "vok_module is already running (pid " + std::to_string(svc.pid()) +
                    " holds /run/vok_module/vok_module.lock), refused";
  EXPECT_NE(second.err().find(": " + why + "\n"), std::string::npos) << second.err();
  EXPECT_EQ(second.err().find("Creating cli"), std::string::npos) << second.err();

  // The sockets of the running service are the very files it bound...
  EXPECT_EQ(inode_of(cli_path(1)), before[0]);
  EXPECT_EQ(inode_of(cli_path(2)), before[1]);
  // ...no login of a second service reached the server...
  expect_no_dgram(ms(300), of_type(1, T_LOGIN), "login of the second start");
  // ...and both telephony links still work.
  for (int l = 1; l <= 2; l++) {
    tel_send(l, "MBUSY\n");
    EXPECT_TRUE(wait_exact(l, expected(l, T_BUSY), ms(2000))) << "line " << l;
  }
  EXPECT_TRUE(svc.running());
}

// The kernel drops the lock with the process: a killed service leaves
// nothing that stops the next start, and the next start holds the lock in
// its turn.
TEST_F(InstanceTest, KilledServiceLeavesNoStaleLock) {
  launch();
  kill(svc.pid(), SIGKILL);
  ASSERT_EQ(svc.wait_exit(ms(5000)), 128 + SIGKILL);
  EXPECT_NE(inode_of(kLock), 0u) << "the lock file stays; only its lock goes";
  drain();

  Process next;
  start_second(next);
  EXPECT_TRUE(wait_exact(1, expected(1, T_LOGIN), ms(5000))) << next.err();
  Process third;
  start_second(third);
  EXPECT_EQ(third.wait_exit(ms(5000)), 255) << third.err();
  EXPECT_NE(third.err().find("vok_module is already running (pid " + std::to_string(next.pid())),
            std::string::npos)
      << third.err();
  EXPECT_TRUE(next.running()) << next.err();
  next.stop();
  expect_exit = true;
}

class StopTest : public ServiceTest, public ::testing::WithParamInterface<int> {};

// The signals that end the service, each by the clean stop.
std::string stop_signal_name(int sig) {
  switch (sig) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGUSR2: return "SIGUSR2";
    case SIGALRM: return "SIGALRM";
    case SIGXCPU: return "SIGXCPU";
    case SIGXFSZ: return "SIGXFSZ";
    case SIGVTALRM: return "SIGVTALRM";
    case SIGPROF: return "SIGPROF";
    case SIGPWR: return "SIGPWR";
    default: return "signal " + std::to_string(sig);
  }
}

TEST_P(StopTest, RemovesTheSocketsSendsNothingAndExitsZero) {
  const int sig = GetParam();
  const std::string name = stop_signal_name(sig);
  lines = 2;
  launch();
  // A state report with its second copy due 20 ms later: the copy must not
  // go out once the stop has begun, nor anything else.
  tel_send(1, "MBUSY\n");
  auto first = wait_exact(1, expected(1, T_BUSY), ms(2000));
  ASSERT_TRUE(first);
  int64_t stop_us = now_us();
  ASSERT_EQ(kill(svc.pid(), sig), 0);
  EXPECT_EQ(svc.wait_exit(ms(5000)), 0) << svc.err();
  expect_exit = true;

  std::string log = svc.err();
  EXPECT_EQ(svc.count_err(": stopping on " + name + "\n"), 1u) << log;
  EXPECT_LT(log.find("stopping on " + name), log.find(": exiting ...\n")) << log;
  for (int l = 1; l <= 2; l++)
    EXPECT_EQ(inode_of(cli_path(l)), 0u) << cli_path(l) << " left behind";
  EXPECT_NE(inode_of(kLock), 0u);

  // Whatever reached the peers after the signal was sent is new traffic.
  while (server.recv(50)) {
  }
  // A signal sent late (this thread held up for most of the 20 ms) may
  // find the copy gone already: only then is the copy no fault.
  bool late = stop_us - first->t_us > 10000;
  for (auto &d : server.history())
    if (d.t_us > stop_us && !(late && d.bytes == first->bytes))
      ADD_FAILURE() << "sent after the signal: " << describe(d.bytes) << ", "
                    << (d.t_us - stop_us) / 1000.0 << " ms after it";
  for (auto &t : tel) {
    while (t->recv(50)) {
    }
    for (auto &d : t->history())
      EXPECT_LE(d.t_us, stop_us) << "line " << t->line() << " got \""
                                 << std::string(d.bytes.begin(), d.bytes.end())
                                 << "\" after the signal";
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, StopTest,
                         ::testing::Values(SIGTERM, SIGINT, SIGQUIT, SIGUSR2, SIGALRM, SIGXCPU,
                                           SIGXFSZ, SIGVTALRM, SIGPROF, SIGPWR),
                         [](const auto &info) { return stop_signal_name(info.param).substr(3); });

// A stopped service gives its place to the next one.
TEST_F(InstanceTest, StartAfterAStopRuns) {
  launch();
  kill(svc.pid(), SIGTERM);
  ASSERT_EQ(svc.wait_exit(ms(5000)), 0) << svc.err();
  drain();
  Process next;
  start_second(next);
  EXPECT_TRUE(wait_exact(1, expected(1, T_LOGIN), ms(5000))) << next.err();
  // Its telephony link is bound again (the line comes from it).
  EXPECT_TRUE(wait_tel(1, "MSTATE\n", ms(2000))) << next.err();
  next.stop();
  expect_exit = true;
}

}  // namespace
