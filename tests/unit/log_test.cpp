// Log lines: exact bytes, cuts, errno, debug level, log file, call stack and
// the history ring with its drain.
#include "lib/log/log.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>

#include "lib/app/app.h"
#include "tests/unit/log_capture.h"

namespace {

// Runs body in a forked child, for state that cannot be put back (the debug
// level only rises, the log descriptor only changes).  body returns "" when
// all its checks held, otherwise what failed.
std::string in_child(const std::function<std::string()> &body) {
  // The child's verdict comes back through a pipe. An empty result exits 0 and writes nothing; a
  // failure text exits 1. The child shares no memory with the parent, so a gtest failure recorded
  // there would be lost.
  int p[2];
  if (pipe(p) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    close(p[0]);
    std::string r = body();
    // _exit() skips the exit handlers and stdio flushing inherited from the parent, which would
    // otherwise run a second time here. Status 2 means that the verdict itself could not be sent.
    if (write(p[1], r.data(), r.size()) < 0) _exit(2);
    _exit(r.empty() ? 0 : 1);
  }
  // The parent's copy of the write end has to go first: while it is open, read() below never
  // reports the end of the stream.
  close(p[1]);
  std::string out;
  char buf[512];
  // Reading comes before waitpid(): a child with more text than the pipe holds would block in
  // write() while the parent waited for its exit.
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) out.append(buf, (size_t)n);
  close(p[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A signal, such as that of a crash in body, is reported even when no text came. The next test
  // catches an exit status that nothing explains, for instance 2, so that "" is returned only for
  // a clean exit without text.
  if (!WIFEXITED(status)) return "child died: " + out;
  if (WEXITSTATUS(status) != 0 && out.empty()) return "child exit " + std::to_string(WEXITSTATUS(status));
  return out;
}

// Leaves the enclosing lambda with the failed condition as text, which in_child() hands to the
// parent. The lambda's return type is deduced, so its last statement has to be return
// std::string() and not return "".
#define CHILD_CHECK(cond) \
  do {                    \
    if (!(cond)) return std::string("line ") + std::to_string(__LINE__) + ": " #cond; \
  } while (0)

// The counters as the process started (constant-initialised, so reading them
// from a dynamic initialiser is safe).
const int g_initial_total = log_ring_total;
// Read before main() starts the tests, since later tests put bytes into the ring and move both
// counters.
const int g_initial_drained = log_ring_drained;

// Nothing puts bytes into the ring by default, not even the line writers.
TEST(LogRing, StaysEmptyWhileOnlyLinesAreWritten) {
  EXPECT_EQ(g_initial_total, 0);
  EXPECT_EQ(g_initial_drained, 0);
  LogCapture cap;
  ASSERT_TRUE(cap.ok());
  // Compared with a fresh reading and not with 0, because other tests in this process may already
  // have advanced the counter.
  int total = log_ring_total;
  dlog(0, "f", "x", 1, "a line");
  logfail(0, "f", "x", 2);
  logsyserr(0, "f", "x", 3);
  EXPECT_EQ(log_ring_total, total);
}

// The call is a function so that a case can set errno immediately before it logs; the comparison
// is made on the exact bytes.
struct LineCase {
  const char *name;
  std::function<void()> call;
  std::string expected;
};

TEST(LogLine, ExactBytesOneWritePerLine) {
  // Copied into a string, as strerror() may reuse its buffer on a later call.
  const std::string enoent = strerror(ENOENT);
  const LineCase cases[] = {
      {"dlog", [] { dlog(0, "f", "x", 7, "hello %d", 5); }, "  f(): x: 7: hello 5\n"},
      {"dlog own newline", [] { dlog(0, "f", "x", 7, "bye\n"); }, "  f(): x: 7: bye\n\n"},
      {"dlog empty message", [] { dlog(0, "f", "x", 7, "%s", ""); }, "  f(): x: 7: \n"},
      {"logfail", [] { logfail(0, "main", "main.cpp", 42); }, "  FAILED: main(): main.cpp: 42\n"},
      {"checkpoint", [] { checkpoint(0, "g", "y.cpp", 9); }, "  CHECKPOINT: g(): y.cpp: 9\n"},
      {"logsyserr",
       [] {
         errno = ENOENT;
         logsyserr(0, "h", "z.cpp", 3);
       },
       "  SYSERROR: h(): z.cpp: 3: " + enoent + "\n"},
      {"dprint", [] { dprint(0, "a%sb%d", "c", 1); }, "acb1"},
      {"dlog %m",
       [] {
         // %m takes its text from errno at the time of the call, so it is set as the last step
         // before dlog().
         errno = ENOENT;
         dlog(0, "f", "x", 1, "open failed!: %m");
       },
       "  f(): x: 1: open failed!: " + enoent + "\n"},
      {"dlog negative line", [] { dlog(0, "f", "x", -1, "m"); }, "  f(): x: -1: m\n"},
  };
  for (const auto &c : cases) {
    LogCapture cap;
    ASSERT_TRUE(cap.ok());
    c.call();
    auto w = cap.writes();
    // The capture keeps datagram boundaries, so a line sent in two pieces would show as two
    // records here, although its joined text would be right.
    ASSERT_EQ(w.size(), 1u) << c.name;
    EXPECT_EQ(w[0], c.expected) << c.name;
  }
}

// Control characters inside a message are escaped, so that no value that a
// message carries (a setting, a name) can write a line of its own.
TEST(LogLine, ControlCharactersInAMessageAreEscaped) {
  // A line feed that ends the message is left as it is, while earlier ones are escaped: "two\n\n"
  // keeps its last line feed, the one before it becomes a backslash and an n, and the writer then
  // adds its own newline.
  struct EscCase {
    const char *message;
    const char *line;
  } cases[] = {
      {"svr=a\n  f(): x: 9: forged", "  f(): x: 7: svr=a\\n  f(): x: 9: forged\n"},
      {"cr\rtab\tesc\x1b[2Jdel\x7f", "  f(): x: 7: cr\\rtab\\tesc\\x1b[2Jdel\\x7f\n"},
      {"\x01\x1f", "  f(): x: 7: \\x01\\x1f\n"},
      {"ends in its own line feed\n", "  f(): x: 7: ends in its own line feed\n\n"},
      {"two\n\n", "  f(): x: 7: two\\n\n\n"},
      {"utf-8 \xc3\xa9 and a backslash \\ stay", "  f(): x: 7: utf-8 \xc3\xa9 and a backslash \\ stay\n"},
  };
  for (const auto &c : cases) {
    LogCapture cap;
    ASSERT_TRUE(cap.ok());
    // The message goes in as an argument, not as the format, so that the case tests outside text
    // and not the expansion of the format.
    dlog(0, "f", "x", 7, "%s", c.message);
    EXPECT_EQ(cap.text(), c.line) << c.message;
  }
  // Escapes lengthen the message: the line is still cut at 298, without
  // its newline.
  LogCapture cap;
  // 200 line feeds become 400 characters. The full stop after them keeps the last one from
  // counting as the message's own ending. The 201 characters before escaping are below the message
  // limit of 254, so it is the line limit of 298 that cuts: 13 of prefix and 285 of message.
  std::string many(200, '\n');
  dlog(0, "f", "x", 7, "%s.", many.c_str());
  std::string line = cap.text();
  EXPECT_EQ(line.size(), 298u);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  // The other writers carry no outside text; dprint is free text.
  dprint(0, "a\nb");
  EXPECT_EQ(cap.text(), "a\nb");
}

// A pipe that nobody reads: no call waits, the lines it cannot take are
// counted, and once it is read again the next line tells how many were lost.
TEST(LogDescriptor, FullPipeDropsCountsAndTellsTheCountInTheNextLine) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  // A small pipe fills after fewer lines. The kernel rounds the size up to a whole page, so the
  // test relies on no exact capacity.
  fcntl(p[1], F_SETPIPE_SZ, 4096);
  int fd = log_fd();
  int saved = dup(fd);
  ASSERT_GE(saved, 0);
  // The write end is left in blocking mode. Nobody reads in this thread, so a log call that waited
  // for room would hang the test in the loop below.
  dup2(p[1], fd);
  unsigned before = log_lines_dropped();
  int written = 0;
  // Stops after 20 lost lines, so that the count is well above one; the bound of 1000 ends the
  // loop if nothing is ever dropped. The counter written advances once for each call, whether its
  // line was taken or lost.
  for (int i = 0; i < 1000 && log_lines_dropped() - before < 20; i++, written++)
    dlog(0, "f", "x", 7, "line %d of a log that is not read", i);
  unsigned dropped = log_lines_dropped() - before;
  EXPECT_GE(dropped, 20u) << "the pipe never filled";
  // A full pipe is a passing state: it must not be taken for a descriptor that was closed.
  EXPECT_EQ(log_fd_closed(), 0);
  // Read it empty; the next line follows the count, in one write.
  std::string got;
  char buf[8192];
  // The write ends are still open, so a blocking read() would wait for more once the pipe is
  // empty; without blocking it fails and ends the loop.
  fcntl(p[0], F_SETFL, O_NONBLOCK);
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) got.append(buf, (size_t)n);
  dlog(0, "f", "x", 8, "read again");
  std::string next;
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) next.append(buf, (size_t)n);
  // The real descriptor is put back ahead of the remaining checks, so that whatever they find,
  // later tests log to the right place.
  dup2(saved, fd);
  close(saved);
  close(p[0]);
  close(p[1]);
  size_t lines_in = (size_t)std::count(got.begin(), got.end(), '\n');
  // Each accepted line brings exactly one newline, so the two numbers add up only if no line was
  // lost uncounted, counted although it arrived, or cut short.
  EXPECT_EQ(lines_in + dropped, (size_t)written);
  EXPECT_EQ(next.rfind("  log_sink_write(): log_sink.cpp: ", 0), 0u) << next;
  EXPECT_NE(next.find(": " + std::to_string(dropped) +
                      " log lines dropped: the log could not take them at once\n"
                      "  f(): x: 8: read again\n"),
            std::string::npos)
      << next;
}

