// MD5 digests against RFC 1321's test suite and independently computed
// values, including every padding case and split updates.
#include "lib/util/md5.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

namespace {

std::string hex(const unsigned char *d, size_t n = 16) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += kDigits[d[i] >> 4];
    s += kDigits[d[i] & 15];
  }
  return s;
}

std::string md5_hex(const void *data, uint32_t len) {
  unsigned char d[16];
  MD5(data, len, d);
  return hex(d);
}

std::string md5_hex(const std::string &s) {
  return md5_hex(s.data(), static_cast<uint32_t>(s.size()));
}

struct Vector {
  const char *input;
  const char *digest;
};

// The test suite of RFC 1321, appendix A.5.
constexpr Vector kRfcSuite[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(Md5, RfcTestSuite) {
  for (const Vector &v : kRfcSuite) EXPECT_EQ(md5_hex(std::string(v.input)), v.digest) << v.input;
}

TEST(Md5, EmptyInputMayBeNull) { EXPECT_EQ(md5_hex(nullptr, 0), kRfcSuite[0].digest); }

// n bytes of 'a': lengths on both sides of the 56-byte padding boundary and
// of the block boundary (one or two padding blocks).
TEST(Md5, PaddingLengths) {
  struct Case {
    size_t n;
    const char *digest;
  };
  constexpr Case kCases[] = {
      {55, "ef1772b6dff9a122358552954ad0df65"},  {56, "3b0c8ac703f828b04c6c197006d17218"},
      {63, "b06521f39153d618550606be297466d5"},  {64, "014842d480b571495a4a0363793f7367"},
      {65, "c743a45e0d2e6a95cb859adae0248435"},  {119, "8a7bd0732ed6a28ce75f6dabc90e1613"},
      {120, "5f61c0ccad4cac44c75ff505e1f1e537"}, {128, "e510683b3f5ffe4093d021808bc6ff70"},
  };
  for (const Case &c : kCases) EXPECT_EQ(md5_hex(std::string(c.n, 'a')), c.digest) << c.n;
}

TEST(Md5, MillionAs) {
  EXPECT_EQ(md5_hex(std::string(1000000, 'a')), "7707d6ae4e027c70eea2a935c2296f21");
}

std::vector<unsigned char> pattern(size_t n) {
  std::vector<unsigned char> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<unsigned char>(i * 131 + (i >> 8) + 7);
  return v;
}

TEST(Md5, SplitUpdatesEqualOneCall) {
  const std::vector<unsigned char> msg = pattern(1500);
  unsigned char whole[16];
  MD5(msg.data(), static_cast<uint32_t>(msg.size()), whole);

  // Chunk sizes that leave partial blocks, fill them exactly and cross them.
  const std::vector<std::vector<uint32_t>> splits = {
      {1}, {3}, {63}, {64}, {65}, {0, 7, 57, 1, 128, 0, 200}, {600, 1, 62, 1}, {1499, 1},
  };
  for (const auto &sizes : splits) {
    MD5_CTX ctx;
    MD5Init(&ctx);
    size_t off = 0;
    for (size_t k = 0; off < msg.size(); k++) {
      uint32_t n = sizes[k % sizes.size()];
      if (n > msg.size() - off) n = static_cast<uint32_t>(msg.size() - off);
      MD5Update(&ctx, msg.data() + off, n);
      off += n;
      if (sizes.size() == 1 && n == 0) break;
    }
    unsigned char d[16];
    MD5Final(d, &ctx);
    EXPECT_EQ(hex(d), hex(whole)) << "first chunk " << sizes[0];
  }
}

TEST(Md5, InputAtAnyAlignment) {
  const std::vector<unsigned char> msg = pattern(300);
  const std::string expected = md5_hex(msg.data(), 300);
  std::vector<unsigned char> buf(300 + 8);
  for (size_t off = 1; off < 8; off++) {
    memcpy(buf.data() + off, msg.data(), 300);
    EXPECT_EQ(md5_hex(buf.data() + off, 300), expected) << off;
  }
}

TEST(Md5, DigestIsLittleEndianStateWords) {
  // One compression of the padded empty message from the initial words is
  // the whole digest of "", each word stored low byte first.
  uint32_t state[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};
  unsigned char block[64] = {0x80};
  MD5Transform(state, block);
  EXPECT_EQ(state[0], 0xd98c1dd4u);
  EXPECT_EQ(state[1], 0x04b2008fu);
  EXPECT_EQ(state[2], 0x980980e9u);
  EXPECT_EQ(state[3], 0x7e42f8ecu);
}

TEST(Md5, InitSetsRfcWords) {
  MD5_CTX ctx;
  memset(&ctx, 0xab, sizeof ctx);
  MD5Init(&ctx);
  EXPECT_EQ(ctx.state[0], 0x67452301u);
  EXPECT_EQ(ctx.state[1], 0xefcdab89u);
  EXPECT_EQ(ctx.state[2], 0x98badcfeu);
  EXPECT_EQ(ctx.state[3], 0x10325476u);
  EXPECT_EQ(ctx.count[0], 0u);
  EXPECT_EQ(ctx.count[1], 0u);
}

TEST(Md5, BitCountCarriesIntoHighWord) {
  MD5_CTX ctx;
  MD5Init(&ctx);
  // As if 2^29 - 1 bytes had been absorbed (the held bytes are immaterial
  // for the count); one more byte carries into the high word.
  ctx.count[0] = 0xFFFFFFF8u;
  MD5Update(&ctx, "x", 1);
  EXPECT_EQ(ctx.count[0], 0u);
  EXPECT_EQ(ctx.count[1], 1u);
}

}  // namespace
