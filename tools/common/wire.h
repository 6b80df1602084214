// Datagrams of the remote-SIM protocol between a gateway channel and the SIM
// server, as the simulated peers build and check them.
//
// The layout and the type numbers are the service's own (wire_format.h).
#ifndef VOK_TOOLS_WIRE_H
#define VOK_TOOLS_WIRE_H

#include <stddef.h>
#include <stdint.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/server_messages.h"
#include "app/wire_format.h"

namespace vt {

constexpr uint32_t kMagic = wire::kMagicValue;
constexpr size_t kHeaderSize = wire::kHeaderSize;
constexpr uint16_t kVersion = wire::kVersionValue;
constexpr uint16_t kDefaultServerPort = 56011;
// Longest key whose digest text always fits the 63 characters the gateway
// formats it into (11 decimal and 8 hexadecimal characters follow the key).
constexpr size_t kMaxKeyLength = 44;

// Message type codes of both directions: the service's one list.
using enum wire::MsgType;
using MsgType = wire::MsgType;

// Short machine-friendly name of a type ("keepalive", "sim-data", ...), or
// "type-N" for an unknown code.  The returned text is static for known
// codes; for unknown codes it lives in a thread-local buffer overwritten by
// the next such call.
const char *type_name(uint16_t type);
// Readable name for traces ("keep-alive", "SIM data", ...), same lifetime
// rules as type_name().
const char *type_label(uint16_t type);
// True for the command types a SIM server may send to a channel (the
// service's table, app/server_messages.h).
using wire::is_server_command;

// Little-endian field access on a byte buffer; the caller guarantees that
// the bytes exist.
inline uint32_t get_le32(const uint8_t *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
inline uint16_t get_le16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
inline void put_le32(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
  p[2] = (uint8_t)(v >> 16);
  p[3] = (uint8_t)(v >> 24);
}
inline void put_le16(uint8_t *p, uint16_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
}

// Digest text of key, seq field and id: the key, seq in signed decimal, id
// in lower-case hexadecimal of its unsigned value.
std::string digest_text(std::string_view key, int32_t seq, int32_t id);
// MD5 of digest_text() into out[16].
void compute_digest(std::string_view key, int32_t seq, int32_t id, uint8_t out[16]);

// A decoded header.  Fields that lie beyond the received length read as 0,
// the way the gateway reads them.
struct Header {
  uint32_t magic = 0;
  int32_t id = 0;
  uint16_t type = 0;
  uint16_t version = 0;
  int32_t seq = 0;
  uint8_t digest[16] = {};
};

// Decodes the header of `len` bytes at `buf` (missing bytes read as 0).
Header decode_header(std::span<const uint8_t> dgram);
// True when the first four bytes are the magic.
bool has_magic(std::span<const uint8_t> dgram);
// True when the datagram is at least a header long and its digest is the
// MD5 of the digest text of its own seq and id fields under `key`.
bool digest_ok(std::span<const uint8_t> dgram, std::string_view key);

// Builds a complete datagram: header with magic, id, type, version 2, seq
// and the digest under `key`, followed by the payload.
std::vector<uint8_t> build_datagram(std::string_view key, int32_t id, uint16_t type, int32_t seq,
                                    std::span<const uint8_t> payload = {});

// Server command "set the IMEI" (43): a header whose bytes 12..26 carry the
// IMEI text (at most 15 characters, the rest zero).  No digest: the IMEI
// takes its place.  32 bytes.
std::vector<uint8_t> build_set_imei(int32_t id, std::string_view imei);
// Server command "limits" (44): two signed 32-bit values at offsets 12 and
// 16 in place of seq and the start of the digest.  32 bytes.
std::vector<uint8_t> build_limits(int32_t id, int32_t first, int32_t second);

// What a gateway answers to a network-check datagram: its bytes from
// offset 8 to the end followed by 8 zero bytes (same length).
std::vector<uint8_t> net_check_echo(std::span<const uint8_t> check);

// IMEI text carried by a type-43 datagram (bytes 12..26, up to the first
// zero byte).
std::string imei_of(std::span<const uint8_t> dgram);

}  // namespace vt

#endif
