// Log lines of the library and the service.
//
// Every line is formatted into a stack buffer and handed over with one
// system call that never waits.  No call allocates, and no call changes
// errno, so a caller may log a failure and still look at the error of the
// call that failed.  The line writers may be called from a signal handler
// (they share no buffer); the call stack and the history ring belong to the
// loop's thread.
//
// A line is dropped when its level is below the debug level (0 at start).
// A text longer than its buffer is cut at the end of the buffer, so a cut
// line loses its end, newline included.  Control characters inside a
// message (a line feed in a setting, say) are written escaped ("\n",
// "\r", "\t", "\x1b"), so that no message can begin a line of its own;
// only a line feed that ends the message stays as it is.
//
// The log never holds up its caller.  The log descriptor is written only
// when it can take the line at once (a socket with MSG_DONTWAIT, anything
// else after a poll() that does not wait); a line it cannot take is
// dropped and counted, and the next line that is written has a line with
// the count in front of it ("<n> log lines dropped: ...").  Once a write
// fails with EPIPE (the reader of a pipe has gone) the descriptor is not
// written again until set_log_file() names another, so that a broken
// standard error cannot make the SIGPIPE handler's own line raise the next
// SIGPIPE.  A partial write is not completed.
#ifndef VOK_LOG_LOG_H
#define VOK_LOG_LOG_H

#include <stddef.h>

// Base name of the current source file, for the "file" field of log lines.
#ifdef __FILE_NAME__
#define LOG_FILE __FILE_NAME__
#else
#define LOG_FILE __FILE__
#endif

// Format checking that accepts "%m": g++ knows it only as gnu_printf, clang
// (the fuzzing build) only as printf, where it accepts %m on Linux.
#if defined(__clang__)
#define LOG_PRINTF_FORMAT(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define LOG_PRINTF_FORMAT(fmt, args) __attribute__((format(gnu_printf, fmt, args)))
#endif

enum {
  LOG_MESSAGE_MAX = 254,  // characters of a dlog message kept; the rest is cut
};

// dlog: "  %s(): %s: %d: %s\n" with func, file, line and the message that
// fmt and its arguments format to (printf rules; "%m" is the text of errno
// as it was at the call).  The message is cut to 254 characters and the
// whole line to 298.  A message ending in "\n" gives a line ending in two.
void dlog(int level, const char *func, const char *file, int line, const char *fmt, ...)
    LOG_PRINTF_FORMAT(5, 6);
// logsyserr: "  SYSERROR: %s(): %s: %d: %s\n", the last field being the
// system's text for errno at the call.  At most 254 characters.
void logsyserr(int level, const char *func, const char *file, int line);
// logfail: "  FAILED: %s(): %s: %d\n".  At most 254 characters.
void logfail(int level, const char *func, const char *file, int line);
// checkpoint: "  CHECKPOINT: %s(): %s: %d\n".  At most 254 characters.
void checkpoint(int level, const char *func, const char *file, int line);
// dprint: the formatted text alone (at most 254 characters), no prefix and
// no newline added; an empty text writes nothing.  "%m" is accepted.  Free
// text: written as it stands, control characters included.
void dprint(int level, const char *fmt, ...) LOG_PRINTF_FORMAT(2, 3);

// logsyserr with what failed named before the error text:
// "  SYSERROR: %s(): %s: %d: %s: %s\n" (what escaped as a message is).
void logsyserr_about(int level, const char *func, const char *file, int line, const char *what);

// Copies text into out (room bytes, always terminated) with its control
// characters escaped as in a log line, a line feed at its end too: for
// outside text that goes elsewhere (standard error).  Returns the length.
size_t log_escape(char *out, size_t room, const char *text);

// Severities of lines, with the numbers of the system log.  They show only
// in the opt-in forms of the log (set_log_time(), set_log_syslog()) and
// when standard error is the journal (log_journal_detect()); the plain
// line is the same whatever its severity.  A line's kind gives its
// severity, so that no call site needs to name one: dlog and dprint lines
// are info, logsyserr and logfail lines err, checkpoint lines debug.
// dlog_sev names another: a warning, or debug for the routine lines that
// every keep-alive writes.
enum {
  LOG_SEV_ERR = 3,
  LOG_SEV_WARNING = 4,
  LOG_SEV_NOTICE = 5,
  LOG_SEV_INFO = 6,
  LOG_SEV_DEBUG = 7,
};
// dlog with a severity other than info: the same line.
void dlog_sev(int severity, int level, const char *func, const char *file, int line,
              const char *fmt, ...) LOG_PRINTF_FORMAT(6, 7);

// dlog, dlog_sev and logsyserr at level 0, for the macros below: a level
// fewer to pass at each of the program's many call sites.
void dlog_site(const char *func, const char *file, int line, const char *fmt, ...)
    LOG_PRINTF_FORMAT(4, 5);
void dlog_sev_site(int severity, const char *func, const char *file, int line, const char *fmt,
                   ...) LOG_PRINTF_FORMAT(5, 6);
void logsyserr_site(const char *func, const char *file, int line);

