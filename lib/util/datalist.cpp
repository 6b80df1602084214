// Typed list over a block pool, and the library's type descriptors.
#include "lib/util/datalist.h"

#include <stdint.h>
#include <string.h>

#include "lib/util/utils.h"

namespace {

// Adapts datalist_init to the typeinfo signature. The va_list is dropped because a list record
// takes no construction arguments, and the result is 0, so creating a list instance cannot fail at
// this step.
int datalist_type_init(void *instance, va_list) {
  return datalist_init(static_cast<struct datalist *>(instance));
}

void datalist_type_free(void *instance) { datalist_free(static_cast<struct datalist *>(instance)); }

int datalist_type_copy(void *dst, const void *src) {
  return datalist_copy(static_cast<struct datalist *>(dst),
                       static_cast<const struct datalist *>(src));
}

// A node from the spare chain, or a fresh (zeroed) one from the pool.
struct datalist_node *get_node(struct datalist *list) {
  // Either source yields a node whose type, data and next are null, since unlink_node clears what
  // it puts on the spare chain. The plain insert paths rely on this and set only data.
  struct datalist_node *node = list->spare;
  if (node != nullptr) {
    list->spare = node->next;
    node->next = nullptr;
    return node;
  }
  // The list itself is passed as the pool: its first field is the pool head, so both share one
  // address. Moving that field would break every memblk call here.
  return static_cast<struct datalist_node *>(memblk_alloc(list, sizeof(struct datalist_node)));
}

// Expects node->next to be null already, as get_node leaves it; otherwise the chain would not end
// at the new last node.
void link_last(struct datalist *list, struct datalist_node *node) {
  if (list->last == nullptr) {
    list->first = node;
  } else {
    list->last->next = node;
  }
  list->last = node;
  list->count++;
}

void link_at(struct datalist *list, int pos, struct datalist_node *node) {
  // With count 3, positions 3 and -1 append while 0 to 2 insert. An empty list also lands here for
  // position 0, so the code below never has to update last.
  if (pos < 0 || pos >= list->count) {
    link_last(list, node);
    return;
  }
  if (pos == 0) {
    node->next = list->first;
    list->first = node;
  } else {
    struct datalist_node *prev = list->first;
    // Stops at the node before pos: for pos 1 the loop does not run and first is the predecessor,
    // for pos 2 it takes one step.
    for (int i = 1; i < pos; i++) prev = prev->next;
    node->next = prev->next;
    prev->next = node;
  }
  list->count++;
}

// Takes `node` (whose predecessor is `prev`, null for the first) out of the
// element chain, clears it and puts it on the spare chain.
void unlink_node(struct datalist *list, struct datalist_node *prev, struct datalist_node *node) {
  if (prev == nullptr) {
    list->first = node->next;
  } else {
    prev->next = node->next;
  }
  // Removing the only element sets last to null along with first, which is how link_last
  // recognises an empty list.
  if (list->last == node) list->last = prev;
  // A type left behind would make a reused node holding a plain pointer look typed to
  // datalist_copy.
  node->type = nullptr;
  node->data = nullptr;
  node->next = list->spare;
  list->spare = node;
  list->count--;
}

void *place_typed(struct datalist *list, int pos, const struct typeinfo *type, bool at_end) {
  // The instance is made before a node is taken, so a failure at either step leaves the element
  // chain untouched.
  void *instance = type_create(type);
  if (instance == nullptr) return nullptr;
  struct datalist_node *node = get_node(list);
  if (node == nullptr) {
    type_free(type, instance);
    return nullptr;
  }
  node->type = type;
  node->data = instance;
  if (at_end) {
    link_last(list, node);
  } else {
    link_at(list, pos, node);
  }
  return instance;
}

}  // namespace

const struct typeinfo __datalist_typeinfo = {
    "datalist", static_cast<int>(sizeof(struct datalist)), datalist_type_init,
    datalist_type_free, datalist_type_copy};

const struct typeinfo __int_typeinfo = {"int", static_cast<int>(sizeof(int32_t)), nullptr,
                                        nullptr, nullptr};

struct datalist *create_datalist(void) {
  void *pool = nullptr;
  struct datalist *list =
      static_cast<struct datalist *>(memblk_alloc(&pool, sizeof(struct datalist)));
  if (list == nullptr) return nullptr;
  memset(list, 0, sizeof *list);
  // Must follow the memset, which would otherwise wipe the only reference to the block that holds
  // the record.
  list->pool = pool;
  return list;
}

