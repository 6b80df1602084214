// Block pool, type operations, r5_hash, 16-bit texts and qnstrcmp.
#include "lib/util/utils.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "lib/util/datalist.h"

namespace {

// ---------------------------------------------------------------------------
// Block pool
// ---------------------------------------------------------------------------

constexpr int kHeader = static_cast<int>(memblk_header_size());
// A block's size includes its header, so this is what a block of minimum size can hand out. On the
// 32-bit target it is 4096 - 12 = 4084 bytes.
constexpr int kFirstCapacity = MEMBLK_MIN_BLOCK - kHeader;

// Rounds up to a multiple of the alignment: with an alignment of 4, a request of 10 takes 12
// bytes, while 0 and 12 stay as they are.
constexpr int rounded(int n) { return (n + MEMBLK_ALIGN - 1) / MEMBLK_ALIGN * MEMBLK_ALIGN; }

// Owns a pool head and releases it at the end of the test.
struct Pool {
  // The newest block comes first; older ones follow through `next`.
  struct memblk *head = nullptr;
  // Freeing an empty pool is allowed, so a test may release the pool itself beforehand.
  ~Pool() { memblk_free(&head); }
  int blocks() const {
    int n = 0;
    for (struct memblk *b = head; b != nullptr; b = b->next) n++;
    return n;
  }
  // Uses memblk_header_size() and not sizeof, because the header may be larger than the record.
  unsigned char *area(struct memblk *b) const {
    return reinterpret_cast<unsigned char *>(b) + memblk_header_size();
  }
};

TEST(MemblkGeometry, HeaderMatchesTheRecordAndAlignment) {
  EXPECT_GE(memblk_header_size(), sizeof(struct memblk));
  // Pieces start right after the header, so its size must keep them aligned for a pointer.
  EXPECT_EQ(memblk_header_size() % alignof(void *), 0u);
  EXPECT_EQ(MEMBLK_ALIGN, static_cast<int>(alignof(void *)));
#if defined(__arm__)
  EXPECT_EQ(kHeader, 12);  // the 32-bit target
#endif
}

TEST(Memblk, NullPoolGivesNull) { EXPECT_EQ(memblk_alloc(nullptr, 16), nullptr); }

TEST(Memblk, FirstRequestCreatesAZeroedMinimumBlock) {
  Pool p;
  unsigned char *a = static_cast<unsigned char *>(memblk_alloc(&p.head, 10));
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(p.blocks(), 1);
  EXPECT_EQ(a, p.area(p.head));
  EXPECT_EQ(p.head->capacity, kFirstCapacity);
  EXPECT_EQ(p.head->avail, kFirstCapacity - rounded(10));
  // Checks the whole usable area, not just the ten bytes asked for.
  for (int i = 0; i < kFirstCapacity; i++) ASSERT_EQ(p.area(p.head)[i], 0) << i;
}

TEST(Memblk, PiecesFollowInRequestOrderAndAreAligned) {
  Pool p;
  unsigned char *prev = nullptr;
  int prev_size = 0;
  for (int size : {1, 3, 4, 5, 8, 13, 24}) {
    unsigned char *piece = static_cast<unsigned char *>(memblk_alloc(&p.head, size));
    ASSERT_NE(piece, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(piece) % alignof(void *), 0u) << size;
    if (prev != nullptr) {
      // Pieces lie back to back with only the rounding between them. With an alignment of 4, the
      // piece after the 13-byte one starts 16 bytes further on.
      EXPECT_EQ(piece, prev + rounded(prev_size)) << size;
    }
    prev = piece;
    prev_size = size;
  }
  EXPECT_EQ(p.blocks(), 1);
}

TEST(Memblk, MinimumBlockHoldsExactlyItsUsableArea) {
  Pool p;
  const int piece = rounded(4);
  const int fit = kFirstCapacity / piece;  // 1021 on the 32-bit target
  unsigned char *first = static_cast<unsigned char *>(memblk_alloc(&p.head, 4));
  for (int i = 1; i < fit; i++) ASSERT_NE(memblk_alloc(&p.head, 4), nullptr);
  ASSERT_EQ(p.blocks(), 1);
  // What remains is too small for one more piece, so the next request has to open a new block.
  EXPECT_EQ(p.head->avail, kFirstCapacity - fit * piece);
  unsigned char *next = static_cast<unsigned char *>(memblk_alloc(&p.head, 4));
  EXPECT_EQ(p.blocks(), 2);
  EXPECT_EQ(next, p.area(p.head));
  // The new block went in at the head and pushed the first one back; pieces handed out earlier
  // stay where they were.
  EXPECT_EQ(first, p.area(p.head->next));
}

// The header has to fit into the power of two as well, so one byte beyond the usable area doubles
// the block. The largest request, 65528 bytes, needs 65540 with a 12-byte header, just over 65536,
// and so gets a block of 131072.
TEST(Memblk, BlockSizeIsTheSmallestPowerOfTwoThatFits) {
  struct Case {
    int request;
    int block;
  };
  const Case kCases[] = {
      {0, 4096},
      {kFirstCapacity, 4096},
      {kFirstCapacity + 1, 8192},
      {8192 - kHeader, 8192},
      {8192 - kHeader + 1, 16384},
      {MEMBLK_MAX_REQUEST, 131072},
  };
  for (const Case &c : kCases) {
    // A new pool for each row, since room left in an earlier block could serve the request and
    // hide the size chosen.
    Pool p;
    ASSERT_NE(memblk_alloc(&p.head, c.request), nullptr) << c.request;
    EXPECT_EQ(p.head->capacity, c.block - kHeader) << c.request;
    EXPECT_EQ(p.head->avail, c.block - kHeader - rounded(c.request)) << c.request;
  }
}

TEST(Memblk, ReservedBlockHasExactlyItsSizeAndThenTheUsualOnesFollow) {
  Pool p;
  ASSERT_EQ(memblk_reserve(&p.head, 10), 0);
  ASSERT_EQ(p.blocks(), 1);
  const int size = rounded(10);
  // Unlike memblk_alloc(), a reservation does not go up to a power of two; it is only rounded to
  // the alignment.
  EXPECT_EQ(p.head->capacity, size);
  EXPECT_EQ(p.head->avail, size);
  for (int i = 0; i < size; i++) ASSERT_EQ(p.area(p.head)[i], 0) << i;
  unsigned char *a = static_cast<unsigned char *>(memblk_alloc(&p.head, size));
  EXPECT_EQ(a, p.area(p.head));
  EXPECT_EQ(p.blocks(), 1);
  EXPECT_EQ(p.head->avail, 0);
  // Full: the next request gets a block as memblk_alloc makes them.
  ASSERT_NE(memblk_alloc(&p.head, 1), nullptr);
  EXPECT_EQ(p.blocks(), 2);
  EXPECT_EQ(p.head->capacity, kFirstCapacity);
  // Sizes out of range change nothing.
  for (int bad : {-1, MEMBLK_MAX_REQUEST + 1}) EXPECT_EQ(memblk_reserve(&p.head, bad), -1) << bad;
  EXPECT_EQ(memblk_reserve(nullptr, 8), -1);
  EXPECT_EQ(p.blocks(), 2);
  ASSERT_EQ(memblk_reserve(&p.head, 0), 0);  // an empty block in front: passed over
  ASSERT_NE(memblk_alloc(&p.head, 4), nullptr);
  // The empty block is the third one. The four bytes came from the block behind it, so no fourth
  // was made.
  EXPECT_EQ(p.blocks(), 3);
}

TEST(Memblk, FirstFitWalksPastAFullFrontBlock) {
  Pool p;
  // Old block: most of it used, some room left.
  const int used = kFirstCapacity - 16 * MEMBLK_ALIGN;
  unsigned char *a = static_cast<unsigned char *>(memblk_alloc(&p.head, used));
  // Kept because p.head moves to the new front block with the next request.
  struct memblk *old_block = p.head;
  // Front block: completely used.
  ASSERT_NE(memblk_alloc(&p.head, kFirstCapacity), nullptr);
  ASSERT_EQ(p.blocks(), 2);
  ASSERT_EQ(p.head->avail, 0);
  // Fits the old block only.
  unsigned char *b = static_cast<unsigned char *>(memblk_alloc(&p.head, 8 * MEMBLK_ALIGN));
  EXPECT_EQ(b, a + used);
  // The first 8 units were taken from the 16 left over, so a request for 9 no longer fits here.
  EXPECT_EQ(old_block->avail, 8 * MEMBLK_ALIGN);
  // Fits no block, though the total room would: a new front block.
  unsigned char *c = static_cast<unsigned char *>(memblk_alloc(&p.head, 9 * MEMBLK_ALIGN));
  EXPECT_EQ(p.blocks(), 3);
  EXPECT_EQ(c, p.area(p.head));
  EXPECT_EQ(old_block->avail, 8 * MEMBLK_ALIGN);
}

TEST(Memblk, ZeroBytesGiveTheFillPositionAndConsumeNothing) {
  Pool p;
  // Even a request for nothing creates the first block, because there has to be a position to
  // return.
  void *empty_pool_piece = memblk_alloc(&p.head, 0);
  ASSERT_EQ(p.blocks(), 1);
  EXPECT_EQ(empty_pool_piece, p.area(p.head));
  EXPECT_EQ(p.head->capacity, kFirstCapacity);
  EXPECT_EQ(p.head->avail, kFirstCapacity);

  unsigned char *a = static_cast<unsigned char *>(memblk_alloc(&p.head, 20));
  void *z = memblk_alloc(&p.head, 0);
  EXPECT_EQ(z, a + rounded(20));
  EXPECT_EQ(p.head->avail, kFirstCapacity - rounded(20));
  // A zero-byte piece shares its address with the next real piece, so such pointers cannot be used
  // to tell pieces apart.
  EXPECT_EQ(memblk_alloc(&p.head, 4), z);
}

TEST(Memblk, FreeReleasesAllAndClearsTheHead) {
  Pool p;
  // Two pieces of 3000 bytes do not fit into one 4096-byte block, so each request adds a block and
  // the free has a chain to walk.
  for (int i = 0; i < 5; i++) ASSERT_NE(memblk_alloc(&p.head, 3000), nullptr);
  ASSERT_EQ(p.blocks(), 5);
  memblk_free(&p.head);  // ASan reports any block left behind
  EXPECT_EQ(p.head, nullptr);
  memblk_free(&p.head);  // empty pool
  memblk_free(nullptr);
  EXPECT_EQ(p.head, nullptr);
}

// A head that lives inside its own pool (as a list record does) is cleared
// before the blocks go.
TEST(Memblk, HeadInsideItsOwnPool) {
  struct memblk *local = nullptr;
  // The piece is exactly large enough for one pointer: the pool's head, which from here on lives
  // in the first block.
  struct memblk **inner = static_cast<struct memblk **>(memblk_alloc(&local, sizeof(void *)));
  ASSERT_NE(inner, nullptr);
  *inner = local;
  // The new block goes to the front and is recorded in *inner. `local` still points at the older
  // block and must not be used as the head any more.
  ASSERT_NE(memblk_alloc(inner, kFirstCapacity), nullptr);  // second block
  memblk_free(inner);  // ASan: no use after free, no leak
}

// GoogleTest reads the style when a death test starts, so this has to be called before
// EXPECT_EXIT.
void use_death_style() {
#if defined(__arm__)
  // Under the emulator a death test cannot re-execute the binary.
  GTEST_FLAG_SET(death_test_style, "fast");
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
#endif
}

TEST(MemblkDeathTest, OversizedRequestLogsAndAborts) {
  use_death_style();
  // The message gives the size after rounding: a request of 65529 is reported as 65532 with an
  // alignment of 4 and as 65536 with 8.
  const std::string rounded_text = std::to_string(rounded(MEMBLK_MAX_REQUEST + 1));
  // A regular expression, hence the escaped brackets. The words must match the logged text letter
  // for letter, its spelling included.
  const std::string pattern =
      "memblk_alloc\\(\\): utils.cpp: [0-9]+: requested block size exceeds the maximun "
      "limit\\(65528\\): " + rounded_text;
  // If memblk_alloc() returned, the child would leave through exit(0), which does not count as
  // killed by SIGABRT, and the test would fail.
  EXPECT_EXIT(
      {
        struct memblk *head = nullptr;
        memblk_alloc(&head, MEMBLK_MAX_REQUEST + 1);
        exit(0);
      },
      ::testing::KilledBySignal(SIGABRT), pattern);
}

TEST(MemblkDeathTest, HugeAndNegativeRequestsAbort) {
  use_death_style();
  // INT32_MAX is so large that rounding it up passes the range of an int, and -1 must not slip
  // through as a small size.
  for (int size : {INT32_MAX, -1}) {
    EXPECT_EXIT(
        {
          struct memblk *head = nullptr;
          memblk_alloc(&head, size);
          exit(0);
        },
        ::testing::KilledBySignal(SIGABRT), "requested block size exceeds the maximun limit")
        << size;
  }
}

// ---------------------------------------------------------------------------
// Type operations
// ---------------------------------------------------------------------------

struct Pair {
  int32_t a;
  int32_t b;
  // pair_init() and pair_copy() leave this alone. The tests on kPlainPair use it to see that
  // zeroing and plain copying reach the last field.
  int finalised_marker;
};

// Counts calls of pair_free() across tests, so a test sets it to 0 before relying on it.
int g_freed = 0;

// Reads two ints in the order given to type_create(), which therefore must receive both. A
// negative first value reports failure, after the fields have been filled.
int pair_init(void *p, va_list args) {
  Pair *pair = static_cast<Pair *>(p);
  pair->a = va_arg(args, int);
  pair->b = va_arg(args, int);
  return pair->a < 0 ? -1 : 0;
}

void pair_free(void *) { g_freed++; }

// Multiplying by ten makes a copy through this function differ from a plain copy of the bytes. A
// value of 99 makes it fail, and the result 1 cannot be mistaken for the size of a Pair.
int pair_copy(void *dst, const void *src) {
  const Pair *s = static_cast<const Pair *>(src);
  if (s->a == 99) return -1;
  Pair *d = static_cast<Pair *>(dst);
  d->a = s->a * 10;
  d->b = s->b * 10;
  return 1;
}

const struct typeinfo kPair = {"pair", sizeof(Pair), pair_init, pair_free, pair_copy};
// Without functions of its own the type falls back on its size: instances start zeroed and are
// copied byte for byte.
const struct typeinfo kPlainPair = {"plain pair", sizeof(Pair), nullptr, nullptr, nullptr};

TEST(Types, CreatePassesArgumentsToInit) {
  Pair *p = static_cast<Pair *>(type_create(&kPair, 3, 4));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->a, 3);
  EXPECT_EQ(p->b, 4);
  g_freed = 0;
  type_free(&kPair, p);
  EXPECT_EQ(g_freed, 1);
}

