// What a local user without privileges can do to the service, done by such
// a user (uid and gid 65534, no other groups, in a process of its own) in
// the test's namespaces: plant files, links and directories at the paths
// the service uses, hold locks, race the binds, send lines.  Each case
// checks the sound outcome: the service runs, or refuses with a line that
// names the cause, and no file of anyone else's is changed.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "tests/system/sys_fixture.h"

using namespace sys;

namespace {

constexpr uid_t kNobody = 65534;
constexpr int kNoUser = 99;  // exit status of a child that could not become the user

const char kLock[] = "/run/vok_module/vok_module.lock";
const char kOldLock[] = "/tmp/.vok_module.lock";
const char kCli1[] = "/tmp/.vok_cli1";

// A process of its own as uid (and gid) with no other groups, running fn;
// until stop() or its end.  The test's other threads are not in it: fn does
// system calls only.
class AsUser {
 public:
  explicit AsUser(uid_t uid = kNobody) : uid_(uid) {}
  ~AsUser() { stop(); }
  bool start(const std::function<int()> &fn) {
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      if (setgroups(0, nullptr) != 0 || setresgid(uid_, uid_, uid_) != 0 ||
          setresuid(uid_, uid_, uid_) != 0)
        _exit(kNoUser);
      _exit(fn());
    }
    return true;
  }
  // Runs fn to its end: its exit status.
  int run(const std::function<int()> &fn) {
    if (!start(fn)) return -1;
    return wait();
  }
  int wait() {
    int st = 0;
    if (pid_ <= 0 || waitpid(pid_, &st, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    wait();
  }

 private:
  uid_t uid_;
  pid_t pid_ = -1;
};

// Skips the test where the user cannot be had (not root, or a user
// namespace that maps root alone).
#define REQUIRE_OTHER_USERS()                                                     \
  do {                                                                            \
    if (AsUser().run([] { return 0; }) == kNoUser)                                \
      GTEST_SKIP() << "cannot run as uid 65534 here (needs root, outside a user " \
                      "namespace)";                                               \
  } while (0)

std::string read_file(const std::string &path) {
  FILE *f = fopen(path.c_str(), "r");
  if (!f) return "(none)";
  char buf[256];
  size_t n = fread(buf, 1, sizeof buf, f);
  fclose(f);
  return std::string(buf, n);
}

struct stat stat_of(const std::string &path) {
  struct stat st;
  memset(&st, 0, sizeof st);
  lstat(path.c_str(), &st);
  return st;
}

struct sockaddr_un unix_address(const char *path) {
  struct sockaddr_un a;
  memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof a.sun_path, "%s", path);
  return a;
}

// In the child: binds a datagram socket to from and sends text to to; 0,
// or the errno of the failed step.
int send_line(const char *from, const char *to, const char *text) {
  int s = socket(AF_UNIX, SOCK_DGRAM, 0);
  if (s < 0) return errno;
  unlink(from);
  struct sockaddr_un a = unix_address(from), b = unix_address(to);
  if (bind(s, (struct sockaddr *)&a, sizeof a) != 0) return errno;
  if (sendto(s, text, strlen(text), 0, (struct sockaddr *)&b, sizeof b) < 0) return errno;
  return 0;
}

class LocalUserTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    REQUIRE_OTHER_USERS();
    // Each case starts from a boot's state: no runtime directory, nothing
    // at the /tmp paths.
    unlink(kLock);
    rmdir("/run/vok_module");
    unlink("/run/vok_module");
    unlink(kOldLock);
    rmdir(kOldLock);
    unlink(kCli1);
    rmdir(kCli1);
  }
  // One more run of the binary with the launched one's settings.
  void start_again(Process &p, const std::vector<std::string> &more_args = {}) {
    std::vector<std::string> a = args;
    a.insert(a.end(), more_args.begin(), more_args.end());
    ASSERT_TRUE(p.start(a, env, prefix));
  }
  // The run of a test's round that starts the service again and again: the
  // launched one in round 0, then p.
  Process &start_round(int round, Process &p) {
    if (round == 0) {
      launch(false);
      return svc;
    }
    start_again(p);
    return p;
  }
  bool login_of(int line) { return (bool)wait_exact(line, expected(line, T_LOGIN), ms(5000)); }
};

