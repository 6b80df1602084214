// A Unix socket put in place over what stands at its path: every kind of
// file but a directory is replaced (a link never followed), the socket's
// own name is the path (what its peers see as the sender), and nothing of
// the private bind is left beside it; without the privilege for a private
// bind the plain bind still works.
#include "lib/net/unix_bind.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "tests/unit/ns_main.h"

namespace {

const char kDir[] = "/tmp/ub";
const char kPath[] = "/tmp/ub/.sock1";

struct sockaddr_un address_of(const char *path) {
  struct sockaddr_un a;
  memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof a.sun_path, "%s", path);
  return a;
}

// Names in dir other than . and .. and the one expected.
std::string others_in(const char *dir, const char *expected) {
  std::string out;
  DIR *d = opendir(dir);
  if (!d) return "(no directory)";
  while (struct dirent *e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != ".." && n != expected) out += n + " ";
  }
  closedir(d);
  return out;
}

// Both binds, the one the service calls and the renamed one it falls back
// to when the path is taken between the removal and the bind.
const struct Bind {
  const char *name;
  int (*fn)(int, const char *);
} kBinds[] = {{"unix_bind_replacing", unix_bind_replacing}, {"unix_bind_renamed", unix_bind_renamed}};

class UnixBind : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(kDir, 01777), 0) << strerror(errno);
    ASSERT_EQ(chmod(kDir, 01777), 0);
  }
  void TearDown() override {
    if (rmdir(kPath) != 0) unlink(kPath);
    unlink("/tmp/precious");
    rmdir(kDir);
    unlink("/tmp/elsewhere");
    rmdir("/tmp/elsewhere");
  }
};

// Whatever stood there, the socket takes datagrams at the path, and a peer
// that gets one from it sees the path as the sender.
TEST_F(UnixBind, WhatStandsAtThePathIsReplacedNeverFollowed) {
  struct Case {
    const char *what;
    std::function<void()> make;
  } cases[] = {
      {"nothing", [] {}},
      {"a socket left by an earlier run",
       [] {
         int s = socket(AF_UNIX, SOCK_DGRAM, 0);
         struct sockaddr_un a = address_of(kPath);
         ASSERT_EQ(bind(s, (struct sockaddr *)&a, sizeof a), 0);
         close(s);
       }},
      {"a link to a missing file", [] { ASSERT_EQ(symlink("/tmp/elsewhere", kPath), 0); }},
      {"a link to a file", [] {
         int fd = open("/tmp/precious", O_WRONLY | O_CREAT, 0600);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(write(fd, "x", 1), 1);
         close(fd);
         ASSERT_EQ(symlink("/tmp/precious", kPath), 0);
       }},
      {"a regular file", [] { close(open(kPath, O_WRONLY | O_CREAT, 0644)); }},
  };
  for (const Bind &b : kBinds)
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(b.name) + ": " + c.what);
    unlink(kPath);
    c.make();
    int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    ASSERT_EQ(b.fn(s, kPath), 0) << strerror(errno);
    struct stat st;
    ASSERT_EQ(lstat(kPath, &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode)) << std::oct << st.st_mode;
    EXPECT_NE(access("/tmp/elsewhere", F_OK), 0) << "made through the link";
    struct stat kept;
    if (lstat("/tmp/precious", &kept) == 0) {
      EXPECT_EQ(kept.st_size, 1) << "the link's target changed";
    }
    EXPECT_EQ(others_in(kDir, ".sock1"), "") << "left beside the socket";
    struct sockaddr_un own;
    socklen_t len = sizeof own;
    ASSERT_EQ(getsockname(s, (struct sockaddr *)&own, &len), 0);
    EXPECT_STREQ(own.sun_path, kPath);
    // A round trip with a peer.
    int peer = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un pa = address_of("/tmp/ub/peer"), sa = address_of(kPath);
    unlink("/tmp/ub/peer");
    ASSERT_EQ(bind(peer, (struct sockaddr *)&pa, sizeof pa), 0);
    ASSERT_EQ(sendto(peer, "in", 2, 0, (struct sockaddr *)&sa, sizeof sa), 2) << strerror(errno);
    char buf[8];
    EXPECT_EQ(recv(s, buf, sizeof buf, MSG_DONTWAIT), 2);
    ASSERT_EQ(sendto(s, "out", 3, 0, (struct sockaddr *)&pa, sizeof pa), 3);
    struct sockaddr_un from;
    socklen_t flen = sizeof from;
    memset(&from, 0, sizeof from);
    EXPECT_EQ(recvfrom(peer, buf, sizeof buf, MSG_DONTWAIT, (struct sockaddr *)&from, &flen), 3);
    EXPECT_STREQ(from.sun_path, kPath) << "the sender the peer sees";
    close(peer);
    unlink("/tmp/ub/peer");
    close(s);
  }
}

// A directory is not replaced: the bind fails with EISDIR and leaves it,
// and nothing of the attempt stays behind.
TEST_F(UnixBind, DirectoryAtThePathStays) {
  ASSERT_EQ(mkdir(kPath, 0755), 0);
  for (const Bind &b : kBinds) {
    SCOPED_TRACE(b.name);
    int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    errno = 0;
    EXPECT_EQ(b.fn(s, kPath), -1);
    EXPECT_EQ(errno, EISDIR);
    struct stat st;
    ASSERT_EQ(lstat(kPath, &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(others_in(kDir, ".sock1"), "");
    close(s);
  }
}

// A process without the privilege of a private bind (here uid 65534 in a
// directory of its own) binds at the path as before.
TEST_F(UnixBind, WithoutPrivilegeThePlainBindIsUsed) {
  ASSERT_EQ(chown(kDir, 65534, 65534), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
        setresuid(65534, 65534, 65534) != 0)
      _exit(99);
    close(open(kPath, O_WRONLY | O_CREAT, 0644));  // a file of its own at the path
    int s = socket(AF_UNIX, SOCK_DGRAM, 0);
    if (unix_bind_renamed(s, kPath) != 0) _exit(1);
    struct stat st;
    if (lstat(kPath, &st) != 0 || !S_ISSOCK(st.st_mode)) _exit(2);
    _exit(others_in(kDir, ".sock1").empty() ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 99) GTEST_SKIP() << "cannot become uid 65534 here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

// A private /tmp for the paths.
TEST_NS_MAIN(test_ns::private_tmp, "a private mount namespace")
