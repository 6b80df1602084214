// The cards of the SIM server's lines: the virtual SIM behind the card
// interface, a slow card served off the loop, the line-to-card map and the
// framing of pcscd's virtual-reader socket.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tools/common/card.h"
#include "tools/common/card_map.h"
#include "tools/common/card_port.h"
#include "tools/common/hex.h"
#include "tools/common/vpcd.h"

namespace vt {
namespace {

// For constants in the tests only: the result is dereferenced unchecked, so the text has to be
// valid hexadecimal.
std::vector<uint8_t> hex(const char *text) { return *from_hex(text); }

// A card that takes `delay_ms` for each call and answers a command with
// its bytes reversed and 90 00; its presence is set by the test.
class FakeCard : public Card {
 public:
  explicit FakeCard(int delay_ms) : delay_ms_(delay_ms) {}
  std::string name() const override { return "fake"; }
  // Makes the port serve this card from a thread of its own, even with a delay of 0; the virtual
  // card reports false and is called directly.
  bool slow() const override { return true; }
  bool takes_class(uint8_t) const override { return true; }
  CardReply reset() override {
    work();
    return {true, {0x3B, 0x00}, "", Presence::kCard};
  }
  CardReply transmit(std::span<const uint8_t> apdu) override {
    calls_on.push_back(std::this_thread::get_id());
    // Raised before the delay, so that a test can tell that a call is under way and not merely
    // queued.
    started++;
    work();
    // Looked at after the delay, so a card pulled during the call fails that call. The reply
    // carries the new presence along with the error.
    if (present != Presence::kCard) return {false, {}, "no card", present.load()};
    std::vector<uint8_t> r(apdu.rbegin(), apdu.rend());
    r.push_back(0x90);
    r.push_back(0x00);
    return {true, r, "", Presence::kCard};
  }
  void power_off() override {
    // The port owns the card and destroys it, so the test gets the power-off through a flag that
    // lives outside both.
    if (off_flag) *off_flag = true;
  }
  Presence presence() override {
    looks++;
    return present;
  }

  // Atomic because the test changes it on the loop's thread while the card's thread reads it.
  std::atomic<Presence> present{Presence::kCard};
  std::atomic<int> looks{0};
  std::atomic<int> started{0};
  std::atomic<bool> *off_flag = nullptr;  // outlives the card
  std::vector<std::thread::id> calls_on;  // read once the calls are answered

 private:
  void work() { std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_)); }
  int delay_ms_;
};

int64_t since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t)
      .count();
}

// Feeds the same commands to the card and to a bare SIM of the same identity and compares each
// reply. Order counts: GET RESPONSE and READ BINARY depend on the SELECT before them, so both
// sides must run the whole sequence.
TEST(Card, VirtualCardIsTheVirtualSim) {
  VirtualCard card(101);
  SimCard sim(default_identity(101));
  EXPECT_FALSE(card.slow());
  EXPECT_TRUE(card.takes_class(0xA0));
  EXPECT_FALSE(card.takes_class(0x00));
  EXPECT_EQ(card.presence(), Presence::kCard);
  CardReply atr = card.reset();
  ASSERT_TRUE(atr.ok);
  EXPECT_EQ(atr.bytes, SimCard::atr());
  for (const char *apdu : {"a0a40000027f20", "a0c0000016", "a0a40000026f07", "a0b0000009"}) {
    CardReply r = card.transmit(hex(apdu));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(to_hex(r.bytes), to_hex(sim.process(hex(apdu)))) << apdu;
  }
  // Power-off, like a reset, forgets the selection: READ BINARY without an EF.
  card.power_off();
  // 94 00 is the GSM status for "no EF selected". The same command succeeded on the selected file
  // just before, so only the power-off can have changed the result.
  EXPECT_EQ(to_hex(card.transmit(hex("a0b0000009")).bytes), "9400");
}

TEST(CardPort, QuickCardAnswersBeforeTheCallReturns) {
  Loop loop;
  CardPort port(loop, std::make_unique<VirtualCard>(1));
  port.start();
  std::string got;
  port.transmit(hex("a0a40000023f00"), [&](const CardReply &r) { got = to_hex(r.bytes); });
  // The loop never runs in this test, so the callback must have been called inside transmit(). 9F
  // 16 says that 0x16, or 22, bytes of response are waiting.
  EXPECT_EQ(got, "9f16");
  EXPECT_EQ(port.pending(), 0u);
  EXPECT_EQ(port.presence(), Presence::kCard);
}