// The file and line of a call site in one number, for the service's own
// files: the offset of the file's name in kLogFiles times 65536 plus the
// line, worked out while compiling, so that a call site loads one constant
// instead of a pointer and a number.  A file that is not listed (the tools,
// the tests) passes its name as before: kLogNoSite.
inline constexpr char kLogFiles[] =
    "app.cpp\0app_init.cpp\0callback.cpp\0channels.cpp\0clean_stop.cpp\0defaults_file.cpp\0"
    "gateway.cpp\0hangup.cpp\0instance_lock.cpp\0line_stats.cpp\0main.cpp\0mmon.cpp\0net.cpp\0"
    "net_utils.cpp\0netif.cpp\0options.cpp\0relay.cpp\0server_guard.cpp\0server_lookup.cpp\0"
    "session.cpp\0signal_event.cpp\0status.cpp\0syscfg_link.cpp\0uart.cpp\0usage.cpp\0"
    "utils.cpp\0resolver.cpp\0status_report.cpp\0timer.cpp\0syscfg.cpp\0syscfg_query.cpp\0"
    "log_sink.cpp\0proto.cpp\0scheduler.cpp\0unix_bind.cpp\0sockaddr.cpp";
inline constexpr unsigned kLogNoSite = 0xffffffffu;

constexpr unsigned log_site(const char *file, int line) {
  size_t len = 0;
  while (file[len]) len++;
  if (line < 0 || line > 0xffff) return kLogNoSite;
  for (size_t at = 0; at + len < sizeof kLogFiles; at++) {
    if (at > 0 && kLogFiles[at - 1] != 0) continue;
    size_t i = 0;
    while (i < len && kLogFiles[at + i] == file[i]) i++;
    if (i == len && kLogFiles[at + len] == 0) return (unsigned)at << 16 | (unsigned)line;
  }
  return kLogNoSite;
}

// dlog_site, dlog_sev_site and logsyserr_site with the file and line of
// log_site().
void dlog_at(const char *func, unsigned site, const char *fmt, ...) LOG_PRINTF_FORMAT(3, 4);
void dlog_sev_at(int severity, const char *func, unsigned site, const char *fmt, ...)
    LOG_PRINTF_FORMAT(4, 5);
void logsyserr_at(const char *func, unsigned site);

// One of the two calls, chosen while compiling by whether the file is listed.
#define LOG_AT_SITE(listed, unlisted)                                        \
  do {                                                                       \
    constexpr unsigned log_site_ = log_site(LOG_FILE, __LINE__);             \
    if constexpr (log_site_ != kLogNoSite) listed; else unlisted;            \
  } while (0)

// The usual forms: level 0, the caller's function, file and line.
#define DLOG(...)                                           \
  LOG_AT_SITE(dlog_at(__func__, log_site_, __VA_ARGS__),    \
              dlog_site(__func__, LOG_FILE, __LINE__, __VA_ARGS__))
#define DLOG_SEV(severity, ...)                                        \
  LOG_AT_SITE(dlog_sev_at(severity, __func__, log_site_, __VA_ARGS__), \
              dlog_sev_site(severity, __func__, LOG_FILE, __LINE__, __VA_ARGS__))
// A routine line (one per keep-alive and line, say): debug priority.
#define DLOG_DEBUG(...) DLOG_SEV(LOG_SEV_DEBUG, __VA_ARGS__)
#define LOGSYSERR() \
  LOG_AT_SITE(logsyserr_at(__func__, log_site_), logsyserr_site(__func__, LOG_FILE, __LINE__))
#define LOGSYSERR_ABOUT(what) logsyserr_about(0, __func__, LOG_FILE, __LINE__, what)
#define LOGFAIL() logfail(0, __func__, LOG_FILE, __LINE__)
#define CHECKPOINT() checkpoint(0, __func__, LOG_FILE, __LINE__)

// A level above 0 becomes the debug level (lines below it are dropped);
// 0 or less leaves it.  Returns the level in force.  The level never comes
// back down to 0.
int set_debug_level(int level);
// Opens path (O_WRONLY | O_CREAT | O_TRUNC, mode 0600) as the new log
// descriptor, which is written even if the previous one had broken; the
// previous one is left open.  Returns 0, or -1 (errno from
// open()) with the old descriptor kept.
int set_log_file(const char *path);
// The current log descriptor (2 unless set_log_file() changed it).
int log_fd(void);
// fsync() of the log descriptor, after what waits for the system log was
// sent or, when it cannot take it, written to the descriptor (the exit
// handler calls it); errno is kept.
void flush_log_msg(void);