// ---- the instance lock ------------------------------------------------

// In the runtime directory, which only root can write, the user can plant
// nothing: neither before the first start nor beside a running service.
TEST_F(LocalUserTest, NothingCanBePlantedInTheRuntimeDirectory) {
  AsUser nobody;
  EXPECT_EQ(nobody.run([] { return mkdir("/run/vok_module", 0777) == 0 ? 0 : errno; }), EACCES);
  launch();
  struct stat dir = stat_of("/run/vok_module");
  EXPECT_TRUE(S_ISDIR(dir.st_mode));
  EXPECT_EQ(dir.st_mode & 07777, 0755u);
  EXPECT_EQ(dir.st_uid, 0u);
  EXPECT_EQ(stat_of(kLock).st_mode & 07777, 0600u);
  EXPECT_EQ(nobody.run([] {
    int fd = open(kLock, O_RDONLY | O_NOFOLLOW);
    if (fd >= 0) return 0;
    return open("/run/vok_module/x", O_WRONLY | O_CREAT, 0666) >= 0 ? 0 : errno;
  }), EACCES);
  EXPECT_TRUE(svc.running());
}

// At the old path in /tmp (--lock-file), whatever the user puts there is
// refused with the reason, before any socket is made, and left untouched.
TEST_F(LocalUserTest, WhatTheUserPutsAtTheOldLockPathIsRefusedUntouched) {
  struct Case {
    const char *name;
    std::function<int()> plant;  // as the user; runs on (holding a lock) when hold
    bool hold;
    std::string said;
  } cases[] = {
      {"a locked file of the user's", [] {
         int fd = open(kOldLock, O_RDWR | O_CREAT, 0644);
         if (fd < 0 || write(fd, "1\n", 2) != 2 || flock(fd, LOCK_EX) != 0) return 1;
         close(open("/tmp/nobody-holds", O_WRONLY | O_CREAT, 0644));  // the lock is held now
         pause();
         return 0;
       }, true, "the lock /tmp/.vok_module.lock belongs to uid 65534, not to the service's uid 0, refused"},
      {"a directory", [] { return mkdir(kOldLock, 0755) == 0 ? 0 : 1; }, false,
       "cannot open the lock /tmp/.vok_module.lock: Is a directory, refused"},
      {"a hard link to a file of the user's", [] {
         int fd = open("/tmp/nobody-file", O_WRONLY | O_CREAT | O_TRUNC, 0644);
         if (fd < 0 || write(fd, "precious\n", 9) != 9) return 1;
         close(fd);
         return link("/tmp/nobody-file", kOldLock) == 0 ? 0 : 1;
       }, false, "the lock /tmp/.vok_module.lock has 2 links (a hard link to another file?), refused"},
      // Refused by the open: the kernel's reason for another user's link in
      // a sticky directory (permission denied here, a loop elsewhere).
      {"a symbolic link", [] { return symlink("/tmp/nobody-target", kOldLock) == 0 ? 0 : 1; },
       false, "cannot open the lock /tmp/.vok_module.lock: "},
  };
  args = {"--lock-file", kOldLock};
  expect_exit = true;
  prepare_settings();
  launch(false);
  ASSERT_TRUE(login_of(1)) << svc.err();
  svc.stop();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    unlink(kOldLock);
    rmdir(kOldLock);
    unlink(kCli1);
    AsUser nobody;
    if (c.hold) {
      unlink("/tmp/nobody-holds");
      ASSERT_TRUE(nobody.start(c.plant));
      int64_t end = now_ms() + ms(5000);
      while (access("/tmp/nobody-holds", F_OK) != 0 && now_ms() < end) usleep(2000);
      ASSERT_EQ(access("/tmp/nobody-holds", F_OK), 0) << "the user's lock was not taken";
    } else {
      ASSERT_EQ(nobody.run(c.plant), 0);
    }
    struct stat before = stat_of(kOldLock);
    std::string content = read_file("/tmp/nobody-file");
    Process p;
    start_again(p);
    EXPECT_EQ(p.wait_exit(ms(5000)), 255) << p.err();
    EXPECT_NE(p.err().find(": " + c.said), std::string::npos) << p.err();
    EXPECT_NE(p.err().find(", refused\n"), std::string::npos) << p.err();
    EXPECT_NE(access(kCli1, F_OK), 0) << "a line socket was made";
    struct stat after = stat_of(kOldLock);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(read_file("/tmp/nobody-file"), content);
    EXPECT_NE(access("/tmp/nobody-target", F_OK), 0) << "the link's target was made";
    nobody.stop();
    unlink("/tmp/nobody-file");
  }
}

