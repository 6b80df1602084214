// What the server's datagrams may make the gateway do.
//
// A channel accepts a datagram when it comes from the server's address and
// port and carries the magic; anyone who can send with that source address
// (no answer needed) meets both.  So, per line:
//
//  - Digest.  The service signs what it sends with the MD5 of the key, the
//    seq field in decimal and the line's id in hexadecimal; a datagram of
//    the server is checked the same way (with this line's id, so that a
//    datagram signed for another line does not count), and counted as
//    signed or not.  With "verify-server-digest" one that is not signed is
//    dropped before anything else looks at it.  Set IMEI (43) and limits
//    (44) carry data where the seq field and the digest lie and cannot be
//    checked: with "verify-server-digest" they are dropped too, counted,
//    unless "accept-unsigned" names them.  The network check (100) cannot
//    be checked either, but only echoes what came, within the reply budget.
//    The digest never changes for a given type (its seq field is the id),
//    and one datagram of a line, of any type and either direction, shows
//    it: it stops only a sender who has never seen one.
//
//  - Gate.  The commands that change the gateway (the gated rows of
//    kServerMessages, app/server_messages.h) pass at most once per type
//    and line every "command-window" seconds (default 10), a machine
//    reboot at most once per gateway every "machine-reboot-window" seconds
//    (default 60); 0 turns a window off.  The first command of a window
//    acts at once; what comes after it inside the window is dropped ("held
//    back"), counted per type, and summed up in one log line per line at
//    most every 10 s.  The server's own second copy of a command, a moment
//    after it, is no repeat: it is dropped without being counted.
//    "refuse-machine-reboot" drops every machine reboot, counted and
//    summed up the same way.
//
//  - Replies.  The datagrams a command makes the line send (keep-alive and
//    state report after a SIM change or power-off, the network-check echo)
//    draw on a budget of GUARD_REPLY_RATE a second per line (bursts of as
//    many); what the budget does not cover is not sent, and counted.
//
//  - Unasked SIM data.  SIM data while no request of the line is pending is
//    delivered (a module may need the card's data after a reset), but at
//    most GUARD_UNASKED_RATE a second per line (bursts of as many); the
//    rest is dropped, counted and summed up with the held-back commands.
//
//  - Log.  A command's log line ("cli %d module reboot", ...) is written
//    when the line's command type changes; repeats of the same type are
//    counted, and the count is logged when another type comes or the
//    module logs in ("MLOGIN": the command has done its work, the next one
//    is news).
//
// The counters are in the line's record (line_stats.h).  Times are read
// from the timers' clock, so tests can move them.
#ifndef VOK_APP_SERVER_GUARD_H
#define VOK_APP_SERVER_GUARD_H

#include <stddef.h>
#include <stdint.h>

#include "app/server_messages.h"

struct cli;

enum {
  GUARD_COMMANDS = wire::kGatedCount,  // gated command types: their slots
  GUARD_COMMAND_WINDOW_S = 10,     // default "command-window"
  GUARD_MACHINE_REBOOT_WINDOW_S = 60,  // default "machine-reboot-window"
  GUARD_WINDOW_MAX_S = 86400,      // the windows' range: 0 .. a day
  GUARD_SUMMARY_MS = 10000,        // at most one held-back line per line so often
  // The server sends each datagram twice, the copy 20 ms after the first;
  // a repeat this soon after the command that passed is taken for it.
  GUARD_COPY_MS = 1000,
  GUARD_REPLY_RATE = 10,           // reply datagrams a second per line, and the burst
  GUARD_UNASKED_RATE = 5,          // unasked SIM data delivered a second per line, and the burst
};

struct guard_options {
  int command_window_ms;         // 0: off
  int machine_reboot_window_ms;  // 0: off
  bool refuse_machine_reboot;
  bool verify_digest;
  // "accept-unsigned": bit i set when kServerMessages[i] acts unsigned
  // although digests are verified.
  uint32_t accept_unsigned = 0;
  // Unasked SIM data delivered a second per line; 0: no limit (for tests
  // that flood a line with SIM data).
  int unasked_rate = GUARD_UNASKED_RATE;
};