// A card that answers after 400 ms holds up neither the loop nor another
// line's card: that line's exchanges and the loop's timers go on meanwhile.
TEST(CardPort, SlowCardHoldsUpNeitherTheLoopNorAnotherCard) {
  Loop loop;
  auto *slow_card = new FakeCard(400);
  CardPort slow(loop, std::unique_ptr<Card>(slow_card));
  // Also a FakeCard, so it too is served from a thread; with no delay, its answers take only the
  // way to that thread and back.
  CardPort quick(loop, std::make_unique<FakeCard>(0));
  slow.start();
  quick.start();
  auto t0 = std::chrono::steady_clock::now();
  int64_t slow_ms = -1, timer_ms = -1;
  std::vector<int64_t> quick_ms;
  std::thread::id loop_thread = std::this_thread::get_id();
  bool answers_on_loop = true;
  slow.transmit(hex("a0880000"), [&](const CardReply &r) {
    slow_ms = since(t0);
    answers_on_loop = answers_on_loop && std::this_thread::get_id() == loop_thread;
    EXPECT_EQ(to_hex(r.bytes), "000088a09000");
    loop.stop();
  });
  // The answer is delivered by the loop, which is not running yet, so the call is certain to be
  // still pending.
  EXPECT_EQ(slow.pending(), 1u);
  // Each answer starts the next exchange until there are five. The function refers to itself, so
  // it must live until the loop has stopped.
  std::function<void()> next = [&] {
    quick.transmit(hex("a0f2"), [&](const CardReply &r) {
      answers_on_loop = answers_on_loop && std::this_thread::get_id() == loop_thread;
      EXPECT_TRUE(r.ok);
      quick_ms.push_back(since(t0));
      if (quick_ms.size() < 5) next();
    });
  };
  next();
  loop.after(50, [&] { timer_ms = since(t0); });
  loop.after(5000, [&] { loop.stop(); });  // the deadline
  loop.run();
  // slow_ms is still -1 if the deadline stopped the loop, so this also catches an answer that
  // never came.
  ASSERT_GE(slow_ms, 400);
  EXPECT_TRUE(answers_on_loop);
  ASSERT_EQ(quick_ms.size(), 5u);
  EXPECT_LT(quick_ms.back(), slow_ms) << "the quick card waited for the slow one";
  ASSERT_GE(timer_ms, 0) << "the timer never ran";
  EXPECT_LT(timer_ms, slow_ms) << "the loop waited for the slow card";
}

// The three commands are queued before the loop runs. Their lengths and bytes differ, so each
// reversed answer shows which command it belongs to: 04 05 06 comes back as 06 05 04 90 00.
TEST(CardPort, AnswersComeInTheOrderOfTheCallsFromTheCardsThread) {
  Loop loop;
  auto *card = new FakeCard(5);
  std::vector<std::string> got;
  {
    CardPort port(loop, std::unique_ptr<Card>(card));
    port.start();
    for (const char *apdu : {"01", "0203", "040506"})
      port.transmit(hex(apdu), [&](const CardReply &r) {
        got.push_back(to_hex(r.bytes));
        if (got.size() == 3) loop.stop();
      });
    // Even if the card has already answered some of them, a call stays pending until its callback
    // has run on the loop.
    EXPECT_EQ(port.pending(), 3u);
    loop.after(5000, [&] { loop.stop(); });
    loop.run();
    EXPECT_EQ(port.pending(), 0u);
    // The card goes with the port: looked at while it is there.
    ASSERT_EQ(card->calls_on.size(), 3u);
    for (auto id : card->calls_on) EXPECT_NE(id, std::this_thread::get_id());
  }
  EXPECT_EQ(got, (std::vector<std::string>{"019000", "03029000", "0605049000"}));
}

// Pulled out while idle, noticed by the port's own looks; put back; and a
// failed call makes the port look at once.
TEST(CardPort, PresenceChangesAreReportedOnceEach) {
  Loop loop;
  auto *card = new FakeCard(0);
  CardPort port(loop, std::unique_ptr<Card>(card), 5);
  std::vector<Presence> seen;
  // Each report sets up the next change, so the sequence does not depend on timing: present at the
  // start, then pulled, then put back. Looks that find nothing new must add no entry, or the list
  // below would differ.
  port.on_presence([&](Presence p) {
    seen.push_back(p);
    if (seen.size() == 1) {
      card->present = Presence::kNoCard;
    } else if (seen.size() == 2) {
      card->present = Presence::kCard;
    } else if (seen.size() == 3) {
      loop.stop();
    }
  });
  port.start();
  loop.after(5000, [&] { loop.stop(); });
  loop.run();
  EXPECT_EQ(seen, (std::vector<Presence>{Presence::kCard, Presence::kNoCard, Presence::kCard}));
  EXPECT_EQ(port.presence(), Presence::kCard);

  // A long poll period: only the failed call can make the port look again.
  Loop loop2;
  auto *card2 = new FakeCard(0);
  // With a look only every 60 seconds and a deadline of 5, the second report can come only from
  // the failed call.
  CardPort port2(loop2, std::unique_ptr<Card>(card2), 60000);
  std::vector<Presence> seen2;
  port2.on_presence([&](Presence p) {
    seen2.push_back(p);
    if (seen2.size() == 2) loop2.stop();
  });
  port2.start();
  bool failed = false;
  // The 20 ms give the first look time to report the card as present before it disappears.
  loop2.after(20, [&] {
    card2->present = Presence::kNoReader;
    port2.transmit(hex("a0f2"), [&](const CardReply &r) {
      failed = !r.ok && r.presence == Presence::kNoReader;
    });
  });
  loop2.after(5000, [&] { loop2.stop(); });
  loop2.run();
  EXPECT_TRUE(failed);
  EXPECT_EQ(seen2, (std::vector<Presence>{Presence::kCard, Presence::kNoReader}));
}

