// Byte layout of the server datagrams, the digest text and number parsing.
#include "app/proto.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "tests/unit/hex_bytes.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Pins the exact bytes proto_build writes, the text its digest is taken over, and how
// parse_unsigned reads numbers. The datagram tests go through build, which fills the buffer with
// 0xAA first and keeps just the returned length, so a byte that is counted but not written shows
// up in the comparison. Before the payload come 32 bytes: id at offset 4, type at 8, seq at 12 and
// the digest at 16, with integers in little-endian order. The digest text is key, seq in signed
// decimal and id in hex, without separators.
Bytes build(int32_t id, int type, int32_t seq, const char *key, const Bytes &payload = {}) {
  unsigned char buf[PROTO_MAX_DATAGRAM];
  memset(buf, 0xAA, sizeof buf);
  int n = proto_build(buf, id, type, seq, key, payload.data(), (int)payload.size());
  return Bytes(buf, buf + n);
}

TEST(Proto, KeepAliveForId101IsByteExact) {
  // Digest = MD5("secret" "101" "65"), worked out with md5sum.
  Bytes expected = hex("78562143" "65000000" "0100" "0200" "65000000"
                       "ad9631dee0a3e7602d3ae0892e35f0c8");
  // Id and seq are both 101 here, so swapped fields would go unnoticed; the next test uses seq 7
  // to tell them apart.
  EXPECT_EQ(build(101, MSG_KEEPALIVE, 101, "secret"), expected);
}

TEST(Proto, SimDataCarriesSeqAndPayload) {
  // MD5("secret" "7" "65")
  Bytes got = build(101, MSG_SIM_DATA, 7, "secret", {0xA0, 0xA4, 0x00});
  // The payload follows the digest directly and is not part of the digest text.
  Bytes expected = hex("78562143" "65000000" "0000" "0200" "07000000"
                       "cafbd3f3211280128f1a277dc010bde2" "a0a400");
  EXPECT_EQ(got, expected);
}

TEST(Proto, SeqAtTheWrapHasAMinusSignInTheDigestText) {
  char text[64];
  // Here seq comes before id, the reverse of the order in build.
  int n = proto_digest_text(text, "secret", INT32_MIN, 101);
  EXPECT_EQ(std::string(text, (size_t)n), "secret-214748364865");
  Bytes got = build(101, MSG_SIM_DATA, INT32_MIN, "secret");
  // seq field 00 00 00 80, digest MD5("secret-214748364865")
  EXPECT_EQ(Bytes(got.begin() + 12, got.end()), hex("00000080" "fe14fe734fbe26aaf03c44484d9ba6eb"));
  got = build(101, MSG_SIM_DATA, INT32_MAX, "secret");
  EXPECT_EQ(Bytes(got.begin() + 12, got.end()), hex("ffffff7f" "5646969ba2a91841085830d409451f2c"));
}

TEST(Proto, DigestTextFormats) {
  struct Case {
    const char *key;
    int32_t seq, id;
    const char *text;
  } cases[] = {
      {"k", 101, 101, "k10165"},
      {"", 0, 0, "00"},
      {"k", -1, -1, "k-1ffffffff"},              // id taken as unsigned
      {"key", 703, 703, "key7032bf"},            // lower-case hex, no prefix
      {"k", INT32_MIN, INT32_MIN, "k-214748364880000000"},
      {nullptr, 5, 16, "510"},                   // no key: the numbers alone
      {"k", 1000000000, 0x7fffffff, "k10000000007fffffff"},
  };
  for (const Case &c : cases) {
    char text[64];
    int n = proto_digest_text(text, c.key, c.seq, c.id);
    EXPECT_EQ(std::string(text, (size_t)n), c.text);
  }
}

TEST(Proto, KeyOf44CharactersFitsAndLongerIsRefused) {
  std::string key44(44, 'k');
  std::string key45(45, 'k');
  EXPECT_TRUE(proto_key_fits(key44.c_str()));
  EXPECT_FALSE(proto_key_fits(key45.c_str()));
  EXPECT_FALSE(proto_key_fits(nullptr));
  // The longest text of a fitting key is exactly 63 characters.
  char text[64];
  EXPECT_EQ(proto_digest_text(text, key44.c_str(), INT32_MIN, -1), 63);
  // A longer key is cut at 63 characters, never read beyond.
  std::string key60(60, 'z');
  EXPECT_EQ(proto_digest_text(text, key60.c_str(), INT32_MIN, -1), 63);
  EXPECT_EQ(strlen(text), 63u);
  EXPECT_EQ(std::string(text), key60 + "-21");
}

TEST(Proto, CallTimePayloadIsLittleEndian) {
  unsigned char payload[4];
  put_le32(payload, parse_unsigned("0x10"));
  Bytes got = build(5, MSG_CALL_TIME, 5, "k", Bytes(payload, payload + 4));
  ASSERT_EQ(got.size(), 36u);
  EXPECT_EQ(got[8], 0x46);
  EXPECT_EQ(got[9], 0x00);
  EXPECT_EQ(Bytes(got.begin() + 32, got.end()), hex("10000000"));
}

TEST(Proto, PayloadIsClampedTo512Bytes) {
  Bytes big(600, 0x5A);
  EXPECT_EQ(build(1, MSG_SIM_DATA, 0, "k", big).size(), 32u + 512u);
}

TEST(Proto, LittleEndianHelpersRoundTrip) {
  unsigned char b[4];
  put_le32(b, 0x43215678);
  // The bytes are checked as well as the round trip, because two helpers with the same wrong order
  // would still agree with each other.
  EXPECT_EQ(Bytes(b, b + 4), hex("78562143"));
  EXPECT_EQ(get_le32(b), 0x43215678u);
  put_le16(b, 0x0246);
  EXPECT_EQ(b[0], 0x46);
  EXPECT_EQ(b[1], 0x02);
  EXPECT_EQ(get_le16(b), 0x0246);
}

// Base follows the prefix as in C: "08" is octal and stops at the 8, giving 0. A minus sign wraps
// modulo 2^32, too large a value sticks at 0xffffffff, and text without leading digits gives 0.
TEST(Proto, UnsignedNumbersFollowTheirPrefix) {
  struct Case {
    const char *text;
    uint32_t value;
  } cases[] = {
      {"0x10", 16}, {"0X2710", 10000}, {"010", 8},           {"56011", 56011},
      {"", 0},      {"abc", 0},        {"12abc", 12},        {" 7", 7},
      {"-1", 0xffffffffu},             {"4294967295", 0xffffffffu},
      {"99999999999", 0xffffffffu},    {"-2", 0xfffffffeu},  {"08", 0},
  };
  for (const Case &c : cases) EXPECT_EQ(parse_unsigned(c.text), c.value) << c.text;
  EXPECT_EQ(parse_unsigned(nullptr), 0u);
}

}  // namespace
