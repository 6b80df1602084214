// Typed list: placement, removal and spare-node reuse, references, copies
// with typed and plain elements, and the library's type descriptors.
#include "lib/util/datalist.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "lib/util/utils.h"

namespace {

// Exercises the pooled, singly linked list through its public calls and then looks directly at its
// nodes, spare chain and memory blocks. Plain tests use one fixture whose integer array supplies
// the element addresses, so results are compared by pointer and not by value. Typed tests let the
// list create elements through a type descriptor and free those elements themselves before
// releasing the list. The checks on block counts and leftover bytes show where memory came from,
// which the calls' return values can't show. The header size below is the distance from a block's
// start to its first piece.
constexpr int kHeader = static_cast<int>(memblk_header_size());

// Walks the chain of blocks from the pool's head. A null pool, as after datalist_init, counts as
// 0.
int blocks_of(const struct datalist *list) {
  int n = 0;
  for (auto *b = static_cast<const struct memblk *>(list->pool); b != nullptr; b = b->next) n++;
  return n;
}

// Collects the element pointers from first to last, so comparing the result checks both order and
// identity.
std::vector<void *> elements(struct datalist *list) {
  std::vector<void *> v;
  for (struct datalist_node *n = datalist_first(list); n != nullptr; n = datalist_next(n))
    v.push_back(datalist_itdata(n));
  return v;
}

// Checks the invariants: first/last null exactly when empty, count nodes
// from first to last.
void expect_consistent(struct datalist *list) {
  // An empty list must have both ends null, and there is then no node to walk.
  if (list->count == 0) {
    EXPECT_EQ(list->first, nullptr);
    EXPECT_EQ(list->last, nullptr);
    return;
  }
  int n = 0;
  struct datalist_node *last = nullptr;
  // Follows the raw links rather than the accessors, so a stale last pointer or a wrong count
  // shows up here.
  for (struct datalist_node *node = list->first; node != nullptr; node = node->next) {
    last = node;
    n++;
  }
  // The walk must reach as many nodes as the count says and stop on the very node that last names.
  EXPECT_EQ(n, list->count);
  EXPECT_EQ(last, list->last);
}

// A list sized for n nodes holds the record and n nodes in one block of
// exactly that size; removed nodes are reused, so it never takes another
// block while it holds no more than n.
TEST(DatalistSized, HoldsItsNodesInOneBlockOfThatSize) {
  const int n = 16;
  struct datalist *list = create_datalist_sized(n);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(datalist_size(list), 0);
  EXPECT_EQ(list->first, nullptr);
  ASSERT_EQ(blocks_of(list), 1);
  const struct memblk *b = static_cast<const struct memblk *>(list->pool);
  EXPECT_EQ(b->capacity, (int)(sizeof(struct datalist) + n * sizeof(struct datalist_node)));
  // One element more than the list is sized for, to force the overflow below. Just the addresses
  // are used, so the values stay unset.
  int v[n + 1];
  // The first round takes 16 fresh nodes from the block; later rounds must be served by the nodes
  // removed before, or a second block would appear.
  for (int round = 0; round < 3; round++) {
    for (int i = 0; i < n; i++) ASSERT_EQ(datalist_append(list, &v[i]), 0);
    EXPECT_EQ(blocks_of(list), 1) << round;
    for (int i = 0; i < n; i++) ASSERT_EQ(datalist_remove_data(list, &v[i]), 0);
  }
  // The loop runs to i == n, so this is 17 appends: 16 fit the sized block and the 17th needs a
  // new one.
  for (int i = 0; i <= n; i++) ASSERT_EQ(datalist_append(list, &v[i]), 0);
  EXPECT_EQ(blocks_of(list), 2);  // one more than it was made for
  expect_consistent(list);
  datalist_free(list);
  // A negative node count is refused with null instead of being turned into a block size.
  EXPECT_EQ(create_datalist_sized(-1), nullptr);
}

// A list made by create_datalist, released at the end of the test.
struct ListFixture : ::testing::Test {
  struct datalist *list = nullptr;
  // Each value equals its index, so tests can name an element by either one.
  int v[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  void SetUp() override {
    list = create_datalist();
    ASSERT_NE(list, nullptr);
  }
  void TearDown() override { datalist_free(list); }
  // Appends v[0] to v[n-1] behind whatever the list already holds; n may be at most 10, the size
  // of v. A failed assertion here leaves just this helper, not the calling test.
  void fill(int n) {
    for (int i = 0; i < n; i++) ASSERT_EQ(datalist_append(list, &v[i]), 0);
  }
  // Turns indices into addresses within v, to be compared with what elements() returns.
  std::vector<void *> ptrs(std::initializer_list<int> idx) {
    std::vector<void *> out;
    for (int i : idx) out.push_back(&v[i]);
    return out;
  }
};

TEST_F(ListFixture, CreatedListLivesInsideItsOwnPool) {
  EXPECT_EQ(list->count, 0);
  EXPECT_EQ(list->refs, 0);
  EXPECT_EQ(list->first, nullptr);
  EXPECT_EQ(list->last, nullptr);
  EXPECT_EQ(list->spare, nullptr);
  ASSERT_EQ(blocks_of(list), 1);
  // The record is the first piece of its own block, so freeing the pool also frees the record.
  EXPECT_EQ(reinterpret_cast<unsigned char *>(list),
            static_cast<unsigned char *>(list->pool) + kHeader);
  // Nodes come from the same block, right after the record.
  fill(1);
  EXPECT_EQ(blocks_of(list), 1);
  // The first node starts after the record's size rounded up to the pool's alignment. For example,
  // a size of 44 with an alignment of 8 would give (44 + 7) / 8 * 8 = 48.
  EXPECT_EQ(reinterpret_cast<unsigned char *>(list->first),
            reinterpret_cast<unsigned char *>(list) +
                (sizeof(struct datalist) + MEMBLK_ALIGN - 1) / MEMBLK_ALIGN * MEMBLK_ALIGN);
}

TEST_F(ListFixture, AppendKeepsOrderAndIterates) {
  fill(4);
  EXPECT_EQ(datalist_size(list), 4);
  EXPECT_EQ(elements(list), ptrs({0, 1, 2, 3}));
  EXPECT_EQ(datalist_itdata(datalist_last(list)), &v[3]);
  EXPECT_EQ(datalist_next(datalist_last(list)), nullptr);
  // A null type marks a plain element, whose pointer belongs to the caller.
  EXPECT_EQ(list->first->type, nullptr);
  expect_consistent(list);
}

// Nodes hold pointers, so one handed out after a 3-byte piece must still start on a pointer
// boundary. A pool that packed its pieces back to back would fail here.
TEST_F(ListFixture, NodesAreAlignedForPointers) {
  ASSERT_NE(datalist_allocmem(list, 3), nullptr);  // odd-sized piece first
  fill(3);
  for (struct datalist_node *n = list->first; n != nullptr; n = n->next)
    EXPECT_EQ(reinterpret_cast<uintptr_t>(n) % alignof(void *), 0u);
}

TEST(Datalist, InsertIntoAnEmptyListAtAnyPosition) {
  int x = 7;
  // With no node to insert before, each position, in range or not, must give the same single node
  // that is both first and last.
  for (int pos : {0, 1, 5, -1, -100}) {
    struct datalist *list = create_datalist();
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(datalist_insert(list, pos, &x), 0) << pos;
    EXPECT_EQ(list->count, 1);
    EXPECT_NE(list->first, nullptr);
    EXPECT_EQ(list->first, list->last) << pos;
    EXPECT_EQ(list->first->next, nullptr);
    EXPECT_EQ(datalist_itdata(list->first), &x);
    datalist_free(list);
  }
}

TEST_F(ListFixture, InsertTakesThePositionOrFallsBackToTheEnd) {
  struct Case {
    int pos;
    std::vector<int> order;  // element indices after inserting v[9]
  };
  // Positions 0 to 2 have a node to go in front of. Position 3 equals the count, 7 lies beyond it
  // and -1 is negative; these three put the element at the end without an error.
  const Case kCases[] = {
      {0, {9, 0, 1, 2}}, {1, {0, 9, 1, 2}}, {2, {0, 1, 9, 2}},
      {3, {0, 1, 2, 9}}, {7, {0, 1, 2, 9}}, {-1, {0, 1, 2, 9}},
  };
  for (const Case &c : kCases) {
    struct datalist *l = create_datalist();
    ASSERT_NE(l, nullptr);
    for (int i = 0; i < 3; i++) datalist_append(l, &v[i]);
    // Remembered so that an insertion in front of a node can be shown to leave the last pointer
    // alone.
    struct datalist_node *old_last = l->last;
    ASSERT_EQ(datalist_insert(l, c.pos, &v[9]), 0);
    std::vector<void *> expected;
    for (int i : c.order) expected.push_back(&v[i]);
    EXPECT_EQ(elements(l), expected) << c.pos;
    if (c.pos >= 0 && c.pos < 3) {
      EXPECT_EQ(l->last, old_last) << c.pos;
    } else {
      EXPECT_EQ(datalist_itdata(l->last), &v[9]) << c.pos;
    }
    expect_consistent(l);
    datalist_free(l);
  }
}

TEST_F(ListFixture, RemoveFirstOfOneAndOfMany) {
  // Removing the sole node must clear last as well as first; the fill that follows then starts
  // again from a truly empty list.
  fill(1);
  ASSERT_EQ(datalist_remove(list, 0), 0);
  EXPECT_EQ(list->count, 0);
  expect_consistent(list);
  fill(3);
  struct datalist_node *second = list->first->next;
  ASSERT_EQ(datalist_remove(list, 0), 0);
  EXPECT_EQ(list->first, second);
  EXPECT_EQ(elements(list), ptrs({1, 2}));
  expect_consistent(list);
}

TEST_F(ListFixture, RemoveByPosition) {
  fill(5);
  // Valid positions are 0 to 4. Unlike insertion, removal has no fallback for a position outside
  // the list and returns -1.
  EXPECT_EQ(datalist_remove(list, 5), -1);
  EXPECT_EQ(datalist_remove(list, -1), -1);
  // Taking out v[2] shifts the later elements down, so position 3 in the next removal means v[4],
  // not v[3].
  ASSERT_EQ(datalist_remove(list, 2), 0);
  EXPECT_EQ(elements(list), ptrs({0, 1, 3, 4}));
  ASSERT_EQ(datalist_remove(list, 3), 0);  // the last: predecessor becomes last
  EXPECT_EQ(datalist_itdata(list->last), &v[3]);
  EXPECT_EQ(elements(list), ptrs({0, 1, 3}));
  expect_consistent(list);
}

TEST_F(ListFixture, RemoveDataOfTheLastThenAppend) {
  fill(3);
  struct datalist_node *middle = list->first->next;
  ASSERT_EQ(datalist_remove_data(list, &v[2]), 0);
  // Removing the tail must move last back to its predecessor and end the chain there. Otherwise
  // the next append would be linked behind a removed node and be lost to iteration.
  EXPECT_EQ(list->last, middle);
  EXPECT_EQ(middle->next, nullptr);
  fill(0);
  ASSERT_EQ(datalist_append(list, &v[7]), 0);
  EXPECT_EQ(middle->next, list->last);
  EXPECT_EQ(elements(list), ptrs({0, 1, 7}));
  expect_consistent(list);
}

TEST_F(ListFixture, RemoveDataByIdentityFirstMatchOnly) {
  EXPECT_EQ(datalist_remove_data(list, &v[0]), -1);  // empty
  fill(3);
  ASSERT_EQ(datalist_append(list, &v[0]), 0);  // v[0] twice
  // Holds 0 just as v[0] does, but at another address, so a comparison by value would wrongly find
  // a match.
  int same_value = 0;
  EXPECT_EQ(datalist_remove_data(list, &same_value), -1);  // equal value, other pointer
  // The list is 0, 1, 2, 0 at this point. Dropping the first match leaves 1, 2, 0, while dropping
  // the later one would leave 0, 1, 2.
  ASSERT_EQ(datalist_remove_data(list, &v[0]), 0);
  EXPECT_EQ(elements(list), ptrs({1, 2, 0}));
  ASSERT_EQ(datalist_remove_data(list, &v[0]), 0);
  EXPECT_EQ(elements(list), ptrs({1, 2}));
  EXPECT_EQ(datalist_remove_data(list, &v[0]), -1);
  ASSERT_EQ(datalist_remove_data(list, &v[1]), 0);
  ASSERT_EQ(datalist_remove_data(list, &v[2]), 0);
  expect_consistent(list);
}

TEST_F(ListFixture, RemovalDuringIterationWithTheNextTakenFirst) {
  fill(6);
  for (struct datalist_node *n = datalist_first(list); n != nullptr;) {
    // Must be read before the removal: a removed node goes to the spare nodes, so its link can no
    // longer be relied on to lead through the list.
    struct datalist_node *next = datalist_next(n);
    int *e = static_cast<int *>(datalist_itdata(n));
    // Removes 0, 2 and 4, which covers the head of the list as well as nodes between two that
    // stay.
    if (*e % 2 == 0) {
      ASSERT_EQ(datalist_remove_data(list, e), 0);
    }
    n = next;
  }
  EXPECT_EQ(elements(list), ptrs({1, 3, 5}));
  expect_consistent(list);
}

TEST_F(ListFixture, RemovedNodesAreClearedAndReusedLastRemovedFirst) {
  fill(4);
  std::vector<struct datalist_node *> nodes;
  for (struct datalist_node *n = list->first; n != nullptr; n = n->next) nodes.push_back(n);
  // Free bytes left in the block after four nodes; if the refill below reuses nodes, this figure
  // can't change.
  const int avail_before = static_cast<struct memblk *>(list->pool)->avail;

  // Remove in the order 1, 3, 0, 2.
  ASSERT_EQ(datalist_remove_data(list, &v[1]), 0);
  ASSERT_EQ(datalist_remove_data(list, &v[3]), 0);
  // After 1 and 3 are gone the list is 0, 2, so removing position 0 twice takes out 0 and then 2.
  ASSERT_EQ(datalist_remove(list, 0), 0);
  ASSERT_EQ(datalist_remove(list, 0), 0);
  expect_consistent(list);
  // The node removed last heads the spare chain, and so is the first one to be reused.
  EXPECT_EQ(list->spare, nodes[2]);
  EXPECT_EQ(nodes[1]->data, nullptr);
  EXPECT_EQ(nodes[1]->type, nullptr);

  fill(4);
  std::vector<struct datalist_node *> reused;
  for (struct datalist_node *n = list->first; n != nullptr; n = n->next) reused.push_back(n);
  // The removal order 1, 3, 0, 2 read backwards: the refill takes nodes 2, 0, 3 and 1.
  const std::vector<struct datalist_node *> expected = {nodes[2], nodes[0], nodes[3], nodes[1]};
  EXPECT_EQ(reused, expected);
  EXPECT_EQ(list->spare, nullptr);
  EXPECT_EQ(static_cast<struct memblk *>(list->pool)->avail, avail_before);
  EXPECT_EQ(blocks_of(list), 1);
  EXPECT_EQ(elements(list), ptrs({0, 1, 2, 3}));
  expect_consistent(list);
}

TEST_F(ListFixture, GetDataByPosition) {
  fill(3);
  // A known pointer that the two failing calls must leave in place, so a caller's variable
  // survives a bad position.
  void *out = &v[9];
  EXPECT_EQ(datalist_getdata(list, 3, &out), -1);
  EXPECT_EQ(datalist_getdata(list, -1, &out), -1);
  EXPECT_EQ(out, &v[9]);
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(datalist_getdata(list, i, &out), 0);
    EXPECT_EQ(out, &v[i]);
  }
}

TEST_F(ListFixture, ManyNodesGrowThePoolInBlocks) {
  std::vector<int> many(3000);
  for (int &x : many) ASSERT_EQ(datalist_append(list, &x), 0);
  EXPECT_EQ(datalist_size(list), 3000);
  // Whole nodes that fit in a block of the minimum size once its header is taken off.
  const int per_block = (MEMBLK_MIN_BLOCK - kHeader) / static_cast<int>(sizeof(struct datalist_node));
  EXPECT_GE(blocks_of(list), 3000 / per_block);
  // The division rounds down, so one extra block covers the remainder and another the room taken
  // by the list record. With 100 nodes per block, 30 to 32 blocks would pass.
  EXPECT_LE(blocks_of(list), 3000 / per_block + 2);
  void *out = nullptr;
  ASSERT_EQ(datalist_getdata(list, 2999, &out), 0);
  EXPECT_EQ(out, &many[2999]);
  expect_consistent(list);
}

TEST_F(ListFixture, AllocatedMemoryIsZeroedAndFromThePool) {
  unsigned char *m = static_cast<unsigned char *>(datalist_allocmem(list, 100));
  ASSERT_NE(m, nullptr);
  for (int i = 0; i < 100; i++) ASSERT_EQ(m[i], 0);
  memset(m, 0xFF, 100);  // released with the list
  EXPECT_EQ(blocks_of(list), 1);
  // A null list yields null rather than a crash.
  EXPECT_EQ(datalist_allocmem(nullptr, 4), nullptr);
}

TEST(Datalist, EmbeddedListReferencesAndRelease) {
  struct datalist list;
  // Fills the record with junk, so the checks show that datalist_init sets the fields itself and
  // doesn't depend on zeroed memory.
  memset(&list, 0xAB, sizeof list);
  EXPECT_EQ(datalist_init(&list), 0);
  // An initialised list has no block until something is first taken from its pool.
  EXPECT_EQ(list.pool, nullptr);
  EXPECT_EQ(list.count, 0);
  int x = 1;
  ASSERT_EQ(datalist_append(&list, &x), 0);
  EXPECT_EQ(datalist_ref(&list), &list);
  EXPECT_EQ(datalist_ref(&list), &list);
  // The counter holds the extra references beyond the first holder, so a value of 2 means that
  // three datalist_free calls are needed.
  EXPECT_EQ(list.refs, 2);
  datalist_free(&list);
  datalist_free(&list);
  EXPECT_EQ(list.refs, 0);
  EXPECT_NE(list.pool, nullptr);  // still alive: the nodes are readable
  EXPECT_EQ(datalist_itdata(list.first), &x);
  datalist_free(&list);  // the third call releases
  EXPECT_EQ(list.pool, nullptr);
  datalist_free(nullptr);
}

// As the channel client does: create, then initialise in place.  The block
// holding the record leaves the pool, so the record outlives datalist_free.
TEST(Datalist, InitAfterCreateEmptiesThePool) {
  struct datalist *list = create_datalist();
  ASSERT_NE(list, nullptr);
  // Kept because datalist_init is about to drop the list's own pointer to this block. The record
  // lies inside it, so it must be freed after the last read through list.
  void *record_block = list->pool;
  ASSERT_EQ(datalist_init(list), 0);
  EXPECT_EQ(list->pool, nullptr);
  int x = 3;
  ASSERT_EQ(datalist_append(list, &x), 0);
  ASSERT_EQ(blocks_of(list), 1);
  EXPECT_NE(list->pool, record_block);
  // This pool doesn't hold the record, so the first node follows the block header directly.
  EXPECT_EQ(reinterpret_cast<unsigned char *>(list->first),
            static_cast<unsigned char *>(list->pool) + kHeader);
  datalist_free(list);
  EXPECT_EQ(list->pool, nullptr);  // the record itself is still there
  EXPECT_EQ(list->count, 1);       // other fields are left as they were
  free(record_block);              // the detached block: nobody else frees it
}

TEST(Datalist, TypedAppendAndInsertCreateInstances) {
  struct datalist *list = create_datalist();
  ASSERT_NE(list, nullptr);
  int32_t *a = static_cast<int32_t *>(datalist_append_type(list, &__int_typeinfo));
  ASSERT_NE(a, nullptr);
  // The descriptor has no init function, and the new instance still starts as zero.
  EXPECT_EQ(*a, 0);
  *a = 11;
  int32_t *b = static_cast<int32_t *>(datalist_insert_type(list, 0, &__int_typeinfo));
  ASSERT_NE(b, nullptr);
  *b = 22;
  int32_t *c = static_cast<int32_t *>(datalist_insert_type(list, 1, &__int_typeinfo));
  ASSERT_NE(c, nullptr);
  *c = 33;
  // The order grows from 11 to 22, 11, then to 22, 33, 11; position -1 now puts 44 at the end.
  int32_t *d = static_cast<int32_t *>(datalist_insert_type(list, -1, &__int_typeinfo));
  ASSERT_NE(d, nullptr);
  *d = 44;
  std::vector<int32_t> values;
  for (struct datalist_node *n = datalist_first(list); n != nullptr; n = datalist_next(n)) {
    EXPECT_EQ(n->type, &__int_typeinfo);
    values.push_back(*static_cast<int32_t *>(datalist_itdata(n)));
  }
  EXPECT_EQ(values, (std::vector<int32_t>{22, 33, 11, 44}));
  // Removal does not release typed elements: the holder does.
  ASSERT_EQ(datalist_remove_data(list, c), 0);
  EXPECT_EQ(*c, 33);
  // Frees all four instances, including the one already removed. datalist_free releases the nodes
  // and not the typed elements, so leaving this out would leak them.
  for (int32_t *p : {a, b, c, d}) type_free(&__int_typeinfo, p);
  datalist_free(list);
}

// Refuses every instance, to drive the failure path of the typed calls.
int failing_init(void *, va_list) { return -1; }
const struct typeinfo kNoInstances = {"never", 8, failing_init, nullptr, nullptr};

TEST(Datalist, TypedAppendWithFailingInitLeavesTheListUnchanged) {
  struct datalist *list = create_datalist();
  ASSERT_NE(list, nullptr);
  // Creating the instance fails, so the call returns null and no node may be left linked in the
  // list.
  EXPECT_EQ(datalist_append_type(list, &kNoInstances), nullptr);
  EXPECT_EQ(datalist_insert_type(list, 0, &kNoInstances), nullptr);
  EXPECT_EQ(list->count, 0);
  expect_consistent(list);
  datalist_free(list);
}

TEST(Datalist, CopyTypedAndPlainNodes) {
  struct datalist *src = create_datalist();
  struct datalist *dst = create_datalist();
  ASSERT_NE(src, nullptr);
  ASSERT_NE(dst, nullptr);
  int32_t *n = static_cast<int32_t *>(datalist_append_type(src, &__int_typeinfo));
  ASSERT_NE(n, nullptr);
  *n = -77;
  char plain[] = "plain";
  ASSERT_EQ(datalist_append(src, plain), 0);
  int already = 0;
  // Gives the target an element of its own, so the copy has to append and not replace.
  ASSERT_EQ(datalist_append(dst, &already), 0);

  // The result is the target's new count, 1 + 2 = 3, not the number of elements copied.
  EXPECT_EQ(datalist_copy(dst, src), 3);
  ASSERT_EQ(dst->count, 3);
  struct datalist_node *copied = dst->first->next;
  EXPECT_EQ(copied->type, &__int_typeinfo);
  // A typed element gets an instance of its own, while the plain one below shares the source's
  // pointer.
  EXPECT_NE(copied->data, n);
  EXPECT_EQ(*static_cast<int32_t *>(copied->data), -77);
  EXPECT_EQ(copied->next->type, nullptr);
  EXPECT_EQ(copied->next->data, plain);
  EXPECT_EQ(src->count, 2);
  expect_consistent(dst);

  // The two integers are separate instances and need one free each; the plain element is a local
  // array and must not be freed.
  type_free(&__int_typeinfo, copied->data);
  type_free(&__int_typeinfo, n);
  datalist_free(dst);
  datalist_free(src);
}

TEST(Datalist, CopyIntoItselfAppendsOneCopy) {
  struct datalist *list = create_datalist();
  ASSERT_NE(list, nullptr);
  int x = 1, y = 2;
  datalist_append(list, &x);
  datalist_append(list, &y);
  // The copy has to stop at the nodes present when it began. If it also followed the ones it
  // appends, it would never reach the end.
  EXPECT_EQ(datalist_copy(list, list), 4);
  EXPECT_EQ(elements(list), (std::vector<void *>{&x, &y, &x, &y}));
  datalist_free(list);
}

int g_copies_left = 0;
int limited_copy(void *dst, const void *src) {
  // Tests the budget before lowering it: with 1 left, the first call passes and leaves 0, and the
  // second fails.
  if (g_copies_left-- <= 0) return -1;
  memcpy(dst, src, 4);
  return 4;
}
// Has no init or free function; its copy function is the one that can be made to fail.
const struct typeinfo kLimited = {"limited", 4, nullptr, nullptr, limited_copy};

TEST(Datalist, CopyStopsAtAFailingTypedCopy) {
  struct datalist *src = create_datalist();
  struct datalist *dst = create_datalist();
  ASSERT_NE(src, nullptr);
  ASSERT_NE(dst, nullptr);
  for (int i = 0; i < 3; i++) {
    int32_t *p = static_cast<int32_t *>(datalist_append_type(src, &kLimited));
    ASSERT_NE(p, nullptr);
    *p = i;
  }
  // Set just before the copy, so that exactly one of the three elements succeeds.
  g_copies_left = 1;
  EXPECT_EQ(datalist_copy(dst, src), -1);
  // The first copy and the instance whose copy failed were appended.
  EXPECT_EQ(dst->count, 2);
  EXPECT_EQ(*static_cast<int32_t *>(dst->first->data), 0);
  for (struct datalist *l : {src, dst}) {
    // Frees the instances in both lists, including the one whose copy failed. This must come
    // before datalist_free, since the nodes being walked live in the pool.
    for (struct datalist_node *node = l->first; node != nullptr; node = node->next)
      type_free(node->type, node->data);
    datalist_free(l);
  }
}

TEST(DatalistType, DescriptorsOfTheLibrary) {
  EXPECT_STREQ(__datalist_typeinfo.name, "datalist");
  EXPECT_EQ(__datalist_typeinfo.size, static_cast<int>(sizeof(struct datalist)));
  // A nested list owns a pool, so it needs functions of its own to set up, release and deep-copy
  // it.
  EXPECT_NE(__datalist_typeinfo.init, nullptr);
  EXPECT_NE(__datalist_typeinfo.free, nullptr);
  EXPECT_NE(__datalist_typeinfo.copy, nullptr);
  EXPECT_STREQ(__int_typeinfo.name, "int");
  EXPECT_EQ(__int_typeinfo.size, 4);
  // An integer needs none of the three: without them an instance starts as zero and its value is
  // still copied, as the typed tests above show.
  EXPECT_EQ(__int_typeinfo.init, nullptr);
  EXPECT_EQ(__int_typeinfo.free, nullptr);
  EXPECT_EQ(__int_typeinfo.copy, nullptr);
}

TEST(DatalistType, NestedListsAreCreatedCopiedClonedAndFreed) {
  struct datalist *outer = create_datalist();
  ASSERT_NE(outer, nullptr);
  struct datalist *inner =
      static_cast<struct datalist *>(datalist_append_type(outer, &__datalist_typeinfo));
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->count, 0);
  // The nested record is an instance of its own, not part of a pool, so its pool stays null until
  // the append below.
  EXPECT_EQ(inner->pool, nullptr);
  int32_t *value = static_cast<int32_t *>(datalist_append_type(inner, &__int_typeinfo));
  ASSERT_NE(value, nullptr);
  *value = 5;

