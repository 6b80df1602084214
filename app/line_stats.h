// Counters and session state of one line, for the status socket, the
// SIGUSR1 dump and the operator's state-change log lines.
//
// The record sits at the end of the channel (`cli::stats`) and is written
// by one-line hooks at the places where things happen.  A hook only adds to
// counters and compares a few words: no allocation and no system call per
// datagram.  Times come from the timers' last clock reading
// (timer_last_now()), which the loop takes when its wait returns, before it
// runs the callbacks: the time of the event being handled.  Only a status
// request reads the clock itself.
//
// Session state, judged at each keep-alive (every 30 s, no timer of its
// own): a line is "waiting" until the server first sends anything,
// "answering" once it has, and "silent" when nothing at all came from the
// server since the previous keep-alive went out.  Any accepted datagram
// makes it "answering" again.  While the telephony process holds the line
// down no keep-alive goes out, and the state is left as it was.
//
// The log lines (each printed once per change):
//   "cli%d server answering"                       first datagram from the server
//   "cli%d server silent for %d s"                 keep-alive unanswered
//   "cli%d server answering after %d s of silence"
//   "cli %d SIM request given up after %d resends"
//   "cli%d local port %d -> %d: no keep-alive answer for %d s"
//   "cli%d monitor asks for a module restart (%s): LINE%d_GSM_STATUS is %s"
//       once per word and status; repeats are counted, not logged, until
//       the status changes or the module logs in
//   "cli%d serial port /dev/ttyS%d lost" / "... back after %d s"
//   "no answers from the server: check VOK_SVR, VOK_ID and VOK_KEY"
//       once per process: after STATS_HINT_GIVE_UPS requests in a row were
//       given up while a keep-alive also went unanswered.  A server that
//       refuses the line's digests (a wrong key) answers nothing, so it
//       looks like one that is not there; what the server does send is
//       counted as signed with the key or not (server_guard.h).
#ifndef VOK_APP_LINE_STATS_H
#define VOK_APP_LINE_STATS_H

#include <stdint.h>

#include <sys/time.h>

#include "app/server_guard.h"

struct cli;

// The one conversion of the timers' clock readings to microseconds.
inline constexpr int64_t STATS_US_PER_SECOND = 1000000;
inline int64_t stats_us_of(const struct timeval &tv) {
  return (int64_t)tv.tv_sec * STATS_US_PER_SECOND + tv.tv_usec;
}

enum {
  STATS_RTT_RING = 256,         // exchanges the round-trip figures cover
  STATS_RTT_UNIT_US = 100,      // round trips are kept in 0.1 ms
  STATS_RTT_EXACT = 2048,       // round trips below this many units are exact
  STATS_GSM_STATUS_SIZE = 24,   // longest GSM status kept, with its NUL
  STATS_HINT_GIVE_UPS = 3,      // requests given up in a row before the hint
  STATS_KEEPALIVE_ANSWER_MS = 1000,  // a keep-alive this old went unanswered
};

enum line_session {
  SESSION_WAITING = 0,  // nothing from the server yet
  SESSION_ANSWERING,
  SESSION_SILENT,
};

struct line_stats {
  // Counters since the channel was created (they wrap modulo 2^32).
  uint32_t sim_requests;      // requests started (module bytes, "+SIMDATA")
  uint32_t sim_answers;       // SIM-data datagrams delivered (duplicates not)
  uint32_t resends;           // requests sent again for lack of an answer
  uint32_t given_up;          // requests dropped after their last resend
  uint32_t duplicates;        // SIM-data datagrams dropped as duplicates
  uint32_t bad_source;        // datagrams from another address or port
  uint32_t bad_magic;         // datagrams from the server without the magic
  uint32_t port_changes;
  uint32_t monitor_restarts;  // "MSRB" and "MHRB" asked for by the monitor
  uint64_t to_module;         // serial-link mode: SIM bytes written
  uint64_t from_module;       // serial-link mode: bytes read

  // What the server's datagrams were allowed to do (server_guard.h).
  uint32_t digest_ok;         // checked datagrams signed with the key
  uint32_t digest_bad;        // checked datagrams not signed with it (dropped
                              // with "verify-server-digest")
  uint32_t unsigned_dropped;  // commands that cannot be checked, dropped for it
  uint32_t unasked;           // SIM data delivered while no request was pending
  uint32_t unasked_dropped;   // and dropped beyond its budget
  uint32_t commands;          // gated commands passed on
  uint32_t held[GUARD_COMMANDS];  // held back by the gate, per gated type (slot)
  uint32_t refused;           // machine reboots refused by option
  uint32_t limited;           // reply datagrams the budget did not cover

