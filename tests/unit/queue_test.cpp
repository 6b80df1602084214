// Byte ring: order across the wrap, dropping when full, empty reads, and the
// capacity limits of 16-bit positions.
#include "lib/util/queue.h"

#include <gtest/gtest.h>

#include <string.h>

#include <vector>

namespace {

// Exercises a byte ring over storage that the caller owns: QueueCreate binds it, QueueInput writes
// at in_pos and QueueOutput reads at out_pos. Equal positions can mean empty or full, so the tests
// rely on the data count to tell which. When the ring is full, new bytes are dropped and counted
// in lost, which stops at 255; bytes already held stay untouched. The fixture gives each of its
// tests a fresh 512-byte ring, while the capacity limits are tested on rings of their own.
struct QueueFixture : ::testing::Test {
  unsigned char storage[512];
  Queue q;
  void SetUp() override {
    memset(storage, 0xEE, sizeof storage);
    QueueCreate(&q, storage, sizeof storage);
  }
};

TEST_F(QueueFixture, CreateBindsStorageAndClears) {
  // Stale values go in first, so the zeros checked below must come from QueueCreate itself.
  q.in_pos = 7;
  q.lost = 3;
  EXPECT_EQ(QueueCreate(&q, storage, 512), &q);
  EXPECT_EQ(q.buf, storage);
  EXPECT_EQ(q.buf_size, 512);
  EXPECT_EQ(q.in_pos, 0);
  EXPECT_EQ(q.out_pos, 0);
  EXPECT_EQ(q.lost, 0);
  EXPECT_EQ(QueueGetDataCount(&q), 0);
}

TEST_F(QueueFixture, FirstInFirstOut) {
  for (int b : {1, 0, 255, 128}) QueueInput(&q, static_cast<unsigned char>(b));
  EXPECT_EQ(QueueGetDataCount(&q), 4);
  EXPECT_EQ(QueueOutput(&q), 1);
  EXPECT_EQ(QueueOutput(&q), 0);  // a real zero byte: count tells it from empty
  EXPECT_EQ(QueueGetDataCount(&q), 2);
  EXPECT_EQ(QueueOutput(&q), 255);  // unsigned, not -1
  EXPECT_EQ(QueueOutput(&q), 128);
  EXPECT_EQ(QueueGetDataCount(&q), 0);
}

TEST_F(QueueFixture, FullQueueDropsNewBytesAndCountsThemSaturating) {
  for (int i = 0; i < 512; i++) QueueInput(&q, static_cast<unsigned char>(i));
  QueueInput(&q, 0xAA);
  EXPECT_EQ(QueueGetDataCount(&q), 512);
  EXPECT_EQ(q.lost, 1);
  // Starts at 1 because one byte was dropped above: 300 drops in all, which an 8-bit counter
  // without saturation would show as 44.
  for (int i = 1; i < 300; i++) QueueInput(&q, 0xAA);
  EXPECT_EQ(q.lost, 255);
  EXPECT_EQ(QueueGetDataCount(&q), 512);
  // Nothing held was overwritten.
  for (int i = 0; i < 512; i++) ASSERT_EQ(QueueOutput(&q), i & 0xFF) << i;
}

TEST_F(QueueFixture, TwoFullRoundsReturnToPositionZeroInOrder) {
  for (int round = 0; round < 2; round++) {
    // Adding round makes each slot's second value differ from its first, so a stale byte from
    // round 0 cannot pass.
    for (int i = 0; i < 512; i++) QueueInput(&q, static_cast<unsigned char>(i * 7 + round));
    for (int i = 0; i < 512; i++)
      ASSERT_EQ(QueueOutput(&q), (i * 7 + round) & 0xFF) << round << "/" << i;
  }
  EXPECT_EQ(q.in_pos, 0);
  EXPECT_EQ(q.out_pos, 0);
  EXPECT_EQ(q.lost, 0);
}

TEST_F(QueueFixture, InterleavedUseAcrossTheWrap) {
  int next_in = 0, next_out = 0;
  // Uneven batches so that the wrap falls inside a batch.
  for (int step = 0; step < 40; step++) {
    int put = 37 + step * 11 % 200, take = 29 + step * 13 % 180;
    // Stopping at 512 keeps lost at 0 and lets next_in count stored bytes only, so next_out can
    // follow the same sequence.
    for (int i = 0; i < put && QueueGetDataCount(&q) < 512; i++)
      QueueInput(&q, static_cast<unsigned char>(next_in++));
    for (int i = 0; i < take && QueueGetDataCount(&q) > 0; i++)
      ASSERT_EQ(QueueOutput(&q), next_out++ & 0xFF);
    // The ring's invariant, checked after each batch: with out_pos 500 and 20 bytes held, in_pos
    // must be 8.
    ASSERT_EQ(q.in_pos, (q.out_pos + QueueGetDataCount(&q)) % 512);
  }
  // More than 1024 bytes went in, so the write position passed the end at least twice.
  EXPECT_GT(next_in, 2 * 512);
  EXPECT_EQ(q.lost, 0);
}

TEST_F(QueueFixture, EmptyOutputChangesNothing) {
  QueueInput(&q, 5);
  QueueInput(&q, 6);
  QueueOutput(&q);
  QueueOutput(&q);
  // If this read moved out_pos, it would run ahead of in_pos and the next byte stored would be
  // skipped.
  EXPECT_EQ(QueueOutput(&q), 0);
  EXPECT_EQ(q.in_pos, 2);
  EXPECT_EQ(q.out_pos, 2);
  EXPECT_EQ(QueueGetDataCount(&q), 0);
}

TEST_F(QueueFixture, ClearEmptiesWithoutTouchingStorage) {
  for (int i = 0; i < 600; i++) QueueInput(&q, 0x11);
  // 600 bytes offered to 512 places leave 88 dropped.
  ASSERT_EQ(q.lost, 88);
  EXPECT_EQ(QueueClear(&q), &q);
  EXPECT_EQ(QueueGetDataCount(&q), 0);
  EXPECT_EQ(q.lost, 0);
  EXPECT_EQ(q.in_pos, 0);
  EXPECT_EQ(q.out_pos, 0);
  EXPECT_EQ(storage[0], 0x11);
  EXPECT_EQ(storage[511], 0x11);
}

TEST(Queue, CapacityZeroHoldsNothing) {
  Queue q;
  // A real byte stands behind the pointer, so a write despite capacity 0 would change 0x5A.
  unsigned char byte = 0x5A;
  QueueCreate(&q, &byte, 0);
  for (int i = 0; i < 3; i++) QueueInput(&q, 1);
  EXPECT_EQ(QueueGetDataCount(&q), 0);
  EXPECT_EQ(q.lost, 3);
  EXPECT_EQ(QueueOutput(&q), 0);
  EXPECT_EQ(byte, 0x5A);
  EXPECT_EQ(q.in_pos, 0);
}

TEST(Queue, NegativeCapacityHoldsNothing) {
  Queue q;
  // The storage is null, so the calls below must not touch it; a negative capacity is stored as 0.
  QueueCreate(&q, nullptr, -5);
  EXPECT_EQ(q.buf_size, 0);
  QueueInput(&q, 1);
  EXPECT_EQ(q.lost, 1);
  EXPECT_EQ(QueueOutput(&q), 0);
}

// 16-bit positions address at most 65536 bytes; a larger capacity must not
// let them wrap early and overwrite unread bytes.
TEST(Queue, CapacityAboveSixteenBitPositionsIsLimited) {
  std::vector<unsigned char> storage(70000, 0);
  Queue q;
  QueueCreate(&q, storage.data(), 70000);
  EXPECT_EQ(q.buf_size, QUEUE_MAX_CAPACITY);
  // Modulo 251 does not line up with the ring size: byte 65536 has the value 25, so an early wrap
  // would put 25 over the 0 in slot 0.
  for (int i = 0; i < 70000; i++) QueueInput(&q, static_cast<unsigned char>(i % 251));
  EXPECT_EQ(QueueGetDataCount(&q), QUEUE_MAX_CAPACITY);
  EXPECT_EQ(q.lost, 255);
  for (int i = 0; i < QUEUE_MAX_CAPACITY; i++) ASSERT_EQ(QueueOutput(&q), i % 251) << i;
  EXPECT_EQ(storage[QUEUE_MAX_CAPACITY], 0);  // beyond the usable part
}

TEST(Queue, FullSixteenBitRingWraps) {
  std::vector<unsigned char> storage(QUEUE_MAX_CAPACITY);
  Queue q;
  QueueCreate(&q, storage.data(), QUEUE_MAX_CAPACITY);
  // Each pair moves both positions on by one with at most one byte held, bringing them to the last
  // slot without filling the ring.
  for (int i = 0; i < QUEUE_MAX_CAPACITY - 1; i++) {
    QueueInput(&q, 1);
    QueueOutput(&q);
  }
  ASSERT_EQ(q.in_pos, QUEUE_MAX_CAPACITY - 1);
  // This byte takes the last slot and in_pos wraps to 0; the next goes into slot 0 and leaves
  // in_pos at 1.
  QueueInput(&q, 0x42);
  QueueInput(&q, 0x43);
  EXPECT_EQ(q.in_pos, 1);
  EXPECT_EQ(QueueOutput(&q), 0x42);
  EXPECT_EQ(q.out_pos, 0);
  EXPECT_EQ(QueueOutput(&q), 0x43);
}

}  // namespace
