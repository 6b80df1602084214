// T=0 byte exchange between the simulated module and the virtual card, with
// the bytes cut into pieces the way a serial link delivers them.
#include <gtest/gtest.h>

#include "tools/common/boot.h"
#include "tools/common/hex.h"
#include "tools/common/t0.h"

namespace vt {
namespace {

std::vector<uint8_t> hex(const char *text) { return *from_hex(text); }

// Runs one APDU through terminal and card, handing over `piece` bytes at a
// time in each direction.  Returns the terminal's response.
std::vector<uint8_t> exchange(T0Terminal &term, T0Card &card, const std::vector<uint8_t> &apdu,
                              size_t piece, std::vector<T0Event> &events) {
  std::vector<uint8_t> to_card = term.start(apdu);
  for (int rounds = 0; rounds < 1000; rounds++) {
    std::vector<uint8_t> to_term;
    for (size_t i = 0; i < to_card.size(); i += piece) {
      size_t n = std::min(piece, to_card.size() - i);
      card.feed(std::span<const uint8_t>(to_card).subspan(i, n), to_term, events);
    }
    to_card.clear();
    if (to_term.empty()) {
      ADD_FAILURE() << "card fell silent";
      return {};
    }
    for (size_t i = 0; i < to_term.size(); i += piece) {
      size_t n = std::min(piece, to_term.size() - i);
      T0Terminal::Status st = term.feed(std::span<const uint8_t>(to_term).subspan(i, n), to_card);
      if (st == T0Terminal::Status::kDone) return term.response();
      if (st == T0Terminal::Status::kError) {
        ADD_FAILURE() << term.error();
        return {};
      }
    }
  }
  ADD_FAILURE() << "no end";
  return {};
}

TEST(T0, CardAnswersEachCommandCaseWithTheRightBytes) {
  struct Case {
    const char *what;
    const char *first;  // bytes from the terminal
    const char *want;   // bytes from the card
  };
  const Case cases[] = {
      {"SELECT header: procedure byte only", "a0a4000002", "a4"},
      {"SELECT header and data", "a0a40000023f00", "a49f16"},
      {"READ BINARY without an EF: status only", "a0b0000009", "9400"},
      {"unknown instruction: status at once", "a012340000", "6d00"},
      {"wrong class: status at once", "00a4000002", "6e00"},
      {"STATUS: procedure byte, data, status",
       "a0f2000016", "f2000010003f00010000000000099302010400838a838a9000"},
      {"valid PPS request is echoed", "ff10947b", "ff10947b"},
      {"PPS with a bad check byte is ignored", "ff10947c", ""},
      {"PPS without PPS1", "ff00ff", "ff00ff"},
  };
  for (const Case &c : cases) {
    SimCard sim(default_identity(1));
    T0Card card(&sim);
    std::vector<uint8_t> out;
    std::vector<T0Event> events;
    card.feed(hex(c.first), out, events);
    EXPECT_EQ(to_hex(out), c.want) << c.what;
  }
}

TEST(T0, HeaderSplitAcrossFeedsWaits) {
  SimCard sim(default_identity(1));
  T0Card card(&sim);
  std::vector<uint8_t> out;
  std::vector<T0Event> events;
  card.feed(hex("a0a400"), out, events);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(card.busy());
  EXPECT_EQ(card.data_wanted(), 0u);
  card.feed(hex("0002"), out, events);
  EXPECT_EQ(to_hex(out), "a4");
  EXPECT_EQ(card.data_wanted(), 2u);
  card.feed(hex("7f"), out, events);
  EXPECT_EQ(to_hex(out), "a4");
  card.feed(hex("20"), out, events);
  EXPECT_EQ(to_hex(out), "a49f16");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(to_hex(events[0].command), "a0a40000027f20");
  EXPECT_EQ(to_hex(events[0].response), "9f16");
  EXPECT_FALSE(card.busy());
}

TEST(T0, ResetGivesTheAtrAndForgetsHalfACommand) {
  SimCard sim(default_identity(1));
  T0Card card(&sim);
  std::vector<uint8_t> out;
  std::vector<T0Event> events;
  card.feed(hex("a0a4"), out, events);
  std::vector<uint8_t> atr = card.reset();
  int ta1 = 0;
  EXPECT_EQ(atr_length(atr, &ta1), atr.size());
  EXPECT_EQ(ta1, 0x94);
  card.feed(hex("a0a40000023f00"), out, events);
  EXPECT_EQ(to_hex(out), "a49f16");
}

TEST(T0, AtrLength) {
  int ta1 = 0;
  EXPECT_EQ(atr_length(hex("3b"), &ta1), 0u);
  EXPECT_EQ(atr_length(hex("3b1494565349"), &ta1), 0u);  // one historical byte missing
  EXPECT_EQ(atr_length(hex("3b14945653494d"), &ta1), 7u);
  EXPECT_EQ(ta1, 0x94);
  // TD1 announcing T=1 makes a check byte follow.
  EXPECT_EQ(atr_length(hex("3b800181"), &ta1), 4u);
  EXPECT_EQ(ta1, -1);
  EXPECT_EQ(atr_length(hex("3b8001"), &ta1), 0u);
  EXPECT_EQ(atr_length(hex("3b00"), &ta1), 2u);
}

TEST(T0, PpsHelpers) {
  EXPECT_EQ(pps_length(hex("ff")), 0u);
  EXPECT_EQ(pps_length(hex("ff10")), 4u);
  EXPECT_EQ(pps_length(hex("ff70")), 6u);
  EXPECT_EQ(pps_check(hex("ff1011")), 0xFE);
  EXPECT_EQ(pps_check(hex("ff1094")), 0x7B);
}

TEST(T0, BootOverTheByteLinkInAnyPieceSize) {
  for (size_t piece : {1u, 2u, 3u, 5u, 7u, 64u}) {
    SimCard sim(default_identity(101));
    T0Card card(&sim);
    T0Terminal term;
    BootScript boot({0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB,
                     0xCC, 0xDD, 0xEE, 0xFF});
    std::vector<T0Event> events;
    std::optional<std::vector<uint8_t>> cmd = boot.first();
    while (cmd) cmd = boot.next(exchange(term, card, *cmd, piece, events));
    ASSERT_TRUE(boot.finished()) << "piece " << piece << ": " << boot.error();
    EXPECT_EQ(boot.imsi, "001010000000101");
    EXPECT_EQ(to_hex(boot.sres), "3881bb71");
    EXPECT_EQ(events.size(), 13u);
  }
}

TEST(T0, TerminalHandlesNullAndSingleByteProcedures) {
  // SELECT: null byte, then ~INS twice (one data byte each), then SW.
  T0Terminal term;
  std::vector<uint8_t> out = term.start(hex("a0a40000023f00"));
  EXPECT_EQ(to_hex(out), "a0a4000002");
  out.clear();
  EXPECT_EQ(term.feed(hex("60"), out), T0Terminal::Status::kBusy);
  EXPECT_EQ(term.feed(hex("5b"), out), T0Terminal::Status::kBusy);
  EXPECT_EQ(to_hex(out), "3f");
  EXPECT_EQ(term.feed(hex("5b"), out), T0Terminal::Status::kBusy);
  EXPECT_EQ(to_hex(out), "3f00");
  EXPECT_EQ(term.feed(hex("9f"), out), T0Terminal::Status::kBusy);
  EXPECT_EQ(term.feed(hex("16"), out), T0Terminal::Status::kDone);
  EXPECT_EQ(to_hex(term.response()), "9f16");

  // READ BINARY: a procedure byte that is neither INS nor a status.
  term.start(hex("a0b0000002"));
  out.clear();
  EXPECT_EQ(term.feed(hex("42"), out), T0Terminal::Status::kError);
  EXPECT_NE(term.error().find("42"), std::string::npos);
}

}  // namespace
}  // namespace vt