TEST(Types, FailingInitGivesNullAndReleases) {
  EXPECT_EQ(type_create(&kPair, -1, 0), nullptr);  // ASan: nothing leaks
}

TEST(Types, WithoutInitTheInstanceIsZeroed) {
  Pair *p = static_cast<Pair *>(type_create(&kPlainPair));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->a, 0);
  EXPECT_EQ(p->b, 0);
  EXPECT_EQ(p->finalised_marker, 0);
  type_free(&kPlainPair, p);
  // Freeing a null instance is accepted.
  type_free(&kPlainPair, nullptr);
}

TEST(Types, CopyUsesTheTypesCopyOrItsSize) {
  Pair src = {1, 2, 3}, dst = {};
  EXPECT_EQ(type_copy(&kPair, &dst, &src), 1);
  EXPECT_EQ(dst.a, 10);
  EXPECT_EQ(dst.b, 20);
  Pair plain = {};
  // Here the result is the number of bytes copied, while the call above passed on what pair_copy()
  // returned.
  EXPECT_EQ(type_copy(&kPlainPair, &plain, &src), static_cast<int>(sizeof(Pair)));
  EXPECT_EQ(memcmp(&plain, &src, sizeof src), 0);
}

TEST(Types, CloneCopiesOrFails) {
  Pair src = {5, 6, 7};
  Pair *c = static_cast<Pair *>(type_clone(&kPair, &src));
  ASSERT_NE(c, nullptr);
  // 5 became 50, so cloning goes through the type's own copy function.
  EXPECT_EQ(c->a, 50);
  EXPECT_EQ(c->b, 60);
  type_free(&kPair, c);
  Pair bad = {99, 0, 0};
  // A failing copy gives null and no half-made instance; there is nothing for the caller to free.
  EXPECT_EQ(type_clone(&kPair, &bad), nullptr);
  int32_t v = -123456;
  int32_t *iv = static_cast<int32_t *>(type_clone(&__int_typeinfo, &v));
  ASSERT_NE(iv, nullptr);
  EXPECT_EQ(*iv, -123456);
  type_free(&__int_typeinfo, iv);
}

