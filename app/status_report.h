// The status of every line as a table for people or as JSON for scripts,
// from the channels' records (line_stats.h).  Built only when someone asks:
// on the status socket or with SIGUSR1.
//
// Table: a title line, a header line and one row per line (about 210
// characters; at most STATUS_ROW_MAX, and a log line of the SIGUSR1 dump
// cuts a message at 254).  Columns:
//   line id mode       line number, its id; line, serial or serial-lost
//   server local       the server's address:port (or "unresolved NAME"), the local port
//   session since      waiting, answering or silent; for silent the UTC time
//                      of the last datagram before the silence
//   last               time since the last datagram from the server
//   req ans resend gaveup dups   SIM requests, answers, resends, requests
//                      given up, duplicate answers dropped
//   badsrc badmagic    datagrams dropped for their source, for their magic
//   ports              port changes
//   rtt-med rtt-p99 rtt-max   SIM round trips (ms) over the last 256 exchanges
//   gsm restarts       last GSM status read by the monitor, its restart requests
//   to-mod from-mod    serial-link mode: bytes written to / read from the module
// Below the rows, one note per line whose telephony socket is not bound:
// "line 1: no telephony link (/tmp/.vok_cli1 cannot be bound; ...)".  The
// JSON form has "telephony_link": true or false in each line's object.
#ifndef VOK_APP_STATUS_REPORT_H
#define VOK_APP_STATUS_REPORT_H

#include <stddef.h>
#include <stdint.h>

enum {
  STATUS_ROW_MAX = 300,         // a table row, without its line end
  STATUS_JSON_LINE_MAX = 1536,  // the JSON object of one line
};

// Largest report the current channels can give (table or JSON), with its NUL.
size_t status_report_size(int json);
// Writes the report into out (size bytes, NUL-terminated, cut at size - 1)
// and returns its length.  now_us: the timers' clock now; wall_s: the UTC
// time now in seconds; started_us: when the service started (timers' clock).
size_t status_report(char *out, size_t size, int json, int64_t now_us, int64_t wall_s,
                     int64_t started_us);
// Calls emit once per table line (title, header, rows, notes), without
// line ends.
void status_report_lines(void (*emit)(const char *line), int64_t now_us, int64_t wall_s,
                         int64_t started_us);

#endif
