// Block pool, type operations, hashes and small text functions.
#include "lib/util/utils.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include "lib/log/log.h"
#include "lib/util/datalist.h"

// ---------------------------------------------------------------------------
// Block pool
// ---------------------------------------------------------------------------

namespace {

inline unsigned char *usable_area(struct memblk *blk) {
  return reinterpret_cast<unsigned char *>(blk) + memblk_header_size();
}

// Smallest power of two, not below the minimum block, that holds the header
// and `rounded` bytes.
size_t block_size_for(size_t rounded) {
  size_t need = memblk_header_size() + rounded;
  size_t size = MEMBLK_MIN_BLOCK;
  while (size < need) size <<= 1;
  return size;
}

}  // namespace

void *memblk_alloc(void *pool, int size) {
  if (pool == nullptr) return nullptr;
  struct memblk **head = static_cast<struct memblk **>(pool);

  // Checked before rounding so that a huge size cannot wrap round.
  if (size < 0 || size > MEMBLK_MAX_REQUEST) {
    long long rounded = size < 0 ? size
                                 : (static_cast<long long>(size) + MEMBLK_ALIGN - 1) /
                                       MEMBLK_ALIGN * MEMBLK_ALIGN;
    DLOG("requested block size exceeds the maximun limit(%d): %lld", MEMBLK_MAX_REQUEST,
         rounded);
    abort();
  }
  int rounded = (size + MEMBLK_ALIGN - 1) / MEMBLK_ALIGN * MEMBLK_ALIGN;

  for (struct memblk *blk = *head; blk != nullptr; blk = blk->next) {
    if (blk->avail >= rounded) {
      unsigned char *piece = usable_area(blk) + (blk->capacity - blk->avail);
      blk->avail -= rounded;
      return piece;
    }
  }

  size_t bytes = block_size_for(static_cast<size_t>(rounded));
  struct memblk *blk = static_cast<struct memblk *>(calloc(1, bytes));
  if (blk == nullptr) return nullptr;
  blk->capacity = static_cast<int>(bytes - memblk_header_size());
  blk->avail = blk->capacity - rounded;
  blk->next = *head;
  *head = blk;
  return usable_area(blk);
}

int memblk_reserve(void *pool, int bytes) {
  if (pool == nullptr || bytes < 0 || bytes > MEMBLK_MAX_REQUEST) return -1;
  struct memblk **head = static_cast<struct memblk **>(pool);
  int rounded = (bytes + MEMBLK_ALIGN - 1) / MEMBLK_ALIGN * MEMBLK_ALIGN;
  struct memblk *blk =
      static_cast<struct memblk *>(calloc(1, memblk_header_size() + static_cast<size_t>(rounded)));
  if (blk == nullptr) return -1;
  blk->capacity = rounded;
  blk->avail = rounded;
  blk->next = *head;
  *head = blk;
  return 0;
}

void memblk_free(void *pool) {
  if (pool == nullptr) return;
  struct memblk **head = static_cast<struct memblk **>(pool);
  struct memblk *blk = *head;
  // The head may live in one of the blocks (a list made by create_datalist).
  *head = nullptr;
  while (blk != nullptr) {
    struct memblk *next = blk->next;
    free(blk);
    blk = next;
  }
}

// ---------------------------------------------------------------------------
// Type operations
// ---------------------------------------------------------------------------

void *type_create(const struct typeinfo *type, ...) {
  if (type == nullptr || type->size < 0) return nullptr;
  // calloc: a type without init starts zero-filled.
  void *instance = calloc(1, type->size > 0 ? static_cast<size_t>(type->size) : 1);
  if (instance == nullptr) return nullptr;
  if (type->init != nullptr) {
    va_list args;
    va_start(args, type);
    int rc = type->init(instance, args);
    va_end(args);
    if (rc < 0) {
      free(instance);
      return nullptr;
    }
  }
  return instance;
}

void type_free(const struct typeinfo *type, void *instance) {
  if (instance == nullptr) return;
  // A nested list that still has other holders (datalist_ref) only drops one
  // reference: its record must outlive this call, and the type_free that
  // finds no extra reference left releases it.
  bool shared = type == &__datalist_typeinfo && static_cast<struct datalist *>(instance)->refs > 0;
  if (type != nullptr && type->free != nullptr) type->free(instance);
  if (shared) return;
  free(instance);
}