// Destroys a port in the middle of a call. The flags are declared outside the inner block because
// they are read after the port and its card are gone.
TEST(CardPort, GoingAwayWaitsForTheCallPowersOffAndDropsTheAnswer) {
  Loop loop;
  auto *card = new FakeCard(100);
  std::atomic<bool> off{false};
  card->off_flag = &off;
  bool answered = false;
  std::chrono::steady_clock::time_point begun;
  {
    CardPort port(loop, std::unique_ptr<Card>(card));
    port.start();
    port.transmit(hex("a0f2"), [&](const CardReply &) { answered = true; });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Waits until the card's thread is inside transmit(); otherwise the port might go before the
    // call had begun, and the test would show nothing.
    while (card->started == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    ASSERT_EQ(card->started, 1);
    begun = std::chrono::steady_clock::now();
  }
  // The call takes 100 ms, but the clock was started slightly after it began, so 10 ms are allowed
  // for that gap.
  EXPECT_GE(since(begun), 90) << "the port went before its card's call ended";
  EXPECT_TRUE(off) << "the card was left powered";
  // The answer that was posted is dropped, not run against a port that is gone.
  loop.after(20, [&] { loop.stop(); });
  loop.run();
  EXPECT_FALSE(answered);
}

// Covers the spelling of one entry: spaces around both parts, hexadecimal ids (0x65 is 101),
// negative ids, and an id beyond 32 bits. The kind is case-sensitive, so "Virtual" is refused, and
// a reader name of spaces alone counts as missing.
TEST(CardMap, Entries) {
  struct Case {
    const char *text;
    bool ok;
    int32_t id;
    const char *card;  // the entry's card, or a piece of the reason
  };
  const Case cases[] = {
      {"101=virtual", true, 101, "virtual"},
      {" 102 = pcsc:Virtual PCD 00 01 ", true, 102, "pcsc:Virtual PCD 00 01"},
      {"0x65=pcsc:Gemalto", true, 101, "pcsc:Gemalto"},
      {"-3=virtual", true, -3, "virtual"},
      {"101 virtual", false, 0, "is not ID=virtual or ID=pcsc:READER"},
      {"abc=virtual", false, 0, "\"abc\" is not a line id"},
      {"99999999999=virtual", false, 0, "is not a line id"},
      {"101=pcsc:", false, 0, "neither virtual nor pcsc:READER"},
      {"101=pcsc:  ", false, 0, "neither virtual nor pcsc:READER"},
      {"101=Virtual", false, 0, "neither virtual nor pcsc:READER"},
      {"101=", false, 0, "neither virtual nor pcsc:READER"},
  };
  for (const Case &c : cases) {
    std::map<int32_t, CardChoice> map;
    std::string why;
    bool ok = add_card_entry(c.text, map, &why);
    EXPECT_EQ(ok, c.ok) << c.text << ": " << why;
    if (ok) {
      ASSERT_EQ(map.count(c.id), 1u) << c.text;
      EXPECT_EQ(map[c.id].text(), c.card) << c.text;
    } else {
      // The wording is checked only in part, but a refused entry must leave the map as it was.
      EXPECT_NE(why.find(c.card), std::string::npos) << c.text << ": " << why;
      EXPECT_TRUE(map.empty());
    }
  }
  std::map<int32_t, CardChoice> map;
  std::string why;
  ASSERT_TRUE(add_card_entry("101=virtual", map, &why));
  EXPECT_FALSE(add_card_entry("101=pcsc:X", map, &why));
  EXPECT_EQ(why, "line 101 is given a card twice");
}

TEST(CardMap, FileNamesTheLineOfAFault) {
  // An anonymous file: nothing of the machine's is touched.
  int fd = memfd_create("cards", 0);
  ASSERT_GE(fd, 0);
  // On Linux, opening this path gives a new file description that starts at offset 0, so the
  // position left by write() does not affect the reader.
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  const std::string good = "# the lab's lines\n101 = pcsc:Virtual PCD 00 00\n\n  102=virtual\n";
  ASSERT_EQ(write(fd, good.data(), good.size()), (ssize_t)good.size());
  std::map<int32_t, CardChoice> map;
  std::string why;
  ASSERT_TRUE(read_card_file(path, map, &why)) << why;
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map[101].reader, "Virtual PCD 00 00");
  EXPECT_EQ(map[102].kind, CardChoice::kVirtual);
  const std::string bad = "103=pcsc:A\n104=card\n";
  // The descriptor still stands at the end of the first text, so pwrite() names offset 0. The new
  // text is shorter; without the truncation below, the old tail would follow it.
  ASSERT_EQ(pwrite(fd, bad.data(), bad.size(), 0), (ssize_t)bad.size());
  ASSERT_EQ(ftruncate(fd, (off_t)bad.size()), 0);
  map.clear();
  EXPECT_FALSE(read_card_file(path, map, &why));
  // The first line is valid, so the 2 shows that lines are counted and that the fault is placed on
  // the right one.
  EXPECT_EQ(why, path + ":2: line 104: \"card\" is neither virtual nor pcsc:READER");
  // Closing the descriptor makes the path itself disappear, which serves as the file that cannot
  // be read.
  close(fd);
  EXPECT_FALSE(read_card_file(path, map, &why));
  EXPECT_NE(why.find("cannot read"), std::string::npos) << why;
}

