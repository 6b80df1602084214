// Singly linked list of element pointers with nodes from the list's own
// block pool, and the type descriptors for typed elements.
#ifndef VOK_UTIL_DATALIST_H
#define VOK_UTIL_DATALIST_H

#include <stdarg.h>

struct typeinfo {
  const char *name;
  int size;
  int (*init)(void *instance, va_list args);  // null: zero-fill
  void (*free)(void *instance);               // null: nothing to finalise
  int (*copy)(void *dst, const void *src);    // null: copy size bytes
};

struct datalist_node {
  const struct typeinfo *type;  // null for a plain pointer
  void *data;
  struct datalist_node *next;
};

struct datalist {
  void *pool;  // head of the block pool (first field: a list is a pool)
  int count;
  int refs;
  struct datalist_node *first;
  struct datalist_node *last;
  struct datalist_node *spare;
};

extern const struct typeinfo __datalist_typeinfo;
extern const struct typeinfo __int_typeinfo;

struct datalist *create_datalist(void);
int datalist_init(struct datalist *list, ...);
struct datalist *datalist_ref(struct datalist *list);
void datalist_free(struct datalist *list);
void *datalist_allocmem(struct datalist *list, int size);
int datalist_size(const struct datalist *list);
int datalist_insert(struct datalist *list, int pos, void *data);
void *datalist_insert_type(struct datalist *list, int pos, const struct typeinfo *type);
int datalist_append(struct datalist *list, void *data);
void *datalist_append_type(struct datalist *list, const struct typeinfo *type);
int datalist_remove_data(struct datalist *list, void *data);
int datalist_remove(struct datalist *list, int pos);
int datalist_getdata(struct datalist *list, int pos, void **out);
struct datalist_node *datalist_first(struct datalist *list);
struct datalist_node *datalist_last(struct datalist *list);
struct datalist_node *datalist_next(struct datalist_node *node);
void *datalist_itdata(struct datalist_node *node);
int datalist_copy(struct datalist *dst, const struct datalist *src);

void *type_create(const struct typeinfo *type, ...);
void type_free(const struct typeinfo *type, void *instance);
int type_copy(const struct typeinfo *type, void *dst, const void *src);
void *type_clone(const struct typeinfo *type, const void *src);

#endif
