// Readable descriptions of SIM command APDUs and their answers, for traces.
#ifndef VOK_TOOLS_APDU_H
#define VOK_TOOLS_APDU_H

#include <stdint.h>

#include <span>
#include <string>

namespace vt {

// Name of a file id ("MF", "DF GSM", "EF IMSI", ...) or null when unknown.
const char *file_name(uint16_t fid);
// Meaning of a status word ("ok", "file not found", ...).
std::string sw_meaning(uint8_t sw1, uint8_t sw2);
// The command alone, e.g. "SELECT 7F20 (DF GSM)", "READ BINARY 9 bytes",
// "RUN GSM ALGORITHM RAND 0011...".  `cmd` is the 5-byte header followed by
// any command data; a shorter command is shown in hexadecimal.
std::string describe_command(std::span<const uint8_t> cmd);
// Command and answer: e.g. "SELECT 7F20 (DF GSM) -> 9F 16" or
// "READ BINARY 9 bytes -> 08 09 10 ... 90 00 (ok)", with the arrow of
// arrow() (output.h).  `resp` is the response data followed by SW1 SW2.
std::string describe_exchange(std::span<const uint8_t> cmd, std::span<const uint8_t> resp);

}  // namespace vt

#endif