TEST(LogLine, EmptyDprintWritesNothing) {
  LogCapture cap;
  ASSERT_TRUE(cap.ok());
  dprint(0, "%s", "");
  // Checks the records and not text(): an empty datagram would be a record of its own in writes(),
  // while the joined text would hide it.
  EXPECT_TRUE(cap.writes().empty());
}

TEST(LogLine, MacrosCarryBaseNameAndFunction) {
  LogCapture cap;
  ASSERT_TRUE(cap.ok());
  // LOGFAIL() has to stay on the line directly below this one, or the expected number no longer
  // matches. The function is TestBody because gtest turns the body of a test into a method of that
  // name.
  int line = __LINE__ + 1;
  LOGFAIL();
  std::string expected = "  FAILED: TestBody(): log_test.cpp: " + std::to_string(line) + "\n";
  EXPECT_EQ(cap.text(), expected);
}

// The service's files pass file and line as one number (log_site); the
// others their name.  Both give the same line.
TEST(LogLine, SiteNumberNamesTheFileAndLineAsTheNameDoes) {
  // listed says whether log_site() can express the pair as a number. The cases probe both limits:
  // 65535 still fits the 16 bits of the line and 65536 does not, and a name that is merely the
  // beginning or the end of a listed one must not match.
  struct Case {
    const char *file;
    int line;
    bool listed;
  };
  for (const Case &c : {Case{"session.cpp", 1, true}, Case{"app.cpp", 65535, true},
                        Case{"sockaddr.cpp", 77, true}, Case{"log_test.cpp", 12, false},
                        Case{"session.cp", 12, false}, Case{"ession.cpp", 12, false},
                        Case{"session.cpp", 65536, false}}) {
    unsigned site = log_site(c.file, c.line);
    ASSERT_EQ(site != kLogNoSite, c.listed) << c.file << ":" << c.line;
    if (!c.listed) continue;
    // The upper half of the number is the byte offset of the name within kLogFiles, the lower 16
    // bits are the line.
    EXPECT_STREQ(kLogFiles + (site >> 16), c.file);
    EXPECT_EQ((int)(site & 0xffff), c.line);
    LogCapture cap;
    ASSERT_TRUE(cap.ok());
    // The same two lines are written by number and then by name. The two error lines can be
    // compared because the log calls leave errno as it was, so both carry the same text.
    dlog_at("f", site, "n=%d", 5);
    logsyserr_at("g", site);
    dlog_site("f", c.file, c.line, "n=%d", 5);
    logsyserr_site("g", c.file, c.line);
    std::vector<std::string> w = cap.writes();
    ASSERT_EQ(w.size(), 4u);
    EXPECT_EQ(w[0], "  f(): " + std::string(c.file) + ": " + std::to_string(c.line) + ": n=5\n");
    EXPECT_EQ(w[0], w[2]);
    EXPECT_EQ(w[1], w[3]);
  }
  // Every name in the list is found where it stands.
  for (size_t at = 0; at < sizeof kLogFiles; at += strlen(kLogFiles + at) + 1)
    EXPECT_EQ(log_site(kLogFiles + at, 3), (unsigned)at << 16 | 3u) << kLogFiles + at;
}

