#include "tests/system/sys_pcsc.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sys {

namespace {
constexpr const char *kPcscd = "/usr/sbin/pcscd";
constexpr const char *kDriver = "/usr/lib/pcsc/drivers/serial/libifdvpcd.so";
constexpr const char *kConfDir = "/tmp/pcsc/reader.conf.d";
}  // namespace

// Only checks file access and starts nothing. With both files absent the result reads "A and B";
// with one absent it is that one alone.
std::string PcscRig::missing() {
  std::string what;
  if (access(kPcscd, X_OK) != 0) what = std::string(kPcscd) + " (Debian package pcscd)";
  if (access(kDriver, R_OK) != 0)
    what += (what.empty() ? "" : " and ") + std::string(kDriver) + " (Debian package vsmartcard-vpcd)";
  return what;
}

std::map<std::string, std::string> PcscRig::env() {
  std::map<std::string, std::string> e = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
                                          {"HOME", "/tmp/home"}};
  set_sanitizer_env(&e, false);  // host programs; the service's caller says when it is emulated
  return e;
}

bool PcscRig::start(std::string *why) {
  // pcscd's socket directory, /run/pcscd: our own, on a tmpfs over /run of
  // this mount namespace (once per process; the machine's /run is untouched).
  static bool run_covered = false;
  // The flag is set only after the mount succeeded, so a failed attempt is repeated by the next
  // start(). A second mount would hide the first one's contents.
  if (!run_covered) {
    if (mount("none", "/run", "tmpfs", 0, "size=1m,mode=755") != 0) {
      *why = "tmpfs on /run: " + std::string(strerror(errno));
      return false;
    }
    run_covered = true;
  }
  // Results are not checked, since a repeated start finds the directories already there. /tmp/pcsc
  // has to precede kConfDir, which lies inside it.
  mkdir("/run/pcscd", 0755);
  mkdir("/tmp/pcsc", 0755);
  mkdir(kConfDir, 0755);
  mkdir("/tmp/home", 0755);
  // One entry of the driver: two readers, whose cards connect to the port
  // of the entry's CHANNELID and the next one.
  char conf[512];
  // Port 35963 is written as 0x8C7B in both places, so the card of slot 0 connects to 35963 and
  // that of slot 1 to 35964.
  snprintf(conf, sizeof conf,
           "FRIENDLYNAME \"Virtual PCD\"\nDEVICENAME /dev/null:0x%04X\nLIBPATH %s\n"
           "CHANNELID 0x%04X\n", kPort0, kDriver, kPort0);
  if (!write_text_file(std::string(kConfDir) + "/vpcd", conf)) {
    *why = "cannot write the reader configuration";
    return false;
  }
  unlink("/run/pcscd/pcscd.comm");
  if (!pcscd_.run({kPcscd, "--foreground", "--info", "--config", kConfDir}, env())) {
    *why = "cannot start pcscd";
    return false;
  }
  if (pcscd_.wait_out("daemon ready", 10000) == std::string::npos) {
    *why = "pcscd did not get ready: " + pcscd_.out() + pcscd_.err();
    return false;
  }
  return true;
}

Process *PcscRig::card(int slot, const std::vector<std::string> &args, std::string *why) {
  // Taken before the card starts, so that an insertion logged for an earlier card in the same slot
  // does not satisfy the wait below.
  size_t mark = pcscd_.out().size();
  auto p = std::make_unique<Process>();
  std::vector<std::string> argv = {tools_ + "/vok-card-sim", "--port", std::to_string(kPort0 + slot),
                                   "--control", card_control(slot), "--no-stdin", "--events",
                                   "--quiet"};
  argv.insert(argv.end(), args.begin(), args.end());
  if (!p->run(argv, env())) {
    *why = "cannot start vok-card-sim";
    return nullptr;
  }
  // A card started with --removed is not inserted, so it is awaited by its "ready " line and the
  // daemon's report is skipped.
  bool removed = false;
  for (const auto &a : args) removed = removed || a == "--removed";
  const char *want = removed ? "ready " : "connected ";
  if (p->wait_out(want, 10000) == std::string::npos) {
    *why = "the card of reader " + std::to_string(slot) + " did not get in: " + p->out() + p->err();
    return nullptr;
  }
  // pcscd looks at its readers every 400 ms: in once it has seen the card.
  std::string seen = std::string("Card inserted into ") + (slot ? kReader1 : kReader0);
  if (!removed && pcscd_.wait_out(seen, 5000, mark) == std::string::npos) {
    *why = "pcscd did not see the card of reader " + std::to_string(slot);
    return nullptr;
  }
  // The vector holds pointers, so the returned Process stays in place as more cards are added. It
  // is valid until stop() clears the list.
  cards_.push_back(std::move(p));
  return cards_.back().get();
}

void PcscRig::stop_daemon() { pcscd_.stop(); }

void PcscRig::stop() {
  for (auto &c : cards_) c->stop();
  cards_.clear();
  pcscd_.stop();
}

GatewayLine::GatewayLine(std::string key, int32_t id, uint16_t port, const char *addr)
    : key_(std::move(key)), id_(id) {
  ok_ = sock_->open(addr, port);
}

Bytes GatewayLine::next(uint16_t type, std::span<const uint8_t> payload) {
  int32_t seq = type == T_SIMDATA ? seq_++ : id_;
  return channel_datagram(key_, id_, type, seq, payload);
}

void GatewayLine::send(uint16_t type, std::span<const uint8_t> payload) {
  sock_->send_to(next(type, payload), 56011);
}

void GatewayLine::send_raw(const Bytes &d) { sock_->send_to(d, 56011); }

bool GatewayLine::move_to(uint16_t port, const char *addr) {
  sock_ = std::make_unique<UdpPeer>();
  kept_.clear();
  ok_ = sock_->open(addr, port);
  return ok_;
}

void GatewayLine::ask(const Bytes &apdu) {
  // Taken before the send, so the measured time includes the send call itself.
  sent_us_ = now_us();
  send(T_SIMDATA, apdu);
}

std::optional<Datagram> GatewayLine::wait(uint16_t type, int timeout_ms) {
  for (auto it = kept_.begin(); it != kept_.end(); ++it) {
    if (it->bytes.size() >= 32 && get_le16(it->bytes, 8) == type) {
      Datagram d = *it;
      kept_.erase(it);
      return d;
    }
  }
  int64_t end = now_ms() + timeout_ms;
  for (;;) {
    int left = (int)(end - now_ms());
    if (left <= 0) return std::nullopt;
    std::optional<Datagram> d = sock_->recv(left);
    if (!d) return std::nullopt;
    if (d->bytes.size() >= 32 && get_le16(d->bytes, 8) == type) return d;
    kept_.push_back(*d);
  }
}

// Takes the next SIM datagram without comparing sequence numbers, so answers to earlier requests
// must have been consumed before.
std::optional<std::pair<Bytes, int64_t>> GatewayLine::exchange(const Bytes &apdu, int timeout_ms) {
  ask(apdu);
  std::optional<Datagram> d = wait(T_SIMDATA, timeout_ms);
  if (!d || d->bytes.size() < 32) return std::nullopt;
  return std::make_pair(Bytes(d->bytes.begin() + 32, d->bytes.end()), d->t_us - sent_us_);
}

}  // namespace sys
