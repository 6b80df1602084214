// Virtual SIM card of the simulated SIM server.
#include "tools/common/simcard.h"

#include <stdio.h>
#include <string.h>

#include "lib/util/md5.h"
#include "tools/common/hex.h"

namespace vt {

namespace {
// Answers card commands from an in-memory file table that is built once from a SimIdentity.
// process() checks class and lengths, then hands the command to a handler that works on the
// current DF and EF, which SELECT sets. SELECT and RUN GSM ALGORITHM do not return their data at
// once: they leave it in pending_ and announce its length for GET RESPONSE. Every answer ends in
// two status bytes, also when a command is refused.
constexpr uint16_t kMf = 0x3F00;
constexpr uint16_t kDfGsm = 0x7F20;
constexpr uint16_t kDfTelecom = 0x7F10;

// Copies text into size bytes of FF and cuts what does not fit. With with_first, byte 0 holds
// first and the text starts at byte 1: the SPN file gets 01, "VOK TEST" and eight FF.
std::vector<uint8_t> padded(std::string_view text, size_t size, uint8_t first = 0xFF,
                            bool with_first = false) {
  std::vector<uint8_t> out(size, 0xFF);
  size_t pos = 0;
  if (with_first) out[pos++] = first;
  for (char c : text)
    if (pos < size) out[pos++] = (uint8_t)c;
  return out;
}
}  // namespace

SimIdentity default_identity(int32_t id) {
  SimIdentity s;
  char digits[32];
  snprintf(digits, sizeof digits, "89490000%011u", (unsigned)id);
  s.iccid = digits;
  // The Luhn digit is computed over the 19 digits so far and makes 20, which fill the 10 bytes of
  // the ICCID file exactly.
  s.iccid += luhn_digit(s.iccid);
  snprintf(digits, sizeof digits, "00101%010u", (unsigned)id);
  s.imsi = digits;
  // The cast wraps modulo 256: with a low byte of FA, ki[5] is FF and ki[6] is 00.
  for (int i = 0; i < 16; i++) s.ki[i] = (uint8_t)(i + (id & 0xFF));
  return s;
}

void gsm_test_algorithm(const uint8_t ki[16], const uint8_t rand[16], uint8_t sres[4],
                        uint8_t kc[8]) {
  uint8_t input[32], d[16];
  memcpy(input, ki, 16);
  memcpy(input + 16, rand, 16);
  MD5(input, sizeof input, d);
  memcpy(sres, d, 4);
  memcpy(kc, d + 4, 8);
}

// Also lists instructions that process() answers 6D 00, so that T0Card still takes their data off
// the line before the refusal.
bool ins_sends_data(uint8_t ins) {
  switch (ins) {
    case 0xA4: case 0x88: case 0x20: case 0x24: case 0x26: case 0x28: case 0x2C:
    case 0xD6: case 0xDC: case 0xA2: case 0x32: case 0x10: case 0x14: case 0xC2:
      return true;
    default:
      return false;
  }
}

bool ins_returns_data(uint8_t ins) {
  return ins == 0xB0 || ins == 0xB2 || ins == 0xC0 || ins == 0xF2 || ins == 0x12;
}

std::vector<uint8_t> SimCard::atr() { return {0x3B, 0x14, 0x94, 'V', 'S', 'I', 'M'}; }

SimCard::SimCard(SimIdentity identity) : identity_(std::move(identity)) {
  std::vector<uint8_t> iccid = swapped_bcd(identity_.iccid);
  iccid.resize(10, 0xFF);
  std::vector<uint8_t> msisdn(28, 0xFF);
  std::vector<uint8_t> alpha = padded("Own number", 14);
  memcpy(msisdn.data(), alpha.data(), 14);
  // Number part: length of BCD bytes + TON/NPI, TON/NPI international, digits.
  std::vector<uint8_t> number = swapped_bcd("491700000000");
  // The length counts the TON/NPI byte too: 12 digits make 6 BCD bytes, so this is 7, and the
  // number fills bytes 16 to 21.
  msisdn[14] = (uint8_t)(number.size() + 1);
  msisdn[15] = 0x91;
  memcpy(&msisdn[16], number.data(), number.size());
  // find() goes by file id alone and takes the first match, so ids must be unique in the whole
  // table. A linear file needs a nonzero record_len, because do_read_record() divides by it.
  files_ = {
      {kMf, 0, Kind::kMf, false, 0, {}},
      {0x2FE2, kMf, Kind::kEfTransparent, false, 0, iccid},
      {kDfGsm, kMf, Kind::kDf, false, 0, {}},
      {0x6F07, kDfGsm, Kind::kEfTransparent, false, 0, imsi_to_ef(identity_.imsi)},
      {0x6F20, kDfGsm, Kind::kEfTransparent, true, 0,
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x07}},
      {0x6F7E, kDfGsm, Kind::kEfTransparent, true, 0,
       {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0xF1, 0x10, 0x00, 0x00, 0xFF, 0x01}},
      {0x6FAD, kDfGsm, Kind::kEfTransparent, false, 0, {0x00, 0x00, 0x00, 0x02}},
      {0x6FAE, kDfGsm, Kind::kEfTransparent, false, 0, {0x02}},
      {0x6F46, kDfGsm, Kind::kEfTransparent, false, 0, padded("VOK TEST", 17, 0x01, true)},
      {kDfTelecom, kMf, Kind::kDf, false, 0, {}},
      {0x6F40, kDfTelecom, Kind::kEfLinear, false, 28, msisdn},
  };
}

