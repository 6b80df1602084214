// Bytes from hexadecimal text, for writing expected datagrams in tests.
#ifndef VOK_TESTS_HEX_BYTES_H
#define VOK_TESTS_HEX_BYTES_H

#include <stdlib.h>

#include <vector>

// The bytes of "0a1B..." (two digits a byte); a trailing odd digit is ignored.
inline std::vector<unsigned char> hex(const char *text) {
  std::vector<unsigned char> out;
  for (size_t i = 0; text[i] && text[i + 1]; i += 2) {
    char pair[3] = {text[i], text[i + 1], 0};
    out.push_back((unsigned char)strtoul(pair, nullptr, 16));
  }
  return out;
}

#endif
