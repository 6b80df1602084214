// Datagrams exchanged with the SIM server.
//
// Every datagram is a 32-byte header followed by an optional payload:
//
//   offset size field
//        0    4 magic    0x43215678            (bytes 78 56 21 43)
//        4    4 id       line id
//        8    2 type     message type
//       10    2 version  2
//       12    4 seq      type 0: sequence number; other types: id again
//       16   16 digest   MD5 of the digest text
//       32    n payload
//
// All integers are little-endian on the wire and are written and read byte
// by byte, never through the host's struct layout.  The digest text is the
// key, the seq field in signed decimal and id in lower-case hexadecimal
// ("%s%d%x"), at most PROTO_DIGEST_TEXT_MAX characters.
#ifndef VOK_APP_PROTO_H
#define VOK_APP_PROTO_H

#include <stdint.h>

enum {
  PROTO_MAGIC = 0x43215678,
  PROTO_VERSION = 2,
  PROTO_HEADER_SIZE = 32,
  PROTO_MAX_PAYLOAD = 512,
  PROTO_MAX_DATAGRAM = 576,          // build buffer: header + largest payload
  PROTO_DIGEST_TEXT_MAX = 63,        // the text is formatted into 64 bytes
  PROTO_KEY_MAX = 44,                // 63 - 11 (decimal) - 8 (hexadecimal)
  PROTO_IMEI_OFFSET = 12,
  PROTO_IMEI_MAX = 15,
};

// Types sent by the service.
enum {
  MSG_SIM_DATA = 0,
  MSG_KEEPALIVE = 1,
  MSG_LOGIN = 3,
  MSG_SIM_RESET = 50,
  MSG_CALL_TIME = 70,
};

// Types received from the server (0 and 1 as above).
enum {
  MSG_SIM_CHANGE = 10,
  MSG_SIM_POWER_OFF = 11,
  MSG_MODULE_REBOOT = 40,
  MSG_MODULE_EXPIRY = 41,
  MSG_IMEI_RESET = 42,
  MSG_SET_IMEI = 43,
  MSG_LIMITS = 44,
  MSG_MACHINE_REBOOT = 60,
  MSG_MODULE_HARD_REBOOT = 61,
  MSG_NO_BIND = 90,
  MSG_NETWORK_CHECK = 100,
};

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

// Builds a datagram into out (PROTO_MAX_DATAGRAM bytes, zeroed here):
// header with magic, id, type, version 2, seq and the digest, then n payload
// bytes (n is clamped to 0..512).  Returns the total length, 32 + n.
int proto_build(unsigned char *out, int32_t id, int type, int32_t seq, const char *key,
                const void *payload, int n);

// Reads an unsigned 32-bit number whose base follows its prefix (0x hex,
// leading 0 octal, else decimal); 0 when the text is not a number.
uint32_t parse_unsigned(const char *text);

#endif
