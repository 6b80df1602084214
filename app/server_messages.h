// The datagram types the SIM server sends to a line, each said once: what
// it makes the service do, whether the gate limits it, whether its digest
// can be checked, and the key of its held-back count in the status.  The
// service's relay and guard, the status report, the simulated peers and the
// tests all read this table; nothing else lists these types.
//
// Header-only and free of the service's other headers (like wire_format.h),
// so that the tools can use it without linking the service.
#ifndef VOK_APP_SERVER_MESSAGES_H
#define VOK_APP_SERVER_MESSAGES_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "app/wire_format.h"

namespace wire {

// What a type does besides its log line and its fixed telephony line.
enum class Action : uint8_t {
  kNone,
  kSimData,       // the card's data: the answer to the pending request, or unasked
  kKeepalive,     // the server is alive: the port need not change yet
  kSimGone,       // a keep-alive and the state "logged out" to the server (2 replies)
  kSetImei,       // "MRSIMEI<imei>", the text from the header
  kLimits,        // "MLIMITT<first>,<second>", the values from the header
  kNetworkCheck,  // the echo to the server (1 reply)
};

// How the digest of a type is checked.
enum class Digest : uint8_t {
  kSigned,    // MD5 of key, seq field and id, as the service signs
  kNone,      // the header holds data where seq and digest lie: cannot be
              // checked; dropped with "verify-server-digest" unless
              // "accept-unsigned" names the type
  kNoneEcho,  // cannot be checked, but only echoes what came, within the
              // reply budget: never dropped for it
};

struct ServerMessage {
  MsgType type;
  const char *name;  // in the gate's summaries and repeat counts
  const char *log;   // logged as "cli <id> <log>" when it acts (once per change); null: none
  const char *line;  // the line to the telephony process; null: none, or the action's
  Action act;
  Digest digest;
  bool command;         // a command of the server (not SIM data or a keep-alive)
  bool gated;           // acts at most once per type and line every "command-window"
  bool restarts_check;  // the module is about to change state: the monitor's check restarts
  uint8_t min_len;      // shorter datagrams are dropped (fields past the end read as zero)
  const char *key;      // gated: its held-back count's key in the status ("held_back")
};

// In this order the gated types have their slots (the held-back counters,
// the JSON keys, the summaries' order).
inline constexpr ServerMessage kServerMessages[] = {
    // type, name, log, line, act, digest, command, gated, restarts_check, min_len, key
    {MSG_SIM_DATA, "SIM data", nullptr, nullptr, Action::kSimData, Digest::kSigned, false, false,
     false, (uint8_t)kHeaderSize, nullptr},
    {MSG_KEEPALIVE, "keep-alive", nullptr, nullptr, Action::kKeepalive, Digest::kSigned, false,
     false, false, 0, nullptr},
    {MSG_SIM_CHANGE, "SIM change", "sim change", nullptr, Action::kSimGone, Digest::kSigned, true,
     true, false, 0, "10"},
    {MSG_SIM_POWER_OFF, "SIM power off", "SIM power off", "SIMPWROFF", Action::kSimGone,
     Digest::kSigned, true, true, true, 0, "11"},
    {MSG_MODULE_REBOOT, "module reboot (MSRB)", "module reboot", "MSRB", Action::kNone,
     Digest::kSigned, true, true, true, 0, "40"},
    {MSG_MODULE_HARD_REBOOT, "module reboot (MHRB)", "module reboot", "MHRB", Action::kNone,
     Digest::kSigned, true, true, true, 0, "61"},
    {MSG_MODULE_EXPIRY, "module expiry", "module expiry", "MEXPIRY", Action::kNone,
     Digest::kSigned, true, true, false, 0, "41"},
    {MSG_IMEI_RESET, "IMEI reset", "IMEI reset ", "MIMEIRS", Action::kNone, Digest::kSigned, true,
     true, false, 0, "42"},
    {MSG_SET_IMEI, "set IMEI", nullptr, nullptr, Action::kSetImei, Digest::kNone, true, true,
     false, 0, "43"},
    {MSG_LIMITS, "limits", nullptr, nullptr, Action::kLimits, Digest::kNone, true, true, false, 0,
     "44"},
    {MSG_MACHINE_REBOOT, "machine reboot", "machine reboot", "MACHINERB", Action::kNone,
     Digest::kSigned, true, true, true, 0, "60"},
    {MSG_NO_BIND, "no-bind notice", nullptr, "MNOBND", Action::kNone, Digest::kSigned, true, true,
     true, 0, "90"},
    {MSG_NETWORK_CHECK, "network check", nullptr, nullptr, Action::kNetworkCheck,
     Digest::kNoneEcho, true, false, false, 0, nullptr},
};

inline constexpr int kServerMessageCount =
    (int)(sizeof kServerMessages / sizeof kServerMessages[0]);

// The row of a type; null for a type the server does not send.
constexpr const ServerMessage *find_server_message(uint16_t type) {
  for (const ServerMessage &m : kServerMessages)
    if (m.type == type) return &m;
  return nullptr;
}

constexpr bool is_server_command(uint16_t type) {
  const ServerMessage *m = find_server_message(type);
  return m && m->command;
}

// ---- a received datagram -------------------------------------------------------

// A datagram of the server as read once where it arrives: its header, its
// type's row and its payload.  The guard and the actions read this record.
struct ServerDatagram {
  const uint8_t *bytes;  // as received, len of them
  int len;
  Header head;           // fields past len read as zero
  uint8_t header[kHeaderSize];  // the header's bytes, zero past len: the digest
                                // and the commands' values lie there
  const ServerMessage *m;       // the type's row; null: a type the server does not send
  const uint8_t *payload;       // what follows the header, payload_len bytes
  int payload_len;
};

// The record of n received bytes (n at least 0).
inline ServerDatagram read_server_datagram(const uint8_t *buf, int n) {
  ServerDatagram d;
  d.bytes = buf;
  d.len = n;
  const size_t head = (size_t)n < kHeaderSize ? (size_t)n : kHeaderSize;
  memcpy(d.header, buf, head);
  memset(d.header + head, 0, kHeaderSize - head);
  d.head = read_header(d.header);
  d.m = find_server_message(d.head.type);
  d.payload = buf + ((size_t)n > kHeaderSize ? kHeaderSize : (size_t)n);
  d.payload_len = (size_t)n > kHeaderSize ? n - (int)kHeaderSize : 0;
  return d;
}

// ---- the gate's slots ---------------------------------------------------------

constexpr int count_gated() {
  int n = 0;
  for (const ServerMessage &m : kServerMessages) n += m.gated;
  return n;
}
inline constexpr int kGatedCount = count_gated();

// The slot of a gated type (its rank among the gated rows), -1 for others.
constexpr int gated_slot(uint16_t type) {
  int slot = 0;
  for (const ServerMessage &m : kServerMessages) {
    if (m.type == type) return m.gated ? slot : -1;
    slot += m.gated;
  }
  return -1;
}

// The row of slot 0 .. kGatedCount - 1.
constexpr const ServerMessage &gated_row(int slot) {
  for (const ServerMessage &m : kServerMessages)
    if (m.gated && slot-- == 0) return m;
  return kServerMessages[0];  // never: the slot is in range
}

// ---- what the table promises ------------------------------------------------

namespace server_messages_detail {

constexpr bool key_is_type(const char *key, uint16_t type) {
  if (!key || !*key) return false;
  unsigned n = 0;
  for (; *key; key++) {
    if (*key < '0' || *key > '9') return false;
    n = n * 10 + (unsigned)(*key - '0');
  }
  return n == type;
}

constexpr bool rows_sound() {
  for (int i = 0; i < kServerMessageCount; i++) {
    const ServerMessage &m = kServerMessages[i];
    // A gated type has its type number as its key; others have none.
    if (m.gated ? !key_is_type(m.key, m.type) : m.key != nullptr) return false;
    if (!m.name || (m.gated && !m.command)) return false;
    for (int j = 0; j < i; j++)
      if (kServerMessages[j].type == m.type) return false;
  }
  return true;
}

}  // namespace server_messages_detail

static_assert(server_messages_detail::rows_sound(),
              "one row per type; a gated command's key is its type number, no other row has one");
static_assert(kServerMessageCount <= 32, "the guard keeps a bit per row");

}  // namespace wire

#endif
