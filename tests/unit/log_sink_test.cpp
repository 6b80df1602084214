// The opt-in forms of the log: UTC time stamps and the system log (a
// stand-in datagram socket in a temporary directory).
#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "lib/log/log.h"
#include "lib/log/log_sink.h"
#include "tests/unit/log_capture.h"

namespace {

// The time under test is seconds plus millis, and millis counts forward even when seconds is
// negative: -1 with 999 is one millisecond before the epoch, hence 23:59:59.999 and not
// 23:59:58.001.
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
    // The return value is the length without the terminating NUL: 10 characters of date, the T, 12
    // of time and the Z make 24.
    EXPECT_EQ(log_format_utc(out, c.seconds, c.millis), 24) << c.text;
    EXPECT_STREQ(out, c.text);
  }
}

TEST(LogSink, TimeStampAndSeverityInFrontOfThePlainLine) {
  LogCapture cap;
  ASSERT_TRUE(cap.ok());
  // The setting outlives this call, so it is switched off again below; the fourth line then has to
  // come out in the plain form with its two leading spaces.
  set_log_time(1);
  dlog(0, "f", "x.cpp", 1, "hello");
  // logsyserr() takes its text from errno, so errno is set directly before it. The check after the
  // next two calls shows that logging leaves the caller's errno alone.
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
  // A stamped line begins with 24 characters of time and a space, so the rest starts at 25. There
  // the severity is padded to ten columns: "info" gets six spaces, "warning" three.
  for (int i = 0; i < 3; i++) {
    ASSERT_GE(w[i].size(), 25u);
    EXPECT_TRUE(std::regex_search(w[i], stamp)) << w[i];
    EXPECT_EQ(w[i].substr(25), rest[i]);
  }
  EXPECT_EQ(w[3], "  f(): x.cpp: 4: plain again\n");
}

// Standard error that is the journal: each line begins with its priority
// as sd-daemon(3) reads it, by the line's kind; a routine line is debug.
// dprint's free text stays as it is.
TEST(LogSink, JournalPrioritiesInFrontOfEachLine) {
  LogCapture cap;
  ASSERT_TRUE(cap.ok());
  set_log_journal(1);
  dlog(0, "f", "x.cpp", 1, "hello");
  errno = ENOENT;
  logsyserr(0, "g", "y.cpp", 2);
  logfail(0, "h", "z.cpp", 3);
  dlog_sev(LOG_SEV_WARNING, 0, "w", "z.cpp", 4, "careful");
  DLOG_DEBUG("routine %d", 5);
  logsyserr_about(0, "a", "b.cpp", 6, "/etc/hosts");
  dprint(0, "free text\n");
  set_log_journal(0);
  dlog(0, "f", "x.cpp", 7, "plain again");
  auto w = cap.writes();
  ASSERT_EQ(w.size(), 8u);
  EXPECT_EQ(w[0], "<6>  f(): x.cpp: 1: hello\n");
  EXPECT_EQ(w[1], "<3>  SYSERROR: g(): y.cpp: 2: No such file or directory\n");
  EXPECT_EQ(w[2], "<3>  FAILED: h(): z.cpp: 3\n");
  EXPECT_EQ(w[3], "<4>  w(): z.cpp: 4: careful\n");
  EXPECT_EQ(w[4].rfind("<7>  ", 0), 0u) << w[4];
  EXPECT_NE(w[4].find("(): log_sink_test.cpp: "), std::string::npos) << w[4];
  EXPECT_EQ(w[5], "<3>  SYSERROR: a(): b.cpp: 6: /etc/hosts: No such file or directory\n");
  EXPECT_EQ(w[6], "free text\n");
  EXPECT_EQ(w[7], "  f(): x.cpp: 7: plain again\n");
}

