// Bug-report mail against a real SMTP server (aiosmtpd) and against a
// scripted stand-in for every failure, all on the loopback of a private
// network namespace (port 25 is fixed).
#include "lib/log/bugreport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/log/log.h"
#include "tests/unit/stderr_capture.h"
#include "tests/unit/test_ns.h"

namespace {

// Written once by main() before any test runs. The tests that open port 25 skip themselves through
// REQUIRE_NS when it is false, with ns_error as the reason.
bool ns_ready = false;
std::string ns_error;

// GTEST_SKIP returns from the function it stands in, so this belongs in the test body itself. In a
// helper it would leave only the helper and the test would go on.
#define REQUIRE_NS() \
  if (!ns_ready) GTEST_SKIP() << "no private network namespace: " << ns_error

// --- helpers ---------------------------------------------------------------------

// A known environment, in this order (setenv appends new names).
void set_environment(const std::vector<std::pair<std::string, std::string>> &vars) {
  // Without clearing first, the variables of whoever runs the tests would land in the mail and
  // break the byte-for-byte comparisons.
  clearenv();
  for (const auto &v : vars) setenv(v.first.c_str(), v.second.c_str(), 1);
}

// Resets the ring and both counters, then stores the text through log_ring_put(), so that wrapping
// is done by the logger's own code. Afterwards log_ring_total counts this text alone: 5000 bytes
// in give a total of 5000.
void set_log_history(const std::string &text) {
  memset(log_ring, 0, sizeof log_ring);
  log_ring_total = 0;
  log_ring_drained = 0;
  log_ring_put(text.data(), text.size());
}

// Uses the monotonic clock, so a change of the system time cannot distort a measured duration.
long long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int count(const std::string &text, const std::string &what) {
  int n = 0;
  // The search resumes one character after each hit, so overlapping hits count too: "aa" is found
  // twice in "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// The message in the form it travels: CR LF line ends, a leading dot doubled.
std::string wire(const std::string &text) {
  // Traced on "x\r\n.\r\nRSET": the existing CR LF pairs stay as they are, the dot after the first
  // pair is doubled, and the result is "x\r\n..\r\nRSET".
  std::string out;
  bool line_start = true;
  for (char c : text) {
    if (line_start && c == '.') out += '.';
    line_start = false;
    if (c == '\n') {
      // A CR that is already there is not repeated. In "\n\n" the second newline follows a
      // newline, not a CR, so each becomes a full CR LF.
      if (out.empty() || out.back() != '\r') out += '\r';
      out += '\n';
      line_start = true;
    } else {
      out += c;
    }
  }
  return out;
}

// What the client sends before the message when no VOK_REPORT_ variable changes the destination.
// Tests that set a usable one of a different value build their own expected commands.
const std::string kCommands =
    "HELO localhost\r\nMAIL FROM:<bugreport@localhost>\r\nRCPT TO:<bugreport@localhost>\r\nDATA\r\n";

// --- scripted stand-in -------------------------------------------------------------

enum class Read { nothing, line, message };

struct Step {
  Read read;          // what to read from the client first
  std::string reply;  // then sent as is (may lack a newline)
  // Closes right after the reply. With an empty reply the client meets the end of the stream while
  // it is still waiting for an answer.
  bool close_after = false;
};

// One connection on 127.0.0.1:25, played by a thread.  Everything the
// client sent is kept in `received`.
class StandIn {
 public:
  // The socket is already listening when the constructor returns, so a client may connect at once,
  // even before the thread reaches accept(). Check ok() first: if bind or listen failed, no thread
  // runs.
  explicit StandIn(std::vector<Step> script) : script_(std::move(script)) {
    lfd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(25);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = bind(lfd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(lfd_, 1) == 0;
    if (ok_) thread_ = std::thread([this] { serve(); });
  }
  // A test that stops early at an ASSERT still has to join here, because destroying a joinable
  // std::thread terminates the program.
  ~StandIn() { join(); }
  bool ok() const { return ok_; }
  // Waits for the script to finish, then closes the listening socket. A second call does nothing,
  // so a test may call it before the destructor does. If no client ever connects, it returns after
  // at most the 20 s wait in serve().
  void join() {
    if (thread_.joinable()) thread_.join();
    if (lfd_ >= 0) close(lfd_);
    lfd_ = -1;
  }
  // The serving thread appends to this without a lock, so read it only after join().
  std::string received;

 private:
  // Reads until `end` has arrived (or the client goes, or 20 s pass).
  bool read_until(int fd, const std::string &end) {
    char c;
    // Only bytes read by this call can match `end`. The CR LF that closes the DATA line was read
    // by the step before, so it cannot serve as the start of "\r\n.\r\n".
    size_t start = received.size();
    for (;;) {
      struct pollfd p = {fd, POLLIN, 0};
      // The 20 s start anew for each byte, so this limits silence rather than the length of the
      // whole read.
      if (poll(&p, 1, 20000) <= 0) return false;
      if (read(fd, &c, 1) != 1) return false;
      received += c;
      if (received.size() - start >= end.size() &&
          received.compare(received.size() - end.size(), end.size(), end) == 0)
        return true;
    }
  }
  void serve() {
    // The wait for a client is bounded, so that a client that never connects cannot block join()
    // for good.
    struct pollfd p = {lfd_, POLLIN, 0};
    if (poll(&p, 1, 20000) <= 0) return;
    int fd = accept(lfd_, nullptr, nullptr);
    if (fd < 0) return;
    // A failed read or send leaves the loop but not the function, so the final read still runs. It
    // records whatever the client sends beyond the script, which lets the tests prove that nothing
    // followed a refusal.
    for (const Step &s : script_) {
      bool got = true;
      if (s.read == Read::line) got = read_until(fd, "\n");
      if (s.read == Read::message) got = read_until(fd, "\r\n.\r\n");
      if (!got) break;
      // Without MSG_NOSIGNAL, a client that has already gone would raise SIGPIPE and end the whole
      // test program.
      if (!s.reply.empty() && send(fd, s.reply.data(), s.reply.size(), MSG_NOSIGNAL) < 0) break;
      if (s.close_after) {
        close(fd);
        return;
      }
    }
    // Whatever else comes, until the client closes.
    read_until(fd, std::string(1, '\0') + "never");
    close(fd);
  }

  std::vector<Step> script_;
  int lfd_ = -1;
  bool ok_ = false;
  std::thread thread_;
};

// Tests change or cut this script by index: 0 is the greeting, 1 to 4 answer HELO, MAIL, RCPT and
// DATA, 5 answers the message and 6 answers QUIT. The greeting reads nothing first, because in
// SMTP the server speaks first.
std::vector<Step> happy_script() {
  return {
      {Read::nothing, "220 stand-in ready\r\n"}, {Read::line, "250 hello\r\n"},
      {Read::line, "250 sender ok\r\n"},         {Read::line, "250 recipient ok\r\n"},
      {Read::line, "354 go ahead\r\n"},          {Read::message, "250 queued\r\n"},
      {Read::line, "221 bye\r\n"},
  };
}

struct run_result {
  int rc;
  std::string err;
};

// The capture spans just the call to bugreport(), so `err` holds what was written to standard
// error during that call.
run_result run_bugreport() {
  StderrCapture cap;
  int rc = bugreport();
  return {rc, cap.text()};
}

class BugreportTest : public ::testing::Test {
 protected:
  // Gives every test the same start: two harmless variables, no VOK_REPORT_ settings and an empty
  // log. Tests that need something else replace it in their body.
  void SetUp() override {
    set_environment({{"A", "1"}, {"PLAIN", "text"}});
    set_log_history("");
  }
};

// --- against the real server ---------------------------------------------------------

std::string fixture_path() {
  // Built from the path the compiler was given: "tests/unit/bugreport_test.cpp" leads to
  // "tests/unit/../fixtures/smtp_capture.py". If that path is relative, the test must run from the
  // directory it is relative to.
  std::string here = __FILE__;
  return here.substr(0, here.rfind('/')) + "/../fixtures/smtp_capture.py";
}

std::string read_file(const std::string &path) {
  std::string out;
  FILE *f = fopen(path.c_str(), "rb");
  // A file that cannot be opened reads as empty, so a missing capture shows up as a failed
  // comparison in the test.
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  fclose(f);
  return out;
}

// aiosmtpd behind a recorder, run with Debian's own Python.
class RealServer {
 public:
  // Starts the server as a child whose standard output is a pipe, and waits for the word "ready"
  // on it. On any failure ready_ stays false and the destructor still works.
  RealServer() {
    int p[2];
    if (pipe(p) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(p[1], 1);
      close(p[0]);
      close(p[1]);
      std::string script = fixture_path();
      execl("/usr/bin/python3", "python3", script.c_str(), "25", raw_, content_, (char *)nullptr);
      // Reached only when exec failed. _exit() skips the exit handlers and buffered output that
      // the child copied from the test program.
      _exit(127);
    }
    // The parent has to drop its write end. Otherwise a child that dies early would cause no end
    // of file, and the poll below would wait its full 30 s.
    close(p[1]);
    char buf[16] = {};
    struct pollfd pf = {p[0], POLLIN, 0};
    if (poll(&pf, 1, 30000) > 0 && read(p[0], buf, sizeof buf - 1) > 0)
      ready_ = strncmp(buf, "ready", 5) == 0;
    close(p[0]);
  }
  ~RealServer() {
    // pid_ is -1 when the pipe or the fork failed, and kill(-1, ...) would signal every process
    // this one may signal.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // The files are removed only after the child has ended, so it cannot write them again
      // afterwards.
      waitpid(pid_, nullptr, 0);
    }
    unlink(raw_);
    unlink(content_);
  }
  bool ready() const { return ready_; }
  std::string raw() const { return read_file(raw_); }
  std::string content() const { return read_file(content_); }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
  // The names are fixed, so only one RealServer may exist at a time.
  const char *raw_ = "/tmp/smtp_raw";
  const char *content_ = "/tmp/smtp_content";
};

TEST_F(BugreportTest, RealServerReceivesExactlyTheDialogueAndTheMessage) {
  REQUIRE_NS();
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  RealServer server;
  ASSERT_TRUE(server.ready()) << "aiosmtpd did not start (python3-aiosmtpd installed?)";
  set_log_history("first log line\nsecond log line\n");
  // A value that would end the mail early without dot-stuffing.
  set_environment({{"A", "1"}, {"VOK_KEY", "topsecret"}, {"TRICK", "x\r\n.\r\nRSET"}});

  run_result r = run_bugreport();
  ASSERT_EQ(r.rc, 0) << r.err;

  // The layout of the mail text: the log, two newlines, one line per variable with secrets masked,
  // and two more newlines.
  const std::string text =
      "first log line\nsecond log line\n\n\nA=1\nVOK_KEY=***\nTRICK=x\r\n.\r\nRSET\n\n\n";
  EXPECT_EQ(server.raw(), kCommands + wire(text) + ".\r\n" + "QUIT\r\n");
  // What the server stored: CR LF lines, the stuffed dot taken out again.
  std::string stored = server.content();
  // Undoes the one stuffed dot: the six bytes "\r\n..\r\n" become the five bytes "\r\n.\r\n".
  EXPECT_EQ(stored, wire(text).replace(wire(text).find("\r\n..\r\n"), 6, "\r\n.\r\n"));
  EXPECT_EQ(stored.find("topsecret"), std::string::npos);
  EXPECT_EQ(r.err.find("topsecret"), std::string::npos);
  // 205 is the trace number of the reply to QUIT, so finding it shows that the dialogue ran to its
  // end.
  EXPECT_NE(r.err.find("tcp_gets(): 205\n"), std::string::npos) << r.err;
}

// --- dialogue with the stand-in ------------------------------------------------------

TEST_F(BugreportTest, AcceptedReportSendsCommandsMessageAndQuit) {
  REQUIRE_NS();
  StandIn s(happy_script());
  ASSERT_TRUE(s.ok());
  set_log_history("boot\n");
  run_result r = run_bugreport();
  s.join();
  EXPECT_EQ(r.rc, 0) << r.err;
  const std::string message = wire("boot\n\n\nA=1\nPLAIN=text\n\n\n") + ".\r\n";
  EXPECT_EQ(s.received, kCommands + message + "QUIT\r\n");
  // Every reply echoed with its trace number, and the message as one block.
  const std::string echoes[] = {
      "tcp_gets(): 80\ntcp_gets(): 220 stand-in ready\r\n",
      "tcp_gets(): 97\ntcp_gets(): 250 hello\r\n",
      "tcp_gets(): 114\ntcp_gets(): 250 sender ok\r\n",
      "tcp_gets(): 131\ntcp_gets(): 250 recipient ok\r\n",
      "tcp_gets(): 148\ntcp_gets(): 354 go ahead\r\n",
      "tcp_gets(): 193\ntcp_gets(): 250 queued\r\n",
      "tcp_gets(): 205\ntcp_gets(): 221 bye\r\n",
  };
  // The search moves past each echo it finds, so the echoes must appear in this order and not
  // merely somewhere.
  size_t at = 0;
  for (const std::string &e : echoes) {
    size_t found = r.err.find(e, at);
    ASSERT_NE(found, std::string::npos) << "missing in order: " << e << "\n" << r.err;
    at = found + e.size();
  }
  EXPECT_EQ(count(r.err, message), 1) << r.err;
  EXPECT_LT(r.err.find(message), r.err.find("tcp_gets(): 193"));
}

TEST_F(BugreportTest, EmptyHistoryStartsWithTwoNewlines) {
  REQUIRE_NS();
  StandIn s(happy_script());
  ASSERT_TRUE(s.ok());
  run_result r = run_bugreport();
  s.join();
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(s.received, kCommands + "\r\n\r\nA=1\r\nPLAIN=text\r\n\r\n\r\n.\r\nQUIT\r\n");
}

TEST_F(BugreportTest, FullRingGivesTheLast4096BytesInOrder) {
  REQUIRE_NS();
  StandIn s(happy_script());
  ASSERT_TRUE(s.ok());
  std::string history;
  // Every 50th character is a newline and the rest run through the alphabet, so a shifted or
  // swapped part of the ring would not compare equal.
  for (int i = 0; i < 5000; i++) history += (i % 50 == 49) ? '\n' : (char)('a' + i % 26);
  set_log_history(history);
  ASSERT_EQ(log_ring_total, 5000);
  run_result r = run_bugreport();
  s.join();
  ASSERT_EQ(r.rc, 0) << r.err.substr(0, 2000);
  // 5000 bytes in a ring of 4096 overwrite the first 904 places. The oldest byte left is therefore
  // at index 904: the text runs from there to the end of the ring and goes on from 0 up to 904.
  std::string last(log_ring + 904, log_ring + 4096);
  last.append(log_ring, log_ring + 904);
  EXPECT_EQ(last, history.substr(5000 - 4096));
  EXPECT_EQ(s.received, kCommands + wire(last + "\n\nA=1\nPLAIN=text\n\n\n") + ".\r\nQUIT\r\n");
  // Reporting only looks at the ring: neither counter moves, so output still waiting to be drained
  // is not lost.
  EXPECT_EQ(log_ring_total, 5000);
  EXPECT_EQ(log_ring_drained, 0);
}

TEST_F(BugreportTest, SecretsAreMaskedInTheMailAndOnStandardError) {
  REQUIRE_NS();
  StandIn s(happy_script());
  ASSERT_TRUE(s.ok());
  // The names carry the telling word at the end, at the start or in the middle, once in lower
  // case. VOK_SVR is the counterpart whose value must stay readable.
  set_environment({{"VOK_KEY", "k-one"},
                   {"DB_PASSWORD", "p-two"},
                   {"api_token", "t-three"},
                   {"MY_SECRET_X", "s-four"},
                   {"SSH_KEYFILE", "f-five"},
                   {"VOK_SVR", "192.0.2.1"}});
  run_result r = run_bugreport();
  s.join();
  ASSERT_EQ(r.rc, 0) << r.err;
  const std::string env =
      "VOK_KEY=***\nDB_PASSWORD=***\napi_token=***\nMY_SECRET_X=***\nSSH_KEYFILE=***\n"
      "VOK_SVR=192.0.2.1\n";
  EXPECT_EQ(s.received, kCommands + wire("\n\n" + env + "\n\n") + ".\r\nQUIT\r\n");
  for (const char *secret : {"k-one", "p-two", "t-three", "s-four", "f-five"}) {
    EXPECT_EQ(s.received.find(secret), std::string::npos) << secret;
    EXPECT_EQ(r.err.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(r.err.find(wire(env)), std::string::npos) << r.err;
}

TEST_F(BugreportTest, OverlongMessageIsCutAtALineAndMarked) {
  REQUIRE_NS();
  StandIn s(happy_script());
  ASSERT_TRUE(s.ok());
  std::vector<std::pair<std::string, std::string>> vars;
  // Each variable takes 50 bytes on the wire: "VAR1000=" is 8, the value 40 and CR LF 2. All 300
  // make 15000 bytes, more than the message may hold.
  for (int i = 0; i < 300; i++) vars.push_back({"VAR" + std::to_string(1000 + i), std::string(40, 'v')});
  set_environment(vars);
  set_log_history("log\n");
  run_result r = run_bugreport();
  s.join();
  ASSERT_EQ(r.rc, 0) << r.err.substr(0, 500);
  ASSERT_GT(s.received.size(), kCommands.size());
  ASSERT_EQ(s.received.compare(0, kCommands.size(), kCommands), 0);
  const std::string end = std::string(BUGREPORT_CUT_MARK) + "\r\n\r\n\r\n.\r\nQUIT\r\n";
  ASSERT_GE(s.received.size(), end.size());
  EXPECT_EQ(s.received.substr(s.received.size() - end.size()), end);
  // Takes off the commands in front and the six bytes of "QUIT\r\n" at the end. The closing
  // ".\r\n" stays and so counts towards the size limit.
  std::string message = s.received.substr(kCommands.size(), s.received.size() - kCommands.size() - 6);
  EXPECT_LE(message.size(), (size_t)BUGREPORT_BUF_SIZE);
  // The lower bound catches a cut that comes too early: less than two variable lines of space may
  // stay unused.
  EXPECT_GT(message.size(), (size_t)BUGREPORT_BUF_SIZE - 100);
  // Everything before the mark is whole lines: the log, the blank lines,
  // then complete variables in order.
  std::string body = message.substr(0, message.find(BUGREPORT_CUT_MARK));
  // Whole lines are added until the text is at least as long as the body. If the body had been cut
  // inside a line, this text would overshoot it and the comparison would fail.
  std::string expect = "log\r\n\r\n\r\n";
  int i = 0;
  while (expect.size() < body.size()) expect += "VAR" + std::to_string(1000 + i++) + "=" + std::string(40, 'v') + "\r\n";
  EXPECT_EQ(body, expect);
  EXPECT_GT(i, 100);
  EXPECT_LT(i, 300);
  EXPECT_NE(r.err.find(message), std::string::npos);
}

TEST_F(BugreportTest, OverlongReplyLineFailsAtOnce) {
  REQUIRE_NS();
  // 8191 bytes without a newline fill the reply buffer.  The server then
  // waits (up to 20 s) for the next command: a client that waits for the
  // end of the line hangs until then.  Whether the line ends later or not,
  // and whatever its code, the step fails at once with its server-error
  // code, and nothing more is sent.
  struct Case {
    const char *code;
    const char *tail;
    size_t step;
    const char *error;
  };
  // An accepting code such as 220 or 354 must fail as well, because the line was never seen to end
  // within the buffer.
  const Case cases[] = {
      {"220", "", 0, "E087"},
      {"554", "", 0, "E087"},
      {"220", "\r\n", 0, "E087"},
      {"250", "", 1, "E104"},
      {"354", "more\r\n", 4, "E155"},
  };
  for (const Case &c : cases) {
    // Three digits and 8188 fillers make exactly 8191 bytes.
    const std::string line = c.code + std::string(8191 - 3, 'x');
    std::vector<Step> script = happy_script();
    // Keeps one step after the overlong reply. A client that wrongly went on would find the server
    // reading, and its command would show up in `received`.
    script.resize(c.step + 2);
    script[c.step].reply = line + c.tail;
    StandIn s(script);
    ASSERT_TRUE(s.ok());
    long long start = now_ms();
    run_result r = run_bugreport();
    long long took = now_ms() - start;
    s.join();
    EXPECT_EQ(r.rc, -1) << c.code << c.step;
    EXPECT_LT(took, 10000) << "waited for the end of the line";
    // No echo of the line itself: no newline came within 8191 bytes.
    EXPECT_EQ(r.err.find("tcp_gets(): " + line), std::string::npos);
    EXPECT_NE(r.err.find(std::string("bugreport: ") + c.error + ": server error: " + line + "\n"),
              std::string::npos)
        << r.err.substr(0, 300);
    EXPECT_EQ(count(r.err, "bugreport: E"), 1);
    // The commands up to the failing step, and nothing after it.
    size_t commands = 0;
    // Moves past one command per completed step: 0 for the greeting, the end of the HELO line for
    // step 1, and all four commands for step 4.
    for (size_t i = 0; i < c.step; i++) commands = kCommands.find("\r\n", commands) + 2;
    EXPECT_EQ(s.received, kCommands.substr(0, commands)) << c.code << c.step;
  }
}

TEST_F(BugreportTest, MultiLineRepliesAreReadToTheirLastLine) {
  REQUIRE_NS();
  std::vector<Step> script = happy_script();
  // In SMTP a dash after the code announces another line, and a space marks the last one. If the
  // client stopped at the first line, it would take the second for the answer to its next command.
  script[0].reply = "220-first line\r\n220-second line\r\n220 ready\r\n";
  script[1].reply = "250-hello\r\n250 there\r\n";
  StandIn s(script);
  ASSERT_TRUE(s.ok());
  run_result r = run_bugreport();
  s.join();
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_NE(r.err.find("tcp_gets(): 80\ntcp_gets(): 220-first line\r\ntcp_gets(): 80\n"
                       "tcp_gets(): 220-second line\r\ntcp_gets(): 80\ntcp_gets(): 220 ready\r\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(s.received.substr(0, kCommands.size()), kCommands);
}

TEST_F(BugreportTest, EveryRefusalHasItsCode) {
  REQUIRE_NS();
  // Indexed by script step, from the greeting (E087) to the answer to the message (E200).
  const int codes[] = {87, 104, 121, 138, 155, 200};
  for (int step = 0; step < 6; step++) {
    std::vector<Step> script = happy_script();
    script.resize((size_t)step + 1);
    script[(size_t)step].reply = "554 refused here\r\n";
    StandIn s(script);
    ASSERT_TRUE(s.ok());
    run_result r = run_bugreport();
    s.join();
    char expect[128];
    snprintf(expect, sizeof expect, "bugreport: E%03d: server error: 554 refused here\r\n", codes[step]);
    EXPECT_EQ(r.rc, -1) << step;
    EXPECT_NE(r.err.find(expect), std::string::npos) << step << "\n" << r.err;
    EXPECT_EQ(count(r.err, "bugreport: E"), 1) << r.err;
    // Nothing is sent after the refusal (no QUIT either).
    EXPECT_EQ(s.received.find("QUIT"), std::string::npos);
  }
}

TEST_F(BugreportTest, ServerGoneWhileAReplyIsAwaitedGivesTheReadCode) {
  REQUIRE_NS();
  const int codes[] = {81, 98, 115, 132, 149, 194};
  for (int step = 0; step < 6; step++) {
    std::vector<Step> script = happy_script();
    script.resize((size_t)step + 1);
    script[(size_t)step].reply = "";
    script[(size_t)step].close_after = true;
    StandIn s(script);
    ASSERT_TRUE(s.ok());
    run_result r = run_bugreport();
    s.join();
    char expect[64];
    snprintf(expect, sizeof expect, "bugreport: E%03d: connection error\n", codes[step]);
    EXPECT_EQ(r.rc, -1);
    EXPECT_NE(r.err.find(expect), std::string::npos) << step << "\n" << r.err;
  }
}

TEST_F(BugreportTest, ServerGoneAfterAReplyFailsTheNextStep) {
  REQUIRE_NS();
  // The next command's write fails, or (when the reset has not come back
  // yet) the read of its reply does.
  const std::pair<int, int> codes[] = {{93, 98}, {110, 115}, {127, 132}, {144, 149}, {189, 194}};
  for (int step = 0; step < 5; step++) {
    std::vector<Step> script = happy_script();
    script.resize((size_t)step + 1);
    script[(size_t)step].close_after = true;
    StandIn s(script);
    ASSERT_TRUE(s.ok());
    run_result r = run_bugreport();
    s.join();
    char w[64], rd[64];
    snprintf(w, sizeof w, "bugreport: E%03d: connection error\n", codes[step].first);
    snprintf(rd, sizeof rd, "bugreport: E%03d: connection error\n", codes[step].second);
    EXPECT_EQ(r.rc, -1);
    EXPECT_TRUE(r.err.find(w) != std::string::npos || r.err.find(rd) != std::string::npos)
        << step << "\n" << r.err;
  }
}

TEST_F(BugreportTest, NoServerListening) {
  REQUIRE_NS();
  run_result r = run_bugreport();
  EXPECT_EQ(r.rc, -1);
  EXPECT_NE(r.err.find("bugreport: E076 cannot connect to server!\n"), std::string::npos) << r.err;
}

TEST_F(BugreportTest, SettingsNameTheServerAndTheMailbox) {
  REQUIRE_NS();
  StandIn s(happy_script());
  ASSERT_TRUE(s.ok());
  // The domain does not resolve: the fallback address is used.
  set_environment({{"VOK_REPORT_DOMAIN", "no-such-host.invalid"},
                   {"VOK_REPORT_ADDR", "127.0.0.1"},
                   {"VOK_REPORT_MAILBOX", "ops@example.test"}});
  run_result r = run_bugreport();
  s.join();
  ASSERT_EQ(r.rc, 0) << r.err;
  // HELO names the configured domain even though the connection went to the fallback address.
  const std::string commands =
      "HELO no-such-host.invalid\r\nMAIL FROM:<ops@example.test>\r\n"
      "RCPT TO:<ops@example.test>\r\nDATA\r\n";
  EXPECT_EQ(s.received.substr(0, commands.size()), commands);
}

TEST_F(BugreportTest, MailboxDefaultsToTheDomain) {
  REQUIRE_NS();
  StandIn s(happy_script());
  ASSERT_TRUE(s.ok());
  set_environment({{"VOK_REPORT_DOMAIN", "localhost"}});
  run_result r = run_bugreport();
  s.join();
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(s.received.substr(0, kCommands.size()), kCommands);
}

TEST_F(BugreportTest, SettingsThatWouldChangeTheCommandsAreIgnored) {
  REQUIRE_NS();
  StandIn s(happy_script());
  ASSERT_TRUE(s.ok());
  // A CR LF inside a setting would add a command line of its own. All three values must be
  // dropped, which leaves the default commands and a connection to the loopback.
  set_environment({{"VOK_REPORT_DOMAIN", "localhost\r\nRSET"},
                   {"VOK_REPORT_MAILBOX", "a@b>\r\nRCPT TO:<victim@c"},
                   {"VOK_REPORT_ADDR", "not an address"}});
  run_result r = run_bugreport();
  s.join();
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(s.received.substr(0, kCommands.size()), kCommands);
}

// Works on a socket pair rather than port 25, so it needs no private network and does not skip.
TEST(TcpGets, ReadsOneLineAndKeepsTheCarriageReturn) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  const char data[] = "250 ok\r\nrest";
  ASSERT_EQ(write(sv[1], data, sizeof data - 1), (ssize_t)(sizeof data - 1));
  char buf[64];
  StderrCapture cap;
  // "250 ok" and the CR make 7 bytes. The newline is consumed but not stored, and a zero ends the
  // string.
  EXPECT_EQ(tcp_gets(sv[0], buf, 63, 7), 7);
  EXPECT_STREQ(buf, "250 ok\r");
  // Four bytes without a newline fill a buffer of size 4: no zero, no echo.
  memset(buf, '#', sizeof buf);
  EXPECT_EQ(tcp_gets(sv[0], buf, 4, 8), 4);
  // The fifth byte is still the filler, which shows that nothing was written past the size given.
  EXPECT_EQ(std::string(buf, 5), "rest#");
  close(sv[1]);
  EXPECT_EQ(tcp_gets(sv[0], buf, 63, 9), -1);
  close(sv[0]);
  // The trace number is printed on every call, but the text is echoed only for a line that ended.
  // The full buffer and the closed peer therefore leave just their numbers, 8 and 9.
  EXPECT_EQ(cap.text(), "tcp_gets(): 7\ntcp_gets(): 250 ok\r\ntcp_gets(): 8\ntcp_gets(): 9\n");
}

}  // namespace

int main(int argc, char **argv) {
  // Before any thread: a network of our own, where port 25 is free.
  ns_ready = test_ns::private_tmp_and_net();
  // Read at once, before another call can change errno.
  if (!ns_ready) ns_error = strerror(errno);
  ::testing::InitGoogleTest(&argc, argv);
  // A missing namespace does not stop the program: the network tests report a skip and the
  // socket-pair test still runs.
  return RUN_ALL_TESTS();
}
