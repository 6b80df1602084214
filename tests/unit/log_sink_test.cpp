// The opt-in forms of the log: UTC time stamps and the system log (a
// stand-in datagram socket in a temporary directory).
#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "lib/log/log.h"
#include "lib/log/log_sink.h"
#include "tests/unit/log_capture.h"

namespace {

struct UtcCase {
  long long seconds;
  int millis;
  const char *text;
};

TEST(LogSink, UtcStampsWithoutTheLibrarysTimeFunctions) {
  const UtcCase cases[] = {
      {0, 0, "1970-01-01T00:00:00.000Z"},
      {-1, 999, "1969-12-31T23:59:59.999Z"},
      {951782400, 5, "2000-02-29T00:00:00.005Z"},
      {1709210096, 789, "2024-02-29T12:34:56.789Z"},
      {2147483648LL, 0, "2038-01-19T03:14:08.000Z"},  // past a 32-bit time_t
      {4102444799LL, 1, "2099-12-31T23:59:59.001Z"},
  };
  for (const auto &c : cases) {
    char out[32];
    EXPECT_EQ(log_format_utc(out, c.seconds, c.millis), 24) << c.text;
    EXPECT_STREQ(out, c.text);
  }
}

TEST(LogSink, TimeStampAndSeverityInFrontOfThePlainLine) {
  LogCapture cap;
  ASSERT_TRUE(cap.ok());
  set_log_time(1);
  dlog(0, "f", "x.cpp", 1, "hello");
  errno = ENOENT;
  logsyserr(0, "g", "y.cpp", 2);
  dlog_sev(LOG_SEV_WARNING, 0, "h", "z.cpp", 3, "careful");
  EXPECT_EQ(errno, ENOENT);
  set_log_time(0);
  dlog(0, "f", "x.cpp", 4, "plain again");
  auto w = cap.writes();
  ASSERT_EQ(w.size(), 4u);
  std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z )");
  const char *rest[] = {"info      f(): x.cpp: 1: hello\n",
                        "err       SYSERROR: g(): y.cpp: 2: No such file or directory\n",
                        "warning   h(): z.cpp: 3: careful\n"};
  for (int i = 0; i < 3; i++) {
    ASSERT_GE(w[i].size(), 25u);
    EXPECT_TRUE(std::regex_search(w[i], stamp)) << w[i];
    EXPECT_EQ(w[i].substr(25), rest[i]);
  }
  EXPECT_EQ(w[3], "  f(): x.cpp: 4: plain again\n");
}

class SyslogStandIn {
 public:
  explicit SyslogStandIn(const std::string &path) : path_(path) { open(); }
  ~SyslogStandIn() { close_it(); }
  void open(int rcvbuf = 0) {
    close_it();
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (rcvbuf) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    if (bind(fd_, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0) close_it();
  }
  void close_it() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    unlink(path_.c_str());
  }
  bool ok() const { return fd_ >= 0; }
  std::vector<std::string> records() {
    std::vector<std::string> out;
    char buf[1024];
    for (;;) {
      ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0) break;
      out.emplace_back(buf, (size_t)n);
    }
    return out;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

TEST(LogSink, SyslogRecordsFallBackWhileTheDaemonIsAwayAndNeverWait) {
  char dir[] = "/tmp/vok-syslog-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/log";
  SyslogStandIn daemon(path);
  ASSERT_TRUE(daemon.ok()) << strerror(errno);
  LogCapture cap;
  ASSERT_TRUE(cap.ok());
  ASSERT_EQ(set_log_syslog("vok_module", path.c_str()), 0);
  std::string pid = "[" + std::to_string(getpid()) + "]: ";
  dlog(0, "f", "x.cpp", 1, "hello");
  errno = EACCES;
  logsyserr(0, "g", "y.cpp", 2);
  EXPECT_EQ(errno, EACCES);
  dlog_sev(LOG_SEV_NOTICE, 0, "h", "z.cpp", 3, "back");
  checkpoint(0, "c", "w.cpp", 4);
  auto r = daemon.records();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0], "<30>vok_module" + pid + "f(): x.cpp: 1: hello");
  EXPECT_EQ(r[1], "<27>vok_module" + pid + "SYSERROR: g(): y.cpp: 2: Permission denied");
  EXPECT_EQ(r[2], "<29>vok_module" + pid + "h(): z.cpp: 3: back");
  EXPECT_EQ(r[3], "<31>vok_module" + pid + "CHECKPOINT: c(): w.cpp: 4");
  EXPECT_TRUE(cap.writes().empty()) << "lines also went to the descriptor";

  // Away: the descriptor takes the line; back: the system log again.
  daemon.close_it();
  dlog(0, "f", "x.cpp", 5, "while away");
  EXPECT_EQ(cap.text(), "  f(): x.cpp: 5: while away\n");
  daemon.open();
  ASSERT_TRUE(daemon.ok());
  dlog(0, "f", "x.cpp", 6, "back again");
  r = daemon.records();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0], "<30>vok_module" + pid + "f(): x.cpp: 6: back again");

  // A daemon that does not read: its queue fills, no call waits, and every
  // line ends up in one place or the other.
  daemon.open(1);
  const int lines = 60;
  for (int i = 0; i < lines; i++) dlog(0, "f", "x.cpp", 7, "line %d", i);
  size_t queued = daemon.records().size();
  size_t spilled = cap.writes().size();
  EXPECT_GT(spilled, 0u) << "the queue never filled";
  EXPECT_EQ(queued + spilled, (size_t)lines);

  ASSERT_EQ(set_log_syslog(nullptr, nullptr), 0);
  dlog(0, "f", "x.cpp", 8, "plain");
  EXPECT_EQ(cap.text(), "  f(): x.cpp: 8: plain\n");
  daemon.close_it();
  rmdir(dir);
}

}  // namespace