// File contents stay as they are, so a Kc or LOCI written before the reset can still be read after
// it.
void SimCard::reset() {
  cur_df_ = kMf;
  cur_ef_ = 0;
  pending_.clear();
}

SimCard::File *SimCard::find(uint16_t fid) {
  for (auto &f : files_)
    if (f.fid == fid) return &f;
  return nullptr;
}

// The MF, a DF below the MF, and the EFs of the current DF can be selected.
SimCard::File *SimCard::selectable(uint16_t fid) {
  File *f = find(fid);
  if (!f) return nullptr;
  if (f->kind == Kind::kMf) return f;
  if (f->kind == Kind::kDf) return f->parent == kMf ? f : nullptr;
  // After a reset 6F07 is therefore refused; it can be selected once 7F20 is current.
  return f->parent == cur_df_ ? f : nullptr;
}

std::vector<uint8_t> SimCard::file_response(const File &f) const {
  if (f.kind == Kind::kMf || f.kind == Kind::kDf) {
    uint8_t dfs = 0, efs = 0;
    // Counts direct children only: 2 DFs and 1 EF for the MF, no DF and 6 EFs for 7F20. The MF has
    // parent 0 and so does not count itself.
    for (const auto &c : files_) {
      if (c.parent != f.fid) continue;
      if (c.kind == Kind::kDf) dfs++;
      else efs++;
    }
    // These are 22 bytes, so selecting a directory answers 9F 16. The length byte 09 must change
    // if bytes are added behind it.
    return {0x00, 0x00, 0x10, 0x00, (uint8_t)(f.fid >> 8), (uint8_t)f.fid,
            (uint8_t)(f.kind == Kind::kMf ? 0x01 : 0x02),
            0x00, 0x00, 0x00, 0x00, 0x00,
            0x09,              // length of what follows
            0x93,              // characteristics: CHV1 disabled, clock stop allowed
            dfs, efs, 0x04, 0x00,
            0x83, 0x8A, 0x83, 0x8A};  // CHV1/2 and their unblock codes: tries left
  }
  uint16_t size = (uint16_t)f.data.size();
  return {0x00, 0x00, (uint8_t)(size >> 8), (uint8_t)size, (uint8_t)(f.fid >> 8), (uint8_t)f.fid,
          0x04, 0x00,
          (uint8_t)(f.writable ? 0x01 : 0x0F), 0xFF, 0xFF,  // read ALW, update CHV1 / NEV
          0x01, 0x02,
          (uint8_t)(f.kind == Kind::kEfLinear ? 0x01 : 0x00), f.record_len};
}

std::vector<uint8_t> SimCard::sw(uint8_t sw1, uint8_t sw2) { return {sw1, sw2}; }

std::vector<uint8_t> SimCard::process(std::span<const uint8_t> apdu) {
  if (apdu.size() < 5) return sw(0x67, 0x00);
  uint8_t cla = apdu[0], ins = apdu[1], p1 = apdu[2], p2 = apdu[3], p3 = apdu[4];
  std::span<const uint8_t> data = apdu.subspan(5);
  // GET RESPONSE reads what the previous command left; anything else drops it.
  std::vector<uint8_t> pending;
  // Taken out before the class and length checks, so a command that these refuse drops the waiting
  // data as well.
  pending.swap(pending_);
  if (cla != 0xA0) return sw(0x6E, 0x00);
  if (ins_sends_data(ins) && data.size() < p3) return sw(0x67, 0x00);
  // P3 is one byte, and 0 stands for 256. No file here is that long, so such a read ends in 67
  // with the right length.
  unsigned le = p3 ? p3 : 256;
  switch (ins) {
    case 0xA4:
      if (p1 || p2) return sw(0x6B, 0x00);
      if (p3 != 2) return sw(0x67, 0x02);
      return do_select(data.first(2));
    case 0xC0:
      // do_get_response() reads the member, so the data has to go back first.
      pending_.swap(pending);
      return do_get_response(p3);
    case 0xB0:
      return do_read_binary((uint16_t)(p1 << 8 | p2), le);
    case 0xD6:
      return do_update_binary((uint16_t)(p1 << 8 | p2), data.first(p3));
    case 0xB2:
      return do_read_record(p1, p2, le);
    case 0xF2:
      return do_status(le);
    case 0x88:
      if (p1 || p2) return sw(0x6B, 0x00);
      if (p3 != 16) return sw(0x67, 0x10);
      return do_run_gsm(data.first(16));
    case 0x20:
      return sw(0x98, 0x08);  // CHV1 is disabled
    default:
      return sw(0x6D, 0x00);
  }
}