// JOURNAL_STREAM names the stream the service manager connected to
// standard error: the prefix is on only while standard error is that one.
TEST(LogSink, JournalIsDetectedByTheDeviceAndInodeOfStandardError) {
  LogCapture cap;  // standard error is now a socket of the test's
  ASSERT_TRUE(cap.ok());
  struct stat st;
  ASSERT_EQ(fstat(2, &st), 0);
  std::string mine = std::to_string((unsigned long long)st.st_dev) + ":" +
                     std::to_string((unsigned long long)st.st_ino);
  std::string other = std::to_string((unsigned long long)st.st_dev) + ":" +
                      std::to_string((unsigned long long)st.st_ino + 1);
  const char *saved = getenv("JOURNAL_STREAM");
  std::string keep = saved ? saved : "";
  struct Case {
    const char *value;  // null: unset
    int on;
  } cases[] = {{nullptr, 0}, {"", 0}, {"garbage", 0}, {other.c_str(), 0}, {mine.c_str(), 1}};
  for (const Case &c : cases) {
    if (c.value) setenv("JOURNAL_STREAM", c.value, 1);
    else unsetenv("JOURNAL_STREAM");
    EXPECT_EQ(log_journal_detect(), c.on) << (c.value ? c.value : "(unset)");
    dlog(0, "f", "x.cpp", 1, "hello");
    auto w = cap.writes();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0], std::string(c.on ? "<6>" : "") + "  f(): x.cpp: 1: hello\n");
  }
  set_log_journal(0);
  if (saved) setenv("JOURNAL_STREAM", keep.c_str(), 1);
  else unsetenv("JOURNAL_STREAM");
}

class SyslogStandIn {
 public:
  explicit SyslogStandIn(const std::string &path) : path_(path) { open(); }
  ~SyslogStandIn() { close_it(); }
  // Closing first also removes the path, since bind() fails on a name that already exists. With
  // rcvbuf 0 the system's default buffer stays. After a failed bind fd_ is -1, which ok() reports.
  void open(int rcvbuf = 0) {
    close_it();
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (rcvbuf) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    if (bind(fd_, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0) close_it();
  }
  // Closing breaks the connection of a logger already attached, and unlinking makes a new connect
  // fail; a daemon that is away needs both. Calling it twice is harmless, because fd_ is -1 after
  // the first call.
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
      // One recv() takes one datagram, so each entry is one record. The loop ends when the queue
      // is empty, and also when fd_ is -1, because recv() then fails at once. Reading empties the
      // queue and so makes room for the sender.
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

// A temporary directory for the stand-in's socket, removed at the end.
class SyslogTest : public ::testing::Test {
 protected:
  // mkdtemp() replaces the X's inside dir_ itself, so the path can only be built after it. pid
  // holds the text that follows the program's name in a record, such as "[1234]: ".
  void SetUp() override {
    ASSERT_NE(mkdtemp(dir_), nullptr);
    path = std::string(dir_) + "/log";
    pid = "[" + std::to_string(getpid()) + "]: ";
  }
  // The log's destination belongs to the process, not to the fixture, so it is reset before the
  // directory goes; otherwise the next test would start with a path that no longer exists. rmdir()
  // needs the directory empty, hence the unlink before it.
  void TearDown() override {
    set_log_syslog(nullptr, nullptr);
    unlink(path.c_str());
    rmdir(dir_);
  }
  // Returns the first line with its newline. Without a newline, npos + 1 wraps to 0 and the result
  // is empty.
  static std::string notice_of(const std::string &text) {
    return text.substr(0, text.find('\n') + 1);
  }
  std::string path, pid;

 private:
  char dir_[32] = "/tmp/vok-syslog-XXXXXX";
};

TEST_F(SyslogTest, RecordsFallBackWhileTheDaemonIsAwayWithOneLineSayingSo) {
  SyslogStandIn daemon(path);
  ASSERT_TRUE(daemon.ok()) << strerror(errno);
  LogCapture cap;
  ASSERT_TRUE(cap.ok());
  ASSERT_EQ(set_log_syslog("vok_module", path.c_str()), 0);
  EXPECT_EQ(log_syslog_connected(), 1);
  dlog(0, "f", "x.cpp", 1, "hello");
  errno = EACCES;
  logsyserr(0, "g", "y.cpp", 2);
  EXPECT_EQ(errno, EACCES);
  dlog_sev(LOG_SEV_NOTICE, 0, "h", "z.cpp", 3, "back");
  checkpoint(0, "c", "w.cpp", 4);
  auto r = daemon.records();
  ASSERT_EQ(r.size(), 4u);
  // The number in front is facility times 8 plus severity, as syslog defines it: daemon is 3, so
  // info (6) gives 30, error (3) 27, notice (5) 29 and debug (7) 31.
  EXPECT_EQ(r[0], "<30>vok_module" + pid + "f(): x.cpp: 1: hello");
  EXPECT_EQ(r[1], "<27>vok_module" + pid + "SYSERROR: g(): y.cpp: 2: Permission denied");
  EXPECT_EQ(r[2], "<29>vok_module" + pid + "h(): z.cpp: 3: back");
  EXPECT_EQ(r[3], "<31>vok_module" + pid + "CHECKPOINT: c(): w.cpp: 4");
  EXPECT_TRUE(cap.writes().empty()) << "lines also went to the descriptor";

  // Away: the descriptor takes the lines, the first one after a line that
  // says why; back: the system log again.
  daemon.close_it();
  dlog(0, "f", "x.cpp", 5, "while away");
  dlog(0, "f", "x.cpp", 6, "still away");
  std::string away = cap.text();
  EXPECT_NE(away.find("  log_sink_write(): log_sink.cpp: "), std::string::npos) << away;
  EXPECT_NE(notice_of(away).find(": the system log " + path + " cannot be reached: "),
            std::string::npos) << away;
  // What follows the notice must be exactly these two lines, so the notice came first and was not
  // repeated for the second.
  EXPECT_EQ(away.substr(notice_of(away).size()),
            "  f(): x.cpp: 5: while away\n  f(): x.cpp: 6: still away\n");
  daemon.open();
  ASSERT_TRUE(daemon.ok());
  dlog(0, "f", "x.cpp", 7, "back again");
  r = daemon.records();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0], "<30>vok_module" + pid + "f(): x.cpp: 7: back again");
  EXPECT_EQ(cap.text(), "");
  // Away once more: told once more.
  daemon.close_it();
  dlog(0, "f", "x.cpp", 8, "gone again");
  EXPECT_NE(cap.text().find("cannot be reached"), std::string::npos);

