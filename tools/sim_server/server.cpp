// vok-sim-server's datagrams: received, checked, answered and sent.
#include "tools/sim_server/server.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tools/common/hex.h"
#include "tools/common/output.h"
#include "tools/common/peer_options.h"
#include "tools/common/simcard.h"

namespace vt::simsrv {

namespace {

constexpr int kReceiveBuffer = 4 << 20;  // bytes asked for the UDP socket

}  // namespace

Channel &Server::channel(int32_t id) {
  auto &slot = channels_[id];
  if (!slot)
    slot = std::make_unique<Channel>(
        id, std::make_unique<CardPort>(loop_, std::make_unique<VirtualCard>(id)));
  return *slot;
}

// A server command to the channel, when it has been seen.
void Server::tell(Channel &ch, uint16_t type, const char *why) {
  if (!ch.seen()) {
    trace("   cli %d %s: no datagram seen from the line yet, nothing sent", ch.id, why);
    return;
  }
  transmit(ch.id, build_datagram(opt_.key, ch.id, type, ch.id), ch.addr, "");
}

void Server::transmit(int32_t id, const std::vector<uint8_t> &d, const struct sockaddr_in &to,
                      const char *note) {
  Header h = decode_header(d);
  ssize_t r = sendto(sock_, d.data(), d.size(), 0, (const struct sockaddr *)&to, sizeof to);
  std::string dest = addr_text(to);
  if (r < 0) {
    trace(">> cli %d %s send failed: %m", id, dest.c_str());
    return;
  }
  n_.tx[h.type]++;
  std::string extra;
  if (h.type == MSG_SIM_DATA && d.size() > kHeaderSize)
    extra = " " + to_hex(std::span<const uint8_t>(d).subspan(kHeaderSize), true);
  trace(">> cli %d %s %s (%u) seq=%d len=%zu%s%s", id, dest.c_str(), type_label(h.type), h.type,
        h.seq, d.size(), note, extra.c_str());
  event("tx id=%d to=%s type=%u name=%s seq=%d len=%zu data=%s", id, dest.c_str(), h.type,
        type_name(h.type), h.seq, d.size(),
        to_hex(std::span<const uint8_t>(d).subspan(d.size() < kHeaderSize ? d.size() : kHeaderSize))
            .c_str());
}

// Answers pass the drop, delay and duplicate settings; commands do not.
void Server::answer(Channel &ch, std::vector<uint8_t> d, const struct sockaddr_in &to,
                    bool is_sim) {
  Header h = decode_header(d);
  if (drop_ > 0) {
    drop_--;
    n_.dropped++;
    if (is_sim) ch.last_answer_lost = true;
    trace("   cli %d %s seq=%d dropped (%d more to drop)", ch.id, type_label(h.type), h.seq, drop_);
    event("drop id=%d type=%u seq=%d", ch.id, h.type, h.seq);
    return;
  }
  int copies = 1;
  if (dup_ > 0) {
    dup_--;
    copies = 2;
    n_.duplicated++;
  }
  if (delay_ms_ > 0 && delay_count_ != 0) {
    if (delay_count_ > 0) delay_count_--;
    n_.delayed++;
    if (is_sim) ch.last_answer_lost = true;
    int32_t id = ch.id;
    trace("   cli %d %s seq=%d held back %lld ms", ch.id, type_label(h.type), h.seq,
          (long long)delay_ms_);
    event("delay id=%d type=%u seq=%d ms=%lld", ch.id, h.type, h.seq, (long long)delay_ms_);
    loop_.after(delay_ms_, [this, id, d, to, copies, is_sim] {
      Channel &c = channel(id);
      if (is_sim) c.last_answer_lost = false;
      for (int i = 0; i < copies; i++) transmit(id, d, to, i ? " (duplicate)" : " (delayed)");
    });
    return;
  }
  if (is_sim) ch.last_answer_lost = false;
  for (int i = 0; i < copies; i++) transmit(ch.id, d, to, i ? " (duplicate)" : "");
}

void Server::send_sim(Channel &ch, const std::vector<uint8_t> &payload,
                      const struct sockaddr_in &to) {
  ch.last_answer = payload;
  answer(ch, build_datagram(opt_.key, ch.id, MSG_SIM_DATA, ch.seq++, payload), to, true);
}

void Server::handle_echo(std::span<const uint8_t> d, const struct sockaddr_in &from) {
  for (auto &[id, ch] : channels_) {
    if (ch->net_check.empty() || !same_addr(ch->addr, from)) continue;
    std::vector<uint8_t> want = net_check_echo(ch->net_check);
    bool ok = want.size() == d.size() && memcmp(want.data(), d.data(), d.size()) == 0;
    ok ? n_.echo_ok++ : n_.echo_bad++;
    trace("<< cli %d %s network-check echo len=%zu %s", id, addr_text(from).c_str(), d.size(),
          ok ? "matches" : "DOES NOT MATCH");
    event("echo id=%d ok=%d len=%zu data=%s", id, ok ? 1 : 0, d.size(), to_hex(d).c_str());
    ch->net_check.clear();
    return;
  }
  n_.bad_magic++;
  trace("<< %s BAD MAGIC len=%zu %s", addr_text(from).c_str(), d.size(),
        to_hex(d.first(d.size() < 16 ? d.size() : 16), true).c_str());
  event("bad-magic from=%s len=%zu data=%s", addr_text(from).c_str(), d.size(), to_hex(d).c_str());
}

void Server::on_datagram() {
  uint8_t buf[2048];
  struct sockaddr_in from;
  socklen_t flen = sizeof from;
  ssize_t n = recvfrom(sock_, buf, sizeof buf, 0, (struct sockaddr *)&from, &flen);
  if (n < 0) return;
  std::span<const uint8_t> d(buf, (size_t)n);
  if (!has_magic(d)) {
    handle_echo(d, from);
    return;
  }
  if (d.size() < kHeaderSize) {
    n_.short_dgram++;
    trace("<< %s SHORT datagram len=%zu %s", addr_text(from).c_str(), d.size(),
          to_hex(d, true).c_str());
    event("short from=%s len=%zu data=%s", addr_text(from).c_str(), d.size(), to_hex(d).c_str());
    return;
  }
  Header h = decode_header(d);
  bool good = digest_ok(d, opt_.key);
  std::string src = addr_text(from);
  std::string extra;
  if (h.type == MSG_SIM_DATA) extra = " " + to_hex(d.subspan(kHeaderSize), true);
  if (h.type == MSG_CALL_TIME && d.size() >= 36)
    extra = " value=" + std::to_string(get_le32(d.data() + kHeaderSize));
  if (h.version != kVersion) extra += " version=" + std::to_string(h.version);
  n_.rx[h.type]++;
  // A datagram whose digest fails is not from a gateway holding our key:
  // it is shown and counted, and it neither makes nor moves a channel.
  if (!good) {
    n_.bad_digest++;
    trace("<< cli %d %s %s (%u) seq=%d len=%zu digest BAD%s", h.id, src.c_str(),
          type_label(h.type), h.type, h.seq, d.size(), extra.c_str());
    event("rx id=%d from=%s type=%u name=%s seq=%d len=%zu digest=bad copy=0 version=%u data=%s",
          h.id, src.c_str(), h.type, type_name(h.type), h.seq, d.size(), h.version,
          to_hex(d.subspan(kHeaderSize)).c_str());
    return;
  }
  Channel &ch = channel(h.id);
  if (ch.addr.sin_port && !same_addr(ch.addr, from)) {
    trace("   cli %d moved from %s to %s", h.id, addr_text(ch.addr).c_str(), src.c_str());
    event("moved id=%d from=%s to=%s", h.id, addr_text(ch.addr).c_str(), src.c_str());
  }
  ch.addr = from;
  // Every datagram of a gateway comes twice, 20 ms apart, byte for byte.
  int64_t now = now_ms();
  while (!ch.recent.empty() && now - ch.recent.front().at > kCopyWindowMs) ch.recent.pop_front();
  bool copy = false;
  for (const auto &r : ch.recent)
    if (r.bytes.size() == d.size() && memcmp(r.bytes.data(), d.data(), d.size()) == 0) copy = true;
  if (copy) n_.copies++;
  else ch.recent.push_back({now, std::vector<uint8_t>(d.begin(), d.end())});
  if (!copy || opt_.show_copies)
    trace("<< cli %d %s %s (%u) seq=%d len=%zu digest ok%s%s", h.id, src.c_str(),
          type_label(h.type), h.type, h.seq, d.size(), copy ? " (copy)" : "", extra.c_str());
  event("rx id=%d from=%s type=%u name=%s seq=%d len=%zu digest=ok copy=%d version=%u data=%s",
        h.id, src.c_str(), h.type, type_name(h.type), h.seq, d.size(), copy ? 1 : 0, h.version,
        to_hex(d.subspan(kHeaderSize)).c_str());
  if (!copy) handle(ch, h, d, from);
}

void Server::handle(Channel &ch, const Header &h, std::span<const uint8_t> d,
                    const struct sockaddr_in &from) {
  switch (h.type) {
    case MSG_SIM_DATA:
      handle_sim(ch, d.subspan(kHeaderSize), from);
      break;
    case MSG_KEEPALIVE:
      answer(ch, build_datagram(opt_.key, ch.id, MSG_KEEPALIVE, ch.id), from, false);
      break;
    case MSG_LOGIN:
      forget_command(ch);
      if (ch.card->presence() == Presence::kCard) {
        ch.card->reset(nullptr);
      } else if (ch.card->presence() != Presence::kUnknown) {
        trace("   cli %d logs in, and %s holds no card", ch.id, ch.card->name().c_str());
        tell(ch, MSG_SIM_POWER_OFF, "SIM power-off");
      }
      break;
    case MSG_SIM_RESET:
      reset_card(ch, from);
      break;
    case MSG_STATE_IDLE: case MSG_STATE_BUSY: case MSG_STATE_LOGIN: case MSG_STATE_LOGOUT:
      ch.state = h.type;
      break;
    default:
      break;
  }
}

void Server::summary() {
  std::string rx, tx;
  unsigned total_rx = 0, total_tx = 0;
  for (auto &[t, n] : n_.rx) {
    rx += " " + std::string(type_name(t)) + "=" + std::to_string(n);
    total_rx += n;
  }
  for (auto &[t, n] : n_.tx) {
    tx += " " + std::string(type_name(t)) + "=" + std::to_string(n);
    total_tx += n;
  }
  trace("summary: received %u datagrams:%s", total_rx, rx.c_str());
  trace("summary: sent %u datagrams:%s", total_tx, tx.c_str());
  trace("summary: %u digest failures, %u bad magic, %u short, %u second copies, "
        "%u SIM requests answered, network-check echoes %u ok %u bad, "
        "answers dropped %u delayed %u duplicated %u",
        n_.bad_digest, n_.bad_magic, n_.short_dgram, n_.copies, n_.sim_answered, n_.echo_ok,
        n_.echo_bad, n_.dropped, n_.delayed, n_.duplicated);
  if (n_.no_card || n_.card_errors || n_.cards_gone)
    trace("summary: %u SIM requests without a card, %u card failures, %u cards gone",
          n_.no_card, n_.card_errors, n_.cards_gone);
  event("summary rx=%u tx=%u bad_digest=%u bad_magic=%u short=%u copies=%u sim_answered=%u "
        "echo_ok=%u echo_bad=%u dropped=%u delayed=%u duplicated=%u no_card=%u card_errors=%u "
        "cards_gone=%u",
        total_rx, total_tx, n_.bad_digest, n_.bad_magic, n_.short_dgram, n_.copies,
        n_.sim_answered, n_.echo_ok, n_.echo_bad, n_.dropped, n_.delayed, n_.duplicated,
        n_.no_card, n_.card_errors, n_.cards_gone);
}

int Server::run() {
  if (!open_cards()) return 1;
  sock_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)opt_.port);
  if (sock_ < 0 || inet_pton(AF_INET, opt_.bind_addr.c_str(), &a.sin_addr) != 1 ||
      bind(sock_, (struct sockaddr *)&a, sizeof a) != 0) {
    fprintf(stderr, "vok-sim-server: cannot bind %s:%d: %m\n", opt_.bind_addr.c_str(), opt_.port);
    return 1;
  }
  // Room for the bursts of a whole gateway: 256 lines booting at once send
  // a request and its copy each within a few milliseconds, more than the
  // kernel's default buffer holds while this single thread traces and
  // answers (the requests it drops come back as resends after 400 ms).
  int rcvbuf = kReceiveBuffer;
  if (setsockopt(sock_, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) != 0)
    setsockopt(sock_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  if (!start_peer(opt_.peer, control_, loop_)) return 1;
  loop_.watch(sock_, [this](short) { on_datagram(); });
  trace("SIM server on %s:%d, %s mode", opt_.bind_addr.c_str(), opt_.port,
        opt_.mode == Mode::kLine ? "line" : "serial");
  event("ready port=%d mode=%s", opt_.port, opt_.mode == Mode::kLine ? "line" : "serial");
  int sig = loop_.run();
  if (sig) trace("signal %d", sig);
  summary();
  close(sock_);
  return 0;
}

}  // namespace vt::simsrv
