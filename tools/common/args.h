// Small helpers for the command lines of the simulated peers.
#ifndef VOK_TOOLS_ARGS_H
#define VOK_TOOLS_ARGS_H

#include <stdint.h>

#include <optional>
#include <string>

namespace vt {

// Whole-text integer in decimal (or 0x hexadecimal); nullopt otherwise.
std::optional<long long> parse_int(const std::string &text);
// Reads the first line of a file (without its line end); nullopt when the
// file cannot be read.
std::optional<std::string> read_first_line(const std::string &path);

}  // namespace vt

#endif
