// Back-trace of the own call stack and symbol lookup from the own executable.
#ifndef VOK_LOG_BTRACE_H
#define VOK_LOG_BTRACE_H

#include <stdint.h>

struct btrace_sym {
  char *name;
  uintptr_t start;
  uintptr_t end;  // exclusive
};
extern struct btrace_sym *btrace_st;

int btrace_init(void);
int __btrace_from(void *frame, void *low, void **addrs, int max);
int __btrace(void **addrs, int max);
int btrace(void **addrs, int max);
int btrace_symbols(const char **names, int max);
const char *addr_to_name(uintptr_t addr);
void __debug_dump_logged_call_stack(void);

#endif