// The runtime directory is used only when it is the service's own.
TEST_F(LocalUserTest, RuntimeDirectoryOpenToOthersRefusesTheStart) {
  struct Case {
    const char *name;
    std::function<bool()> make;  // as root: what a careless set-up left
    std::string said;
  } cases[] = {
      {"mode 0777", [] { return mkdir("/run/vok_module", 0777) == 0 && chmod("/run/vok_module", 0777) == 0; },
       "the runtime directory /run/vok_module is open to others (uid 0, mode 0777), refused"},
      // Writable by its group, or by others, alone: either is enough.
      {"mode 0775", [] { return mkdir("/run/vok_module", 0775) == 0 && chmod("/run/vok_module", 0775) == 0; },
       "the runtime directory /run/vok_module is open to others (uid 0, mode 0775), refused"},
      {"mode 0757", [] { return mkdir("/run/vok_module", 0757) == 0 && chmod("/run/vok_module", 0757) == 0; },
       "the runtime directory /run/vok_module is open to others (uid 0, mode 0757), refused"},
      {"owned by the user", [] {
         return mkdir("/run/vok_module", 0755) == 0 && chown("/run/vok_module", kNobody, kNobody) == 0;
       }, "the runtime directory /run/vok_module is open to others (uid 65534, mode 0755), refused"},
      {"a symbolic link", [] { return mkdir("/tmp/elsewhere", 0755) == 0 && symlink("/tmp/elsewhere", "/run/vok_module") == 0; },
       "the runtime directory /run/vok_module is not a directory, refused"},
  };
  expect_exit = true;
  launch();
  svc.stop();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    unlink(kLock);
    rmdir("/run/vok_module");
    unlink("/run/vok_module");
    rmdir("/tmp/elsewhere");
    ASSERT_TRUE(c.make()) << strerror(errno);
    Process p;
    start_again(p);
    EXPECT_EQ(p.wait_exit(ms(5000)), 255) << p.err();
    EXPECT_NE(p.err().find(": " + c.said + "\n"), std::string::npos) << p.err();
    EXPECT_NE(access("/tmp/elsewhere/vok_module.lock", F_OK), 0) << "the lock went through the link";
    EXPECT_NE(access(kCli1, F_OK), 0) << "a line socket was made";
  }
  rmdir("/run/vok_module");
  unlink("/run/vok_module");
  rmdir("/tmp/elsewhere");
}

// ---- the line sockets -------------------------------------------------

// A service started with umask 000 still binds its line socket so that no
// other user may send to it; the user cannot pose as the telephony process
// either, even where that process is not running.
TEST_F(LocalUserTest, LineSocketTakesNoLineFromOthersWhateverTheUmask) {
  prefix = {"/bin/sh", "-c", "umask 000; exec \"$@\"", "sh"};
  launch();
  struct stat st = stat_of(kCli1);
  ASSERT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 022, 0u) << std::oct << (st.st_mode & 07777);
  unlink("/tmp/.vok1");  // no telephony process: its path is free for the taking
  drain();
  AsUser nobody;
  EXPECT_EQ(nobody.run([] { return send_line("/tmp/.vok1", kCli1, "MBUSY\n"); }), EACCES);
  expect_no_dgram(ms(500), of_type(1, T_BUSY), "a state report for the user's line");
  EXPECT_TRUE(svc.running());
}

