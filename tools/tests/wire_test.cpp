// Datagram codec and hexadecimal/BCD helpers of the simulated peers.
#include <gtest/gtest.h>

#include "tools/common/hex.h"
#include "tools/common/wire.h"

namespace vt {
namespace {

// Checks the datagram format and the digit encodings against fixed bytes, so that a change to the
// layout shows even when building and reading still agree with each other. Most datagrams here
// have a 16-byte little-endian header (magic, id, type, version, sequence), a 16-byte MD5 digest
// and then the payload. The limits and IMEI messages put their values where the sequence or digest
// would otherwise be.
std::vector<uint8_t> hex(const char *text) { return *from_hex(text); }

TEST(Wire, KeepAliveIsByteExact) {
  // MD5("secret" "101" "65") computed independently.
  std::vector<uint8_t> d = build_datagram("secret", 101, MSG_KEEPALIVE, 101);
  EXPECT_EQ(to_hex(d),
            "78562143" "65000000" "0100" "0200" "65000000"
            "ad9631dee0a3e7602d3ae0892e35f0c8");
  EXPECT_TRUE(digest_ok(d, "secret"));
  EXPECT_FALSE(digest_ok(d, "secreT"));
}

TEST(Wire, DigestTextOfNegativeSequenceHasAMinusSign) {
  // The text is the key, the sequence in signed decimal and the id in unsigned hex, with no
  // separators: sequence 7 and id 101 (65 hex) give "765", and id -1 gives ffffffff.
  EXPECT_EQ(digest_text("secret", INT32_MIN, 101), "secret-214748364865");
  EXPECT_EQ(digest_text("", 7, 101), "765");
  EXPECT_EQ(digest_text("k", 0, -1), "k0ffffffff");
  std::vector<uint8_t> d = build_datagram("secret", 101, MSG_SIM_DATA, INT32_MIN, hex("a0f2000016"));
  EXPECT_EQ(to_hex(std::span<const uint8_t>(d).subspan(16, 16)), "fe14fe734fbe26aaf03c44484d9ba6eb");
  EXPECT_EQ(d.size(), 37u);
}

TEST(Wire, TamperedDatagramFailsTheDigest) {
  std::vector<uint8_t> d = build_datagram("key", 5, MSG_SIM_DATA, 9, hex("9000"));
  ASSERT_TRUE(digest_ok(d, "key"));
  // One flipped bit in each is enough, as id and sequence enter the hashed text and byte 20 lies
  // in the digest itself (16 to 31).
  for (size_t at : {4u, 12u, 20u}) {  // id, seq, digest
    std::vector<uint8_t> bad = d;
    bad[at] ^= 1;
    EXPECT_FALSE(digest_ok(bad, "key")) << "byte " << at;
  }
  // The payload is not covered by the digest.
  std::vector<uint8_t> other = d;
  other[33] ^= 1;
  EXPECT_TRUE(digest_ok(other, "key"));
  // 31 bytes cut the digest short by one, which must count as a mismatch.
  EXPECT_FALSE(digest_ok(std::span<const uint8_t>(d).first(31), "key"));
}

TEST(Wire, HeaderFieldsBeyondTheLengthReadAsZero) {
  std::vector<uint8_t> d = build_limits(101, -1, 3600);
  Header full = decode_header(d);
  EXPECT_EQ(full.type, MSG_LIMITS);
  EXPECT_EQ(full.seq, -1);
  EXPECT_EQ(get_le32(&d[16]), 3600u);
  // Ten bytes end right after the type. Version (10) and sequence (12) lie beyond; the full
  // datagram has sequence -1, so the 0 below comes from the cut.
  Header cut = decode_header(std::span<const uint8_t>(d).first(10));
  EXPECT_EQ(cut.magic, kMagic);
  EXPECT_EQ(cut.id, 101);
  EXPECT_EQ(cut.type, MSG_LIMITS);
  EXPECT_EQ(cut.version, 0);
  EXPECT_EQ(cut.seq, 0);
  EXPECT_FALSE(has_magic(std::span<const uint8_t>(d).first(3)));
}

TEST(Wire, SetImeiCarriesAtMostFifteenCharacters) {
  std::vector<uint8_t> d = build_set_imei(7, "4901542032375181234");
  ASSERT_EQ(d.size(), 32u);
  // The text occupies bytes 12 to 26, and byte 27 stays zero to end it even at full length.
  EXPECT_EQ(std::string(d.begin() + 12, d.begin() + 27), "490154203237518");
  EXPECT_EQ(d[27], 0);
  EXPECT_EQ(imei_of(d), "490154203237518");
  EXPECT_EQ(imei_of(build_set_imei(7, "12")), "12");
}

TEST(Wire, NetworkCheckEchoIsShiftedByEight) {
  std::vector<uint8_t> check = build_datagram("k", 101, MSG_NETWORK_CHECK, 101, hex("0102030405060708"));
  std::vector<uint8_t> echo = net_check_echo(check);
  // 32 bytes plus 8 of payload. The echo drops the first 8 bytes and fills the end with zeros,
  // keeping the length, so the type from offset 8 comes first. The size must hold before
  // std::equal reads 32 bytes from the echo.
  ASSERT_EQ(echo.size(), 40u);
  EXPECT_EQ(echo[0], 100);
  EXPECT_EQ(echo[1], 0);
  EXPECT_EQ(echo[2], 2);
  EXPECT_TRUE(std::equal(check.begin() + 8, check.end(), echo.begin()));
  EXPECT_EQ(to_hex(std::span<const uint8_t>(echo).last(8)), "0000000000000000");
}

TEST(Wire, TypeNames) {
  EXPECT_STREQ(type_name(MSG_KEEPALIVE), "keepalive");
  EXPECT_STREQ(type_name(MSG_MODULE_HARD_REBOOT), "module-hard-reboot");
  EXPECT_STREQ(type_name(7), "type-7");
  EXPECT_STREQ(type_label(MSG_SIM_DATA), "SIM data");
  EXPECT_TRUE(is_server_command(MSG_LIMITS));
  EXPECT_FALSE(is_server_command(MSG_LOGIN));
}

TEST(Hex, RoundTripAndErrors) {
  EXPECT_EQ(to_hex(hex("A0a4 00")), "a0a400");
  EXPECT_EQ(to_hex(hex("a0a400"), true), "A0 A4 00");
  // Empty text is valid and gives no bytes, unlike the failures below, which give no value. A
  // blank may separate bytes but not split one.
  EXPECT_TRUE(from_hex("")->empty());
  EXPECT_FALSE(from_hex("abc"));
  EXPECT_FALSE(from_hex("zz"));
  EXPECT_FALSE(from_hex("a b"));
}

TEST(Hex, BcdIccidAndImsi) {
  EXPECT_EQ(to_hex(swapped_bcd("8949")), "9894");
  // The first digit of a pair goes into the low half, and an odd last digit is filled up with f,
  // which reading back leaves out.
  EXPECT_EQ(to_hex(swapped_bcd("123")), "21f3");
  EXPECT_EQ(swapped_bcd_digits(hex("21f3ff")), "123");
  // 15 digits: odd parity in the first byte.
  std::vector<uint8_t> ef = imsi_to_ef("001010123456789");
  // 08 counts the bytes that follow. The first digit, 0, shares its byte with the marker 9; the
  // rest are swapped pairs, so 23 becomes 32.
  EXPECT_EQ(to_hex(ef), "080910101032547698");
  EXPECT_EQ(imsi_from_ef(ef), "001010123456789");
  EXPECT_EQ(imsi_from_ef(imsi_to_ef("26201123")), "26201123");
  // The length byte claims 10 bytes but two follow: the result is empty, not a partial number.
  EXPECT_EQ(imsi_from_ef(hex("0a0910")), "");
  // Luhn: 7992739871 has the check digit 3.
  EXPECT_EQ(luhn_digit("7992739871"), '3');
}

}  // namespace
}  // namespace vt
