// The status of every line as a table for people or as JSON for scripts,
// from the channels' records (line_stats.h).  Built only when someone asks:
// on the status socket or with SIGUSR1.  Both forms are rendered from one
// table of columns (kColumns in status_report.cpp): a new field is one line
// there.
//
// The title (and the JSON object's head) also shows how many log lines were
// dropped since the start because the log could not take them at once
// (lib/log/log.h), and whether standard error has broken for good.
//
// Table: a title line, a header line and one row per line (about 250
// characters; at most STATUS_ROW_MAX with a server column of 21, and a log
// line of the SIGUSR1 dump cuts a message at 254).  Columns:
//   line id mode       line number, its id; line, serial or serial-lost
//   server local       the server's address:port (or "unresolved NAME", the
//                      whole name: the column is as wide as the longest), the local port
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
//   sig-ok sig-bad     server datagrams signed with the key, and not (server_guard.h)
//   unasked            SIM data delivered while no request was pending
//   held refused       commands held back by the gate, machine reboots refused
//   limited            reply datagrams not sent for the reply budget
// JSON has the same per line, the held-back commands by type ("held_back":
// {"10": n, ...}, keyed by the message table, app/server_messages.h), the
// commands passed on ("commands"), the unsigned commands and the unasked
// SIM data dropped ("unsigned_dropped", "unasked_sim_data_dropped"), and
// the gate's options at the top ("accept_unsigned": [43, ...] among them).
// Below the rows, one note per line whose telephony socket is not bound:
// "line 1: no telephony link (/tmp/.vok_cli1 cannot be bound; ...)".  The
// JSON form has "telephony_link": true or false in each line's object.
#ifndef VOK_APP_STATUS_REPORT_H
#define VOK_APP_STATUS_REPORT_H

#include <stddef.h>
#include <stdint.h>

#include <span>

enum {
  STATUS_ROW_MAX = 300,         // a table row, without its line end
  STATUS_JSON_LINE_MAX = 1536,  // the JSON object of one line
};

struct cli;

// What a report is made of: the lines (the session's channels,
// cli_channel_list(), or a test's own records) and the times.
struct status_view {
  std::span<struct cli *const> lines;  // in the order they are reported
  int64_t now_us;      // the timers' clock now
  int64_t wall_s;      // the UTC time now, in seconds
  int64_t started_us;  // when the service started (timers' clock)
};

// The fields of a line, in their order (status_report.cpp's kColumns, from
// which both forms are rendered): the table's header (null: JSON's alone),
// the key in the line's JSON object (null: the table's alone) and the
// object within the line's that holds it (null: none).
struct status_field {
  const char *header;
  const char *key;
  const char *group;
};
int status_field_count(void);
// Field index; all null outside 0 .. status_field_count() - 1.
struct status_field status_field_at(int index);

// num / unit with one decimal, as printf("%.1f", (double)num / unit) writes
// it, for unit a power of ten from 100 to 10^6 and |num| below 2^53; in
// integers alone (armel has no floating-point unit: each double operation
// is a library routine).  Returns what snprintf returns.
int status_tenths(char *out, size_t size, int64_t num, int64_t unit);

// Largest report that the view's lines can give (table or JSON), with its NUL.
size_t status_report_size(int json, const struct status_view &view);
// Writes the report into out (size bytes, NUL-terminated, cut at size - 1)
// and returns its length.
size_t status_report(char *out, size_t size, int json, const struct status_view &view);
// Calls emit once per table line (title, header, rows, notes), without
// line ends.
void status_report_lines(void (*emit)(const char *line), const struct status_view &view);

#endif
