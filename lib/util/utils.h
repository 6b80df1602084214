// Block pool, small text functions over 16-bit units, hashes.
#ifndef VOK_UTIL_UTILS_H
#define VOK_UTIL_UTILS_H

#include <stddef.h>
#include <stdint.h>

// A pool is a chain of blocks; its head is one pointer (a datalist record
// starts with one, so a list can be passed as a pool).
struct memblk {
  struct memblk *next;
  int capacity;  // usable bytes behind the header
  int avail;     // usable bytes not yet handed out
  // usable area follows, aligned for a pointer
};
// Header size, rounded to the pointer alignment of the platform.
enum { MEMBLK_ALIGN = alignof(void *) };
constexpr size_t memblk_header_size() {
  return (sizeof(struct memblk) + MEMBLK_ALIGN - 1) / MEMBLK_ALIGN * MEMBLK_ALIGN;
}
// Largest request after rounding; a larger one logs and aborts.
enum { MEMBLK_MAX_REQUEST = 65528 };

// Memory from the pool whose head is *pool (null pool: null).  Never freed
// alone; an oversized request logs and aborts.
void *memblk_alloc(void *pool, int size);
// Releases every block of the pool and sets its head to null.
void memblk_free(void *pool);

// 32-bit hash of at most limit characters (negative: no limit).
uint32_t r5_hash(const char *text, int limit);

// 16-bit texts: units stored low byte first, read byte by byte (any alignment).
int strlen16bit(const void *text);
void *strcpy16bit(void *dst, const void *src);
int strcmp16bit(const void *a, const void *b);
void *strdup16bit(const void *text);
int strto16bit(void *dst, const char *text);

// Cheap equality test of counted texts: 0 when equal, non-zero otherwise.
int qnstrcmp(const char *a, int alen, const char *b, int blen);

#endif