// ---------------------------------------------------------------------------
// r5_hash
// ---------------------------------------------------------------------------

TEST(R5Hash, KnownValues) {
  struct Case {
    const char *text;
    // Negative reads up to the NUL, 0 reads nothing, and a limit beyond the text still stops at
    // the NUL.
    int limit;
    // Each byte c adds c * 16 + (c >> 4), and the sum is multiplied by 11. For "a", which is 97,
    // that is (1552 + 6) * 11 = 17138. Bytes are signed: 0xE9 counts as -23, giving (-368 - 2) *
    // 11 = -4070, or 0xFFFFF01A as an unsigned value.
    uint32_t hash;
  };
  const Case kCases[] = {
      {"abc", -1, 2281642u},  {"abc", 2, 205832u},   {"abc", 1, 17138u},
      {"a", -1, 17138u},      {"abc", 3, 2281642u},  {"abc", 100, 2281642u},
      {"\xE9", -1, 0xFFFFF01Au}, {"", -1, 0u},       {"abc", 0, 0u},
      {"", 5, 0u},
  };
  for (const Case &c : kCases) EXPECT_EQ(r5_hash(c.text, c.limit), c.hash) << c.text << "/" << c.limit;
  EXPECT_EQ(r5_hash(nullptr, -1), 0u);
}