// The per-line state of the guard, inside the channel (cli::guard).
struct guard_state {
  int64_t passed_us[GUARD_COMMANDS];   // when each type last passed; -1: never
  unsigned char copy_due[GUARD_COMMANDS];  // its copy may still come
  uint32_t passed_hash[GUARD_COMMANDS];    // of the datagram that passed: its copy is the same
  uint32_t unlogged[GUARD_COMMANDS];   // held back since the last summary line
  uint32_t refused_unlogged;           // machine reboots refused since then
  uint32_t unsigned_unlogged;          // unsigned commands dropped since then
  uint32_t unasked_unlogged;           // unasked SIM data dropped since then
  int64_t reply_due_us;                // reply budget: when it is full again
  int64_t unasked_due_us;              // unasked SIM data budget: likewise
  int last_logged;                     // type of the last command logged; -1: none
  uint32_t repeats;                    // passed since then without a line
  unsigned char id_digest[16];         // the digest of a datagram whose seq field is the id
};

// What the guard decides for a datagram of the server.
enum guard_verdict {
  GUARD_PASS = 0,  // act on it
  GUARD_FORGED,    // not signed with the key, and digests are verified: dropped
                   // before it counts as the server's
  GUARD_UNSIGNED,  // a type that cannot be checked, digests verified, not
                   // accepted unsigned: dropped as GUARD_FORGED, counted
  GUARD_IGNORED,   // a type the service does not act on, or too short: nothing to do
  GUARD_COPY,      // the server's second copy of the command that passed: drop
  GUARD_HELD,      // a repeat inside its window: drop, counted
  GUARD_REFUSED,   // a machine reboot, refused by option: drop, counted
  GUARD_UNASKED,   // SIM data nobody asked for, beyond its budget: drop, counted
};

// True for a verdict that drops the datagram before it counts as one of
// the server's (line_stats_datagram_in is not called for it).
inline bool guard_not_the_servers(enum guard_verdict v) {
  return v == GUARD_FORGED || v == GUARD_UNSIGNED;
}

// Reads the options "command-window", "machine-reboot-window" (whole
// seconds, 0 .. GUARD_WINDOW_MAX_S), "refuse-machine-reboot",
// "verify-server-digest" and "accept-unsigned" (type numbers separated by
// commas, each one of the types whose digest cannot be checked and that
// verification drops: 43, 44).  0, or -1 with a line naming the option
// that refuses the start.
int server_guard_configure(void);
// The options in force (the defaults until configured) and, for tests, a
// way to set them (which also forgets when a machine reboot last passed).
const struct guard_options *server_guard_options(void);
void server_guard_set_options(const struct guard_options *options);

// Starts the line's state (cli_create, once key and id are set; the fuzz
// targets between inputs).
void server_guard_start(struct cli *cli);

// The one check of a datagram that carries the magic, as read into its
// record (its type's row null for a type the server does not send): the
// digest (counted as signed or not), or for a type that cannot be checked
// whether it is accepted unsigned; then the gate for a gated type, the
// budget for SIM data nobody asked for.  Its verdict says what the relay
// may do.
enum guard_verdict server_guard_check(struct cli *cli, const wire::ServerDatagram &d);
// True when a passed command's log line is to be written (its type is not
// the one logged last); a repeat is counted instead.
bool server_guard_log_wanted(struct cli *cli, uint16_t type);
// The module logged in: the repeat count is logged, and the next command
// is logged whatever its type.
void server_guard_module_login(struct cli *cli);
// Takes `datagrams` from the line's reply budget: true when they may be
// sent, false (counted) when the budget does not cover them all.
bool server_guard_reply(struct cli *cli, int datagrams);
// Timer callback (cli) of cli::guard_timer: the summary of what was held
// back since the last one; the timer stops once there is none.
void server_guard_summary(void *cli);
// "43, 44": the types that cannot be checked which the options accept
// unsigned (accepted), or which verification drops (!accepted); empty for
// none.  Into out (size bytes).
void server_guard_unsigned_text(const struct guard_options *options, bool accepted, char *out,
                                size_t size);
// The name of a gated type's slot ("module reboot (MSRB)", ...), and its
// type; slot 0 .. GUARD_COMMANDS - 1.  -1 / null outside.
int server_guard_slot_type(int slot);
const char *server_guard_slot_name(int slot);

#endif
