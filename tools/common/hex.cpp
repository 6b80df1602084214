// Hexadecimal and BCD helpers.
#include "tools/common/hex.h"

namespace vt {

namespace {
// Converts between bytes and text: plain hexadecimal, digits packed two to a byte with the nibbles
// swapped, and the IMSI file built on that packing. The hexadecimal and IMSI decoders give an
// empty or null result for malformed input. The encoders and the Luhn sum subtract '0' without a
// check, so their callers must pass decimal digits only.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string to_hex(std::span<const uint8_t> bytes, bool spaced) {
  static const char lower[] = "0123456789abcdef";
  static const char upper[] = "0123456789ABCDEF";
  const char *digits = spaced ? upper : lower;
  std::string out;
  out.reserve(bytes.size() * 3);
  for (size_t i = 0; i < bytes.size(); i++) {
    if (spaced && i) out += ' ';
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

std::optional<std::vector<uint8_t>> from_hex(std::string_view text) {
  std::vector<uint8_t> out;
  int high = -1;
  for (char c : text) {
    // A separator may not split a byte: "a0 a4" decodes, "a 0" does not.
    if (c == ' ' || c == ':') {
      if (high >= 0) return std::nullopt;
      continue;
    }
    int v = hex_value(c);
    if (v < 0) return std::nullopt;
    if (high < 0) {
      high = v;
    } else {
      out.push_back((uint8_t)(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) return std::nullopt;
  return out;
}

std::string swapped_bcd_digits(std::span<const uint8_t> bytes) {
  std::string out;
  for (uint8_t b : bytes) {
    // The bytes 21 F3 give 1, 2, 3 and then stop at the filler, so the result is "123".
    for (int nib : {b & 15, b >> 4}) {
      if (nib == 15) return out;
      out += nib <= 9 ? (char)('0' + nib) : '?';
    }
  }
  return out;
}

std::vector<uint8_t> swapped_bcd(std::string_view digits) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < digits.size(); i += 2) {
    int low = digits[i] - '0';
    int high = i + 1 < digits.size() ? digits[i + 1] - '0' : 15;
    out.push_back((uint8_t)(high << 4 | low));
  }
  return out;
}

std::string imsi_from_ef(std::span<const uint8_t> ef) {
  // The length byte counts the bytes after itself: 1 to 8, and no more than the data holds.
  if (ef.size() < 2 || ef[0] == 0 || ef[0] > 8 || (size_t)ef[0] + 1 > ef.size()) return {};
  std::string out;
  // The first byte's low nibble holds the identity type and parity; its
  // high nibble is the first digit.
  int first = ef[1] >> 4;
  if (first > 9) return {};
  out += (char)('0' + first);
  // One of the counted bytes is already used for the first digit, hence the minus one.
  std::string rest = swapped_bcd_digits(ef.subspan(2, ef[0] - 1));
  if (rest.find('?') != std::string::npos) return {};
  return out + rest;
}

std::vector<uint8_t> imsi_to_ef(std::string_view imsi) {
  std::vector<uint8_t> ef(9, 0xFF);
  // Nine FF bytes stand for "no IMSI"; imsi_from_ef() turns them back into an empty string, as
  // 0xFF exceeds 8.
  if (imsi.empty() || imsi.size() > 15) return ef;
  bool odd = imsi.size() % 2 == 1;
  // Digits plus the type nibble, in bytes.
  ef[0] = (uint8_t)((imsi.size() + 2) / 2);
  // Bit 3 of the low nibble marks an odd count. Fifteen digits starting with 2 give the length (15
  // + 2) / 2 = 8 and 0x29 here.
  ef[1] = (uint8_t)((imsi[0] - '0') << 4 | (odd ? 0x9 : 0x1));
  std::vector<uint8_t> rest = swapped_bcd(imsi.substr(1));
  for (size_t i = 0; i < rest.size() && i + 2 < ef.size(); i++) ef[i + 2] = rest[i];
  return ef;
}

char luhn_digit(std::string_view digits) {
  int sum = 0;
  bool dbl = true;  // the digit next to the check digit is doubled
  // Runs from the right. For "18" the 8 doubles to 16, which counts as 7; with the 1 the sum is 8
  // and the check digit '2'.
  for (size_t i = digits.size(); i-- > 0;) {
    int d = digits[i] - '0';
    if (dbl) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
    dbl = !dbl;
  }
  // The outer remainder turns 10 into 0 when the sum is a multiple of ten.
  return (char)('0' + (10 - sum % 10) % 10);
}

}  // namespace vt