TEST(R5Hash, StopsAtTheNulAndWrapsAround) {
  EXPECT_EQ(r5_hash("abc\0def", -1), r5_hash("abc", -1));
  // Long texts wrap modulo 2^32 (no undefined overflow under UBSan).
  std::string longtext(5000, '\xFF');
  uint32_t h = 0;
  for (char ch : longtext) {
    // The cast fixes the sign on platforms where plain char is unsigned; 0xFF has to count as -1
    // here.
    int c = static_cast<signed char>(ch);
    // The signed term becomes unsigned before it is added, so the sum and the product wrap in a
    // defined way. For 0xFF the term is -16 - 1 = -17.
    h = (h + static_cast<uint32_t>(c * 16 + (c >> 4))) * 11u;
  }
  EXPECT_EQ(r5_hash(longtext.c_str(), -1), h);
}

// ---------------------------------------------------------------------------
// 16-bit texts
// ---------------------------------------------------------------------------

// Units written byte by byte, low byte first, at offset 1 of the buffer.
struct OddText {
  unsigned char buf[64];
  unsigned char *at() { return buf + 1; }
  // No zero unit is added, so a caller must end its list with 0. The fill of 0xCC keeps a
  // forgotten one from going unnoticed.
  explicit OddText(std::initializer_list<unsigned> units) {
    memset(buf, 0xCC, sizeof buf);
    size_t i = 0;
    for (unsigned u : units) {
      at()[2 * i] = static_cast<unsigned char>(u);
      at()[2 * i + 1] = static_cast<unsigned char>(u >> 8);
      i++;
    }
  }
};

