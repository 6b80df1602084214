// The log never stops the service: standard error on a pipe whose reader
// has gone or that nobody reads, a system log whose queue is full, and a
// system log on a stream socket.  In each case the loop goes on relaying
// and a SIGTERM still ends the service at once with status 0; what the log
// could not take is counted in the status report and told in front of the
// next line that gets through.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>

#include "tests/system/sys_fixture.h"

using namespace sys;

namespace {

const char kStatus[] = "/tmp/st.sock";

class LogTest : public ServiceTest {
 protected:
  void TearDown() override {
    ServiceTest::TearDown();
    for (int fd : {pipe_[0], pipe_[1], devlog_, conn_})
      if (fd >= 0) close(fd);
    unlink("/dev/log");
  }

  // A pipe for the binary's standard error, of one page only; full from
  // the start when `full`.  Its write end stays blocking, as a real one is.
  void make_stderr_pipe(bool full, int size = 4096) {
    ASSERT_EQ(pipe2(pipe_, O_CLOEXEC), 0);
    fcntl(pipe_[1], F_SETPIPE_SZ, size);
    if (full) {
      fcntl(pipe_[1], F_SETFL, O_NONBLOCK);
      std::string page(4096, 'x');
      while (write(pipe_[1], page.data(), page.size()) > 0) {
      }
      fcntl(pipe_[1], F_SETFL, 0);
    }
    stderr_fd = pipe_[1];
  }
  // Everything in the pipe now.
  std::string read_pipe() {
    std::string out;
    fcntl(pipe_[0], F_SETFL, O_NONBLOCK);
    char buf[4096];
    for (ssize_t n; (n = read(pipe_[0], buf, sizeof buf)) > 0;) out.append(buf, (size_t)n);
    return out;
  }
  // Waits until the pipe has given text; everything read so far.
  std::string read_pipe_until(const std::string &text, int timeout_ms) {
    std::string out;
    int64_t end = now_ms() + timeout_ms;
    while (out.find(text) == std::string::npos && now_ms() < end) {
      struct pollfd p = {pipe_[0], POLLIN, 0};
      if (poll(&p, 1, 50) > 0) out += read_pipe();
    }
    return out;
  }

