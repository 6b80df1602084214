// The datagrams of the SIM-server protocol, described once.
//
// Every datagram is a 32-byte header followed by an optional payload.  All
// integers are little-endian and are read and written byte by byte through
// the fields below, never through the host's struct layout.  The service,
// the simulated peers and the dissector's tests take offsets and type
// numbers from here; the system tests keep an encoder of their own as an
// independent check and only assert that their numbers match these.
//
// Header-only and free of the service's other headers, so that the tools can
// use it without linking the service.
#ifndef VOK_APP_WIRE_FORMAT_H
#define VOK_APP_WIRE_FORMAT_H

#include <stddef.h>
#include <stdint.h>

namespace wire {

// Where a field starts in the datagram and how many bytes it takes.
struct Field {
  size_t offset;
  size_t size;
  constexpr size_t end() const { return offset + size; }
};

// ---- header -----------------------------------------------------------------
inline constexpr Field kMagic{0, 4};     // kMagicValue
inline constexpr Field kId{4, 4};        // line + 100 * gateway id
inline constexpr Field kType{8, 2};      // MsgType
inline constexpr Field kVersion{10, 2};  // kVersionValue
inline constexpr Field kSeq{12, 4};      // SIM data: sequence number; other types: the id again
inline constexpr Field kDigest{16, 16};  // MD5 of the digest text (key, seq, id: "%s%d%x")
inline constexpr size_t kHeaderSize = kDigest.end();
static_assert(kHeaderSize == 32, "the header is 32 bytes on the wire");

inline constexpr uint32_t kMagicValue = 0x43215678u;
inline constexpr uint16_t kVersionValue = 2;

// ---- payloads ---------------------------------------------------------------
// The server's commands carry no digest, so two of them put their values
// inside the header, in place of seq and digest.
inline constexpr Field kImeiText{12, 15};      // set IMEI: text, ends at a zero byte
inline constexpr Field kLimitFirst{12, 4};     // limits: first signed value
inline constexpr Field kLimitSecond{16, 4};    // limits: second signed value
inline constexpr Field kCallTime{kHeaderSize, 4};  // call time: seconds, unsigned
// SIM data: the APDU bytes follow the header, up to kMaxPayload of them.
inline constexpr size_t kSimDataPayload = kHeaderSize;
inline constexpr size_t kMaxPayload = 512;
// Network check: the echo is the received datagram from this offset to its
// end, followed by as many zero bytes, so it has the datagram's length.
// The echo's sender writes those zeros itself (handle_network_check).
inline constexpr size_t kNetCheckEchoFrom = kType.offset;

// ---- message types ----------------------------------------------------------
// The one list of type numbers.  Service to server: SIM data, keep-alive,
// login, the four module states, SIM reset, call time.  Server to service:
// SIM data, keep-alive, and the commands from 10 on.
enum MsgType : uint16_t {
  MSG_SIM_DATA = 0,
  MSG_KEEPALIVE = 1,
  MSG_LOGIN = 3,
  MSG_SIM_CHANGE = 10,
  MSG_SIM_POWER_OFF = 11,
  MSG_STATE_IDLE = 20,
  MSG_STATE_BUSY = 21,
  MSG_STATE_LOGOUT = 30,
  MSG_STATE_LOGIN = 31,
  MSG_MODULE_REBOOT = 40,
  MSG_MODULE_EXPIRY = 41,
  MSG_IMEI_RESET = 42,
  MSG_SET_IMEI = 43,
  MSG_LIMITS = 44,
  MSG_SIM_RESET = 50,
  MSG_MACHINE_REBOOT = 60,
  MSG_MODULE_HARD_REBOOT = 61,
  MSG_CALL_TIME = 70,
  MSG_NO_BIND = 90,
  MSG_NETWORK_CHECK = 100,
};

// ---- access -----------------------------------------------------------------
// Little-endian reads and writes of a field; the caller guarantees that the
// field's bytes exist in the buffer.
constexpr uint32_t read_u32(const uint8_t *buf, Field f) {
  const uint8_t *p = buf + f.offset;
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
constexpr int32_t read_i32(const uint8_t *buf, Field f) { return (int32_t)read_u32(buf, f); }
constexpr uint16_t read_u16(const uint8_t *buf, Field f) {
  const uint8_t *p = buf + f.offset;
  return (uint16_t)(p[0] | p[1] << 8);
}
constexpr void write_u32(uint8_t *buf, Field f, uint32_t v) {
  uint8_t *p = buf + f.offset;
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
  p[2] = (uint8_t)(v >> 16);
  p[3] = (uint8_t)(v >> 24);
}
constexpr void write_u16(uint8_t *buf, Field f, uint16_t v) {
  uint8_t *p = buf + f.offset;
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
}

// ---- the header as one record -------------------------------------------------
// A datagram's header is read once where it is received, and written once
// where it is built; everything after that works on the record.
struct Header {
  uint32_t magic;
  int32_t id;
  uint16_t type;
  uint16_t version;
  int32_t seq;
};

constexpr Header read_header(const uint8_t *buf) {
  return {read_u32(buf, kMagic), read_i32(buf, kId), read_u16(buf, kType), read_u16(buf, kVersion),
          read_i32(buf, kSeq)};
}

// Magic, id, type, version and seq; the digest is the builder's.
constexpr void write_header(uint8_t *buf, int32_t id, uint16_t type, int32_t seq) {
  write_u32(buf, kMagic, kMagicValue);
  write_u32(buf, kId, (uint32_t)id);
  write_u16(buf, kType, type);
  write_u16(buf, kVersion, kVersionValue);
  write_u32(buf, kSeq, (uint32_t)seq);
}

}  // namespace wire

#endif
