// Hexadecimal and BCD helpers of the simulated peers.
#ifndef VOK_TOOLS_HEX_H
#define VOK_TOOLS_HEX_H

#include <stdint.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vt {

// Lower-case hexadecimal without separators ("a0a4"), or with one blank
// between bytes when `spaced` ("A0 A4", upper case, as traces show bytes).
std::string to_hex(std::span<const uint8_t> bytes, bool spaced = false);
// Decodes an even number of hexadecimal digits (either case; blanks between
// bytes are allowed).  Empty result for an empty text; nullopt for an odd
// count or a character that is not a digit.
std::optional<std::vector<uint8_t>> from_hex(std::string_view text);

// Digits of a nibble-swapped BCD field (ICCID style): low nibble first,
// nibbles 0xF ends the number.  Other nibbles above 9 appear as '?'.
std::string swapped_bcd_digits(std::span<const uint8_t> bytes);
// Encodes digits into nibble-swapped BCD, padding an odd count with 0xF.
std::vector<uint8_t> swapped_bcd(std::string_view digits);

// IMSI from the contents of EF IMSI (length byte, then the digits with the
// parity nibble first).  Empty when the contents are malformed.
std::string imsi_from_ef(std::span<const uint8_t> ef);
// Contents of EF IMSI (9 bytes) for an IMSI of up to 15 digits.
std::vector<uint8_t> imsi_to_ef(std::string_view imsi);

// Luhn check digit of a digit string (as the last digit of an ICCID).
char luhn_digit(std::string_view digits);

}  // namespace vt

#endif