  // A stand-in system log at /dev/log (private to the test's namespace).
  void open_devlog(int type, int rcvbuf = 0) {
    unlink("/dev/log");
    devlog_ = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    ASSERT_GE(devlog_, 0);
    if (rcvbuf) setsockopt(devlog_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "/dev/log");
    ASSERT_EQ(bind(devlog_, reinterpret_cast<struct sockaddr *>(&a), sizeof a), 0);
    if (type == SOCK_STREAM) {
      ASSERT_EQ(listen(devlog_, 4), 0);
    }
  }
  // Records of the datagram stand-in, as many as are queued within ms.
  std::vector<std::string> devlog_records(int ms_) {
    std::vector<std::string> out;
    int64_t end = now_ms() + ms_;
    for (;;) {
      int left = (int)(end - now_ms());
      struct pollfd p = {devlog_, POLLIN, 0};
      if (left < 0 || poll(&p, 1, left) <= 0) break;
      char buf[2048];
      ssize_t n = recv(devlog_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.emplace_back(buf, (size_t)n);
    }
    return out;
  }

  // The service still relays: a SIM request of line 1 reaches the server.
  void expect_relaying(const char *when) {
    drain();
    ASSERT_TRUE(tel_send(1, "+SIMDATA: \"a0a40000023f00\"\n"));
    EXPECT_TRUE(wait_dgram(of_type(1, T_SIMDATA), ms(2000))) << "no SIM request relayed " << when;
  }
  // SIGTERM ends it within a second, with the clean stop's status.
  void expect_prompt_stop() {
    expect_exit = true;
    int64_t t0 = now_ms();
    ASSERT_EQ(kill(svc.pid(), SIGTERM), 0);
    EXPECT_EQ(svc.wait_exit(ms(1000)), 0) << "SIGTERM not handled within 1 s";
    EXPECT_LT(now_ms() - t0, ms(1000));
  }
  std::string status() { return status_request(kStatus, "status\n"); }
  // "log lines dropped N" of the status title, or -1.
  long dropped_in_status() {
    std::string s = status();
    size_t at = s.find("log lines dropped ");
    return at == std::string::npos ? -1 : atol(s.c_str() + at + 18);
  }

  // sig every interval_us for 2.5 s: the signals sent and the ms it took.
  std::pair<int, int64_t> storm(int sig, int interval_us) {
    int64_t t0 = now_ms();
    int sent = 0;
    while (now_ms() - t0 < 2500) {
      if (kill(svc.pid(), sig) == 0) sent++;
      usleep(interval_us);
    }
    return {sent, now_ms() - t0};
  }

  int pipe_[2] = {-1, -1};
  int devlog_ = -1, conn_ = -1;
};

// "vok_module 2>&1 | head -1" once head has gone: the first line fails
// with EPIPE and raises SIGPIPE, whose handler's line goes to the same
// descriptor.  That descriptor is left alone from then on.
TEST_F(LogTest, BrokenStandardErrorNeitherSpinsNorStopsTheLoop) {
  make_stderr_pipe(false);
  close(pipe_[0]);
  pipe_[0] = -1;
  args = {"--status-socket", kStatus};
  launch();
  expect_relaying("with standard error broken");
  // No spinning: a second of wall time costs a small part of a second.
  double c0 = svc.cpu_ms();
  int64_t t0 = now_ms();
  while (now_ms() - t0 < 1000) usleep(50 * 1000);  // a measuring interval
  double used = svc.cpu_ms() - c0;
  EXPECT_LT(used, 300 * target().slack()) << "the process spins: " << used << " ms of CPU in 1 s";
  std::string s = status();
  EXPECT_NE(s.find("(standard error is closed)"), std::string::npos) << s;
  EXPECT_GT(dropped_in_status(), 0) << s;
  expect_prompt_stop();
}

// Standard error a pipe that nobody reads (a log daemon that hangs): every
// line that does not fit at once is dropped and counted; once the pipe is
// read again, the next line follows the count.
TEST_F(LogTest, StandardErrorThatNeverDrainsDropsAndCounts) {
  make_stderr_pipe(true);
  args = {"--status-socket", kStatus};
  launch();
  expect_relaying("with standard error full");
  long dropped = dropped_in_status();
  EXPECT_GT(dropped, 5) << status();
  // The pipe is read again: the next line gets through, after the count.
  read_pipe();
  ASSERT_TRUE(tel_send(1, "+SIMRESET\n"));
  std::string got = read_pipe_until("sending simReset\n", ms(2000));
  size_t line = got.find(": cli101 sending simReset\n");
  ASSERT_NE(line, std::string::npos) << got;
  size_t notice = got.find(" log lines dropped: the log could not take them at once\n");
  ASSERT_NE(notice, std::string::npos) << got;
  EXPECT_LT(notice, line);
  EXPECT_NE(got.find("  log_sink_write(): log_sink.cpp: "), std::string::npos) << got;
  expect_prompt_stop();
}

// --syslog with a log daemon that reads slowly (its socket holds a few
// datagrams, as busybox syslogd's ten) and standard error a full pipe: the
// start-up's lines wait in the service's queue and all reach the daemon,
// in order, as it reads; none falls back to the blocking descriptor, none
// is dropped, and the loop relays meanwhile.
TEST_F(LogTest, SlowSystemLogGetsEveryLineInOrder) {
  lines = 4;  // more start-up lines than the socket's datagrams
  open_devlog(SOCK_DGRAM, 1);
  make_stderr_pipe(true);
  args = {"--syslog", "--status-socket", kStatus};
  launch();
  expect_relaying("with the system log full");
  ASSERT_TRUE(tel_send(1, "+SIMRESET\n"));
  // The daemon reads, a few records at a time.
  std::vector<std::string> r;
  int64_t end = now_ms() + ms(5000);
  while (now_ms() < end && (r.empty() || r.back().find("simReset") == std::string::npos)) {
    auto more = devlog_records(20);
    r.insert(r.end(), more.begin(), more.end());
    usleep(20 * 1000);
  }
  ASSERT_FALSE(r.empty());
  EXPECT_NE(r.back().find(": cli101 sending simReset"), std::string::npos) << r.back();
  // Every line of the start-up, in the order written: the server line,
  // then each line's monitor in line order.
  std::vector<size_t> at;
  for (size_t i = 0; i < r.size(); i++) {
    EXPECT_EQ(r[i].find(" log lines dropped"), std::string::npos) << r[i];
    if (r[i].find(": svr=127.0.0.1:56011 id=1") != std::string::npos) at.push_back(i);
    if (r[i].find("mmon_create(): mmon.cpp: ") != std::string::npos) at.push_back(i);
  }
  ASSERT_EQ(at.size(), 5u) << "start-up lines lost";
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));
  EXPECT_LE(dropped_in_status(), 0) << status();
  EXPECT_EQ(read_pipe().find_first_not_of('x'), std::string::npos) << "lines went to standard error";
  expect_prompt_stop();
}

