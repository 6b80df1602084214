// Datagram codec of the simulated peers.
#include "wire.h"

#include <stdio.h>
#include <string.h>

#include "lib/util/md5.h"

namespace vt {

namespace {

struct TypeNames {
  uint16_t type;
  const char *name;
  const char *label;
};

constexpr TypeNames kTypes[] = {
    {kSimData, "sim-data", "SIM data"},
    {kKeepAlive, "keepalive", "keep-alive"},
    {kLogin, "login", "login"},
    {kSimChange, "sim-change", "SIM change"},
    {kSimPowerOff, "sim-power-off", "SIM power off"},
    {kStateIdle, "state-idle", "state idle"},
    {kStateBusy, "state-busy", "state busy"},
    {kStateLoggedOut, "state-logout", "state logged out"},
    {kStateLoggedIn, "state-login", "state logged in"},
    {kModuleReboot, "module-reboot", "module reboot"},
    {kModuleExpiry, "module-expiry", "module expiry"},
    {kImeiReset, "imei-reset", "IMEI reset"},
    {kSetImei, "set-imei", "set IMEI"},
    {kLimits, "limits", "limits"},
    {kSimReset, "sim-reset", "SIM reset"},
    {kMachineReboot, "machine-reboot", "machine reboot"},
    {kModuleHardReboot, "module-hard-reboot", "module hard reboot"},
    {kCallTime, "call-time", "call time"},
    {kNoBind, "no-bind", "no-bind notice"},
    {kNetCheck, "net-check", "network check"},
};

const TypeNames *find_type(uint16_t type) {
  for (const auto &t : kTypes)
    if (t.type == type) return &t;
  return nullptr;
}

const char *unknown_name(uint16_t type) {
  thread_local char buf[16];
  snprintf(buf, sizeof buf, "type-%u", (unsigned)type);
  return buf;
}

}  // namespace

const char *type_name(uint16_t type) {
  const TypeNames *t = find_type(type);
  return t ? t->name : unknown_name(type);
}

const char *type_label(uint16_t type) {
  const TypeNames *t = find_type(type);
  return t ? t->label : unknown_name(type);
}

bool is_server_command(uint16_t type) {
  switch (type) {
    case kSimChange: case kSimPowerOff: case kModuleReboot: case kModuleExpiry:
    case kImeiReset: case kSetImei: case kLimits: case kMachineReboot:
    case kModuleHardReboot: case kNoBind: case kNetCheck:
      return true;
    default:
      return false;
  }
}

std::string digest_text(std::string_view key, int32_t seq, int32_t id) {
  char tail[32];
  snprintf(tail, sizeof tail, "%d%x", (int)seq, (unsigned)id);
  std::string text(key);
  text += tail;
  return text;
}

void compute_digest(std::string_view key, int32_t seq, int32_t id, uint8_t out[16]) {
  std::string text = digest_text(key, seq, id);
  MD5(text.data(), (uint32_t)text.size(), out);
}

Header decode_header(std::span<const uint8_t> dgram) {
  uint8_t h[kHeaderSize] = {};
  memcpy(h, dgram.data(), dgram.size() < kHeaderSize ? dgram.size() : kHeaderSize);
  Header out;
  out.magic = get_le32(h);
  out.id = (int32_t)get_le32(h + 4);
  out.type = get_le16(h + 8);
  out.version = get_le16(h + 10);
  out.seq = (int32_t)get_le32(h + 12);
  memcpy(out.digest, h + 16, 16);
  return out;
}

bool has_magic(std::span<const uint8_t> dgram) {
  return dgram.size() >= 4 && get_le32(dgram.data()) == kMagic;
}

bool digest_ok(std::span<const uint8_t> dgram, std::string_view key) {
  if (dgram.size() < kHeaderSize) return false;
  Header h = decode_header(dgram);
  uint8_t want[16];
  compute_digest(key, h.seq, h.id, want);
  return memcmp(want, h.digest, 16) == 0;
}

std::vector<uint8_t> build_datagram(std::string_view key, int32_t id, uint16_t type, int32_t seq,
                                    std::span<const uint8_t> payload) {
  std::vector<uint8_t> d(kHeaderSize + payload.size(), 0);
  put_le32(&d[0], kMagic);
  put_le32(&d[4], (uint32_t)id);
  put_le16(&d[8], type);
  put_le16(&d[10], kVersion);
  put_le32(&d[12], (uint32_t)seq);
  compute_digest(key, seq, id, &d[16]);
  if (!payload.empty()) memcpy(&d[kHeaderSize], payload.data(), payload.size());
  return d;
}

namespace {
std::vector<uint8_t> bare_header(int32_t id, uint16_t type) {
  std::vector<uint8_t> d(kHeaderSize, 0);
  put_le32(&d[0], kMagic);
  put_le32(&d[4], (uint32_t)id);
  put_le16(&d[8], type);
  put_le16(&d[10], kVersion);
  return d;
}
}  // namespace

std::vector<uint8_t> build_set_imei(int32_t id, std::string_view imei) {
  std::vector<uint8_t> d = bare_header(id, kSetImei);
  size_t n = imei.size() < 15 ? imei.size() : 15;
  memcpy(&d[12], imei.data(), n);
  return d;
}

std::vector<uint8_t> build_limits(int32_t id, int32_t first, int32_t second) {
  std::vector<uint8_t> d = bare_header(id, kLimits);
  put_le32(&d[12], (uint32_t)first);
  put_le32(&d[16], (uint32_t)second);
  return d;
}

std::vector<uint8_t> net_check_echo(std::span<const uint8_t> check) {
  std::vector<uint8_t> echo(check.size(), 0);
  if (check.size() > 8) memcpy(echo.data(), check.data() + 8, check.size() - 8);
  return echo;
}

std::string imei_of(std::span<const uint8_t> dgram) {
  std::string imei;
  for (size_t i = 12; i < 27 && i < dgram.size() && dgram[i] != 0; i++) imei += (char)dgram[i];
  return imei;
}

}  // namespace vt
