// The hosts file as local_hosts_file reads it, for a name: a found address
// is a NUL-terminated word of the file, of at most 45 characters, on a line
// whose second word is the name.
//
// Input: the name up to the first NUL byte (at most 95 bytes), then the
// file's contents.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "app/server_lookup.h"
#include "fuzz/fuzz_support.h"

namespace {
int file_fd = -1;
char file_path[64];
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::quiet_log();
  file_fd = memfd_create("hosts", 0);
  if (file_fd < 0) fuzz::give_up("memfd_create");
  snprintf(file_path, sizeof file_path, "/proc/self/fd/%d", file_fd);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const uint8_t *nul = static_cast<const uint8_t *>(memchr(data, 0, size));
  size_t name_len = nul ? (size_t)(nul - data) : size;
  if (name_len > 95) name_len = 95;
  char name[96];
  memcpy(name, data, name_len);
  name[name_len] = 0;
  const uint8_t *file = nul ? nul + 1 : data + size;
  size_t file_len = (size_t)(data + size - file);

  if (ftruncate(file_fd, 0) != 0 || pwrite(file_fd, file, file_len, 0) != (ssize_t)file_len) abort();
  char out[46 + 8];
  memset(out, 0x5a, sizeof out);
  if (local_hosts_file(file_path, name, out) == 0) {
    size_t n = strnlen(out, 46);
    if (n >= 46) abort();
    if (n > 0 && !memmem(file, file_len, out, n)) abort();
    if (name_len > 0 && !memmem(file, file_len, name, name_len)) abort();
  }
  for (size_t i = 46; i < sizeof out; i++)
    if (out[i] != 0x5a) abort();
  return 0;
}
