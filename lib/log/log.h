// Log lines of the library and the service.
//
// Every line is formatted into a stack buffer and written with one write()
// to the log descriptor (standard error unless set_log_file() chose a file).
// No call allocates, and no call changes errno, so a caller may log a
// failure and still look at the error of the call that failed.  The line
// writers may be called from a signal handler (they share no buffer).
#ifndef VOK_LOG_LOG_H
#define VOK_LOG_LOG_H

#include <stddef.h>

// Base name of the current source file, for the "file" field of log lines.
#ifdef __FILE_NAME__
#define LOG_FILE __FILE_NAME__
#else
#define LOG_FILE __FILE__
#endif

// dlog: "  %s(): %s: %d: %s\n" (function, file, line, message).  The message
// is cut to 254 characters and the whole line to 298; "%m" is accepted.
void dlog(int level, const char *func, const char *file, int line, const char *fmt, ...)
    __attribute__((format(gnu_printf, 5, 6)));
// logsyserr: "  SYSERROR: %s(): %s: %d: %s\n" with strerror(errno).
void logsyserr(int level, const char *func, const char *file, int line);
// logfail: "  FAILED: %s(): %s: %d\n".
void logfail(int level, const char *func, const char *file, int line);
// checkpoint: "  CHECKPOINT: %s(): %s: %d\n".
void checkpoint(int level, const char *func, const char *file, int line);
// dprint: the formatted text alone (at most 254 characters), no prefix.
void dprint(int level, const char *fmt, ...) __attribute__((format(gnu_printf, 2, 3)));

// The usual forms: level 0, the caller's function, file and line.
#define DLOG(...) dlog(0, __func__, LOG_FILE, __LINE__, __VA_ARGS__)
#define LOGSYSERR() logsyserr(0, __func__, LOG_FILE, __LINE__)
#define LOGFAIL() logfail(0, __func__, LOG_FILE, __LINE__)
#define CHECKPOINT() checkpoint(0, __func__, LOG_FILE, __LINE__)

// A level above 0 becomes the debug level (lines below it are dropped);
// 0 or less leaves it.  Returns the level in force.
int set_debug_level(int level);
// Opens path (write, create, truncate, 0600) as the new log descriptor.
// Returns 0, or -1 with the old descriptor kept.
int set_log_file(const char *path);
// The current log descriptor (2 unless set_log_file() changed it).
int log_fd(void);
// fsync() of the log descriptor.
void flush_log_msg(void);

// Logged call stack: the event loop and the scheduler push the callback they
// are about to run and pop it afterwards.  enter returns the new depth (>= 1).
int log_function_enter(const void *func);
// Pops func when it is the top entry; otherwise changes nothing.
void log_function_exit(const void *func);
enum { LOG_CALL_STACK_MAX = 256 };
extern const void *log_call_stack[LOG_CALL_STACK_MAX];
extern int log_call_depth;

// Log history ring (4096 bytes): byte k of the history is at k % 4096.
enum { LOG_RING_SIZE = 4096 };
extern unsigned char log_ring[LOG_RING_SIZE];
extern int log_ring_total;    // bytes ever put into the ring
extern int log_ring_drained;  // of those, bytes written to the log descriptor
// Appends bytes to the history ring (nothing in the service calls it).
void log_ring_put(const void *data, size_t len);
// Registry callback that writes pending ring bytes to the log descriptor
// and unregisters itself (log descriptor, null object) once all are out.
void log_ring_drain(void *object, int bits, int fd);

#endif
