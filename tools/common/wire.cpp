// Datagram codec of the simulated peers.
#include "tools/common/wire.h"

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
    {MSG_SIM_DATA, "sim-data", "SIM data"},
    {MSG_KEEPALIVE, "keepalive", "keep-alive"},
    {MSG_LOGIN, "login", "login"},
    {MSG_SIM_CHANGE, "sim-change", "SIM change"},
    {MSG_SIM_POWER_OFF, "sim-power-off", "SIM power off"},
    {MSG_STATE_IDLE, "state-idle", "state idle"},
    {MSG_STATE_BUSY, "state-busy", "state busy"},
    {MSG_STATE_LOGOUT, "state-logout", "state logged out"},
    {MSG_STATE_LOGIN, "state-login", "state logged in"},
    {MSG_MODULE_REBOOT, "module-reboot", "module reboot"},
    {MSG_MODULE_EXPIRY, "module-expiry", "module expiry"},
    {MSG_IMEI_RESET, "imei-reset", "IMEI reset"},
    {MSG_SET_IMEI, "set-imei", "set IMEI"},
    {MSG_LIMITS, "limits", "limits"},
    {MSG_SIM_RESET, "sim-reset", "SIM reset"},
    {MSG_MACHINE_REBOOT, "machine-reboot", "machine reboot"},
    {MSG_MODULE_HARD_REBOOT, "module-hard-reboot", "module hard reboot"},
    {MSG_CALL_TIME, "call-time", "call time"},
    {MSG_NO_BIND, "no-bind", "no-bind notice"},
    {MSG_NETWORK_CHECK, "net-check", "network check"},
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
  out.magic = wire::read_u32(h, wire::kMagic);
  out.id = wire::read_i32(h, wire::kId);
  out.type = wire::read_u16(h, wire::kType);
  out.version = wire::read_u16(h, wire::kVersion);
  out.seq = wire::read_i32(h, wire::kSeq);
  memcpy(out.digest, h + wire::kDigest.offset, wire::kDigest.size);
  return out;
}

bool has_magic(std::span<const uint8_t> dgram) {
  return dgram.size() >= 4 && get_le32(dgram.data()) == kMagic;
}

namespace {
// Magic, id, type and version; seq and digest zero; `payload` zero bytes after.
std::vector<uint8_t> bare_header(int32_t id, uint16_t type, size_t payload = 0) {
  std::vector<uint8_t> d(kHeaderSize + payload, 0);
  wire::write_u32(d.data(), wire::kMagic, kMagic);
  wire::write_u32(d.data(), wire::kId, (uint32_t)id);
  wire::write_u16(d.data(), wire::kType, type);
  wire::write_u16(d.data(), wire::kVersion, kVersion);
  return d;
}
}  // namespace

bool digest_ok(std::span<const uint8_t> dgram, std::string_view key) {
  if (dgram.size() < kHeaderSize) return false;
  Header h = decode_header(dgram);
  uint8_t want[16];
  compute_digest(key, h.seq, h.id, want);
  return memcmp(want, h.digest, 16) == 0;
}

std::vector<uint8_t> build_datagram(std::string_view key, int32_t id, uint16_t type, int32_t seq,
                                    std::span<const uint8_t> payload) {
  std::vector<uint8_t> d = bare_header(id, type, payload.size());
  wire::write_u32(d.data(), wire::kSeq, (uint32_t)seq);
  compute_digest(key, seq, id, &d[wire::kDigest.offset]);
  if (!payload.empty()) memcpy(&d[kHeaderSize], payload.data(), payload.size());
  return d;
}

std::vector<uint8_t> build_set_imei(int32_t id, std::string_view imei) {
  std::vector<uint8_t> d = bare_header(id, MSG_SET_IMEI);
  size_t n = imei.size() < wire::kImeiText.size ? imei.size() : wire::kImeiText.size;
  memcpy(&d[wire::kImeiText.offset], imei.data(), n);
  return d;
}

std::vector<uint8_t> build_limits(int32_t id, int32_t first, int32_t second) {
  std::vector<uint8_t> d = bare_header(id, MSG_LIMITS);
  wire::write_u32(d.data(), wire::kLimitFirst, (uint32_t)first);
  wire::write_u32(d.data(), wire::kLimitSecond, (uint32_t)second);
  return d;
}

std::vector<uint8_t> net_check_echo(std::span<const uint8_t> check) {
  std::vector<uint8_t> echo(check.size(), 0);
  const size_t from = wire::kNetCheckEchoFrom;
  if (check.size() > from) memcpy(echo.data(), check.data() + from, check.size() - from);
  return echo;
}

std::string imei_of(std::span<const uint8_t> dgram) {
  std::string imei;
  for (size_t i = wire::kImeiText.offset; i < wire::kImeiText.end() && i < dgram.size() && dgram[i] != 0;
       i++)
    imei += (char)dgram[i];
  return imei;
}

}  // namespace vt
