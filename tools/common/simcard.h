// A small virtual SIM card answering GSM 11.11 command APDUs (class A0).
//
// File system:
//   3F00 MF
//     2FE2 EF ICCID (10 bytes, nibble-swapped BCD)
//     7F20 DF GSM
//       6F07 EF IMSI (9)   6F20 EF Kc (9, writable)   6F7E EF LOCI (11, writable)
//       6FAD EF AD (4)     6FAE EF PHASE (1)          6F46 EF SPN (17)
//     7F10 DF TELECOM
//       6F40 EF MSISDN (linear fixed, 1 record of 28 bytes)
// Commands: SELECT (A4), GET RESPONSE (C0), READ BINARY (B0), READ RECORD
// (B2, absolute mode), UPDATE BINARY (D6, writable EFs only), STATUS (F2),
// VERIFY CHV (20: CHV1 is disabled, so it answers 98 08) and RUN GSM
// ALGORITHM (88).  Status words: 9F xx after SELECT and RUN GSM ALGORITHM
// (xx = bytes waiting for GET RESPONSE), 90 00, 94 04 file not found,
// 94 00 no EF selected, 94 08 file type does not fit the command, 94 02
// record out of range, 67 xx wrong length (xx = the right one), 6B 00 wrong
// P1/P2, 6D 00 unknown instruction, 6E 00 wrong class, 6F 00 nothing to get,
// 98 04 access denied.
//
// Test authentication algorithm: d = MD5(Ki || RAND); SRES = d[0..3],
// Kc = d[4..11].  Not a real A3/A8; it only has to be deterministic.
#ifndef VOK_TOOLS_SIMCARD_H
#define VOK_TOOLS_SIMCARD_H

#include <stdint.h>

#include <array>
#include <span>
#include <string>
#include <vector>

namespace vt {

struct SimIdentity {
  std::string iccid;           // 19 or 20 digits
  std::string imsi;            // up to 15 digits
  std::array<uint8_t, 16> ki;  // authentication key
};

// Identity of the card served to channel `id`: ICCID 89490000 + id in 11
// digits + Luhn digit, IMSI 00101 + id in 10 digits, Ki = 00 01 .. 0F with
// the low byte of id added to every byte.
SimIdentity default_identity(int32_t id);

// Test algorithm as documented above.
void gsm_test_algorithm(const uint8_t ki[16], const uint8_t rand[16], uint8_t sres[4],
                        uint8_t kc[8]);

// Instructions whose command data flows to the card (T=0: the card answers
// the header with the procedure byte, then the terminal sends P3 bytes).
bool ins_sends_data(uint8_t ins);
// Instructions the card answers with P3 data bytes (T=0: procedure byte,
// data, status).
bool ins_returns_data(uint8_t ins);

class SimCard {
 public:
  explicit SimCard(SimIdentity identity);

  // Handles one whole command APDU (5-byte header followed by its command
  // data) and returns the response data followed by SW1 SW2.  A command
  // shorter than 5 bytes, or with fewer data bytes than P3 announces, is
  // answered 67 00.
  std::vector<uint8_t> process(std::span<const uint8_t> apdu);
  // Card reset: MF is current, nothing waits for GET RESPONSE.
  void reset();

  const SimIdentity &identity() const { return identity_; }
  // The ATR this card sends after a reset: TS 3B, T0 14 (TA1 and four
  // historical bytes), TA1 94 (Fi 512, Di 8, so that a terminal asks for a
  // faster rate with PPS), "VSIM".
  static std::vector<uint8_t> atr();

 private:
  enum class Kind : uint8_t { kMf, kDf, kEfTransparent, kEfLinear };
  struct File {
    uint16_t fid;
    uint16_t parent;  // 0 for the MF
    Kind kind;
    bool writable;
    uint8_t record_len;
    std::vector<uint8_t> data;
  };

  File *find(uint16_t fid);
  File *selectable(uint16_t fid);
  std::vector<uint8_t> file_response(const File &f) const;
  std::vector<uint8_t> sw(uint8_t sw1, uint8_t sw2);
  std::vector<uint8_t> do_select(std::span<const uint8_t> data);
  std::vector<uint8_t> do_get_response(uint8_t p3);
  std::vector<uint8_t> do_read_binary(uint16_t offset, unsigned len);
  std::vector<uint8_t> do_update_binary(uint16_t offset, std::span<const uint8_t> data);
  std::vector<uint8_t> do_read_record(uint8_t rec, uint8_t mode, unsigned len);
  std::vector<uint8_t> do_status(unsigned len);
  std::vector<uint8_t> do_run_gsm(std::span<const uint8_t> rand);

  SimIdentity identity_;
  std::vector<File> files_;
  uint16_t cur_df_ = 0x3F00;
  uint16_t cur_ef_ = 0;
  std::vector<uint8_t> pending_;  // response data waiting for GET RESPONSE
};

}  // namespace vt

#endif