  ASSERT_EQ(set_log_syslog(nullptr, nullptr), 0);
  dlog(0, "f", "x.cpp", 9, "plain");
  EXPECT_EQ(cap.text(), "  f(): x.cpp: 9: plain\n");
}

TEST_F(SyslogTest, NoSystemLogAtTheStartIsSaidOnceOnTheDescriptor) {
  LogCapture cap;
  ASSERT_TRUE(cap.ok());
  // A missing daemon is not an error of this call, which still returns 0; log_syslog_connected()
  // tells the two states apart.
  ASSERT_EQ(set_log_syslog("vok_module", path.c_str()), 0);
  EXPECT_EQ(log_syslog_connected(), 0);
  std::string told = cap.text();
  // rfind() with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(told.rfind("  set_log_syslog(): log_sink.cpp: ", 0), 0u) << told;
  EXPECT_NE(told.find("the system log " + path + " cannot be reached: No such file or directory; "
                      "log lines go to standard error until it can\n"),
            std::string::npos) << told;
  dlog(0, "f", "x.cpp", 1, "to the descriptor");
  EXPECT_EQ(cap.text(), "  f(): x.cpp: 1: to the descriptor\n");
  // The daemon comes up later: the next line finds it.
  SyslogStandIn daemon(path);
  ASSERT_TRUE(daemon.ok());
  dlog(0, "f", "x.cpp", 2, "found");
  auto r = daemon.records();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0], "<30>vok_module" + pid + "f(): x.cpp: 2: found");
  // A reopen (what SIGHUP asks for) connects afresh, silently.
  EXPECT_EQ(log_syslog_reopen(), 0);
  dlog(0, "f", "x.cpp", 3, "after the reopen");
  r = daemon.records();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0], "<30>vok_module" + pid + "f(): x.cpp: 3: after the reopen");
  EXPECT_EQ(cap.text(), "");
}