TEST(Text16, WidenAtAnOddAddress) {
  unsigned char buf[32];
  memset(buf, 0xCC, sizeof buf);
  EXPECT_EQ(strto16bit(buf + 1, "Hi\xE9"), 3);
  // The byte 0xE9 widens to 0x00E9; with sign extension its high byte would be 0xFF.
  const unsigned char expected[] = {'H', 0, 'i', 0, 0xE9, 0, 0, 0};
  EXPECT_EQ(memcmp(buf + 1, expected, sizeof expected), 0);
  // The bytes just before and just after the text must keep their fill, which shows that nothing
  // was written outside it.
  EXPECT_EQ(buf[0], 0xCC);
  EXPECT_EQ(buf[1 + sizeof expected], 0xCC);
  EXPECT_EQ(strlen16bit(buf + 1), 3);
}

TEST(Text16, EmptyWidenWritesOnlyTheZeroUnit) {
  unsigned char buf[4] = {0xCC, 0xCC, 0xCC, 0xCC};
  EXPECT_EQ(strto16bit(buf + 1, ""), 0);
  EXPECT_EQ(buf[1], 0);
  // The end mark is a whole unit, so an empty text still needs two bytes of room.
  EXPECT_EQ(buf[2], 0);
  EXPECT_EQ(buf[3], 0xCC);
  EXPECT_EQ(strlen16bit(buf + 1), 0);
}

TEST(Text16, LengthCountsUnitsNotBytes) {
  // Units with a zero low byte or a zero high byte do not end the text.
  OddText t({0x0100, 0x0041, 0xFF00, 0});
  // 0x0100 and 0xFF00 have a zero low byte and 0x0041 a zero high byte; only a unit with both
  // bytes zero ends the text.
  EXPECT_EQ(strlen16bit(t.at()), 3);
}

TEST(Text16, CopyBetweenOddAndEvenAddresses) {
  OddText src({0x1234, 0xABCD, 0x0001, 0});
  unsigned char dst[16];
  memset(dst, 0xCC, sizeof dst);
  EXPECT_EQ(strcpy16bit(dst, src.at()), dst);
  // Eight bytes are the three units and the zero unit, so the end mark is compared too.
  EXPECT_EQ(memcmp(dst, src.at(), 8), 0);
  EXPECT_EQ(dst[8], 0xCC);
  unsigned char odd[17];
  memset(odd, 0xCC, sizeof odd);
  strcpy16bit(odd + 1, dst);
  EXPECT_EQ(memcmp(odd + 1, src.at(), 8), 0);
  EXPECT_EQ(strcmp16bit(odd + 1, src.at()), 0);
}

