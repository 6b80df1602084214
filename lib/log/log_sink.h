// Where finished log lines go: the log descriptor (plain, or with UTC time
// stamps) or the system log.  The setters and the counters are declared in
// log.h.  Internal to lib/log.
#ifndef VOK_LOG_LOG_SINK_H
#define VOK_LOG_LOG_SINK_H

#include <stddef.h>

// Writes one finished log line (len bytes, ending in its line feed unless
// it was cut) in the form that is on, without ever waiting: a line that
// cannot be taken at once is dropped and counted.  Safe in a signal
// handler, also one that interrupts another line; errno is kept.
void log_sink_write(int severity, const char *line, size_t len);

// Writes free text (dprint) to the log descriptor as it stands, under the
// same rules.
void log_sink_write_raw(const char *text, size_t len);

// At the end of the process: what waits for the system log is sent as far
// as it takes it, the rest written to the descriptor.
void log_sink_flush_queue(void);

// The log descriptor was replaced (set_log_file()): it is written again,
// whatever became of the previous one.
void log_sink_descriptor_changed(void);

// Formats "YYYY-MM-DDTHH:MM:SS.mmmZ" for the given UTC time into out (at
// least 25 bytes) and returns its length, 24.  No library time functions,
// so a signal handler may call it.
int log_format_utc(char *out, long long seconds, int millis);

#endif