// A part of a name is enough and case does not matter, but it must settle on one reader: "Virtual"
// fits two and gives kMany, with both listed.
TEST(CardMap, ReaderNames) {
  const std::vector<std::string> readers = {"Virtual PCD 00 00", "Virtual PCD 00 01",
                                            "Gemalto PC Twin Reader 01 00"};
  struct Case {
    const char *part;
    ReaderMatch want;
    std::vector<std::string> found;
  };
  const Case cases[] = {
      {"Virtual PCD 00 01", ReaderMatch::kOne, {"Virtual PCD 00 01"}},
      {"gemalto", ReaderMatch::kOne, {"Gemalto PC Twin Reader 01 00"}},
      {"00 00", ReaderMatch::kOne, {"Virtual PCD 00 00"}},
      {"Virtual", ReaderMatch::kMany, {"Virtual PCD 00 00", "Virtual PCD 00 01"}},
      {"SCM", ReaderMatch::kNone, {}},
  };
  for (const Case &c : cases) {
    std::vector<std::string> found;
    EXPECT_EQ(match_reader(c.part, readers, &found), c.want) << c.part;
    EXPECT_EQ(found, c.found) << c.part;
  }
  // A name that is a part of another one names itself.
  std::vector<std::string> found;
  // "Reader" is contained in both names, yet the exact match wins; otherwise such a reader could
  // never be chosen.
  EXPECT_EQ(match_reader("Reader", {"Reader", "Reader 2"}, &found), ReaderMatch::kOne);
  EXPECT_EQ(found, std::vector<std::string>{"Reader"});
  EXPECT_EQ(quoted_list({"A", "B C"}), "\"A\", \"B C\"");
}

// A frame is a two-byte length, high byte first, and then the message: 300 bytes give 01 2C. The
// stream holds messages of 1, 300 and 0 bytes, 307 bytes with their lengths.
TEST(Vpcd, MessagesInAnyPieces) {
  std::vector<uint8_t> stream = vpcd_frame(hex("04"));
  std::vector<uint8_t> apdu(300, 0xA5);
  std::vector<uint8_t> long_one = vpcd_frame(apdu);
  EXPECT_EQ(to_hex(std::span<const uint8_t>(long_one).first(2)), "012c");
  stream.insert(stream.end(), long_one.begin(), long_one.end());
  std::vector<uint8_t> empty = vpcd_frame({});
  stream.insert(stream.end(), empty.begin(), empty.end());
  // Pieces of 1 split even the length field, 301 ends inside the long message, and 1000 delivers
  // all three messages at once, so next() has to be called until it has no more.
  for (size_t piece : {1u, 2u, 3u, 301u, 1000u}) {
    VpcdReader r;
    std::vector<std::vector<uint8_t>> got;
    for (size_t i = 0; i < stream.size(); i += piece) {
      r.feed(std::span<const uint8_t>(stream).subspan(i, std::min(piece, stream.size() - i)));
      while (auto m = r.next()) got.push_back(*m);
    }
    ASSERT_EQ(got.size(), 3u) << piece;
    EXPECT_EQ(to_hex(got[0]), "04");
    EXPECT_EQ(got[1], apdu);
    // An empty message must come out as a message of its own and not be taken for "nothing yet".
    EXPECT_TRUE(got[2].empty());
    EXPECT_FALSE(r.next());
  }
}

}  // namespace
}  // namespace vt