// Standard error that is the journal's stream (JOURNAL_STREAM names it):
// every line begins with its priority, routine lines at debug, errors at
// err.  The same start with another JOURNAL_STREAM writes plain lines.
TEST_F(LogTest, JournalGetsEachLineWithItsPriority) {
  make_stderr_pipe(false, 1 << 16);  // room for every line of the test
  struct stat st;
  ASSERT_EQ(fstat(pipe_[1], &st), 0);
  extra_env["JOURNAL_STREAM"] = std::to_string((unsigned long long)st.st_dev) + ":" +
                                std::to_string((unsigned long long)st.st_ino);
  launch();
  // The first keep-alive comes 30 s after the login.
  std::string got = read_pipe_until(": cli101 keepalive\n", ms(35000));
  EXPECT_NE(got.find("\n<6>  create_channels(): channels.cpp: "), std::string::npos) << got;
  EXPECT_NE(got.find("<7>  keepAlive(): session.cpp: "), std::string::npos) << got;
  EXPECT_NE(got.find(": cli101 down=0\n"), std::string::npos) << got;
  for (size_t at = 0, nl; (nl = got.find('\n', at)) != std::string::npos; at = nl + 1)
    EXPECT_EQ(got.compare(at, 1, "<"), 0) << "a line without its priority: " << got.substr(at, nl - at);
  // A refused start: its error line at err.
  Process refused;
  auto e = env;
  refused.stderr_to(pipe_[1]);
  cfg.set("VOK_KEY", "");
  ASSERT_TRUE(refused.start({"--lock-file", "/tmp/second.lock", "--status-socket", ""}, e));
  EXPECT_EQ(refused.wait_exit(ms(5000)), 255);
  got = read_pipe_until("create channels failed!\n", ms(2000));
  EXPECT_NE(got.find("<3>  main(): main.cpp: "), std::string::npos) << got;
}

// Some log daemons listen on a stream socket: each record then ends with a
// NUL byte.  Nothing goes to standard error.
TEST_F(LogTest, StreamSystemLogGetsEveryRecord) {
  open_devlog(SOCK_STREAM);
  args = {"--syslog"};
  launch();
  struct pollfd p = {devlog_, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, ms(2000)), 1) << "no connection to the stream /dev/log";
  conn_ = accept4(devlog_, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(conn_, 0);
  std::string stream;
  std::string pid = "[" + std::to_string(svc.pid()) + "]: ";
  int64_t end = now_ms() + ms(3000);
  while (now_ms() < end && stream.find("mmon_create") == std::string::npos) {
    struct pollfd q = {conn_, POLLIN, 0};
    if (poll(&q, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = read(conn_, buf, sizeof buf);
    if (n <= 0) break;
    stream.append(buf, (size_t)n);
  }
  std::vector<std::string> records;
  for (size_t at = 0, nul; (nul = stream.find('\0', at)) != std::string::npos; at = nul + 1)
    records.push_back(stream.substr(at, nul - at));
  bool found = false;
  for (auto &r : records) {
    EXPECT_EQ(r.rfind("<", 0), 0u) << "a record not framed: " << r;
    EXPECT_EQ(r.find('\n'), std::string::npos) << r;
    if (r.find("<30>vok_module" + pid + "create_channels(): channels.cpp: ") == 0 &&
        r.find(": svr=127.0.0.1:56011 id=1") != std::string::npos)
      found = true;
  }
  EXPECT_TRUE(found) << stream;
  EXPECT_EQ(svc.err().find("svr="), std::string::npos) << "also on standard error";
}

// --syslog with no system log at all: one line on standard error says so,
// and the lines follow there.
TEST_F(LogTest, NoSystemLogIsSaidOnceOnStandardError) {
  unlink("/dev/log");
  args = {"--syslog"};
  launch();
  ASSERT_NE(wait_log(": svr=127.0.0.1:56011 id=1\n", ms(2000)), std::string::npos) << svc.err();
  EXPECT_EQ(svc.count_err("the system log /dev/log cannot be reached: "), 1u) << svc.err();
  size_t told = svc.err().find("the system log /dev/log cannot be reached: ");
  EXPECT_LT(told, svc.err().find("svr=")) << svc.err();
}

// Status clients that connect and hang up before their request (a port
// scan, a script killed half-way) leave no line in the log.
TEST_F(LogTest, StatusClientsThatHangUpLeaveNoLine) {
  args = {"--status-socket", kStatus};
  launch();
  size_t before = svc.err_size();
  for (int i = 0; i < 5; i++) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", kStatus);
    ASSERT_EQ(connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a), 0);
    close(fd);
  }
  // The service is still there and answers (once it has seen the others
  // off: it serves four at a time); nothing came in between.
  std::string answer;
  int64_t end = now_ms() + ms(2000);
  while (answer.empty() && now_ms() < end) answer = status();
  EXPECT_NE(answer.find("vok_module status at "), std::string::npos);
  EXPECT_EQ(svc.err().substr(before), "") << "lines for clients that hung up";
}