// call writes the line and full builds what it would be without the line limit, both from the same
// func and text. The expected record is the first limit bytes of full, or the whole of it when it
// is shorter.
struct CutCase {
  const char *name;
  std::function<void(const char *func, const char *text)> call;
  std::function<std::string(const std::string &func, const std::string &text)> full;
  size_t limit;  // longest text that survives, without terminator
};

// Lines longer than their buffer lose their end, newline included.
TEST(LogLine, LongLinesAreCutAtTheirLimit) {
  const std::string text(400, 'm');
  // Longer than 254 by itself, so the writers without a message are cut inside the function name:
  // logfail keeps its 10 leading characters and 244 of the name, checkpoint 14 and 240, logsyserr
  // 12 and 242.
  const std::string longfunc(280, 'F');
  const CutCase cases[] = {
      {"dlog message cut to 254, newline kept",
       [](const char *, const char *t) { dlog(0, "f", "x", 7, "%s", t); },
       [](const std::string &, const std::string &t) {
         // 13 of prefix, 254 of message and the newline make 268, which is below 298, so here the
         // message limit alone applies.
         return "  f(): x: 7: " + t.substr(0, 254) + "\n";
       },
       298},
      {"dlog line cut to 298",
       [&](const char *, const char *t) { dlog(0, longfunc.c_str() + 200, "x", 7, "%s", t); },
       [&](const std::string &, const std::string &t) {
         // With 80 characters of name the prefix is 92 long. 92 + 254 + 1 is 347, so the line
         // limit applies as well: 206 characters of the message survive and the newline is lost.
         return "  " + longfunc.substr(200) + "(): x: 7: " + t.substr(0, 254) + "\n";
       },
       298},
      {"dprint cut to 254", [](const char *, const char *t) { dprint(0, "%s", t); },
       [](const std::string &, const std::string &t) { return t; }, 254},
      {"logfail cut to 254", [](const char *f, const char *) { logfail(0, f, "x", 7); },
       [](const std::string &f, const std::string &) { return "  FAILED: " + f + "(): x: 7\n"; },
       254},
      {"checkpoint cut to 254", [](const char *f, const char *) { checkpoint(0, f, "x", 7); },
       [](const std::string &f, const std::string &) { return "  CHECKPOINT: " + f + "(): x: 7\n"; },
       254},
      {"logsyserr cut to 254",
       [](const char *f, const char *) {
         errno = EPERM;
         logsyserr(0, f, "x", 7);
       },
       [](const std::string &f, const std::string &) {
         return "  SYSERROR: " + f + "(): x: 7: " + strerror(EPERM) + "\n";
       },
       254},
  };
  for (const auto &c : cases) {
    LogCapture cap;
    ASSERT_TRUE(cap.ok());
    c.call(longfunc.c_str(), text.c_str());
    auto w = cap.writes();
    ASSERT_EQ(w.size(), 1u) << c.name;
    std::string full = c.full(longfunc, text);
    std::string expected = full.substr(0, c.limit);
    EXPECT_EQ(w[0], expected) << c.name;
  }
  // The first case is the message limit alone: 13 + 254 + newline.
  LogCapture cap;
  dlog(0, "f", "x", 7, "%s", text.c_str());
  EXPECT_EQ(cap.text().size(), 13u + 254u + 1u);
  // And with a long prefix the whole line stops at 298 without newline.
  dlog(0, longfunc.c_str() + 200, "x", 7, "%s", text.c_str());
  std::string line = cap.text();
  EXPECT_EQ(line.size(), 298u);
  EXPECT_NE(line.back(), '\n');
}