// Every record the stand-in has, calling the drain (as the loop does when
// the socket is writable) until nothing waits any more.
template <typename Daemon>
std::vector<std::string> drain_all(Daemon &daemon) {
  std::vector<std::string> all;
  for (int round = 0; round < 100000; round++) {
    auto r = daemon.records();
    all.insert(all.end(), r.begin(), r.end());
    if (log_syslog_queued() == 0 && r.empty()) break;
    log_syslog_drain(nullptr, 0, -1);
  }
  return all;
}

// "<n> log lines dropped" of a notice record, or -1 for another record.
long dropped_of(const std::string &record) {
  size_t at = record.find(" log lines dropped: ");
  if (at == std::string::npos) at = record.find(" log line dropped: ");
  if (at == std::string::npos) return -1;
  size_t start = record.rfind(": ", at);
  return atol(record.c_str() + start + 2);
}

// A daemon that reads slowly (its socket's queue holds a few datagrams):
// no call waits, the lines it cannot take at once wait in the queue and
// reach it in order as it reads, none lost; nothing spills to the
// descriptor.
TEST_F(SyslogTest, FullSocketQueuesTheLinesAndSendsThemInOrderAsItDrains) {
  SyslogStandIn daemon(path);
  ASSERT_TRUE(daemon.ok());
  LogCapture cap;
  ASSERT_TRUE(cap.ok());
  daemon.open(1);
  ASSERT_EQ(set_log_syslog("vok_module", path.c_str()), 0);
  unsigned before = log_lines_dropped();
  const int lines = 200;
  for (int i = 0; i < lines; i++) dlog(0, "f", "x.cpp", 7, "line %d", i);
  EXPECT_GT(log_syslog_queued(), 0u) << "the socket never filled";
  auto r = drain_all(daemon);
  EXPECT_EQ(log_lines_dropped() - before, 0u);
  ASSERT_EQ(r.size(), (size_t)lines);
  for (int i = 0; i < lines; i++)
    ASSERT_EQ(r[(size_t)i], "<30>vok_module" + pid + "f(): x.cpp: 7: line " + std::to_string(i));
  EXPECT_EQ(log_syslog_queued(), 0u);
  EXPECT_EQ(cap.text(), "") << "lines went to the descriptor";
}

// A queue too small for what the daemon cannot take: only what does not
// fit is dropped and counted; the count comes in order, in front of the
// first line that was queued after the loss.
TEST_F(SyslogTest, WhatTheQueueCannotHoldIsDroppedAndCountedInOrder) {
  SyslogStandIn daemon(path);
  ASSERT_TRUE(daemon.ok());
  LogCapture cap;
  ASSERT_TRUE(cap.ok());
  daemon.open(1);
  set_log_syslog_queue_size(1024);
  ASSERT_EQ(set_log_syslog("vok_module", path.c_str()), 0);
  unsigned before = log_lines_dropped();
  const int lines = 200;
  for (int i = 0; i < lines; i++) dlog(0, "f", "x.cpp", 7, "line %d", i);
  unsigned dropped = log_lines_dropped() - before;
  EXPECT_GT(dropped, 0u) << "the queue never filled";
  auto r = drain_all(daemon);
  dlog(0, "f", "x.cpp", 8, "after");
  auto more = daemon.records();
  r.insert(r.end(), more.begin(), more.end());
  set_log_syslog_queue_size(0);
  long told = 0;
  int last = -1;
  size_t got = 0;
  for (const std::string &rec : r) {
    long n = dropped_of(rec);
    if (n >= 0) {
      EXPECT_EQ(rec.rfind("<28>vok_module" + pid + "log_sink_write(): log_sink.cpp: ", 0), 0u) << rec;
      told += n;
      continue;
    }
    std::string head = "<30>vok_module" + pid + "f(): x.cpp: 7: line ";
    if (rec.rfind(head, 0) == 0) {
      int i = atoi(rec.c_str() + head.size());
      EXPECT_GT(i, last) << "out of order";
      last = i;
      got++;
    }
  }
  EXPECT_EQ(got + dropped, (size_t)lines);
  EXPECT_EQ(told, (long)dropped);
  EXPECT_EQ(r.back(), "<30>vok_module" + pid + "f(): x.cpp: 8: after");
  EXPECT_EQ(cap.text(), "");
}