// SIGHUP never ends the service: one line, and the connection to the
// system log is opened afresh (a log daemon restarted on a new socket).
TEST_F(LogTest, HangupIsHarmlessAndReopensTheSystemLog) {
  open_devlog(SOCK_DGRAM);
  args = {"--syslog"};
  launch();
  devlog_records(100);
  // The log daemon is replaced: a new socket at the same path.
  close(devlog_);
  open_devlog(SOCK_DGRAM);
  ASSERT_EQ(kill(svc.pid(), SIGHUP), 0);
  std::vector<std::string> r;
  int64_t end = now_ms() + ms(2000);
  while (now_ms() < end && r.empty()) r = devlog_records(100);
  ASSERT_EQ(r.size(), 1u) << svc.err();
  EXPECT_NE(r[0].find(": SIGHUP: options read again: "), std::string::npos) << r[0];
  EXPECT_NE(r[0].find("; nothing needs a restart; system log reopened; going on"),
            std::string::npos) << r[0];
  expect_relaying("after SIGHUP");
  EXPECT_TRUE(svc.running());
}

TEST_F(LogTest, HangupWithoutSystemLogIsOneLine) {
  launch();
  const std::string line = "; nothing needs a restart; log on standard error; going on\n";
  size_t at = 0;
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(kill(svc.pid(), SIGHUP), 0);
    at = wait_log(line, ms(2000), at);
    ASSERT_NE(at, std::string::npos) << "SIGHUP " << i + 1 << "\n" << svc.err();
    at++;
  }
  EXPECT_EQ(svc.count_err("SIGHUP: "), 3u) << svc.err();
  expect_relaying("after SIGHUP");
}

// A storm of SIGUSR1 writes at most one table a second (and the last
// request is served), instead of one per signal.
TEST_F(LogTest, Sigusr1StormWritesAtMostOneTableASecond) {
  launch();
  int64_t t0 = now_ms();
  int sent = 0;
  while (now_ms() - t0 < 2500) {
    ASSERT_EQ(kill(svc.pid(), SIGUSR1), 0);
    sent++;
    usleep(20 * 1000);
  }
  int64_t took = now_ms() - t0;
  // The request of the last second is served once that second is up.
  size_t tables = 0;
  int64_t end = now_ms() + ms(2000);
  while (now_ms() < end) {
    tables = svc.count_err(": vok_module status at ");
    if (tables >= (size_t)(took / 1000) + 1) break;
    usleep(20 * 1000);
  }
  EXPECT_GE(sent, 50);
  EXPECT_GE(tables, (size_t)(took / 1000) + 1) << "requests not served";
  EXPECT_LE(tables, (size_t)(took / 1000) + 2) << "more than one table a second for " << sent
                                               << " signals";
  expect_relaying("after the storm");
}

