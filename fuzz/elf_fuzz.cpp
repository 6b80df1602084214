// The ELF symbol loader on any file: __btrace_load_symbols either refuses
// it (the table stays as it was) or builds a table whose names are texts
// and whose lookups work; each table is freed again for the next input.
//
// Input: the file.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "fuzz/fuzz_support.h"
#include "lib/log/btrace.h"

namespace {
int file_fd = -1;
constexpr uintptr_t kLoadBase = 0x10000;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  file_fd = memfd_create("elf", 0);
  if (file_fd < 0) fuzz::give_up("memfd_create");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (ftruncate(file_fd, 0) != 0 || pwrite(file_fd, data, size, 0) != (ssize_t)size) abort();
  btrace_st = nullptr;
  int rc = __btrace_load_symbols(file_fd, kLoadBase);
  if (rc != 0) {
    if (btrace_st) abort();  // a refused file leaves the table alone
    return 0;
  }
  if (!btrace_st) abort();
  volatile size_t sink = 0;
  for (struct btrace_sym *e = btrace_st; e->name; e++) {
    sink = sink + strlen(e->name);
    if (e->end > e->start) {
      const char *n = addr_to_name(e->start);
      if (!n) abort();  // an earlier entry may cover it, but something does
      sink = sink + strlen(n);
    }
  }
  addr_to_name(0);
  addr_to_name(UINTPTR_MAX);
  for (struct btrace_sym *e = btrace_st; e->name; e++) free(e->name);
  free(btrace_st);
  btrace_st = nullptr;
  return 0;
}