// When the system log goes away while lines wait, they go to the
// descriptor, as new lines do.
TEST_F(SyslogTest, QueuedLinesGoToTheDescriptorWhenTheDaemonGoes) {
  auto daemon = std::make_unique<SyslogStandIn>(path);
  ASSERT_TRUE(daemon->ok());
  LogCapture cap;
  ASSERT_TRUE(cap.ok());
  daemon->open(1);
  ASSERT_EQ(set_log_syslog("vok_module", path.c_str()), 0);
  for (int i = 0; i < 50; i++) dlog(0, "f", "x.cpp", 7, "line %d", i);
  ASSERT_GT(log_syslog_queued(), 0u);
  size_t taken = daemon->records().size();
  daemon.reset();
  log_syslog_drain(nullptr, 0, -1);
  EXPECT_EQ(log_syslog_queued(), 0u);
  std::string text = cap.text();
  EXPECT_NE(text.find("the system log " + path + " cannot be reached: "), std::string::npos) << text;
  EXPECT_NE(text.find("  f(): x.cpp: 7: line 49\n"), std::string::npos) << text;
  size_t lines = 0;
  for (size_t at = 0; (at = text.find("  f(): x.cpp: 7: line ", at)) != std::string::npos; at++) lines++;
  EXPECT_EQ(lines + taken, 50u) << text;
}

// At the end of the process (the exit handler's flush) what still waits is
// written to the descriptor rather than lost.
TEST_F(SyslogTest, QueuedLinesGoToTheDescriptorAtTheEnd) {
  SyslogStandIn daemon(path);
  ASSERT_TRUE(daemon.ok());
  LogCapture cap;
  ASSERT_TRUE(cap.ok());
  daemon.open(1);
  ASSERT_EQ(set_log_syslog("vok_module", path.c_str()), 0);
  for (int i = 0; i < 50; i++) dlog(0, "f", "x.cpp", 7, "line %d", i);
  ASSERT_GT(log_syslog_queued(), 0u);
  flush_log_msg();
  EXPECT_EQ(log_syslog_queued(), 0u);
  size_t taken = daemon.records().size();
  std::string text = cap.text();
  EXPECT_NE(text.find("  f(): x.cpp: 7: line 49\n"), std::string::npos) << text;
  size_t lines = 0;
  for (size_t at = 0; (at = text.find("  f(): x.cpp: 7: line ", at)) != std::string::npos; at++) lines++;
  EXPECT_EQ(lines + taken, 50u) << text;
}