// With --telephony-user, the socket lets that user send, and only that
// user's lines are taken: not the user nobody's, not even root's.
TEST_F(LocalUserTest, TelephonyUserAloneIsHeard) {
  constexpr uid_t kTelephony = 4242;
  args = {"--telephony-user", std::to_string(kTelephony)};
  launch();
  EXPECT_EQ(stat_of(kCli1).st_mode & 07777, 0722u);
  drain();
  tel_send(1, "MBUSY\n");  // the stand-in runs as root
  expect_no_dgram(ms(500), of_type(1, T_BUSY), "a state report for root's line");
  EXPECT_NE(wait_log(": cli101 telephony socket: a datagram from uid 0 dropped (the telephony "
                     "process is uid 4242)", ms(2000)),
            std::string::npos)
      << svc.err();
  unlink("/tmp/.vok1");
  AsUser nobody;
  EXPECT_EQ(nobody.run([] { return send_line("/tmp/.vok1", kCli1, "MBUSY\n"); }), 0);
  expect_no_dgram(ms(500), of_type(1, T_BUSY), "a state report for the user nobody's line");
  unlink("/tmp/.vok1");
  AsUser telephony(kTelephony);
  EXPECT_EQ(telephony.run([] { return send_line("/tmp/.vok1", kCli1, "MBUSY\n"); }), 0);
  EXPECT_TRUE(wait_exact(1, expected(1, T_BUSY), ms(2000))) << svc.err();
  EXPECT_EQ(svc.count_err("datagram from uid"), 1u) << "named once";
  unlink("/tmp/.vok1");
}

// A directory the user made at the line socket's path: the line runs
// without its telephony link, says so once (and in the status), and binds
// as soon as the directory is gone.
TEST_F(LocalUserTest, DirectoryAtTheLineSocketIsWaitedOut) {
  AsUser nobody;
  ASSERT_EQ(nobody.run([] { return mkdir(kCli1, 0755) == 0 ? 0 : errno; }), 0);
  launch(false);
  ASSERT_TRUE(login_of(1)) << svc.err();
  EXPECT_NE(wait_log(": cli101 telephony socket /tmp/.vok_cli1 cannot be bound: a directory is "
                     "there (uid 65534); no telephony link, bound again every 5 s until it can\n",
                     ms(2000)),
            std::string::npos)
      << svc.err();
  EXPECT_TRUE(S_ISDIR(stat_of(kCli1).st_mode)) << "another user's directory was removed";
  // Told in the status, and nothing is sent meanwhile.
  kill(svc.pid(), SIGUSR1);
  EXPECT_NE(wait_log(": line 1: no telephony link (/tmp/.vok_cli1 cannot be bound; bound again "
                     "every 5 s)\n", ms(2000)),
            std::string::npos)
      << svc.err();
  expect_no_tel(1, ms(300));
  ASSERT_EQ(nobody.run([] { return rmdir(kCli1) == 0 ? 0 : errno; }), 0);
  EXPECT_TRUE(wait_tel(1, "MSTATE\n", ms(8000))) << svc.err();
  EXPECT_TRUE(S_ISSOCK(stat_of(kCli1).st_mode));
  drain();
  tel_send(1, "MBUSY\n");
  EXPECT_TRUE(wait_exact(1, expected(1, T_BUSY), ms(2000))) << svc.err();
  EXPECT_EQ(svc.count_err("telephony socket /tmp/.vok_cli1 cannot be bound"), 1u) << "named once: "
                                                                                << svc.err();
}

