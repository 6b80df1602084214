// Building the datagrams sent to the SIM server.
#include "app/proto.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lib/util/md5.h"

// Lays out a datagram for the SIM server in a caller's buffer, and turns text into 32-bit numbers.
// proto_build() writes the header fields, has proto_digest_text() format key, sequence number and
// id, and stores the MD5 of that text in the header. The little-endian helpers work byte by byte,
// so host byte order and alignment do not matter.
void put_le16(unsigned char *p, uint16_t v) {
  p[0] = (unsigned char)(v & 0xff);
  p[1] = (unsigned char)(v >> 8);
}

void put_le32(unsigned char *p, uint32_t v) {
  p[0] = (unsigned char)(v & 0xff);
  p[1] = (unsigned char)((v >> 8) & 0xff);
  p[2] = (unsigned char)((v >> 16) & 0xff);
  p[3] = (unsigned char)(v >> 24);
}

uint16_t get_le16(const unsigned char *p) { return (uint16_t)(p[0] | (p[1] << 8)); }

uint32_t get_le32(const unsigned char *p) {
  // Each byte is widened before its shift: as an int, p[3] << 24 could reach the sign bit.
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) |
         ((uint32_t)p[3] << 24);
}

int proto_key_fits(const char *key) { return key != nullptr && strlen(key) <= PROTO_KEY_MAX; }

int proto_digest_text(char out[PROTO_DIGEST_TEXT_MAX + 1], const char *key, int32_t seq,
                      int32_t id) {
  // "%s%d%x", written by hand: the guard works it out for every signed
  // datagram that comes in, a flood's included.
  char tail[20];  // "-2147483648" and "ffffffff"
  size_t t = 0;
  uint32_t mag = seq < 0 ? 0u - (uint32_t)seq : (uint32_t)seq;
  char digits[10];
  int d = 0;
  do {
    digits[d++] = (char)('0' + mag % 10);
    mag /= 10;
  } while (mag);
  if (seq < 0) tail[t++] = '-';
  while (d) tail[t++] = digits[--d];
  uint32_t h = (uint32_t)id;
  int shift = 28;
  while (shift > 0 && !(h >> shift)) shift -= 4;
  for (; shift >= 0; shift -= 4) tail[t++] = "0123456789abcdef"[(h >> shift) & 15];
  // A cut text is hashed as it was formatted, never beyond it.
  size_t len = key ? strnlen(key, PROTO_DIGEST_TEXT_MAX) : 0;
  if (len) memcpy(out, key, len);
  size_t room = PROTO_DIGEST_TEXT_MAX - len;
  size_t take = t < room ? t : room;
  memcpy(out + len, tail, take);
  len += take;
  out[len] = 0;
  return (int)len;
}

int proto_build(unsigned char *out, int32_t id, int type, int32_t seq, const char *key,
                const void *payload, int n) {
  if (n < 0 || payload == nullptr) n = 0;
  if (n > PROTO_MAX_PAYLOAD) n = PROTO_MAX_PAYLOAD;
  wire::write_header(out, id, (uint16_t)type, seq);
  char text[PROTO_DIGEST_TEXT_MAX + 1];
  int len = proto_digest_text(text, key, seq, id);
  MD5(text, (uint32_t)len, out + wire::kDigest.offset);
  if (n > 0) memcpy(out + wire::kSimDataPayload, payload, (size_t)n);
  return PROTO_HEADER_SIZE + n;
}

// The target's unsigned long is 32 bits wide; the same result is worked out
// here on any host: out of range saturates, a minus sign negates modulo 2^32.
uint32_t parse_unsigned(const char *text) {
  if (text == nullptr) return 0;
  const char *p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) p++;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    p++;
  }
  // strtoull() would itself skip blanks and take another sign here; "+-5" and "- 5" give 0
  // instead.
  if (*p == '+' || *p == '-' || *p == ' ' || (*p >= '\t' && *p <= '\r')) return 0;
  char *end = nullptr;
  unsigned long long v = strtoull(p, &end, 0);
  if (end == p) return 0;
  // Tested before the sign is applied: "-4294967296" saturates to 0xffffffff, while "-2" becomes
  // 0xfffffffe.
  if (v > 0xffffffffULL) return 0xffffffffu;
  uint32_t r = (uint32_t)v;
  return negative ? (uint32_t)(0u - r) : r;
}
