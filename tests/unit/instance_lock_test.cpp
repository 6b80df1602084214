// The one-instance lock: held through its descriptor, refused while held,
// free again once the holder's descriptor is gone, and never taken through
// a planted link or on something that is not a regular file.
#include "app/instance_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/unit/stderr_capture.h"

namespace {

class InstanceLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vok-lock-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/lock";
  }
  void TearDown() override {
    unlink(path_.c_str());
    unlink((dir_ + "/target").c_str());
    rmdir(dir_.c_str());
  }
  std::string read_file(const std::string &p) {
    FILE *f = fopen(p.c_str(), "r");
    if (!f) return "";
    char buf[64] = {};
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    return std::string(buf, n);
  }
  std::string dir_, path_;
};

TEST_F(InstanceLockTest, HeldLockRefusesASecondTakerAndNamesTheHolder) {
  StderrCapture err;
  int fd = instance_lock(path_.c_str());
  ASSERT_GE(fd, 0) << err.text();
  EXPECT_EQ(read_file(path_), std::to_string(getpid()) + "\n");
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // flock() belongs to the open file: a second open, even in this process,
  // is a second taker.
  EXPECT_EQ(instance_lock(path_.c_str()), -1);
  std::string said = err.text();
  EXPECT_NE(said.find(": vok_module is already running (pid " + std::to_string(getpid()) +
                      " holds " + path_ + "), refused\n"),
            std::string::npos)
      << said;
  close(fd);
  int again = instance_lock(path_.c_str());
  EXPECT_GE(again, 0) << "the lock goes with the descriptor";
  close(again);
}

TEST_F(InstanceLockTest, DeadHolderLeavesNoLock) {
  pid_t pid = fork();
  if (pid == 0) {
    if (instance_lock(path_.c_str()) < 0) _exit(1);
    raise(SIGKILL);  // a crash: no exit handler, nothing released by hand
  }
  int status;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(read_file(path_), std::to_string(pid) + "\n");
  int fd = instance_lock(path_.c_str());
  EXPECT_GE(fd, 0);
  EXPECT_EQ(read_file(path_), std::to_string(getpid()) + "\n") << "the pid is replaced, not appended";
  close(fd);
}

TEST_F(InstanceLockTest, LinkOrNonRegularFileIsRefused) {
  std::string target = dir_ + "/target";
  ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);
  {
    StderrCapture err;
    EXPECT_EQ(instance_lock(path_.c_str()), -1);
    EXPECT_NE(err.text().find("cannot open the lock " + path_), std::string::npos) << err.text();
  }
  EXPECT_NE(access(target.c_str(), F_OK), 0) << "the link's target was created";
  unlink(path_.c_str());
  ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
  StderrCapture err;
  EXPECT_EQ(instance_lock(path_.c_str()), -1) << "a FIFO must neither hang nor lock";
  EXPECT_NE(err.text().find("is not a regular file, refused"), std::string::npos) << err.text();
}

// A file that is not the service's own is left exactly as it is: neither
// locked nor truncated nor given the pid.  The hard link stands for a link
// to a file of root's (a /tmp without protected hard links allows that).
TEST_F(InstanceLockTest, FileThatIsNotTheServicesOwnIsRefusedUntouched) {
  struct Case {
    const char *name;
    bool link;    // path is a second hard link to target
    uid_t owner;  // owner of the file at path
    std::string said;
  } cases[] = {
      {"hard link", true, geteuid(), "has 2 links (a hard link to another file?), refused"},
      {"another user's file", false, 65534,
       "belongs to uid 65534, not to the service's uid " + std::to_string(geteuid()) +
           ", refused"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string target = dir_ + "/target";
    std::string file = c.link ? target : path_;
    FILE *f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("precious\n", f);
    fclose(f);
    if (c.link) {
      ASSERT_EQ(link(target.c_str(), path_.c_str()), 0) << strerror(errno);
    }
    if (c.owner != geteuid() && chown(file.c_str(), c.owner, (gid_t)-1) != 0)
      GTEST_SKIP() << "cannot give a file away here: " << strerror(errno);
    int holder = open(path_.c_str(), O_RDONLY);
    {
      StderrCapture err;
      EXPECT_EQ(instance_lock(path_.c_str()), -1);
      EXPECT_NE(err.text().find(": the lock " + path_ + " " + c.said + "\n"), std::string::npos)
          << err.text();
    }
    EXPECT_EQ(read_file(path_), "precious\n");
    EXPECT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0) << "the refused start left a lock on it";
    close(holder);
    unlink(path_.c_str());
    unlink(target.c_str());
  }
}

// The holder as the kernel reports it, without taking the lock: this
// process while it holds it, nobody once it is gone or without a file.
TEST_F(InstanceLockTest, HolderIsReadFromTheKernelWithoutTouchingTheLock) {
  EXPECT_EQ(instance_holder(path_.c_str()), 0) << "no file: nobody";
  int fd = instance_lock(path_.c_str());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(instance_holder(path_.c_str()), getpid());
  pid_t pid = fork();
  if (pid == 0) _exit(instance_holder(path_.c_str()) == getppid() ? 0 : 1);
  int status;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another process sees it too";
  close(fd);
  EXPECT_EQ(instance_holder(path_.c_str()), 0);
  // Asking took nothing: the lock can be taken at once.
  fd = instance_lock(path_.c_str());
  EXPECT_GE(fd, 0);
  close(fd);
}

}  // namespace
