// Block pool, small text functions over 16-bit units, hashes.
#ifndef VOK_UTIL_UTILS_H
#define VOK_UTIL_UTILS_H

#include <stddef.h>
#include <stdint.h>

// ---------------------------------------------------------------------------
// Block pool
//
// A pool is a chain of heap blocks identified by the address of its head: a
// pointer to the most recently created block (null for an empty pool).  A
// datalist record starts with such a pointer, so a list can be passed as a
// pool.  Memory handed out of a pool is zero-filled, comes in request order
// from the start of a block's usable area, and is never returned piece by
// piece: memblk_free() releases the whole pool.  One thread only.
// ---------------------------------------------------------------------------
struct memblk {
  struct memblk *next;
  int capacity;  // usable bytes behind the header
  int avail;     // usable bytes not yet handed out
  // usable area follows, aligned for a pointer
};
// Pieces are rounded to the alignment of a pointer (4 bytes on the 32-bit
// target, 8 on a 64-bit host), so a piece that holds pointers is always
// properly aligned.
enum { MEMBLK_ALIGN = alignof(void *) };
// Header size, rounded to the pointer alignment of the platform (12 bytes on
// the 32-bit target, 16 on a 64-bit host).
constexpr size_t memblk_header_size() {
  return (sizeof(struct memblk) + MEMBLK_ALIGN - 1) / MEMBLK_ALIGN * MEMBLK_ALIGN;
}
// Smallest block; larger ones are the next power of two that fits.
enum { MEMBLK_MIN_BLOCK = 4096 };
// Largest request after rounding; a larger one logs and aborts.
enum { MEMBLK_MAX_REQUEST = 65528 };

// Returns `size` zeroed bytes from the pool whose head is at `pool` (the
// address of a `struct memblk *`; a datalist record qualifies), or null when
// pool is null or the heap is exhausted.  The size is rounded up to
// MEMBLK_ALIGN; the first block (from the head) with room enough serves it,
// otherwise a new block of the smallest power of two >= MEMBLK_MIN_BLOCK
// that holds header plus request is put at the front of the pool.  A request
// of 0 bytes returns the fill position of the first block with room and
// consumes nothing.  A rounded size above MEMBLK_MAX_REQUEST (or a negative
// size) is a programming error: it is logged and the process aborts.  The
// memory lives until memblk_free() of the pool.
void *memblk_alloc(void *pool, int size);
// Puts a new zero-filled block with at least `bytes` usable bytes (rounded
// up to MEMBLK_ALIGN; 0 to MEMBLK_MAX_REQUEST) at the front of the pool, of
// exactly that size rather than MEMBLK_MIN_BLOCK or more: for a pool whose
// owner knows what it will hold.  Later requests that do not fit get blocks
// as memblk_alloc() makes them.  Returns 0, or -1 when pool is null, bytes
// is out of range or the heap is exhausted (the pool unchanged).
int memblk_reserve(void *pool, int bytes);
// Releases every block of the pool at `pool` and sets its head to null (the
// head is cleared first, so the head may itself live inside the pool).  A
// null pool is ignored.
void memblk_free(void *pool);

// ---------------------------------------------------------------------------
// Hashes and texts
// ---------------------------------------------------------------------------

// 32-bit hash of at most `limit` characters of `text` (negative limit: up to
// the NUL).  Each character c, taken as a signed 8-bit value, updates
// h = (h + c * 16 + (c >> 4)) * 11 with 32-bit wrap-around.  0 for a null or
// empty text or a limit of 0.
uint32_t r5_hash(const char *text, int limit);

// 16-bit texts: sequences of 16-bit units ended by a zero unit, each unit
// stored low byte first.  They are read and written byte by byte, so a text
// may start at any byte address (e.g. inside a packet buffer).

// Number of units before the zero unit.
int strlen16bit(const void *text);
// Copies the units of src and its zero unit to dst (room for
// strlen16bit(src) + 1 units).  Returns dst.
void *strcpy16bit(void *dst, const void *src);
// Compares unit by unit; returns the first unequal pair's difference a - b,
// units taken as unsigned 16-bit values (0 when the texts are equal; a
// proper prefix compares below the longer text).
int strcmp16bit(const void *a, const void *b);
// Heap copy of the text ((strlen16bit + 1) * 2 bytes, release with free()),
// or null when the heap is exhausted.
void *strdup16bit(const void *text);
// Widens the 8-bit text to 16-bit units (each byte becomes the low byte of
// one unit, high byte 0) and ends dst with a zero unit; dst needs
// (strlen(text) + 1) * 2 bytes.  Returns the number of characters.
int strto16bit(void *dst, const char *text);

// Cheap equality test of counted texts that rejects early: 0 when equal,
// non-zero otherwise.  Different lengths give alen - blen; two empty texts
// (or non-positive lengths) count as unequal (-1); otherwise the first, last
// and middle bytes are compared before the rest (with strncmp semantics, so
// the comparison stops at a NUL byte).
int qnstrcmp(const char *a, int alen, const char *b, int blen);

#endif
