// Command-line helpers of the simulated peers.
#include "tools/common/args.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#ifndef VOK_VERSION
#error "VOK_VERSION must come from the build (the CMake project's version)"
#endif

namespace vt {

int print_version(const char *program) {
  printf("%s %s\n", program, VOK_VERSION);
  return 0;
}

int vusage_error(const char *program, void (*usage)(FILE *out), const char *fmt, va_list ap) {
  if (fmt) {
    fprintf(stderr, "%s: ", program);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
  }
  usage(stderr);
  return kUsageError;
}

int usage_error(const char *program, void (*usage)(FILE *out), const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int status = vusage_error(program, usage, fmt, ap);
  va_end(ap);
  return status;
}

// Spaces before the number pass, as strtoll() skips them; anything after it is refused.
std::optional<long long> parse_int(const std::string &text) {
  if (text.empty()) return std::nullopt;
  // strtoll() reports a number out of range only through errno and does not clear an older value.
  errno = 0;
  char *end = nullptr;
  // The base is chosen here so that a leading zero does not mean octal: "010" is 10, and "0x10" is
  // 16.
  bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  long long v = strtoll(text.c_str(), &end, hex ? 16 : 10);
  if (errno || *end) return std::nullopt;
  return v;
}

// An empty file gives an empty string, not nullopt. At most 511 characters are read.
std::optional<std::string> read_first_line(const std::string &path) {
  FILE *f = fopen(path.c_str(), "r");
  if (!f) return std::nullopt;
  char buf[512];
  std::string line;
  if (fgets(buf, sizeof buf, f)) line = buf;
  fclose(f);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

}  // namespace vt