int type_copy(const struct typeinfo *type, void *dst, const void *src) {
  if (type->copy != nullptr) return type->copy(dst, src);
  memcpy(dst, src, static_cast<size_t>(type->size));
  return type->size;
}

void *type_clone(const struct typeinfo *type, const void *src) {
  if (type == nullptr || type->size < 0) return nullptr;
  // Zero-filled rather than initialised: for a list type, the zero record is
  // an empty list with an empty pool, which its copy can append into.
  void *instance = calloc(1, type->size > 0 ? static_cast<size_t>(type->size) : 1);
  if (instance == nullptr) return nullptr;
  if (type_copy(type, instance, src) < 0) {
    // What the copy took (e.g. a nested list's blocks) is finalised too.
    if (type->free != nullptr) type->free(instance);
    free(instance);
    return nullptr;
  }
  return instance;
}

// ---------------------------------------------------------------------------
// Hashes and texts
// ---------------------------------------------------------------------------

uint32_t r5_hash(const char *text, int limit) {
  if (text == nullptr || *text == '\0' || limit == 0) return 0;
  uint32_t h = 0;
  for (int taken = 0; text[taken] != '\0' && (limit < 0 || taken < limit); taken++) {
    int c = static_cast<signed char>(text[taken]);
    h = (h + static_cast<uint32_t>(c * 16) + static_cast<uint32_t>(c >> 4)) * 11u;
  }
  return h;
}

namespace {

inline unsigned unit_at(const unsigned char *p, size_t i) {
  return static_cast<unsigned>(p[2 * i]) | static_cast<unsigned>(p[2 * i + 1]) << 8;
}

inline void put_unit(unsigned char *p, size_t i, unsigned unit) {
  p[2 * i] = static_cast<unsigned char>(unit);
  p[2 * i + 1] = static_cast<unsigned char>(unit >> 8);
}

}  // namespace

int strlen16bit(const void *text) {
  const unsigned char *p = static_cast<const unsigned char *>(text);
  int n = 0;
  while (unit_at(p, n) != 0) n++;
  return n;
}

void *strcpy16bit(void *dst, const void *src) {
  // Byte-wise copy of units plus the zero unit; memmove tolerates any
  // alignment of either text.
  size_t bytes = (static_cast<size_t>(strlen16bit(src)) + 1) * 2;
  memmove(dst, src, bytes);
  return dst;
}

int strcmp16bit(const void *a, const void *b) {
  const unsigned char *pa = static_cast<const unsigned char *>(a);
  const unsigned char *pb = static_cast<const unsigned char *>(b);
  size_t i = 0;
  while (unit_at(pa, i) == unit_at(pb, i) && unit_at(pa, i) != 0) i++;
  return static_cast<int>(unit_at(pa, i)) - static_cast<int>(unit_at(pb, i));
}

void *strdup16bit(const void *text) {
  size_t bytes = (static_cast<size_t>(strlen16bit(text)) + 1) * 2;
  void *copy = malloc(bytes);
  if (copy == nullptr) return nullptr;
  memcpy(copy, text, bytes);
  return copy;
}

int strto16bit(void *dst, const char *text) {
  unsigned char *p = static_cast<unsigned char *>(dst);
  size_t n = 0;
  for (; text[n] != '\0'; n++) put_unit(p, n, static_cast<unsigned char>(text[n]));
  put_unit(p, n, 0);
  return static_cast<int>(n);
}

int qnstrcmp(const char *a, int alen, const char *b, int blen) {
  if (alen != blen) {
    // Wrap-around subtraction: non-zero for any two different lengths.
    return static_cast<int>(static_cast<unsigned>(alen) - static_cast<unsigned>(blen));
  }
  // Empty texts are unequal by convention; a negative length cannot be read.
  if (alen <= 0) return -1;
  if (a[0] != b[0] || a[alen - 1] != b[alen - 1]) return -1;
  if (alen <= 2) return 0;
  if (a[alen / 2] != b[alen / 2]) return -1;
  return strncmp(a + 1, b + 1, static_cast<size_t>(alen - 2));
}