TEST(LogLine, ErrnoSurvivesEveryCall) {
  // The first five write text and flush_log_msg() has none to write; the count of 5 dropped lines
  // further down depends on this list.
  const std::function<void()> calls[] = {
      [] { dlog(0, "f", "x", 1, "%m %d", 1); },
      [] { logsyserr(0, "f", "x", 1); },
      [] { logfail(0, "f", "x", 1); },
      [] { checkpoint(0, "f", "x", 1); },
      [] { dprint(0, "%m"); },
      [] { flush_log_msg(); },
  };
  {
    LogCapture cap;
    for (auto &call : calls) {
      // Set anew for each call, so that one call which changes errno does not make the following
      // ones fail too.
      errno = EACCES;
      call();
      EXPECT_EQ(errno, EACCES);
    }
  }
  // Also when the write itself fails: the log descriptor is a read-only end.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  int fd = log_fd();
  int saved = dup(fd);
  // Writing to the read end of a pipe fails with EBADF, a value different from the ENOENT set
  // below, so a leaked error would be noticed.
  dup2(p[0], fd);
  for (auto &call : calls) {
    errno = ENOENT;
    call();
    EXPECT_EQ(errno, ENOENT);
  }
  // Has to happen before the next LogCapture is made, since that saves whatever the log descriptor
  // is at that moment and restores it at its end.
  dup2(saved, fd);
  close(saved);
  close(p[0]);
  close(p[1]);
  // Those lines were dropped and counted: the next line that can be
  // written tells how many (the dprint text too), in one write with it.
  LogCapture cap;
  dlog(0, "f", "x", 2, "after");
  auto w = cap.writes();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_TRUE(w[0].find(": 5 log lines dropped: the log could not take them at once\n"
                        "  f(): x: 2: after\n") != std::string::npos)
      << w[0];
  // Telling the count clears it: the line after the notice is plain again.
  dlog(0, "f", "x", 3, "plain again");
  EXPECT_EQ(cap.text(), "  f(): x: 3: plain again\n");
}