// Opt-in forms of the log (log_sink.cpp).  Both apply to the lines of dlog,
// dlog_sev, logsyserr, logfail and checkpoint; dprint's free text always
// goes to the descriptor as it stands.
//
// With time stamps on, each line on the descriptor is preceded by its UTC
// time to the millisecond and its severity, padded to 8 characters:
//   "2024-05-01T10:41:07.123Z notice    cli_...(): ...\n"
// UTC, so that logs kept for months compare across daylight-saving changes
// and the stamp can be formatted inside a signal handler.
void set_log_time(int on);
// Standard error is the journal when JOURNAL_STREAM (set by the service
// manager) names its device and inode, and it is the log descriptor: each
// line then begins with its severity as "<N>" (sd-daemon(3)), so that the
// journal files it at that priority.  Returns 1 when it is (and the
// prefix is on), 0 otherwise.  set_log_file() turns the prefix off.
int log_journal_detect(void);
// The "<N>" prefix on or off, whatever the descriptor is (for tests).
void set_log_journal(int on);
// Sends each line to the system log instead of the descriptor: one record
// "<PRI>ident[pid]: text" (facility daemon, the line's severity, no leading
// blanks, no line end) to the Unix socket at path (null: "/dev/log"),
// without ever waiting for it.  The socket may be of either kind: a
// datagram socket takes one record per datagram; a daemon that listens on
// a stream socket (connect() fails with EPROTOTYPE on a datagram socket)
// gets each record followed by a NUL byte, as the C library frames them.
// A line the system log does not take at once (its queue full) waits in a
// queue of 64 kB, in order, and goes out as the socket drains: the loop
// watches the socket for writability (log_syslog_drain) while lines wait,
// and every new line first sends what waits.  Only a line that does not
// fit into the queue is dropped and counted like a line the descriptor
// cannot take; the count goes in front of the next line.  While there is no
// system log (no socket there yet, the daemon gone), lines go to the
// descriptor, so that nothing is lost while the log daemon is down, and one
// line on the descriptor says so ("the system log /dev/log cannot be
// reached: ..."), again only after the system log has been reached in
// between; the socket is connected again at the next line.  ident null
// switches syslog off.  Returns 0, or -1 when no socket can be had (errno
// kept from socket()).
int set_log_syslog(const char *ident, const char *path);
// Closes the connection to the system log and opens it afresh (for
// SIGHUP, after the log daemon was restarted or replaced).  0 when it is
// reached, -1 when syslog is off or the system log cannot be reached (the
// lines then go to the descriptor, as above).
int log_syslog_reopen(void);
// 1 when syslog is on (set_log_syslog() with an ident), whether or not the
// system log is reached now.
int log_syslog_on(void);
// 1 when syslog is on and its socket is connected now.
int log_syslog_connected(void);
// Registry callback (the system log's socket, POLLOUT, null object; its
// arguments are ignored): sends what waits in the queue as far as the
// socket takes it, and stops watching once the queue is empty.  Lines that
// wait when the system log has gone go to the descriptor.
void log_syslog_drain(void *object, int bits, int fd);
// Bytes waiting in the queue (each line costs its length and 3).
size_t log_syslog_queued(void);
// The queue's size, at most (and by default) 65536 bytes; for tests.  Not
// changed while lines wait.  0: the default.
void set_log_syslog_queue_size(size_t bytes);

// A signal handler that logs brackets its lines with these, so that they
// touch nothing the interrupted code may be changing: a line is then sent
// at once or dropped and counted, never queued.
void log_handler_enter(void);
void log_handler_exit(void);

// Log lines dropped since the start because their destination could not
// take them at once (a full pipe or queue) or was gone (a broken pipe).
unsigned log_lines_dropped(void);
// 1 once the log descriptor is no longer written (a write failed with EPIPE).
int log_fd_closed(void);

// Logged call stack: which loop and scheduler callbacks are running, the
// innermost last, for a diagnostic dump.  The loop and the scheduler push
// the callback they are about to run, run it when the result is non-zero,
// and pop it afterwards.
//
// log_function_enter pushes func and returns the new depth (always >= 1).
// On a full stack (256 entries) func is not recorded and 256 is returned:
// the callback still runs, the dump shows the outermost 256 entries.
int log_function_enter(const void *func);
// Pops func when it is the top entry; otherwise changes nothing.  The exit
// of an entry that enter could not record pops nothing (enter and exit must
// come in nested pairs for this to hold).
void log_function_exit(const void *func);
enum { LOG_CALL_STACK_MAX = 256 };
extern const void *log_call_stack[LOG_CALL_STACK_MAX];
extern int log_call_depth;

// Log history ring (4096 bytes): byte k of the history is at k % 4096.  The
// counters wrap modulo 2^32 (compare them as unsigned differences).
enum { LOG_RING_SIZE = 4096 };
extern unsigned char log_ring[LOG_RING_SIZE];
extern int log_ring_total;    // bytes ever put into the ring
extern int log_ring_drained;  // of those, bytes written to the log descriptor
// Appends len bytes to the history ring; only the last 4096 survive.  It
// does not register the drain (nothing in the service calls either).
void log_ring_put(const void *data, size_t len);
// Registry callback (register it for POLLOUT on the log descriptor with a
// null object; its arguments are ignored) that writes the pending ring bytes
// to the log descriptor, one contiguous run per call.  More than 4096
// pending bytes: "log buffer overflow!\n" goes to standard error and only
// the last 4096 are written.  A failed write leaves it registered; once all
// bytes are out it unregisters itself (log descriptor, null, itself).
void log_ring_drain(void *object, int bits, int fd);

#endif
