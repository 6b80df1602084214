// The status socket on the timers' hand-moved clock and with the rights of
// an ordinary user.  Each case runs in a forked child: the socket and the
// SIGUSR1 dump are set up once per process.
#include "app/status.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "lib/app/app.h"
#include "lib/app/options.h"
#include "tests/unit/child_run.h"
#include "tests/unit/ns_main.h"
#include "tests/unit/test_ns.h"
#include "tests/unit/test_support.h"

namespace {

using test_support::child_result;
using test_support::run_child;
using test_support::TestClock;

constexpr int kSkipped = 77;  // a child that could not take the case's rights

const struct app_option kRows[] = {
    {"status-socket", 0, nullptr, OPT_STRING, nullptr},
    {"status-group", 0, nullptr, OPT_STRING, nullptr},
};

void set_option(const char *name, const char *value) {
  for (const app_option &row : kRows)
    if (strcmp(row.name, name) == 0) opt_store(&row, value);
}

int connect_to(const char *path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof a.sun_path, "%s", path);
  if (fd >= 0 && connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// True when the service has closed its end (the client reads the end).
bool dropped(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  char c;
  return poll(&p, 1, 0) == 1 && read(fd, &c, 1) == 0;
}

// A client that says nothing has its 2 s, to the microsecond of the
// timers' clock, and not a moment more.
TEST(StatusSocket, AnIdleClientIsDroppedAtTwoSeconds) {
  child_result r = run_child([] {
    TestClock::install_at_real_time();
    if (status_init() != 0 || !status_socket_path()) return 1;
    const int before = pfd_count;
    int fd = connect_to(status_socket_path());
    if (fd < 0) return 2;
    // Accepted (a slot of its own) at the clock's reading of now.
    for (int i = 0; i < 1000 && pfd_count == before; i++) {
      _app_schedule();
      app_wait_ready(1);
    }
    if (pfd_count == before) return 3;
    TestClock::advance_us(2000 * 1000 - 1);
    _app_schedule();
    if (dropped(fd)) return 4;
    TestClock::advance_us(1);
    _app_schedule();
    if (!dropped(fd)) return 5;
    return 42;
  });
  ASSERT_TRUE(WIFEXITED(r.status)) << r.err;
  EXPECT_EQ(WEXITSTATUS(r.status), 42) << "4: dropped before 2 s; 5: kept at 2 s\n" << r.err;
}

// An ordinary user asks for a group it is not in: the group cannot be
// given, and the socket stays its owner's alone, never open to the group
// it was made with.
TEST(StatusSocket, AGroupThatCannotBeGivenLeavesMode0600) {
  const char dir[] = "/tmp/status-dir";
  const char path[] = "/tmp/status-dir/st.sock";
  mkdir(dir, 0777);
  chmod(dir, 0777);
  child_result r = run_child([&] {
    set_option("status-socket", path);
    set_option("status-group", "0");
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) return kSkipped;
    if (status_init() != 0) return 1;
    struct stat st;
    if (lstat(path, &st) != 0) return 2;
    return (st.st_mode & 0777) == 0600 ? 42 : 3;
  });
  unlink(path);
  rmdir(dir);
  ASSERT_TRUE(WIFEXITED(r.status)) << r.err;
  if (WEXITSTATUS(r.status) == kSkipped) GTEST_SKIP() << "cannot become an ordinary user here";
  EXPECT_EQ(WEXITSTATUS(r.status), 42) << "3: not mode 0600\n" << r.err;
  EXPECT_NE(r.err.find(": status socket /tmp/status-dir/st.sock: group 0: Operation not permitted; "
                       "left at mode 0600\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(": status socket /tmp/status-dir/st.sock, mode 0600\n"), std::string::npos)
      << r.err;
}

}  // namespace

TEST_NS_MAIN(test_ns::private_tmp_and_net, "private namespaces")