TEST(LogLine, SyserrorAfterFailedOpen) {
  LogCapture cap;
  ASSERT_TRUE(cap.ok());
  int fd = open("/nonexistent-dir-of-log-test/file", O_RDONLY);
  ASSERT_LT(fd, 0);
  // Kept in a variable because cap.text() ends on a recv() that fails and so changes errno itself.
  int err = errno;
  logsyserr(0, "f", "x", 11);
  EXPECT_EQ(errno, err);
  EXPECT_EQ(cap.text(), std::string("  SYSERROR: f(): x: 11: ") + strerror(err) + "\n");
}

TEST(LogLevel, RaisesOnlyAndDropsLowerLevels) {
  std::string r = in_child([] {
    LogCapture cap;
    CHILD_CHECK(cap.ok());
    // set_debug_level() returns the level now in force, not the one asked for: -5 leaves 0, and
    // asking for 0 after 1 still gives 1.
    CHILD_CHECK(set_debug_level(0) == 0);
    CHILD_CHECK(set_debug_level(-5) == 0);
    CHILD_CHECK(set_debug_level(1) == 1);
    dlog(0, "f", "x", 1, "dropped");
    // Error and failure lines have no exemption: at level 1 a call made with level 0 is dropped
    // whichever writer it uses.
    logsyserr(0, "f", "x", 1);
    logfail(0, "f", "x", 1);
    checkpoint(0, "f", "x", 1);
    dprint(0, "dropped");
    CHILD_CHECK(cap.writes().empty());
    // A line whose level equals the one in force is kept; only lower ones are dropped, as 2 is
    // below when the level is 3.
    dlog(1, "f", "x", 1, "kept");
    CHILD_CHECK(cap.text() == "  f(): x: 1: kept\n");
    CHILD_CHECK(set_debug_level(0) == 1);
    CHILD_CHECK(set_debug_level(3) == 3);
    dlog(2, "f", "x", 1, "dropped");
    CHILD_CHECK(cap.writes().empty());
    // A dropped line must leave errno alone too, since callers log between a failed call and their
    // own look at errno.
    errno = EINTR;
    dlog(0, "f", "x", 1, "dropped");
    CHILD_CHECK(errno == EINTR);
    return std::string();
  });
  EXPECT_EQ(r, "");
}

