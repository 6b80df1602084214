// The virtual SIM card: commands, status words, file selection rules, the
// test algorithm, and a module's boot-time reads against it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "tools/common/apdu.h"
#include "tools/common/boot.h"
#include "tools/common/hex.h"
#include "tools/common/simcard.h"

namespace vt {
namespace {

// Sends hex commands to an in-memory SIM card and compares its answers, data followed by the two
// status bytes, with fixed hex. The card keeps state between commands (current directory, selected
// file, waiting response), so the order of the calls in a test decides what it answers. Further
// tests let a boot script drive the same card, each answer yielding the next command, and check
// the text that traces an exchange. Commands must be valid hex, because the parsed result is
// dereferenced without a check.
std::string run(SimCard &card, const char *apdu) { return to_hex(card.process(*from_hex(apdu))); }

TEST(SimCard, StatusWordsOfCommandSequences) {
  struct Case {
    const char *what;
    std::vector<const char *> apdus;  // all but the last prepare the card
    const char *want;                 // hex of the last answer
  };
  // In the refusals starting with 67, the second byte gives the length the card would accept:
  // asking for 0a bytes of the 9-byte IMSI file gives 6709. In 9fxx it is the number of bytes
  // waiting, so 9f16 announces 22.
  const std::vector<Case> cases = {
      {"select MF", {"a0a40000023f00"}, "9f16"},
      {"select DF GSM", {"a0a40000027f20"}, "9f16"},
      {"select EF IMSI from DF GSM", {"a0a40000027f20", "a0a40000026f07"}, "9f0f"},
      {"EF ICCID is not below DF GSM", {"a0a40000027f20", "a0a40000022fe2"}, "9404"},
      {"EF IMSI is not below the MF", {"a0a40000026f07"}, "9404"},
      {"unknown file", {"a0a40000021234"}, "9404"},
      {"select with a wrong length", {"a0a40000033f0000"}, "6702"},
      {"select with P1 set", {"a0a40100023f00"}, "6b00"},
      {"read binary without an EF", {"a0b0000009"}, "9400"},
      {"read binary of the IMSI", {"a0a40000027f20", "a0a40000026f07", "a0b0000009"},
       "0809101000000010109000"},
      {"read binary too long", {"a0a40000027f20", "a0a40000026f07", "a0b000000a"}, "6709"},
      {"read binary past the end", {"a0a40000027f20", "a0a40000026f07", "a0b0000900"}, "6b00"},
      {"read binary at an offset", {"a0a40000027f20", "a0a40000026f07", "a0b0000801"}, "109000"},
      {"get response after select", {"a0a40000022fe2", "a0c000000f"},
       "0000000a2fe204000fffff010200009000"},
      {"get response too long", {"a0a40000022fe2", "a0c0000010"}, "670f"},
      {"get response with nothing waiting", {"a0c000000f"}, "6f00"},
      {"get response only right after", {"a0a40000022fe2", "a0f2000016", "a0c000000f"}, "6f00"},
      {"status too long", {"a0f2000017"}, "6716"},
      {"run gsm algorithm outside DF GSM", {"a088000010" "00112233445566778899aabbccddeeff"},
       "9804"},
      {"run gsm algorithm wrong length", {"a0a40000027f20", "a088000008" "0011223344556677"},
       "6710"},
      {"update a read-only EF", {"a0a40000022fe2", "a0d6000001" "00"}, "9804"},
      {"update EF Kc", {"a0a40000027f20", "a0a40000026f20", "a0d6000002" "1122"}, "9000"},
      {"read it back", {"a0a40000027f20", "a0a40000026f20", "a0d6000002" "1122", "a0b0000003"},
       "1122ff9000"},
      {"read record of MSISDN",
       {"a0a40000027f10", "a0a40000026f40", "a0b201041c"},
       "4f776e206e756d626572ffffffff0791947100000000ffffffffffff9000"},
      {"read record out of range", {"a0a40000027f10", "a0a40000026f40", "a0b202041c"}, "9402"},
      {"read record wrong length", {"a0a40000027f10", "a0a40000026f40", "a0b2010410"}, "671c"},
      {"read binary of a record file", {"a0a40000027f10", "a0a40000026f40", "a0b0000001"}, "9408"},
      {"verify CHV1 while it is disabled", {"a020000108" "31323334ffffffff"}, "9808"},
      {"unknown instruction", {"a004000000"}, "6d00"},
      {"wrong class", {"00a40000023f00"}, "6e00"},
      {"short command", {"a0a4"}, "6700"},
      {"data shorter than P3", {"a0a400000230"}, "6700"},
  };
  // Every case gets a new card, so no selection or written byte carries over. Only the last answer
  // is compared; a preparing command that fails shows up only through that answer.
  for (const Case &c : cases) {
    SimCard card(default_identity(101));
    std::string last;
    for (const char *apdu : c.apdus) last = run(card, apdu);
    EXPECT_EQ(last, c.want) << c.what;
  }
}

TEST(SimCard, ResetReturnsToTheMf) {
  SimCard card(default_identity(5));
  run(card, "a0a40000027f20");
  run(card, "a0a40000026f07");
  card.reset();
  // 9400 means that no EF is selected any more, so the earlier choice of 6f07 is gone.
  EXPECT_EQ(run(card, "a0b0000009"), "9400");
  EXPECT_EQ(run(card, "a0c0000016"), "6f00");
  // 2fe2 is found only from the MF; from DF GSM the same select gives 9404. This is what shows
  // that the directory went back too.
  EXPECT_EQ(run(card, "a0a40000022fe2"), "9f0f");
}

TEST(SimCard, StatusDescribesTheCurrentDirectory) {
  SimCard card(default_identity(5));
  run(card, "a0a40000027f10");
  std::vector<uint8_t> r = card.process(*from_hex("a0f2000016"));
  // 22 data bytes (P3 is 16 hex) plus two status bytes. This has to stop the test on a mismatch,
  // since the lines below index into the answer.
  ASSERT_EQ(r.size(), 24u);
  EXPECT_EQ(r[4], 0x7F);
  EXPECT_EQ(r[5], 0x10);
  EXPECT_EQ(r[6], 0x02);  // a DF
  EXPECT_EQ(r[15], 1);    // one EF
  EXPECT_EQ(to_hex(std::span<const uint8_t>(r).last(2)), "9000");
}

TEST(SimCard, TestAlgorithmIsMd5OfKiAndRand) {
  // MD5(Ki || RAND) computed independently for Ki = 65 66 .. 74.
  SimCard card(default_identity(101));
  // The algorithm runs only inside DF GSM; without this select the answer would be 9804.
  run(card, "a0a40000027f20");
  EXPECT_EQ(run(card, "a088000010" "00112233445566778899aabbccddeeff"), "9f0c");
  // The 12 bytes must be fetched by the very next command, as another one in between discards
  // them. They are SRES (4 bytes, 3881bb71) followed by Kc (8 bytes).
  EXPECT_EQ(run(card, "a0c000000c"), "3881bb7157516a433a4c66e0" "9000");
}

TEST(SimCard, DefaultIdentityFollowsTheChannelId) {
  SimIdentity a = default_identity(101);
  EXPECT_EQ(a.imsi, "001010000000101");
  EXPECT_EQ(a.iccid.size(), 20u);
  // 8949 is followed by the channel id, padded with zeros to 15 digits. For 101 the Luhn sum of
  // these 19 digits is 37, so the twentieth digit is 3.
  EXPECT_EQ(a.iccid.substr(0, 19), "8949000000000000101");
  EXPECT_EQ(a.iccid[19], luhn_digit(a.iccid.substr(0, 19)));
  EXPECT_NE(default_identity(102).ki, a.ki);
}

TEST(BootScript, ReadsIccidImsiAndRunsTheAlgorithm) {
  SimCard card(default_identity(101));
  // The same RAND and identity as in the direct algorithm test, so SRES and Kc must be the two
  // parts of the 12 bytes expected there.
  BootScript boot({0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC,
                   0xDD, 0xEE, 0xFF});
  std::vector<std::string> seen;
  std::optional<std::vector<uint8_t>> cmd = boot.first();
  // An empty result ends the loop both after the last command and after a failure, which is why
  // finished() is asserted before any value is looked at.
  while (cmd) {
    seen.push_back(describe_command(*cmd));
    cmd = boot.next(card.process(*cmd));
  }
  ASSERT_TRUE(boot.finished()) << boot.error();
  EXPECT_EQ(boot.iccid, default_identity(101).iccid);
  EXPECT_EQ(boot.imsi, "001010000000101");
  EXPECT_EQ(to_hex(boot.sres), "3881bb71");
  EXPECT_EQ(to_hex(boot.kc), "57516a433a4c66e0");
  // The count guards the indexing below. The ICCID read takes 10 bytes for 20 digits, two to a
  // byte; the IMSI read takes 9, a length byte and 8 bytes of digits.
  ASSERT_EQ(seen.size(), 13u);
  EXPECT_EQ(seen[0], "SELECT 3F00 (MF)");
  EXPECT_EQ(seen[4], "READ BINARY 10 bytes");
  EXPECT_EQ(seen[9], "READ BINARY 9 bytes");
  EXPECT_EQ(seen[10], "STATUS 22 bytes");
}

TEST(BootScript, StopsAtTheFirstFailure) {
  BootScript boot({});
  // The script has to issue its first command before it can take an answer; the error text below
  // names that command.
  boot.first();
  EXPECT_FALSE(boot.next(*from_hex("9404")));
  EXPECT_TRUE(boot.failed());
  EXPECT_NE(boot.error().find("SELECT 3F00 (MF) failed: 94 04 (file not found)"), std::string::npos)
      << boot.error();
  // A failure is final: even the answer that would have been right for this select yields no
  // further command.
  EXPECT_FALSE(boot.next(*from_hex("9f16")));
}

TEST(Apdu, Descriptions) {
  auto ex = [](const char *cmd, const char *resp) {
    return describe_exchange(*from_hex(cmd), *from_hex(resp));
  };
  // The expected strings contain the UTF-8 arrow, and LC_ALL outranks whatever LC_CTYPE or LANG
  // the test run inherited.
  setenv("LC_ALL", "C.UTF-8", 1);
  EXPECT_EQ(ex("a0a40000027f20", "9f16"), "SELECT 7F20 (DF GSM) → 9F 16 (22 bytes waiting)");
  EXPECT_EQ(ex("a0b0000009", "0809101000000010109000"),
            "READ BINARY 9 bytes → 08 09 10 10 00 00 00 10 10 90 00 (ok)");
  // P1 and P2 form one offset, high byte first: 01 02 is 1 * 256 + 2 = 258.
  EXPECT_EQ(ex("a0b0010202", "6b00"), "READ BINARY 2 bytes at 258 → 6B 00 (wrong P1/P2)");
  EXPECT_EQ(ex("a0a40000021234", "9404"), "SELECT 1234 → 94 04 (file not found)");
  EXPECT_EQ(ex("a0ee000000", "6d00"), "INS EE → 6D 00 (unknown instruction)");
  EXPECT_EQ(describe_command(*from_hex("a0a4")), "short command A0 A4");
  unsetenv("LC_ALL");
}

// The trace is plain ASCII unless the locale says UTF-8 (the first of
// LC_ALL, LC_CTYPE and LANG that is set decides).
TEST(Apdu, ArrowFollowsTheLocale) {
  // A null pointer leaves the variable unset, while "" sets it to nothing, which must count as
  // unset: in the last row LANG then decides. A variable that is set decides even against UTF-8
  // further down, as in the row where LC_CTYPE names ISO-8859-1.
  struct Case {
    const char *all, *ctype, *lang;
    const char *arrow;
  } cases[] = {
      {nullptr, nullptr, nullptr, "->"},
      {nullptr, nullptr, "C", "->"},
      {nullptr, nullptr, "en_US.UTF-8", "→"},
      {nullptr, nullptr, "de_DE.utf8", "→"},
      {nullptr, "en_US.ISO-8859-1", "en_US.UTF-8", "->"},
      {"C", nullptr, "en_US.UTF-8", "->"},
      {"C.UTF-8", "C", nullptr, "→"},
      {"", nullptr, "C.UTF-8", "→"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.all ? c.all : "-") + " " + (c.ctype ? c.ctype : "-") + " " +
                 (c.lang ? c.lang : "-"));
    const char *names[] = {"LC_ALL", "LC_CTYPE", "LANG"};
    const char *values[] = {c.all, c.ctype, c.lang};
    // Null entries have to be unset explicitly, or the value from the previous row would still
    // apply. As the rows change the environment within one process, the locale must be looked up
    // again for each description, not remembered from the first.
    for (int i = 0; i < 3; i++) {
      if (values[i]) setenv(names[i], values[i], 1);
      else unsetenv(names[i]);
    }
    EXPECT_EQ(describe_exchange(*from_hex("a0ee000000"), *from_hex("6d00")),
              std::string("INS EE ") + c.arrow + " 6D 00 (unknown instruction)");
  }
  // The environment belongs to the whole process, so the last row's values would otherwise reach
  // tests that run later.
  for (const char *n : {"LC_ALL", "LC_CTYPE", "LANG"}) unsetenv(n);
}

}  // namespace
}  // namespace vt
