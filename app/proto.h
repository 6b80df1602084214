// Building the datagrams sent to the SIM server, and the number parsing of
// the settings.  The layout itself is described in wire_format.h.
//
// The digest text is the key, the seq field in signed decimal and id in
// lower-case hexadecimal ("%s%d%x"), at most PROTO_DIGEST_TEXT_MAX
// characters.
#ifndef VOK_APP_PROTO_H
#define VOK_APP_PROTO_H

#include <stdint.h>

#include "app/wire_format.h"

enum {
  PROTO_MAGIC = (int)wire::kMagicValue,
  PROTO_VERSION = wire::kVersionValue,
  PROTO_HEADER_SIZE = (int)wire::kHeaderSize,
  PROTO_MAX_PAYLOAD = (int)wire::kMaxPayload,
  PROTO_MAX_DATAGRAM = PROTO_HEADER_SIZE + PROTO_MAX_PAYLOAD,  // build buffer
  PROTO_DIGEST_TEXT_MAX = 63,        // the text is formatted into 64 bytes
  PROTO_KEY_MAX = 44,                // 63 - 11 (decimal) - 8 (hexadecimal)
  PROTO_IMEI_OFFSET = (int)wire::kImeiText.offset,
  PROTO_IMEI_MAX = (int)wire::kImeiText.size,
};

// The type numbers (MSG_*) of both directions.
using enum wire::MsgType;

// Little-endian field access.
void put_le16(unsigned char *p, uint16_t v);
void put_le32(unsigned char *p, uint32_t v);
uint16_t get_le16(const unsigned char *p);
uint32_t get_le32(const unsigned char *p);

// 1 when a key of this length always fits the digest text.
int proto_key_fits(const char *key);

// Formats the digest text of (key, seq, id) into out (64 bytes) and returns
// its length (at most 63; a key too long for the text is cut, so nothing
// outside the formatted text is ever hashed).
int proto_digest_text(char out[PROTO_DIGEST_TEXT_MAX + 1], const char *key, int32_t seq,
                      int32_t id);

// Builds a datagram into out (room for PROTO_MAX_DATAGRAM bytes): header
// with magic, id, type, version 2, seq and the digest, then n payload bytes
// (n is clamped to 0..512).  Returns the total length, 32 + n; only those
// bytes are written.
int proto_build(unsigned char *out, int32_t id, int type, int32_t seq, const char *key,
                const void *payload, int n);

// Reads an unsigned 32-bit number whose base follows its prefix (0x hex,
// leading 0 octal, else decimal); 0 when the text is not a number.
uint32_t parse_unsigned(const char *text);

#endif