TEST(LogFile, TruncatesWithMode0600AndKeepsOldDescriptorOnFailure) {
  std::string r = in_child([] {
    char dir[] = "/tmp/log_test.XXXXXX";
    CHILD_CHECK(mkdtemp(dir) != nullptr);
    std::string path = std::string(dir) + "/log";
    // With no mask, the 0600 checked below can only come from the mode that set_log_file() asks
    // for. The change stays within the child.
    umask(0);
    int old = log_fd();
    CHILD_CHECK(old == 2);
    // The directory does not exist, so the open fails; logging has to go on through the descriptor
    // it had.
    CHILD_CHECK(set_log_file((std::string(dir) + "/missing/log").c_str()) == -1);
    CHILD_CHECK(log_fd() == old);

    CHILD_CHECK(set_log_file(path.c_str()) == 0);
    CHILD_CHECK(log_fd() != old);
    CHILD_CHECK(fcntl(old, F_GETFD) != -1);  // the previous one stays open
    struct stat st;
    CHILD_CHECK(stat(path.c_str(), &st) == 0);
    CHILD_CHECK((st.st_mode & 0777) == 0600);
    dlog(0, "f", "x", 1, "first");
    errno = EBADF;
    flush_log_msg();
    CHILD_CHECK(errno == EBADF);

    // Opening the same path again truncates it.
    CHILD_CHECK(set_log_file(path.c_str()) == 0);
    dlog(0, "f", "x", 2, "second");
    // Zero-filled and read one byte short of its size, so the content is always terminated for the
    // comparison. The whole content is compared, and "first" would show if the second open had
    // appended.
    char buf[128] = {};
    int fd = open(path.c_str(), O_RDONLY);
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    CHILD_CHECK(n > 0);
    CHILD_CHECK(std::string(buf) == "  f(): x: 2: second\n");
    unlink(path.c_str());
    rmdir(dir);
    return std::string();
  });
  EXPECT_EQ(r, "");
}

// Never called: the call stack tests need just two distinct function addresses as entries.
void fn_a() {}
void fn_b() {}

TEST(LogCallStack, PushPopAndMismatchedExit) {
  // Depths are checked relative to the starting one, so entries already on the stack do no harm.
  int base = log_call_depth;
  const void *a = reinterpret_cast<const void *>(&fn_a);
  const void *b = reinterpret_cast<const void *>(&fn_b);
  // The result is the new depth, so the entry just made sits at index result - 1.
  EXPECT_EQ(log_function_enter(a), base + 1);
  EXPECT_EQ(log_function_enter(b), base + 2);
  EXPECT_EQ(log_call_stack[base], a);
  EXPECT_EQ(log_call_stack[base + 1], b);
  log_function_exit(a);  // not on top: nothing changes
  EXPECT_EQ(log_call_depth, base + 2);
  log_function_exit(b);
  EXPECT_EQ(log_call_depth, base + 1);
  log_function_exit(a);
  EXPECT_EQ(log_call_depth, base);
  log_function_exit(a);  // empty stack: nothing changes
  EXPECT_EQ(log_call_depth, base);
}

TEST(LogCallStack, FullStackStillRunsAndKeepsOutermostEntries) {
  // The loop below fills the stack to exactly its capacity, which works only from an empty one.
  ASSERT_EQ(log_call_depth, 0);
  const void *a = reinterpret_cast<const void *>(&fn_a);
  const void *b = reinterpret_cast<const void *>(&fn_b);
  for (int i = 0; i < LOG_CALL_STACK_MAX; i++) ASSERT_EQ(log_function_enter(a), i + 1);
  // Beyond the capacity: non-zero (the callback runs), not recorded.
  EXPECT_EQ(log_function_enter(b), LOG_CALL_STACK_MAX);
  EXPECT_EQ(log_function_enter(a), LOG_CALL_STACK_MAX);
  EXPECT_EQ(log_call_depth, LOG_CALL_STACK_MAX);
  // The two unrecorded exits leave the recorded 256 alone, even though the
  // top entry is the same function as the inner one.
  log_function_exit(a);
  log_function_exit(b);
  EXPECT_EQ(log_call_depth, LOG_CALL_STACK_MAX);
  // The two surplus exits have been used up above, so from here each exit removes one recorded
  // entry and the stack ends empty for the tests that follow.
  for (int i = 0; i < LOG_CALL_STACK_MAX; i++) log_function_exit(a);
  EXPECT_EQ(log_call_depth, 0);
}

