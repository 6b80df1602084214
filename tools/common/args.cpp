// Command-line helpers of the simulated peers.
#include "tools/common/args.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

namespace vt {

std::optional<long long> parse_int(const std::string &text) {
  if (text.empty()) return std::nullopt;
  errno = 0;
  char *end = nullptr;
  bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  long long v = strtoll(text.c_str(), &end, hex ? 16 : 10);
  if (errno || *end) return std::nullopt;
  return v;
}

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
