// Singly linked list of element pointers with nodes from the list's own
// block pool (util/utils.h), and the type descriptors for typed elements.
//
// Elements are either plain pointers owned by the caller (type null) or
// typed instances that the list creates from a `typeinfo`.  No list
// operation finalises or releases an element, typed or not: whoever keeps a
// typed element releases it with type_free().  Nodes are never taken from
// the heap one by one: they are carved from the pool's blocks, and removed
// nodes go to the spare chain and are reused (most recently removed first)
// before the pool grows.  Search and positional access are linear.  One
// thread only; no locking.
//
// Iteration: datalist_first(), then datalist_next() until null, reading each
// element with datalist_itdata().  A caller that removes the current element
// takes the next node first (removal clears the node).
#ifndef VOK_UTIL_DATALIST_H
#define VOK_UTIL_DATALIST_H

#include <stdarg.h>

struct typeinfo {
  const char *name;
  int size;                                   // bytes of one instance
  int (*init)(void *instance, va_list args);  // < 0: failure; null: zero-fill
  void (*free)(void *instance);               // null: nothing to finalise
  int (*copy)(void *dst, const void *src);    // < 0: failure; null: copy size bytes
};

struct datalist_node {
  const struct typeinfo *type;  // null for a plain pointer
  void *data;
  struct datalist_node *next;
};

struct datalist {
  void *pool;  // head of the block pool (first field: a list is a pool)
  int count;   // number of elements
  int refs;    // extra references from datalist_ref (0: the creator only)
  struct datalist_node *first;
  struct datalist_node *last;
  struct datalist_node *spare;  // removed nodes for reuse, last removed first
};

// Type descriptors of the library (__sockaddr_typeinfo: net/sockaddr.h).
// "datalist": an embedded list record (init datalist_init, free
// datalist_free, copy datalist_copy appending into an initialised list).
extern const struct typeinfo __datalist_typeinfo;
// "int": a 32-bit integer, zero-filled, copied bytewise.
extern const struct typeinfo __int_typeinfo;

// New empty list living inside its own pool (datalist_free releases the
// record with its nodes), or null when the heap is exhausted.
struct datalist *create_datalist(void);
// The same, with the pool's first block holding exactly the record and
// `nodes` nodes (memblk_reserve) instead of a 4096-byte block: for a list
// whose owner knows how many elements it holds at once.  Nodes beyond those
// (counting the spare ones) come from blocks of the usual sizes.
struct datalist *create_datalist_sized(int nodes);
// Clears all six fields: an empty list with an empty pool.  For a list
// embedded in another record (or a __datalist_typeinfo instance).  Any
// further arguments are ignored.  Called on a list from create_datalist it
// detaches the block holding the record from the pool: the record then
// stays allocated for good (datalist_free no longer releases it).  Returns 0.
int datalist_init(struct datalist *list, ...);
// Takes an extra reference (refs + 1).  Returns list.
struct datalist *datalist_ref(struct datalist *list);
// Drops an extra reference when there is one; otherwise releases the list's
// pool (its nodes, and the record itself for a list from create_datalist).
// Elements are not touched.  An embedded list keeps its other fields and
// must be initialised again before further use.  A null list is ignored.
void datalist_free(struct datalist *list);
// `size` zeroed bytes from the list's pool, living as long as the list, or
// null.  Same limits as memblk_alloc().
void *datalist_allocmem(struct datalist *list, int size);
// Number of elements.
int datalist_size(const struct datalist *list);
// Inserts the plain element `data` so that it takes position `pos`: 0 puts
// it first, a position at or past the end (or negative) appends.  Returns 0,
// or -1 (list unchanged) when no node can be had.
int datalist_insert(struct datalist *list, int pos, void *data);
// Creates an instance with type_create(type) and inserts it like
// datalist_insert.  Returns the instance (owned by the caller, see above),
// or null; a created instance is released again when no node can be had.
void *datalist_insert_type(struct datalist *list, int pos, const struct typeinfo *type);
// Appends the plain element `data`.  Returns 0, or -1 (list unchanged).
int datalist_append(struct datalist *list, void *data);
// Appends a new instance of `type`; returns it, or null (see insert_type).
void *datalist_append_type(struct datalist *list, const struct typeinfo *type);
// Removes the first node holding `data` (pointer identity).  Returns 0, or
// -1 when no node holds it.  The element is not touched.
int datalist_remove_data(struct datalist *list, void *data);
// Removes the node at `pos`.  Returns 0, or -1 when pos is outside
// 0 ... count-1.  The element is not touched.
int datalist_remove(struct datalist *list, int pos);
// Stores the element at `pos` through `out`.  Returns 0, or -1 (out
// untouched) when pos is outside 0 ... count-1.
int datalist_getdata(struct datalist *list, int pos, void **out);
// First / last node, or null for an empty list.
struct datalist_node *datalist_first(struct datalist *list);
struct datalist_node *datalist_last(struct datalist *list);
// The node after `node`, or null.
struct datalist_node *datalist_next(struct datalist_node *node);
// The element held by `node`.
void *datalist_itdata(struct datalist_node *node);
// Appends the elements of src to dst, in order: a typed element as a new
// instance of its type (type_copy of the original), a plain one as the same
// pointer.  Copying a list into itself appends one copy of what it held.
// Returns dst's count, or -1 when a node or an instance cannot be had or a
// typed copy fails (what was appended so far stays).
int datalist_copy(struct datalist *dst, const struct datalist *src);

// Type operations (any typeinfo).
// New heap instance of `type`: init is called with the further arguments as
// a va_list (a negative result releases it again: null); without init the
// instance is zero-filled.  Release with type_free().  Null on failure.
void *type_create(const struct typeinfo *type, ...);
// Runs the type's free (if any), then releases the instance (null ignored).
// A __datalist_typeinfo instance that still has extra references only drops
// one and stays allocated; the call that finds none left releases it.
void type_free(const struct typeinfo *type, void *instance);
// Copies src into dst with the type's copy and returns its result; without
// one, copies size bytes and returns size.
int type_copy(const struct typeinfo *type, void *dst, const void *src);
// New heap instance holding a copy of src, or null.  The instance is
// zero-filled before the copy, not initialised (a zero list record is an
// empty list, so lists clone too).  When the copy fails, the type's free runs
// on the partial copy (releasing what it took) before the memory goes.
void *type_clone(const struct typeinfo *type, const void *src);

#endif