class LogRingTest : public ::testing::Test {
 protected:
  // The ring, its counters and the registrations outlive a test. By now the test's LogCapture is
  // gone, but the descriptor number is the same, so a drain left registered is still found under
  // it. Setting drained to total discards pending bytes, and the next test starts with nothing
  // waiting.
  void TearDown() override {
    int fd = log_fd();
    while (unregister_sock(fd, nullptr, log_ring_drain) >= 0) {
    }
    log_ring_drained = log_ring_total;
  }
  // Letters in steps of 7 repeat after 26 bytes, so neighbouring bytes differ and a piece taken
  // from the wrong ring position shows. Seed 3 begins d, k, r. Being one ring size off shifts the
  // letters too, as 4096 is no multiple of 26.
  static std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = (char)('a' + (i * 7 + seed) % 26);
    return s;
  }
};

TEST_F(LogRingTest, DrainWritesPendingBytesAndUnregisters) {
  LogCapture cap;
  ASSERT_TRUE(cap.ok());
  int total0 = log_ring_total;
  ASSERT_EQ(log_ring_drained, total0);
  log_ring_put("hello ring\n", 11);
  EXPECT_EQ(log_ring_total, total0 + 11);
  // The drain is registered as the event loop would have it, because its own removal once nothing
  // is pending is part of what is checked. The call below is direct, so the test needs no loop.
  ASSERT_GE(register_sock(log_fd(), POLLOUT, nullptr, log_ring_drain), 0);
  log_ring_drain(nullptr, APP_EV_WRITE, log_fd());
  auto w = cap.writes();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0], "hello ring\n");
  EXPECT_EQ(log_ring_drained, log_ring_total);
  EXPECT_EQ(find_registered_sock(log_fd(), nullptr, log_ring_drain), -1);
}

TEST_F(LogRingTest, DrainStopsAtTheRingEndAndContinuesFromIndexZero) {
  LogCapture cap;
  ASSERT_TRUE(cap.ok());
  // Bring the write position to 4000 within the ring.
  unsigned at = (unsigned)log_ring_total % LOG_RING_SIZE;
  // From position 11, for example, (4096 + 4000 - 11) % 4096 gives 3989 bytes, which end at 4000.
  // Adding the ring size keeps the difference from going below zero when the position is already
  // past 4000.
  std::string filler((LOG_RING_SIZE + 4000 - at) % LOG_RING_SIZE, '.');
  log_ring_put(filler.data(), filler.size());
  // The filler counts as written, so the drain starts at 4000 and does not send it.
  log_ring_drained = log_ring_total;
  std::string data = pattern(200, 3);
  log_ring_put(data.data(), data.size());
  ASSERT_GE(register_sock(log_fd(), POLLOUT, nullptr, log_ring_drain), 0);
  log_ring_drain(nullptr, APP_EV_WRITE, log_fd());
  auto w = cap.writes();
  ASSERT_EQ(w.size(), 1u);
  // 96 bytes lie between 4000 and the ring's end. One call makes one contiguous write, so the
  // other 104, stored from index 0, wait for the next call, and the drain has to stay registered
  // for them.
  EXPECT_EQ(w[0], data.substr(0, 96));
  EXPECT_GE(find_registered_sock(log_fd(), nullptr, log_ring_drain), 0);
  log_ring_drain(nullptr, APP_EV_WRITE, log_fd());
  w = cap.writes();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0], data.substr(96));
  EXPECT_EQ(find_registered_sock(log_fd(), nullptr, log_ring_drain), -1);
}