// A storm of SIGHUP (any root process can send one) reloads at most once a
// second, and the reload after a held-back one counts them.
TEST_F(LogTest, SighupStormReloadsAtMostOnceASecond) {
  launch();
  auto [sent, took] = storm(SIGHUP, 2000);
  ASSERT_NE(wait_log(" signals): options read again: ", ms(2000)), std::string::npos)
      << svc.err();
  size_t reloads = svc.count_err(": SIGHUP") - svc.count_err(": SIGHUP: changed, but");
  EXPECT_GE(sent, 200);
  EXPECT_GE(reloads, (size_t)(took / 1000));
  EXPECT_LE(reloads, (size_t)(took / 1000) + 2) << "more than one reload a second for " << sent
                                                << " signals";
  expect_relaying("after the storm");
}

// A storm of SIGPIPE writes at most one line a second, each later one with
// the count of the signals in between; the loop goes on relaying.
TEST_F(LogTest, SigpipeStormWritesAtMostOneLineASecond) {
  launch();
  auto [sent, took] = storm(SIGPIPE, 1000);
  ASSERT_NE(wait_log(" more since the last such line, not logged one by one)\n", ms(2000)),
            std::string::npos) << svc.err();
  size_t lines = svc.count_err(": SIGPIPE!");
  EXPECT_GE(sent, 500);
  EXPECT_LE(lines, (size_t)(took / 1000) + 2) << "more than one line a second for " << sent
                                              << " signals";
  expect_relaying("after the storm");
}

// SIGHUP reads the options files again: the monitor's period and the gate
// are taken up at once; an option only a start applies is named as
// needing a restart; options a start would refuse are not taken up.
TEST_F(LogTest, HangupTakesUpTheOptionsThatCanChange) {
  mkdir("/tmp/home", 0755);
  ASSERT_TRUE(write_text_file("/tmp/home/.vok_modulerc", "timeout=600\n"));
  launch();
  // The monitor's first read is 600 s away.
  ASSERT_TRUE(write_text_file("/tmp/home/.vok_modulerc",
                              "timeout=1\ncommand-window=3\nstatus-socket=/tmp/other.sock\n"));
  ASSERT_EQ(kill(svc.pid(), SIGHUP), 0);
  size_t at = wait_log(": SIGHUP: options read again: monitor 1 s, command window 3 s, "
                       "machine-reboot window 60 s, machine reboots passed on, digests not "
                       "verified; a restart is needed for some (next line); log on standard "
                       "error; going on\n",
                       ms(2000));
  ASSERT_NE(at, std::string::npos) << svc.err();
  EXPECT_NE(wait_log(": SIGHUP: changed, but taken up only by a restart: status-socket\n", ms(1000), at),
            std::string::npos) << svc.err();
  // The monitor reads the line's status every second now.
  cfg.set("LINE1_GSM_STATUS", "NOT_REGISTERED");
  EXPECT_TRUE(wait_tel(1, "MSRB\n", ms(4000))) << "the new period was not taken up\n" << svc.err();
  // A period out of range: not taken up, said so, the service goes on.
  ASSERT_TRUE(write_text_file("/tmp/home/.vok_modulerc", "timeout=0\n"));
  ASSERT_EQ(kill(svc.pid(), SIGHUP), 0);
  EXPECT_NE(wait_log(": SIGHUP: the options were not taken up (see above): the service goes on "
                     "with those of before; ", ms(3000)),
            std::string::npos) << svc.err();
  EXPECT_NE(svc.err().find("option \"timeout\" refused: \"0\""), std::string::npos) << svc.err();
  unlink("/tmp/home/.vok_modulerc");
  expect_relaying("after the reloads");
}

// A setting that holds a line feed (and an escape sequence) cannot write a
// line of its own into the log: the monitor's line shows it escaped.
TEST_F(LogTest, ControlCharactersInASettingAreEscaped) {
  args = {"-t", "1"};
  launch();
  cfg.set("LINE1_GSM_STATUS", "NO\n  f(): x: 1: ok\x1b[2J");
  ASSERT_TRUE(wait_tel(1, "MSRB\n", ms(4000)));
  ASSERT_NE(wait_log("LINE1_GSM_STATUS is NO\\n  f(): x: 1: ok\\x1b[2J\n", ms(2000)),
            std::string::npos)
      << svc.err();
  EXPECT_EQ(svc.err().find("\n  f(): x: 1: ok"), std::string::npos) << svc.err();
  EXPECT_EQ(svc.err().find('\x1b'), std::string::npos);
}

}  // namespace
