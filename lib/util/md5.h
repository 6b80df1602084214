// MD5 message digest (RFC 1321).
#ifndef VOK_UTIL_MD5_H
#define VOK_UTIL_MD5_H

#include <stdint.h>

struct MD5_CTX {
  uint32_t state[4];   // A, B, C, D
  uint32_t count[2];   // message length in bits, low word first
  unsigned char block[64];
};

void MD5Init(MD5_CTX *ctx);
void MD5Update(MD5_CTX *ctx, const void *data, uint32_t len);
// Writes the 16-byte digest; ctx must be initialised again before reuse.
void MD5Final(unsigned char digest[16], MD5_CTX *ctx);
void MD5Transform(uint32_t state[4], const unsigned char block[64]);
// One call: digest of len bytes of data.
void MD5(const void *data, uint32_t len, unsigned char digest[16]);

#endif
