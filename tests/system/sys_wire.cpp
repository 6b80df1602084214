#include "tests/system/sys_wire.h"

#include <cstdio>
#include <cstring>

#include "app/wire_format.h"

namespace sys {

// The encoder below is the tests' own, but the numbers it speaks must be
// the service's: a type renumbered on one side only fails the build here.
static_assert(kMagic == wire::kMagicValue);
constexpr int kTypePairs[][2] = {
    {T_SIMDATA, wire::MSG_SIM_DATA},
    {T_KEEPALIVE, wire::MSG_KEEPALIVE},
    {T_LOGIN, wire::MSG_LOGIN},
    {T_IDLE, wire::MSG_STATE_IDLE},
    {T_BUSY, wire::MSG_STATE_BUSY},
    {T_LOGOUT, wire::MSG_STATE_LOGOUT},
    {T_LOGIN_STATE, wire::MSG_STATE_LOGIN},
    {T_SIMRESET, wire::MSG_SIM_RESET},
    {T_CALLTIME, wire::MSG_CALL_TIME},
    {T_SIMCHANGE, wire::MSG_SIM_CHANGE},
    {T_SIMPWROFF, wire::MSG_SIM_POWER_OFF},
    {T_MSRB, wire::MSG_MODULE_REBOOT},
    {T_EXPIRY, wire::MSG_MODULE_EXPIRY},
    {T_IMEIRS, wire::MSG_IMEI_RESET},
    {T_SETIMEI, wire::MSG_SET_IMEI},
    {T_LIMIT, wire::MSG_LIMITS},
    {T_MACHINERB, wire::MSG_MACHINE_REBOOT},
    {T_MHRB, wire::MSG_MODULE_HARD_REBOOT},
    {T_NOBND, wire::MSG_NO_BIND},
    {T_NETCHECK, wire::MSG_NETWORK_CHECK},
};
constexpr bool types_match() {
  for (const auto &p : kTypePairs)
    if (p[0] != p[1]) return false;
  return true;
}
static_assert(types_match());

namespace {

// Per-round shift amounts and the sine-derived constants of RFC 1321.
constexpr uint32_t kShift[64] = {
    7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
    5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
    4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
    6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a,
    0xa8304613, 0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be,
    0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340,
    0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8,
    0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c,
    0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92,
    0xffeff47d, 0x85845dd1, 0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1,
    0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

uint32_t rotl(uint32_t x, uint32_t c) { return (x << c) | (x >> (32 - c)); }

void md5_block(uint32_t h[4], const uint8_t *p) {
  uint32_t w[16];
  for (int i = 0; i < 16; i++)
    w[i] = p[4 * i] | (p[4 * i + 1] << 8) | (p[4 * i + 2] << 16) |
           ((uint32_t)p[4 * i + 3] << 24);
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
  for (uint32_t i = 0; i < 64; i++) {
    uint32_t f, g;
    if (i < 16) { f = (b & c) | (~b & d); g = i; }
    else if (i < 32) { f = (d & b) | (~d & c); g = (5 * i + 1) % 16; }
    else if (i < 48) { f = b ^ c ^ d; g = (3 * i + 5) % 16; }
    else { f = c ^ (b | ~d); g = (7 * i) % 16; }
    uint32_t t = d;
    d = c;
    c = b;
    b = b + rotl(a + f + kSine[i] + w[g], kShift[i]);
    a = t;
  }
  h[0] += a; h[1] += b; h[2] += c; h[3] += d;
}

}  // namespace

Digest md5(const void *data, size_t len) {
  uint32_t h[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  const uint8_t *p = static_cast<const uint8_t *>(data);
  size_t full = len / 64;
  for (size_t i = 0; i < full; i++) md5_block(h, p + 64 * i);
  uint8_t tail[128] = {0};
  size_t rest = len % 64;
  if (rest) memcpy(tail, p + 64 * full, rest);
  tail[rest] = 0x80;
  size_t tail_len = rest < 56 ? 64 : 128;
  uint64_t bits = (uint64_t)len * 8;
  for (int i = 0; i < 8; i++) tail[tail_len - 8 + i] = (uint8_t)(bits >> (8 * i));
  md5_block(h, tail);
  if (tail_len == 128) md5_block(h, tail + 64);
  Digest out;
  for (int i = 0; i < 16; i++) out[i] = (uint8_t)(h[i / 4] >> (8 * (i % 4)));
  return out;
}

std::string digest_text(const std::string &key, int32_t seq, int32_t id) {
  std::string text = key + std::to_string(seq);
  // Unsigned 32-bit hex of id, lowercase, no leading zeros.
  uint32_t u = (uint32_t)id;
  std::string h;
  do {
    h.insert(h.begin(), "0123456789abcdef"[u & 15]);
    u >>= 4;
  } while (u);
  return text + h;
}

void put_le32(Bytes &b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; i++) b[off + i] = (uint8_t)(v >> (8 * i));
}

uint32_t get_le32(std::span<const uint8_t> b, size_t off) {
  if (b.size() < off + 4) return 0;
  return b[off] | (b[off + 1] << 8) | (b[off + 2] << 16) | ((uint32_t)b[off + 3] << 24);
}

uint16_t get_le16(std::span<const uint8_t> b, size_t off) {
  if (b.size() < off + 2) return 0;
  return (uint16_t)(b[off] | (b[off + 1] << 8));
}

static Bytes header(uint16_t type, int32_t id, int32_t seq, size_t payload) {
  Bytes b(32 + payload, 0);
  put_le32(b, 0, kMagic);
  put_le32(b, 4, (uint32_t)id);
  b[8] = (uint8_t)type;
  b[9] = (uint8_t)(type >> 8);
  b[10] = 2;
  b[11] = 0;
  put_le32(b, 12, (uint32_t)seq);
  return b;
}

Bytes channel_datagram(const std::string &key, int32_t id, uint16_t type,
                       int32_t seq, std::span<const uint8_t> payload) {
  Bytes b = header(type, id, seq, payload.size());
  std::string text = digest_text(key, seq, id);
  Digest d = md5(text.data(), text.size());
  memcpy(&b[16], d.data(), 16);
  if (!payload.empty()) memcpy(&b[32], payload.data(), payload.size());
  return b;
}

Bytes server_datagram(uint16_t type, int32_t id, int32_t seq,
                      std::span<const uint8_t> payload) {
  Bytes b = header(type, id, seq, payload.size());
  if (!payload.empty()) memcpy(&b[32], payload.data(), payload.size());
  return b;
}

std::string hex(std::span<const uint8_t> b) {
  std::string s;
  char buf[4];
  for (size_t i = 0; i < b.size(); i++) {
    snprintf(buf, sizeof buf, "%02x", b[i]);
    if (i) s += ' ';
    s += buf;
  }
  return s;
}

std::string hex_plain(std::span<const uint8_t> b) {
  std::string s;
  for (uint8_t c : b) {
    s += "0123456789abcdef"[c >> 4];
    s += "0123456789abcdef"[c & 15];
  }
  return s;
}

std::string describe(std::span<const uint8_t> b) {
  char buf[128];
  if (b.size() >= 32 && get_le32(b, 0) == kMagic)
    snprintf(buf, sizeof buf, "type %u id %d seq %d (%zu bytes)", get_le16(b, 8),
             (int32_t)get_le32(b, 4), (int32_t)get_le32(b, 12), b.size());
  else
    snprintf(buf, sizeof buf, "non-header datagram (%zu bytes)", b.size());
  return buf;
}

Bytes bytes_of(const std::string &s) { return Bytes(s.begin(), s.end()); }

}  // namespace sys
