// Where log lines go when an opt-in form of the log is on (time stamps,
// system log); the setters are declared in log.h.  Internal to lib/log.
#ifndef VOK_LOG_LOG_SINK_H
#define VOK_LOG_LOG_SINK_H

#include <stddef.h>

// Writes one finished log line (len bytes, ending in its line feed unless
// it was cut) in the opt-in form that is on, and returns true; false, with
// nothing written, when neither form is on: the caller then writes the
// plain line.  Safe in a signal handler; errno is kept.
bool log_sink_write(int severity, const char *line, size_t len);

// Formats "YYYY-MM-DDTHH:MM:SS.mmmZ" for the given UTC time into out (at
// least 25 bytes) and returns its length, 24.  No library time functions,
// so a signal handler may call it.
int log_format_utc(char *out, long long seconds, int millis);

#endif