TEST(Text16, CompareUnsignedUnits) {
  struct Case {
    OddText a, b;
    // The difference between the first two units that differ. A text that ends first supplies its
    // zero unit, so "ab" against "abc" gives 0 - 'c'. 0xFFFF against 1 gives 0xFFFE; signed units
    // would give -2.
    int expected;
  };
  const Case kCases[] = {
      {OddText({'a', 'b', 0}), OddText({'a', 'b', 0}), 0},
      {OddText({'a', 'b', 0}), OddText({'a', 'b', 'c', 0}), -'c'},  // prefix is smaller
      {OddText({'a', 'c', 0}), OddText({'a', 'b', 0}), 1},
      {OddText({0xFFFF, 0}), OddText({0x0001, 0}), 0xFFFE},  // unsigned units
      {OddText({0x0100, 0}), OddText({0x00FF, 0}), 1},       // high byte counts
      {OddText({0}), OddText({0}), 0},
  };
  for (const Case &c : kCases) {
    // at() is not a const member, so the table row is copied before use.
    Case copy = c;
    EXPECT_EQ(strcmp16bit(copy.a.at(), copy.b.at()), c.expected);
  }
}

TEST(Text16, DuplicateOnTheHeap) {
  OddText src({'x', 0x2603, 'y', 0});
  unsigned char *dup = static_cast<unsigned char *>(strdup16bit(src.at()));
  ASSERT_NE(dup, nullptr);
  EXPECT_EQ(memcmp(dup, src.at(), 8), 0);
  EXPECT_EQ(strlen16bit(dup), 3);
  // The duplicate belongs to the caller and is released with free().
  free(dup);
  OddText empty({0});
  dup = static_cast<unsigned char *>(strdup16bit(empty.at()));
  // An empty text gives a real buffer that holds just the zero unit, not null.
  ASSERT_NE(dup, nullptr);
  EXPECT_EQ(strlen16bit(dup), 0);
  free(dup);
}

// ---------------------------------------------------------------------------
// qnstrcmp
// ---------------------------------------------------------------------------

TEST(Qnstrcmp, Cases) {
  struct Case {
    const char *a;
    int alen;
    const char *b;
    int blen;
    // With unequal lengths the result is alen - blen, so 3 against 5 gives -2 and the bytes do not
    // matter. With equal lengths it depends on the bytes, and 0 means equal. Two empty texts give
    // -1, so a caller cannot take them for a match.
    int expected;
  };
  const Case kCases[] = {
      {"abc", 3, "abcde", 5, -2},
      {"abcde", 5, "abc", 3, 2},
      {"", 0, "", 0, -1},           // empty texts are unequal
      {"hello", 5, "hello", 5, 0},
      {"hello", 5, "jello", 5, -1},  // first byte
      {"hello", 5, "hellp", 5, -1},  // last byte
      {"a", 1, "a", 1, 0},
      {"a", 1, "b", 1, -1},
      {"ab", 2, "ab", 2, 0},
      {"ab", 2, "ax", 2, -1},
      {"abcdefg", 7, "abcdefg", 7, 0},
      // The middle byte decides, even where the full comparison would stop
      // at the NUL and call the texts equal.
      {"a\0Xbc", 5, "a\0Ybc", 5, -1},
      // Past a NUL, bytes other than first, middle and last are not compared.
      {"a\0xyz", 5, "a\0xqz", 5, 0},
      // Non-positive lengths are never read.
      {nullptr, -3, nullptr, -3, -1},
  };
  for (const Case &c : kCases) {
    EXPECT_EQ(qnstrcmp(c.a, c.alen, c.b, c.blen), c.expected)
        << (c.a ? std::string(c.a, c.alen > 0 ? c.alen : 0) : "(null)") << "/" << c.alen;
  }
  // A difference in the inner bytes (neither first, middle nor last).
  EXPECT_NE(qnstrcmp("abcdefg", 7, "abXdefg", 7), 0);
  // Here the sign follows the bytes: 'c' is 99 and 'X' is 88. The middle byte of seven is the 'd',
  // so this difference is found by the full comparison.
  EXPECT_GT(qnstrcmp("abcdefg", 7, "abXdefg", 7), 0);
}

}  // namespace
