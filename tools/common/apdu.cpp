// APDU descriptions for the traces of the simulated peers.
#include "tools/common/apdu.h"

#include <stdio.h>

#include "tools/common/hex.h"
#include "tools/common/output.h"

namespace vt {

// The high byte shows the kind of file: 3F is the root, 7F a directory, 2F a file directly under
// the root and 6F a file inside a directory. The names serve the traces only.
const char *file_name(uint16_t fid) {
  switch (fid) {
    case 0x3F00: return "MF";
    case 0x7F20: return "DF GSM";
    case 0x7F10: return "DF TELECOM";
    case 0x2FE2: return "EF ICCID";
    case 0x6F07: return "EF IMSI";
    case 0x6F20: return "EF Kc";
    case 0x6F7E: return "EF LOCI";
    case 0x6FAD: return "EF AD";
    case 0x6FAE: return "EF PHASE";
    case 0x6F46: return "EF SPN";
    case 0x6F40: return "EF MSISDN";
    default: return nullptr;
  }
}

// SW1 picks the group and SW2 the detail within it. Pairs not listed give "?" or the general text
// of their group.
std::string sw_meaning(uint8_t sw1, uint8_t sw2) {
  char buf[48];
  switch (sw1) {
    case 0x90: return sw2 == 0 ? "ok" : "?";
    // SW2 is the length of the response to fetch: 9F 16 reads "22 bytes waiting".
    case 0x9F: snprintf(buf, sizeof buf, "%u bytes waiting", sw2); return buf;
    case 0x94:
      if (sw2 == 0x04) return "file not found";
      if (sw2 == 0x00) return "no EF selected";
      if (sw2 == 0x02) return "out of range";
      if (sw2 == 0x08) return "file type mismatch";
      return "file error";
    case 0x98:
      if (sw2 == 0x04) return "access denied";
      if (sw2 == 0x08) return "CHV status contradiction";
      return "security error";
    // SW2 is shown as the length the card wanted: 67 10 reads "wrong length, 16 expected".
    case 0x67: snprintf(buf, sizeof buf, "wrong length, %u expected", sw2); return buf;
    case 0x6B: return "wrong P1/P2";
    case 0x6D: return "unknown instruction";
    case 0x6E: return "wrong class";
    case 0x6F: return "technical problem";
    default: return "?";
  }
}

// The class byte is not looked at, so a command reads the same under any class.
std::string describe_command(std::span<const uint8_t> cmd) {
  // Everything below relies on this check: the header bytes are read directly, and subspan(5)
  // needs at least five bytes. Exactly five leave data empty.
  if (cmd.size() < 5) return "short command " + to_hex(cmd, true);
  uint8_t ins = cmd[1], p1 = cmd[2], p2 = cmd[3], p3 = cmd[4];
  std::span<const uint8_t> data = cmd.subspan(5);
  // A P3 of 0 asks for 256 bytes when the card is to send data. UPDATE BINARY sends data to the
  // card and shows P3 unchanged.
  unsigned le = p3 ? p3 : 256;
  char buf[96];
  switch (ins) {
    case 0xA4: {
      if (data.size() < 2) return "SELECT (no file id)";
      // The file id comes high byte first: 7F 20 gives 0x7F20.
      uint16_t fid = (uint16_t)(data[0] << 8 | data[1]);
      const char *name = file_name(fid);
      if (name) snprintf(buf, sizeof buf, "SELECT %04X (%s)", fid, name);
      else snprintf(buf, sizeof buf, "SELECT %04X", fid);
      return buf;
    }
    case 0xC0: snprintf(buf, sizeof buf, "GET RESPONSE %u bytes", le); return buf;
    case 0xB0:
      // P1 and P2 together form the offset: 01 and 04 give 1 * 256 + 4 = 260. At offset 0 the text
      // leaves it out.
      if (p1 || p2) snprintf(buf, sizeof buf, "READ BINARY %u bytes at %u", le, p1 << 8 | p2);
      else snprintf(buf, sizeof buf, "READ BINARY %u bytes", le);
      return buf;
    case 0xD6: snprintf(buf, sizeof buf, "UPDATE BINARY %u bytes at %u", p3, p1 << 8 | p2); return buf;
    case 0xB2: snprintf(buf, sizeof buf, "READ RECORD %u (%u bytes)", p1, le); return buf;
    case 0xF2: snprintf(buf, sizeof buf, "STATUS %u bytes", le); return buf;
    case 0x88: return "RUN GSM ALGORITHM RAND " + to_hex(data);
    case 0x20: snprintf(buf, sizeof buf, "VERIFY CHV%u", p2); return buf;
    case 0x12: snprintf(buf, sizeof buf, "FETCH %u bytes", le); return buf;
    case 0x10: return "TERMINAL PROFILE";
    default: snprintf(buf, sizeof buf, "INS %02X", ins); return buf;
  }
}

std::string describe_exchange(std::span<const uint8_t> cmd, std::span<const uint8_t> resp) {
  std::string out = describe_command(cmd);
  out += ' ';
  out += arrow();
  out += ' ';
  if (resp.size() < 2) return out + "(no status) " + to_hex(resp, true);
  // The status word is the last two bytes and all before it is data: 08 09 90 00 is the data 08 09
  // with status 90 00.
  uint8_t sw1 = resp[resp.size() - 2], sw2 = resp[resp.size() - 1];
  std::span<const uint8_t> data = resp.first(resp.size() - 2);
  if (!data.empty()) {
    // At most 24 data bytes are shown, so that a long read stays on a readable line; the dots mark
    // the cut.
    if (data.size() > 24) out += to_hex(data.first(24), true) + " ...";
    else out += to_hex(data, true);
    out += ' ';
  }
  char buf[8];
  snprintf(buf, sizeof buf, "%02X %02X", sw1, sw2);
  out += buf;
  out += " (" + sw_meaning(sw1, sw2) + ")";
  return out;
}

}  // namespace vt