// A stand-in system log on a stream socket, as some log daemons have.
class StreamSyslog {
 public:
  // Clients can connect and send as soon as listen() succeeds, since the kernel holds the
  // connection until records() accepts it. rcvbuf is only remembered here and applied to the
  // accepted connection.
  explicit StreamSyslog(const std::string &path, int rcvbuf = 0) : path_(path) {
    listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (bind(listen_, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0 ||
        listen(listen_, 4) != 0) {
      close(listen_);
      listen_ = -1;
    }
    rcvbuf_ = rcvbuf;
  }
  ~StreamSyslog() { stop(); }
  void stop() {
    if (conn_ >= 0) close(conn_);
    if (listen_ >= 0) close(listen_);
    conn_ = listen_ = -1;
    unlink(path_.c_str());
  }
  bool ok() const { return listen_ >= 0; }
  // The records that arrived so far, each without its NUL.
  std::vector<std::string> records() {
    // The listening socket itself is blocking, so a client must have connected before the first
    // call, or accept4() waits. Later calls keep using the same connection.
    if (conn_ < 0) {
      conn_ = accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (conn_ >= 0 && rcvbuf_) setsockopt(conn_, SOL_SOCKET, SO_RCVBUF, &rcvbuf_, sizeof rcvbuf_);
    }
    char buf[4096];
    for (;;) {
      if (conn_ < 0) break;
      ssize_t n = recv(conn_, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      stream_.append(buf, (size_t)n);
    }
    std::vector<std::string> out;
    size_t at;
    // A stream has no record boundaries, so the NUL marks them. Bytes after the last NUL stay in
    // stream_ for the next call: from "a", NUL, "bc" the result is "a", and rest() gives "bc".
    while ((at = stream_.find('\0')) != std::string::npos) {
      out.push_back(stream_.substr(0, at));
      stream_.erase(0, at + 1);
    }
    return out;
  }
  const std::string &rest() const { return stream_; }

 private:
  std::string path_, stream_;
  int listen_ = -1, conn_ = -1, rcvbuf_ = 0;
};

TEST_F(SyslogTest, StreamSocketGetsRecordsEndedByNul) {
  LogCapture cap;
  ASSERT_TRUE(cap.ok());
  {
    // The end of this block is the daemon's shutdown: the destructor closes both sockets and
    // removes the path while the log still holds its connection.
    StreamSyslog daemon(path);
    ASSERT_TRUE(daemon.ok()) << strerror(errno);
    ASSERT_EQ(set_log_syslog("vok_module", path.c_str()), 0);
    EXPECT_EQ(log_syslog_connected(), 1);
    dlog(0, "f", "x.cpp", 1, "hello");
    errno = EACCES;
    logsyserr(0, "g", "y.cpp", 2);
    auto r = daemon.records();
    ASSERT_EQ(r.size(), 2u) << daemon.rest();
    EXPECT_EQ(r[0], "<30>vok_module" + pid + "f(): x.cpp: 1: hello");
    EXPECT_EQ(r[1], "<27>vok_module" + pid + "SYSERROR: g(): y.cpp: 2: Permission denied");
    // Nothing left over means that the last record was ended by its NUL too, not just separated
    // from the one before.
    EXPECT_EQ(daemon.rest(), "");
    EXPECT_EQ(cap.text(), "");
  }
  // The daemon restarts, on a datagram socket this time: the next lines
  // reach it (the first one, sent into the closed stream, goes to the
  // descriptor).
  SyslogStandIn daemon(path);
  ASSERT_TRUE(daemon.ok());
  dlog(0, "f", "x.cpp", 3, "restarted");
  dlog(0, "f", "x.cpp", 4, "again");
  auto r = daemon.records();
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r.back(), "<30>vok_module" + pid + "f(): x.cpp: 4: again");
}

TEST_F(SyslogTest, StreamThatIsNotReadNeverHoldsTheCaller) {
  StreamSyslog daemon(path, 1);
  ASSERT_TRUE(daemon.ok());
  LogCapture cap;
  ASSERT_TRUE(cap.ok());
  ASSERT_EQ(set_log_syslog("vok_module", path.c_str()), 0);
  unsigned before = log_lines_dropped();
  // Far more than a socket's buffers and the queue hold; each call returns
  // at once.
  const int lines = 5000;
  std::string filler(200, 'y');
  for (int i = 0; i < lines; i++) dlog(0, "f", "x.cpp", 7, "%d %s", i, filler.c_str());
  unsigned dropped = log_lines_dropped() - before;
  EXPECT_GT(dropped, 0u);
  auto r = drain_all(daemon);
  // Every record that arrived is whole: a line, or the count of those lost.
  size_t got = 0;
  long told = 0;
  for (size_t i = 0; i < r.size(); i++) {
    long n = dropped_of(r[i]);
    if (n >= 0) {
      told += n;
      continue;
    }
    ASSERT_EQ(r[i].rfind("<30>vok_module" + pid + "f(): x.cpp: 7: ", 0), 0u) << i << ": " << r[i];
    got++;
  }
  EXPECT_EQ(got + dropped, (size_t)lines);
  EXPECT_EQ(told, (long)dropped);
  EXPECT_EQ(cap.text(), "");
}

}  // namespace