  // Session with the server.
  int session;                     // line_session
  uint32_t received;               // datagrams accepted from the server
  uint32_t received_at_keepalive;  // `received` when the last keep-alive left
  int keepalive_sent;              // a keep-alive has gone out
  int given_up_run;                // requests given up since the last answer
  int64_t created_us;              // times on the timers' clock, microseconds
  int64_t keepalive_us;
  int64_t last_rx_us;              // 0: nothing received yet
  int64_t silent_since_us;         // the last datagram before the silence
  int port;                        // local port as last noted

  // SIM round trips: from a request's first sending to its answer (resend
  // waits included: the time the module waited), the last 256 of them, in
  // STATS_RTT_UNIT_US units saturated at 16 bits, each kept in a 12-bit
  // code, two codes in three bytes: exact below STATS_RTT_EXACT units
  // (204.8 ms), within 0.2 % above.
  int64_t request_us;              // first sending of the pending request, or 0
  uint8_t rtt[STATS_RTT_RING / 2 * 3];
  uint16_t rtt_count;              // values held, at most 256
  uint8_t rtt_next;                // where the next value goes

  // Module monitor.
  char gsm_status[STATS_GSM_STATUS_SIZE];  // last LINE%d_GSM_STATUS read
  int gsm_known;                           // a value was read at least once
  char restart_word[8];                    // last restart logged ("MSRB", "MHRB")
  char restart_status[STATS_GSM_STATUS_SIZE];  // and the status it was for

  // Serial link.
  int serial_lost;           // the port is closed after an error
  int64_t serial_lost_us;
};

// Round-trip figures over the values held: nearest-rank median and 99th
// percentile, and the largest, in microseconds.
struct rtt_summary {
  int count;
  int64_t median_us;
  int64_t p99_us;
  int64_t max_us;
};

// ---- hooks, one line each at the call site --------------------------------

// The channel exists (cli_create): starts its record.  The status reports
// the channels that the session keeps (cli_channel_list()).
void line_stats_start(struct cli *cli);
// A datagram from the server passed the source and magic checks and is
// about to be acted on; line_stats_datagram_done() after acting on it
// stamps its time (the actions have read the clock by then).
void line_stats_datagram_in(struct cli *cli);
void line_stats_datagram_done(struct cli *cli);
// A SIM request starts (not a resend).
void line_stats_request(struct cli *cli);
// A SIM-data datagram was delivered: the pending request, if any, is
// answered.
void line_stats_answer(struct cli *cli);
// The pending request was given up after its resends.
void line_stats_given_up(struct cli *cli);
// The SIM state was reset: no request is pending any more.
void line_stats_request_cleared(struct cli *cli);
// keepAlive() runs: judges the previous keep-alive, notes this one.
void line_stats_keepalive(struct cli *cli);
// The channel has moved to cli->local_port.
void line_stats_port_changed(struct cli *cli);
// The monitor read the line's GSM status (null: no value).
void line_stats_gsm_status(struct cli *cli, const char *status);
// The monitor sent `word` ("MSRB" or "MHRB") to the telephony process.
void line_stats_monitor_restart(struct cli *cli, const char *word);
// The serial port `port` (n of /dev/ttySn) was closed after an error, or
// opened again.  cli may be null (a port no channel took).
void line_stats_serial_lost(struct cli *cli, int port);
void line_stats_serial_back(struct cli *cli, int port);
// Bytes read from the module.
void line_stats_from_module(struct cli *cli, int count);
// The result of a write of SIM bytes to the module: counted when positive,
// returned as it is.
int line_stats_to_module(struct cli *cli, int written);

// ---- queries --------------------------------------------------------------

// The 12-bit code of a round trip of `units` (at most 65535), and back.
uint16_t line_stats_rtt_code(uint32_t units);
uint32_t line_stats_rtt_units(uint16_t code);

// The round-trip figures of a record.
void line_stats_rtt(const struct line_stats *stats, struct rtt_summary *out);
// Microseconds on the timers' clock, from their last reading (no system call).
int64_t line_stats_clock_us(void);
// The same from a fresh reading (timer_now()): for a status request, which
// comes from outside the channels' own events.
int64_t line_stats_clock_now_us(void);
// 1 once the digest-mismatch hint has been logged.
int line_stats_hint_given(void);

#endif