TEST_F(LogRingTest, OverflowReportsAndKeepsTheLast4096Bytes) {
  LogCapture cap;  // the log descriptor is standard error here, so both land
  ASSERT_TRUE(cap.ok());
  ASSERT_EQ(log_fd(), 2);
  // The cast keeps the remainder between 0 and 4095 even when the counter has wrapped to a
  // negative value.
  unsigned at = (unsigned)log_ring_total % LOG_RING_SIZE;
  std::string filler((LOG_RING_SIZE - at) % LOG_RING_SIZE, '.');
  log_ring_put(filler.data(), filler.size());
  log_ring_drained = log_ring_total;
  // 5000 bytes from index 0 overwrite their own first 904. What is left runs from byte 904 to
  // 4999: the first drain reports the loss and writes the 3192 bytes up to the ring's end, the
  // second writes the last 904 from index 0 without a further report.
  std::string data = pattern(5000, 11);
  log_ring_put(data.data(), data.size());
  ASSERT_GE(register_sock(log_fd(), POLLOUT, nullptr, log_ring_drain), 0);
  log_ring_drain(nullptr, APP_EV_WRITE, log_fd());
  auto w = cap.writes();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0], "log buffer overflow!\n");
  EXPECT_EQ(w[1], data.substr(904, LOG_RING_SIZE - 904));
  log_ring_drain(nullptr, APP_EV_WRITE, log_fd());
  w = cap.writes();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0], data.substr(LOG_RING_SIZE));
  EXPECT_EQ(log_ring_drained, log_ring_total);
  EXPECT_EQ(find_registered_sock(log_fd(), nullptr, log_ring_drain), -1);
}

TEST_F(LogRingTest, WriteErrorKeepsTheDrainRegistered) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  int fd = log_fd();
  int saved = dup(fd);
  dup2(p[0], fd);  // read-only: write() fails with EBADF
  int drained = log_ring_drained;
  log_ring_put("xyz", 3);
  ASSERT_GE(register_sock(fd, POLLOUT, nullptr, log_ring_drain), 0);
  // Zero cannot come from the failing write(), so the check after the drain shows that it put
  // errno back.
  errno = 0;
  log_ring_drain(nullptr, APP_EV_WRITE, fd);
  EXPECT_EQ(errno, 0);
  dup2(saved, fd);
  close(saved);
  close(p[0]);
  close(p[1]);
  // Nothing counts as drained after a failed write, so the three bytes stay pending and the
  // registration lets a later turn try them again. TearDown() removes both.
  EXPECT_EQ(log_ring_drained, drained);
  EXPECT_GE(find_registered_sock(fd, nullptr, log_ring_drain), 0);
}

TEST_F(LogRingTest, DrainRunsFromTheEventLoop) {
  LogCapture cap;
  ASSERT_TRUE(cap.ok());
  log_ring_put("via loop", 8);
  ASSERT_GE(register_sock(log_fd(), POLLOUT, nullptr, log_ring_drain), 0);
  // Nothing calls the drain by hand here: one turn of the loop has to find the descriptor writable
  // and run it.
  _app_schedule();
  EXPECT_EQ(cap.text(), "via loop");
  EXPECT_EQ(log_ring_drained, log_ring_total);
  EXPECT_EQ(find_registered_sock(log_fd(), nullptr, log_ring_drain), -1);
}

TEST_F(LogRingTest, CountersWrapWithoutLosingTheRingPosition) {
  LogCapture cap;
  ASSERT_TRUE(cap.ok());
  // INT_MAX - 9 is 4095 - 9 modulo 4096, so the 20 bytes wrap the ring and
  // the counters at once.
  log_ring_total = INT_MAX - 9;
  // Both counters move together, so nothing is pending before the put.
  log_ring_drained = INT_MAX - 9;
  std::string data = pattern(20, 5);
  log_ring_put(data.data(), data.size());
  // Compared as unsigned, where going past INT_MAX is defined; as an int the counter is now
  // negative.
  EXPECT_EQ((unsigned)log_ring_total, (unsigned)INT_MAX + 11u);
  ASSERT_GE(register_sock(log_fd(), POLLOUT, nullptr, log_ring_drain), 0);
  // Two calls, one on each side of the ring's end: 10 bytes from index 4086 and 10 from index 0.
  // The pending amount has to come out as 20 although total is now a smaller int than drained.
  log_ring_drain(nullptr, APP_EV_WRITE, log_fd());
  log_ring_drain(nullptr, APP_EV_WRITE, log_fd());
  EXPECT_EQ(cap.text(), data);
  EXPECT_EQ(log_ring_drained, log_ring_total);
  EXPECT_EQ(find_registered_sock(log_fd(), nullptr, log_ring_drain), -1);
}

}  // namespace