std::vector<uint8_t> SimCard::do_select(std::span<const uint8_t> data) {
  uint16_t fid = (uint16_t)(data[0] << 8 | data[1]);
  File *f = selectable(fid);
  // Returns before anything is changed: a failed SELECT keeps the old selection.
  if (!f) return sw(0x94, 0x04);
  if (f->kind == Kind::kMf || f->kind == Kind::kDf) {
    cur_df_ = f->fid;
    // The read and update handlers look up cur_ef_ without checking its parent, so an EF kept from
    // the old directory would stay readable here.
    cur_ef_ = 0;
  } else {
    cur_ef_ = f->fid;
  }
  pending_ = file_response(*f);
  return sw(0x9F, (uint8_t)pending_.size());
}

std::vector<uint8_t> SimCard::do_get_response(uint8_t p3) {
  if (pending_.empty()) return sw(0x6F, 0x00);
  unsigned want = p3 ? p3 : 256;
  // A request that is too long keeps the data for another try: after selecting a directory, P3 00
  // gives 67 16, and P3 16 then fetches it. A shorter request succeeds, and the rest is lost.
  if (want > pending_.size()) {
    uint8_t avail = (uint8_t)pending_.size();
    return sw(0x67, avail);
  }
  std::vector<uint8_t> out(pending_.begin(), pending_.begin() + want);
  pending_.clear();
  out.push_back(0x90);
  out.push_back(0x00);
  return out;
}

std::vector<uint8_t> SimCard::do_read_binary(uint16_t offset, unsigned len) {
  File *f = cur_ef_ ? find(cur_ef_) : nullptr;
  if (!f) return sw(0x94, 0x00);
  if (f->kind != Kind::kEfTransparent) return sw(0x94, 0x08);
  if (offset >= f->data.size()) return sw(0x6B, 0x00);
  // Never returns part of a request: on the 10-byte ICCID, offset 4 with P3 0A gives 67 06, the
  // bytes left from there.
  if (offset + len > f->data.size()) return sw(0x67, (uint8_t)(f->data.size() - offset));
  std::vector<uint8_t> out(f->data.begin() + offset, f->data.begin() + offset + len);
  out.push_back(0x90);
  out.push_back(0x00);
  return out;
}

std::vector<uint8_t> SimCard::do_update_binary(uint16_t offset, std::span<const uint8_t> data) {
  File *f = cur_ef_ ? find(cur_ef_) : nullptr;
  if (!f) return sw(0x94, 0x00);
  if (f->kind != Kind::kEfTransparent) return sw(0x94, 0x08);
  if (!f->writable) return sw(0x98, 0x04);
  if (offset >= f->data.size()) return sw(0x6B, 0x00);
  // Checked before the copy, so a write past the end changes nothing and a file keeps its size.
  if (offset + data.size() > f->data.size())
    return sw(0x67, (uint8_t)(f->data.size() - offset));
  memcpy(f->data.data() + offset, data.data(), data.size());
  return sw(0x90, 0x00);
}

std::vector<uint8_t> SimCard::do_read_record(uint8_t rec, uint8_t mode, unsigned len) {
  File *f = cur_ef_ ? find(cur_ef_) : nullptr;
  if (!f) return sw(0x94, 0x00);
  if (f->kind != Kind::kEfLinear) return sw(0x94, 0x08);
  if (mode != 0x04) return sw(0x6B, 0x00);
  size_t count = f->data.size() / f->record_len;
  // Records count from 1; refusing 0 here keeps rec - 1 below from going negative.
  if (rec == 0 || rec > count) return sw(0x94, 0x02);
  if (len != f->record_len) return sw(0x67, f->record_len);
  auto start = f->data.begin() + (rec - 1) * f->record_len;
  std::vector<uint8_t> out(start, start + len);
  out.push_back(0x90);
  out.push_back(0x00);
  return out;
}

std::vector<uint8_t> SimCard::do_status(unsigned len) {
  // cur_df_ holds only the MF or a DF that SELECT found in files_, so find() cannot return null.
  std::vector<uint8_t> out = file_response(*find(cur_df_));
  if (len > out.size()) return sw(0x67, (uint8_t)out.size());
  out.resize(len);
  out.push_back(0x90);
  out.push_back(0x00);
  return out;
}

std::vector<uint8_t> SimCard::do_run_gsm(std::span<const uint8_t> rand) {
  if (cur_df_ != kDfGsm) return sw(0x98, 0x04);
  uint8_t sres[4], kc[8];
  gsm_test_algorithm(identity_.ki.data(), rand.data(), sres, kc);
  // SRES comes first and Kc behind it, 4 + 8 = 12 bytes, which is the 0C announced below.
  pending_.assign(sres, sres + 4);
  pending_.insert(pending_.end(), kc, kc + 8);
  return sw(0x9F, 0x0C);
}

}  // namespace vt
