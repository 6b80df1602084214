// MD5 message digest (RFC 1321).
//
// Bytes are decoded and encoded explicitly (little-endian words), so the
// results do not depend on the host's byte order or on the alignment of the
// input.  All functions are reentrant: a context belongs to its caller.
#ifndef VOK_UTIL_MD5_H
#define VOK_UTIL_MD5_H

#include <stdint.h>

enum { MD5_DIGEST_LENGTH_BYTES = 16, MD5_BLOCK_BYTES = 64 };

struct MD5_CTX {
  uint32_t state[4];   // A, B, C, D
  uint32_t count[2];   // message length in bits, low word first
  unsigned char block[64];  // bytes of the current, incomplete block
};

// Starts a digest: the four initial words and a bit count of 0.
void MD5Init(MD5_CTX *ctx);
// Absorbs len bytes of data (any alignment; data may be null when len is 0).
void MD5Update(MD5_CTX *ctx, const void *data, uint32_t len);
// Pads the message, writes the 16-byte digest and wipes the context; ctx
// must be initialised again (MD5Init) before reuse.
void MD5Final(unsigned char digest[16], MD5_CTX *ctx);
// The compression function: folds one 64-byte block into state.
void MD5Transform(uint32_t state[4], const unsigned char block[64]);
// One call: the digest of len bytes of data, using a context on the stack.
void MD5(const void *data, uint32_t len, unsigned char digest[16]);

#endif