// A link planted at the line socket's path in a race with the service's
// start: whichever wins, the service never binds or creates anything
// through the link, and the line gets its socket once the racing stops.
TEST_F(LocalUserTest, LinkRacedAtTheLineSocketIsWaitedOut) {
  expect_exit = true;
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    AsUser racer;
    ASSERT_TRUE(racer.start([] {
      for (;;) (void)!symlink("/tmp/nobody-target", kCli1);
      return 0;
    }));
    Process p;
    Process &run = start_round(round, p);
    ASSERT_TRUE(login_of(1)) << run.err();
    racer.stop();
    // Bound at once, or at the next try.
    EXPECT_TRUE(wait_tel(1, "MSTATE\n", ms(8000))) << run.err();
    EXPECT_TRUE(S_ISSOCK(stat_of(kCli1).st_mode));
    EXPECT_NE(access("/tmp/nobody-target", F_OK), 0) << "something was made through the link";
    EXPECT_LE(run.count_err("telephony socket /tmp/.vok_cli1 cannot be bound"), 1u) << run.err();
    kill(run.pid(), SIGTERM);
    EXPECT_EQ(run.wait_exit(ms(5000)), 0) << run.err();
    drain();
    while (tel[0]->recv(0)) {
    }
  }
}

// The same race kept up for as long as the service runs: the socket is
// put in place in one step, over whatever link the user has made, so the
// line gets its link at once on every start (an unlink then a bind lost
// nearly every time to such a loop).
TEST_F(LocalUserTest, LinkRacedWithoutPauseTakesNoLineSocket) {
  expect_exit = true;
  AsUser racer;
  ASSERT_TRUE(racer.start([] {
    for (;;) (void)!symlink("/tmp/nobody-target", kCli1);
    return 0;
  }));
  for (int round = 0; round < 4; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    Process p;
    Process &run = start_round(round, p);
    ASSERT_TRUE(login_of(1)) << run.err();
    EXPECT_TRUE(wait_tel(1, "MSTATE\n", ms(3000))) << run.err();
    struct stat st = stat_of(kCli1);
    EXPECT_TRUE(S_ISSOCK(st.st_mode)) << std::oct << st.st_mode;
    EXPECT_EQ(st.st_uid, 0u);
    drain();
    tel_send(1, "MBUSY\n");
    EXPECT_TRUE(wait_exact(1, expected(1, T_BUSY), ms(2000))) << run.err();
    EXPECT_EQ(run.count_err("cannot be bound"), 0u) << run.err();
    EXPECT_NE(access("/tmp/nobody-target", F_OK), 0) << "something was made through the link";
    kill(run.pid(), SIGTERM);
    EXPECT_EQ(run.wait_exit(ms(5000)), 0) << run.err();
    drain();
    while (tel[0]->recv(0)) {
    }
  }
  racer.stop();
  // Nothing of the binds is left beside the socket's path.
  DIR *d = opendir("/tmp");
  ASSERT_NE(d, nullptr);
  while (struct dirent *e = readdir(d))
    EXPECT_EQ(strstr(e->d_name, ".vok_cli1."), nullptr) << "left in /tmp: " << e->d_name;
  closedir(d);
}

// ---- the status socket ------------------------------------------------

// --status-socket in a directory the user can write, with --status-group:
// the user swaps a link to a file of root's in after the bind, again and
// again; the file is never changed, whichever start it races.
TEST_F(LocalUserTest, StatusSocketInTheUsersDirectoryChangesNothingThroughALink) {
  ASSERT_EQ(mkdir("/tmp/att", 0755), 0);
  ASSERT_EQ(chown("/tmp/att", kNobody, kNobody), 0);
  ASSERT_TRUE(write_text_file("/tmp/precious", "root's\n"));
  ASSERT_EQ(chmod("/tmp/precious", 0600), 0);
  args = {"--status-socket", "/tmp/att/status", "--status-group", "4242"};
  expect_exit = true;
  AsUser racer;
  ASSERT_TRUE(racer.start([] {
    for (;;) {
      rename("/tmp/att/status", "/tmp/att/taken");
      (void)!symlink("/tmp/precious", "/tmp/att/status");
    }
    return 0;
  }));
  for (int round = 0; round < 10; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    Process p;
    Process &run = start_round(round, p);
    EXPECT_NE(run.wait_err("status socket /tmp/att/status", ms(5000)), std::string::npos)
        << run.err();
    kill(run.pid(), SIGTERM);
    EXPECT_EQ(run.wait_exit(ms(5000)), 0) << run.err();
    struct stat st = stat_of("/tmp/precious");
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_EQ(read_file("/tmp/precious"), "root's\n");
    drain();
  }
  racer.stop();
}

}  // namespace
