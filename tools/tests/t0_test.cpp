// T=0 byte exchange between the simulated module and the virtual card, with
// the bytes cut into pieces the way a serial link delivers them.
#include <gtest/gtest.h>

#include "tools/common/boot.h"
#include "tools/common/card.h"
#include "tools/common/hex.h"
#include "tools/common/t0.h"

namespace vt {
namespace {

std::vector<uint8_t> hex(const char *text) { return *from_hex(text); }

// The engine in front of a card that answers at once, as the server runs
// it for the virtual SIM.
struct CardEnd {
  explicit CardEnd(int32_t id) : card(id), t0(false) {}
  void feed(std::span<const uint8_t> bytes, std::vector<uint8_t> &out,
            std::vector<T0Event> &events) {
    t0.feed(bytes, out, events);
    while (const std::vector<uint8_t> *apdu = t0.pending()) {
      CardReply r = card.transmit(*apdu);
      t0.answer(r.bytes, out, events);
    }
  }
  bool busy() const { return t0.busy(); }
  size_t data_wanted() const { return t0.data_wanted(); }
  VirtualCard card;
  T0Card t0;
};

// Runs one APDU through terminal and card, handing over `piece` bytes at a
// time in each direction.  Returns the terminal's response.
std::vector<uint8_t> exchange(T0Terminal &term, CardEnd &card, const std::vector<uint8_t> &apdu,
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
    CardEnd card(1);
    std::vector<uint8_t> out;
    std::vector<T0Event> events;
    card.feed(hex(c.first), out, events);
    EXPECT_EQ(to_hex(out), c.want) << c.what;
  }
}

TEST(T0, HeaderSplitAcrossFeedsWaits) {
  CardEnd card(1);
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

TEST(T0, ResetForgetsHalfACommand) {
  CardEnd card(1);
  std::vector<uint8_t> out;
  std::vector<T0Event> events;
  card.feed(hex("a0a4"), out, events);
  card.t0.reset();
  EXPECT_FALSE(card.busy());
  card.feed(hex("a0a40000023f00"), out, events);
  EXPECT_EQ(to_hex(out), "a49f16");
  // The virtual card's ATR offers a faster rate, for a PPS request.
  std::vector<uint8_t> atr = card.card.reset().bytes;
  int ta1 = 0;
  EXPECT_EQ(atr_length(atr, &ta1), atr.size());
  EXPECT_EQ(ta1, 0x94);
}

// A card that takes its time: the engine holds the command until the
// reply comes, keeps what arrives meanwhile, and answers each command case
// from the reply alone.
TEST(T0, WaitsForTheCardAndKeepsWhatArrivesMeanwhile) {
  T0Card t0(true);
  std::vector<uint8_t> out;
  std::vector<T0Event> events;
  // SELECT: INS at once, the data, then the card is asked.
  t0.feed(hex("a0a4000002"), out, events);
  EXPECT_EQ(to_hex(out), "a4");
  t0.feed(hex("3f00ff10"), out, events);  // the data, then the start of a PPS
  ASSERT_NE(t0.pending(), nullptr);
  EXPECT_EQ(to_hex(*t0.pending()), "a0a40000023f00");
  EXPECT_EQ(to_hex(out), "a4");
  t0.feed(hex("947b"), out, events);  // still waiting: kept
  EXPECT_EQ(to_hex(out), "a4");
  t0.answer(hex("9f16"), out, events);
  // The status of the SELECT, then the PPS that waited, echoed.
  EXPECT_EQ(to_hex(out), "a49f16ff10947b");
  EXPECT_EQ(t0.pending(), nullptr);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(to_hex(events[0].response), "9f16");
  EXPECT_EQ(events[1].kind, T0Event::kPps);

  struct Case {
    const char *what;
    const char *header;
    const char *reply;
    const char *want;
  };
  const Case cases[] = {
      {"data for the module: INS, data, status", "a0b0000002", "12349000", "b012349000"},
      {"a status in place of the data", "a0b0000009", "6b00", "6b00"},
      {"a class-00 SELECT takes its data first", "00a4000402", "", "a4"},
      {"61 xx goes to the module unchanged", "a0c0000002", "6110", "6110"},
      {"class 00 by the table too", "00b0000001", "ab9000", "b0ab9000"},
      {"unknown instruction: header to the card", "a012000000", "6d00", "6d00"},
  };
  for (const Case &c : cases) {
    T0Card e(true);
    out.clear();
    e.feed(hex(c.header), out, events);
    if (e.pending()) e.answer(hex(c.reply), out, events);
    EXPECT_EQ(to_hex(out), c.want) << c.what;
  }

  // A card that gives no reply: nothing goes to the module, and the bytes
  // that waited are dropped with the command.
  out.clear();
  t0.feed(hex("a0f2000016a0"), out, events);
  ASSERT_NE(t0.pending(), nullptr);
  t0.abandon();
  EXPECT_FALSE(t0.busy());
  EXPECT_TRUE(out.empty());
  t0.feed(hex("a0f2000002"), out, events);
  ASSERT_NE(t0.pending(), nullptr);
  EXPECT_EQ(to_hex(*t0.pending()), "a0f2000002");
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
    CardEnd card(101);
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
