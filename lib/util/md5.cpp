// MD5 message digest (RFC 1321), byte-order independent.
#include "lib/util/md5.h"

#include <string.h>

namespace {

// Computes a digest in three stages: MD5Init sets the starting state, MD5Update may then be called
// any number of times with pieces of any length, and MD5Final pads and writes the result.
// MD5Update runs MD5Transform on each full 64-byte block and keeps a shorter tail in ctx->block.
// The fill level of that block is not stored but derived from the bit count, so count and block
// must advance together. MD5Final feeds its padding through MD5Update too, so both follow the same
// path.
constexpr uint32_t kInit[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};

// T[i] = floor(2^32 * |sin(i + 1)|).
constexpr uint32_t kT[64] = {
    0xd76aa478u, 0xe8c7b756u, 0x242070dbu, 0xc1bdceeeu, 0xf57c0fafu, 0x4787c62au,
    0xa8304613u, 0xfd469501u, 0x698098d8u, 0x8b44f7afu, 0xffff5bb1u, 0x895cd7beu,
    0x6b901122u, 0xfd987193u, 0xa679438eu, 0x49b40821u, 0xf61e2562u, 0xc040b340u,
    0x265e5a51u, 0xe9b6c7aau, 0xd62f105du, 0x02441453u, 0xd8a1e681u, 0xe7d3fbc8u,
    0x21e1cde6u, 0xc33707d6u, 0xf4d50d87u, 0x455a14edu, 0xa9e3e905u, 0xfcefa3f8u,
    0x676f02d9u, 0x8d2a4c8au, 0xfffa3942u, 0x8771f681u, 0x6d9d6122u, 0xfde5380cu,
    0xa4beea44u, 0x4bdecfa9u, 0xf6bb4b60u, 0xbebfbc70u, 0x289b7ec6u, 0xeaa127fau,
    0xd4ef3085u, 0x04881d05u, 0xd9d4d039u, 0xe6db99e5u, 0x1fa27cf8u, 0xc4ac5665u,
    0xf4292244u, 0x432aff97u, 0xab9423a7u, 0xfc93a039u, 0x655b59c3u, 0x8f0ccc92u,
    0xffeff47du, 0x85845dd1u, 0x6fa87e4fu, 0xfe2ce6e0u, 0xa3014314u, 0x4e0811a1u,
    0xf7537e82u, 0xbd3af235u, 0x2ad7d2bbu, 0xeb86d391u};

// Shift amounts, four per round.
constexpr int kS[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// n must stay within 1 to 31, since a shift by 32 is undefined; kS holds 4 to 23.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline uint32_t load_le32(const unsigned char *p) {
  // Each byte is widened before its shift: a plain p[3] << 24 would work in signed int and reach
  // the sign bit from 0x80 up.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline void store_le32(unsigned char *p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

// One step of each round: a = b + ((a + f(b, c, d) + x + t) <<< s).
#define MD5_STEP(f, a, b, c, d, x, t, s) \
  do {                                   \
    (a) += f((b), (c), (d)) + (x) + (t); \
    (a) = rotl((a), (s)) + (b);          \
  } while (0)

// A bitwise choice: where x has a 1 the result takes y's bit, elsewhere z's.
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
// The same choice with z as selector: x's bit where z is 1, otherwise y's.
#define MD5_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))

}  // namespace

void MD5Init(MD5_CTX *ctx) {
  memcpy(ctx->state, kInit, sizeof kInit);
  ctx->count[0] = 0;
  ctx->count[1] = 0;
  memset(ctx->block, 0, sizeof ctx->block);
}

#if defined(__OPTIMIZE_SIZE__)
// The size-optimised build (the gateway's flash): the 64 steps in one loop,
// a quarter of the unrolled rounds' code, for some speed.
void MD5Transform(uint32_t state[4], const unsigned char block[64]) {
  uint32_t x[16];
  for (int i = 0; i < 16; i++) x[i] = load_le32(block + 4 * i);

  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (int i = 0; i < 64; i++) {
    uint32_t f;
    int word;
    switch (i >> 4) {
      case 0: f = MD5_F(b, c, d), word = i; break;
      case 1: f = MD5_G(b, c, d), word = 5 * i + 1; break;
      case 2: f = MD5_H(b, c, d), word = 3 * i + 5; break;
      default: f = MD5_I(b, c, d), word = 7 * i; break;
    }
    uint32_t next_a = d;
    d = c;
    c = b;
    b += rotl(a + f + x[word % 16] + kT[i], kS[i >> 4][i % 4]);
    a = next_a;
  }

  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}
#else
void MD5Transform(uint32_t state[4], const unsigned char block[64]) {
  uint32_t x[16];
  for (int i = 0; i < 16; i++) x[i] = load_le32(block + 4 * i);

  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

  // Round 1: words in order.
  for (int i = 0; i < 16; i += 4) {
    MD5_STEP(MD5_F, a, b, c, d, x[i + 0], kT[i + 0], kS[0][0]);
    MD5_STEP(MD5_F, d, a, b, c, x[i + 1], kT[i + 1], kS[0][1]);
    MD5_STEP(MD5_F, c, d, a, b, x[i + 2], kT[i + 2], kS[0][2]);
    MD5_STEP(MD5_F, b, c, d, a, x[i + 3], kT[i + 3], kS[0][3]);
  }
  // Round 2: word (1 + 5i) mod 16.
  for (int i = 16; i < 32; i += 4) {
    MD5_STEP(MD5_G, a, b, c, d, x[(5 * i + 1) % 16], kT[i + 0], kS[1][0]);
    MD5_STEP(MD5_G, d, a, b, c, x[(5 * i + 6) % 16], kT[i + 1], kS[1][1]);
    MD5_STEP(MD5_G, c, d, a, b, x[(5 * i + 11) % 16], kT[i + 2], kS[1][2]);
    MD5_STEP(MD5_G, b, c, d, a, x[(5 * i + 16) % 16], kT[i + 3], kS[1][3]);
  }
  // Round 3: word (5 + 3i) mod 16.
  for (int i = 32; i < 48; i += 4) {
    MD5_STEP(MD5_H, a, b, c, d, x[(3 * i + 5) % 16], kT[i + 0], kS[2][0]);
    MD5_STEP(MD5_H, d, a, b, c, x[(3 * i + 8) % 16], kT[i + 1], kS[2][1]);
    MD5_STEP(MD5_H, c, d, a, b, x[(3 * i + 11) % 16], kT[i + 2], kS[2][2]);
    MD5_STEP(MD5_H, b, c, d, a, x[(3 * i + 14) % 16], kT[i + 3], kS[2][3]);
  }
  // Round 4: word 7i mod 16.
  for (int i = 48; i < 64; i += 4) {
    MD5_STEP(MD5_I, a, b, c, d, x[(7 * i) % 16], kT[i + 0], kS[3][0]);
    MD5_STEP(MD5_I, d, a, b, c, x[(7 * i + 7) % 16], kT[i + 1], kS[3][1]);
    MD5_STEP(MD5_I, c, d, a, b, x[(7 * i + 14) % 16], kT[i + 2], kS[3][2]);
    MD5_STEP(MD5_I, b, c, d, a, x[(7 * i + 21) % 16], kT[i + 3], kS[3][3]);
  }

  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}
#endif

void MD5Update(MD5_CTX *ctx, const void *data, uint32_t len) {
  if (len == 0) return;
  const unsigned char *in = static_cast<const unsigned char *>(data);

  // Must be read before count changes. After 70 bytes count is 560 bits, and 70 & 63 gives 6 bytes
  // held.
  uint32_t held = (ctx->count[0] >> 3) & 63;
  uint32_t low = ctx->count[0] + (len << 3);
  // A sum below the old value means the low word wrapped, so one is carried.
  if (low < ctx->count[0]) ctx->count[1]++;
  ctx->count[0] = low;
  // Adds the three top bits that len << 3 shifted out: 2^29 bytes add 0 to the low word and 1
  // here.
  ctx->count[1] += len >> 29;

  if (held != 0) {
    uint32_t room = 64 - held;
    // Strictly less, so input that exactly fills the block is transformed now and a full block is
    // never left waiting.
    if (len < room) {
      memcpy(ctx->block + held, in, len);
      return;
    }
    memcpy(ctx->block + held, in, room);
    MD5Transform(ctx->state, ctx->block);
    in += room;
    len -= room;
  }
  for (; len >= 64; in += 64, len -= 64) MD5Transform(ctx->state, in);
  if (len != 0) memcpy(ctx->block, in, len);
}

void MD5Final(unsigned char digest[16], MD5_CTX *ctx) {
  unsigned char bits[8];
  // Saved before padding, because MD5Update counts the padding bytes as well.
  store_le32(bits, ctx->count[0]);
  store_le32(bits + 4, ctx->count[1]);

  // One 0x80 byte, then zeros up to 56 bytes modulo 64, then the bit count.
  static const unsigned char kPad[64] = {0x80};
  uint32_t held = (ctx->count[0] >> 3) & 63;
  // Gives 1 to 64 bytes, which kPad can supply: 55 held needs 1, while 56 held needs 64 and spills
  // into another block.
  uint32_t pad = held < 56 ? 56 - held : 120 - held;
  MD5Update(ctx, kPad, pad);
  MD5Update(ctx, bits, 8);

  for (int i = 0; i < 4; i++) store_le32(digest + 4 * i, ctx->state[i]);
  // The context held message bytes: do not leave them behind.
  memset(ctx, 0, sizeof *ctx);
}

void MD5(const void *data, uint32_t len, unsigned char digest[16]) {
  MD5_CTX ctx;
  MD5Init(&ctx);
  MD5Update(&ctx, data, len);
  MD5Final(digest, &ctx);
}
