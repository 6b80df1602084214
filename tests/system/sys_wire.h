// The test side's own picture of the SIM-server datagrams: an MD5 of its
// own and builders for the exact bytes a channel must send, so that the
// service is checked against an encoding that shares no code with it.
#ifndef VOK_TESTS_SYSTEM_SYS_WIRE_H
#define VOK_TESTS_SYSTEM_SYS_WIRE_H

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace sys {

using Bytes = std::vector<uint8_t>;
using Digest = std::array<uint8_t, 16>;

// RFC 1321 digest of len bytes at data.
Digest md5(const void *data, size_t len);

constexpr uint32_t kMagic = 0x43215678;

// Message types of the datagrams.
enum : uint16_t {
  T_SIMDATA = 0, T_KEEPALIVE = 1, T_LOGIN = 3, T_IDLE = 20, T_BUSY = 21,
  T_LOGOUT = 30, T_LOGIN_STATE = 31, T_SIMRESET = 50, T_CALLTIME = 70,
  T_SIMCHANGE = 10, T_SIMPWROFF = 11, T_MSRB = 40, T_EXPIRY = 41,
  T_IMEIRS = 42, T_SETIMEI = 43, T_LIMIT = 44, T_MACHINERB = 60,
  T_MHRB = 61, T_NOBND = 90, T_NETCHECK = 100,
};

// The text whose MD5 authenticates a datagram: key, seq in signed
// decimal, id in lowercase hex.
std::string digest_text(const std::string &key, int32_t seq, int32_t id);

// The exact datagram a channel with this key and id sends: for type 0 the
// seq field is seq, for every other type the caller passes id as seq.
Bytes channel_datagram(const std::string &key, int32_t id, uint16_t type,
                       int32_t seq, std::span<const uint8_t> payload = {});

// A datagram as the server sends it: magic, id, type, version 2, seq and a
// digest field of zeros (the service checks none of them but the magic).
Bytes server_datagram(uint16_t type, int32_t id = 0, int32_t seq = 0,
                      std::span<const uint8_t> payload = {});

void put_le32(Bytes &b, size_t off, uint32_t v);
uint32_t get_le32(std::span<const uint8_t> b, size_t off);
uint16_t get_le16(std::span<const uint8_t> b, size_t off);

// Readable forms for failure messages.
std::string hex(std::span<const uint8_t> b);
std::string hex_plain(std::span<const uint8_t> b);  // "a0a4": lowercase, no blanks
std::string describe(std::span<const uint8_t> b);  // "type 3 id 101 seq 101 (32 bytes)"

Bytes bytes_of(const std::string &s);

}  // namespace sys

#endif