  // Deep copy: a new inner list with a new integer.
  struct datalist *copy = create_datalist();
  ASSERT_NE(copy, nullptr);
  // Returns 1, the number of nested lists in the target, not the number of integers inside them.
  ASSERT_EQ(datalist_copy(copy, outer), 1);
  struct datalist *inner_copy = static_cast<struct datalist *>(copy->first->data);
  ASSERT_NE(inner_copy, inner);
  ASSERT_EQ(inner_copy->count, 1);
  int32_t *value_copy = static_cast<int32_t *>(inner_copy->first->data);
  // A different address with the same value shows that the copy went down into the inner list and
  // didn't share its integer.
  EXPECT_NE(value_copy, value);
  EXPECT_EQ(*value_copy, 5);

  // A clone starts from an empty list record and copies into it.
  struct datalist *clone = static_cast<struct datalist *>(type_clone(&__datalist_typeinfo, inner));
  ASSERT_NE(clone, nullptr);
  ASSERT_EQ(clone->count, 1);
  int32_t *value_clone = static_cast<int32_t *>(clone->first->data);
  EXPECT_EQ(*value_clone, 5);

  // Works from the inside out: integers first, then the nested lists, then the outer ones. No list
  // frees its typed elements, so each level has to be released by hand.
  for (int32_t *p : {value, value_copy, value_clone}) type_free(&__int_typeinfo, p);
  type_free(&__datalist_typeinfo, clone);
  type_free(&__datalist_typeinfo, inner_copy);
  type_free(&__datalist_typeinfo, inner);
  datalist_free(copy);
  datalist_free(outer);
}

TEST(DatalistType, SharedNestedListOutlivesOneTypeFree) {
  struct datalist *nested = static_cast<struct datalist *>(type_create(&__datalist_typeinfo));
  ASSERT_NE(nested, nullptr);
  int x = 9;
  ASSERT_EQ(datalist_append(nested, &x), 0);
  // Raises refs from 0 to 1, so two type_free calls are now needed to release the nested list.
  datalist_ref(nested);
  type_free(&__datalist_typeinfo, nested);  // drops the extra reference only
  EXPECT_EQ(nested->refs, 0);
  EXPECT_EQ(datalist_itdata(nested->first), &x);
  type_free(&__datalist_typeinfo, nested);  // the last holder: ASan sees no leak
}

}  // namespace