struct datalist *create_datalist_sized(int nodes) {
  if (nodes < 0) return nullptr;
  void *pool = nullptr;
  long bytes = static_cast<long>(sizeof(struct datalist)) +
               static_cast<long>(nodes) * static_cast<long>(sizeof(struct datalist_node));
  // The size is checked as a long before it is narrowed to the int that memblk_reserve takes.
  if (bytes > MEMBLK_MAX_REQUEST || memblk_reserve(&pool, static_cast<int>(bytes)) != 0) return nullptr;
  struct datalist *list =
      static_cast<struct datalist *>(memblk_alloc(&pool, sizeof(struct datalist)));
  list->pool = pool;  // zero-filled already, like every piece of a pool
  return list;
}

int datalist_init(struct datalist *list, ...) {
  memset(list, 0, sizeof *list);
  return 0;
}

struct datalist *datalist_ref(struct datalist *list) {
  list->refs++;
  return list;
}

void datalist_free(struct datalist *list) {
  if (list == nullptr) return;
  // With refs at 2, two calls only count down and the third releases the pool.
  if (list->refs > 0) {
    list->refs--;
    return;
  }
  memblk_free(list);
}

void *datalist_allocmem(struct datalist *list, int size) { return memblk_alloc(list, size); }

int datalist_size(const struct datalist *list) { return list->count; }

int datalist_insert(struct datalist *list, int pos, void *data) {
  struct datalist_node *node = get_node(list);
  if (node == nullptr) return -1;
  node->data = data;
  link_at(list, pos, node);
  return 0;
}

void *datalist_insert_type(struct datalist *list, int pos, const struct typeinfo *type) {
  return place_typed(list, pos, type, false);
}

int datalist_append(struct datalist *list, void *data) {
  struct datalist_node *node = get_node(list);
  if (node == nullptr) return -1;
  node->data = data;
  link_last(list, node);
  return 0;
}

void *datalist_append_type(struct datalist *list, const struct typeinfo *type) {
  return place_typed(list, 0, type, true);
}

int datalist_remove_data(struct datalist *list, void *data) {
  struct datalist_node *prev = nullptr;
  for (struct datalist_node *node = list->first; node != nullptr; prev = node, node = node->next) {
    if (node->data == data) {
      unlink_node(list, prev, node);
      // Returning at once matters: node->next now leads into the spare chain. Further nodes with
      // the same pointer stay, so removing duplicates takes repeated calls until -1.
      return 0;
    }
  }
  return -1;
}

int datalist_remove(struct datalist *list, int pos) {
  // An empty list rejects every position here, so the walk below never meets a null node.
  if (pos < 0 || pos >= list->count) return -1;
  struct datalist_node *prev = nullptr;
  struct datalist_node *node = list->first;
  for (int i = 0; i < pos; i++) {
    prev = node;
    node = node->next;
  }
  unlink_node(list, prev, node);
  return 0;
}

// The status is separate from the element because a stored null pointer is a valid element.
int datalist_getdata(struct datalist *list, int pos, void **out) {
  if (pos < 0 || pos >= list->count) return -1;
  struct datalist_node *node = list->first;
  for (int i = 0; i < pos; i++) node = node->next;
  *out = node->data;
  return 0;
}

struct datalist_node *datalist_first(struct datalist *list) { return list->first; }

struct datalist_node *datalist_last(struct datalist *list) { return list->last; }

struct datalist_node *datalist_next(struct datalist_node *node) { return node->next; }

void *datalist_itdata(struct datalist_node *node) { return node->data; }

int datalist_copy(struct datalist *dst, const struct datalist *src) {
  // Bounded by the count at the start, so that a list copied into itself
  // does not chase the nodes it is appending.
  int todo = src->count;
  const struct datalist_node *node = src->first;
  for (; todo > 0 && node != nullptr; todo--, node = node->next) {
    if (node->type != nullptr) {
      void *instance = datalist_append_type(dst, node->type);
      if (instance == nullptr) return -1;
      // Only a negative result is a failure; a bytewise copy returns its size, 4 for an int
      // element. The new instance is already linked into dst at this point, so it stays there if
      // the copy fails.
      if (type_copy(node->type, instance, node->data) < 0) return -1;
    } else if (datalist_append(dst, node->data) < 0) {
      // A plain element left out is as much a failed copy as a typed one.
      return -1;
    }
  }
  // Counts what dst held before as well: two elements copied onto three give 5.
  return dst->count;
}
