// vok-sim-server's datagrams: received, checked, answered and sent.
#include "tools/sim_server/server.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tools/common/hex.h"
#include "tools/common/output.h"
#include "tools/common/program.h"
#include "tools/common/simcard.h"

namespace vt::simsrv {

namespace {

constexpr int kReceiveBuffer = 4 << 20;  // bytes asked for the UDP socket

}  // namespace

Channel &Server::channel(int32_t id) {
  auto &slot = channels_[id];
  if (!slot)
    slot = std::make_unique<Channel>(
        id, std::make_unique<CardPort>(loop_, std::make_unique<VirtualCard>(id)), opt_.auth_rate);
  return *slot;
}

// A server command to the channel, when it has been seen.
void Server::tell(Channel &ch, uint16_t type, const char *why) {
  if (!ch.seen()) {
    trace("   cli %d %s: no datagram seen from the line yet, nothing sent", ch.id, why);
    return;
  }
  transmit(ch.id, build_datagram(key_of(ch.id), ch.id, type, ch.id), ch.addr, "");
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
  answer(ch, build_datagram(key_of(ch.id), ch.id, MSG_SIM_DATA, ch.seq++, payload), to, true);
}

bool Server::handle_echo(std::span<const uint8_t> d, const struct sockaddr_in &from) {
  for (auto &[id, ch] : channels_) {
    if (ch->net_check.empty() || !same_addr(ch->addr, from)) continue;
    std::vector<uint8_t> want = net_check_echo(ch->net_check);
    bool ok = want.size() == d.size() && memcmp(want.data(), d.data(), d.size()) == 0;
    ok ? n_.echo_ok++ : n_.echo_bad++;
    trace("<< cli %d %s network-check echo len=%zu %s", id, addr_text(from).c_str(), d.size(),
          ok ? "matches" : "DOES NOT MATCH");
    event("echo id=%d ok=%d len=%zu data=%s", id, ok ? 1 : 0, d.size(), to_hex(d).c_str());
    ch->net_check.clear();
    return true;
  }
  return false;
}

const std::string &Server::key_of(int32_t id) const {
  if (opt_.gateways.empty()) return opt_.key;
  const Gateway *g = opt_.gateways.find(id);
  static const std::string none;
  return g ? g->key : none;
}

// A refused datagram that is not a channel's: counted, the first of a
// source traced in full, the others summed up once a second per source.
void Server::refuse(const struct sockaddr_in &from, Refusal why, std::span<const uint8_t> d) {
  switch (why) {
    case Refusal::kDigest: n_.bad_digest++; break;
    case Refusal::kMagic: n_.bad_magic++; break;
    case Refusal::kShort: n_.short_dgram++; break;
    case Refusal::kOutside: n_.outside++; break;
    case Refusal::kUnknownLine: n_.unknown_line++; break;
    case Refusal::kNoLogin: n_.no_login++; break;
  }
  if (!opt_.trace_bad) {
    uint32_t ip = from.sin_addr.s_addr;
    auto it = refused_.find(ip);
    if (it == refused_.end() && refused_.size() >= kRefusedSources) {
      ip = 0;  // one row for every source beyond the table's size
      it = refused_.find(ip);
    }
    if (it != refused_.end()) {
      it->second.count[(int)why]++;
      return;
    }
    refused_[ip];  // this one is traced below, the next are counted
    if (!refused_timer_) {
      refused_timer_ = true;
      loop_.after(1000, [this] { tell_refused(); });
    }
  }
  std::string src = addr_text(from);
  Header h = decode_header(d);
  switch (why) {
    case Refusal::kMagic:
      trace("<< %s BAD MAGIC len=%zu %s", src.c_str(), d.size(),
            to_hex(d.first(d.size() < 16 ? d.size() : 16), true).c_str());
      event("bad-magic from=%s len=%zu data=%s", src.c_str(), d.size(), to_hex(d).c_str());
      return;
    case Refusal::kShort:
      trace("<< %s SHORT datagram len=%zu %s", src.c_str(), d.size(), to_hex(d, true).c_str());
      event("short from=%s len=%zu data=%s", src.c_str(), d.size(), to_hex(d).c_str());
      return;
    case Refusal::kDigest: {
      std::string extra;
      if (h.type == MSG_SIM_DATA) extra = " " + to_hex(d.subspan(kHeaderSize), true);
      trace("<< cli %d %s %s (%u) seq=%d len=%zu digest BAD%s", h.id, src.c_str(),
            type_label(h.type), h.type, h.seq, d.size(), extra.c_str());
      event("rx id=%d from=%s type=%u name=%s seq=%d len=%zu digest=bad copy=0 version=%u data=%s",
            h.id, src.c_str(), h.type, type_name(h.type), h.seq, d.size(), h.version,
            to_hex(d.subspan(kHeaderSize)).c_str());
      return;
    }
    case Refusal::kOutside:
      trace("<< cli %d %s %s (%u): refused: outside the networks of its gateway", h.id,
            src.c_str(), type_label(h.type), h.type);
      event("refused id=%d from=%s type=%u why=outside", h.id, src.c_str(), h.type);
      return;
    case Refusal::kUnknownLine:
      trace("<< cli %d %s %s (%u): refused: no gateway of the table has this line", h.id,
            src.c_str(), type_label(h.type), h.type);
      event("refused id=%d from=%s type=%u why=unknown-line", h.id, src.c_str(), h.type);
      return;
    case Refusal::kNoLogin:
      trace("<< cli %d %s SIM data seq=%d: refused: the line has not logged in", h.id, src.c_str(),
            h.seq);
      event("refused id=%d from=%s type=%u why=no-login", h.id, src.c_str(), h.type);
      return;
  }
}

void Server::tell_refused() {
  refused_timer_ = false;
  static const char *const kWhat[] = {"bad digest", "bad magic", "short", "outside the networks",
                                      "unknown line", "before a login"};
  static const char *const kKey[] = {"digest", "magic", "short", "outside", "unknown_line",
                                     "no_login"};
  for (auto it = refused_.begin(); it != refused_.end();) {
    unsigned total = 0;
    std::string parts, fields;
    for (int i = 0; i < kRefusals; i++) {
      unsigned c = it->second.count[i];
      if (!c) continue;
      total += c;
      parts += std::string(parts.empty() ? "" : ", ") + std::to_string(c) + " " + kWhat[i];
      fields += " " + std::string(kKey[i]) + "=" + std::to_string(c);
    }
    if (!total) {
      it = refused_.erase(it);  // quiet for a second: its next is traced again
      continue;
    }
    char ip[INET_ADDRSTRLEN] = "other";
    if (it->first) inet_ntop(AF_INET, &it->first, ip, sizeof ip);
    trace("<< %s: %u more datagrams refused in the last second (%s)", ip, total, parts.c_str());
    event("refused-sum from=%s count=%u%s", ip, total, fields.c_str());
    it->second = {};
    ++it;
  }
  if (!refused_.empty()) {
    refused_timer_ = true;
    loop_.after(1000, [this] { tell_refused(); });
  }
}

// A datagram of a channel refused (another address than the channel's,
// a seq used before): the first traced, then one line per 10 s.
void Server::refuse_for(Channel &ch, bool foreign, const Header &h,
                        const struct sockaddr_in &from) {
  if (foreign) {
    ch.foreign++;
    n_.foreign++;
  } else {
    ch.replayed++;
    n_.replayed++;
  }
  ch.foreign_from = from;
  if (!opt_.trace_bad && ch.refusals_timer) {
    (foreign ? ch.foreign_untold : ch.replayed_untold)++;
    return;
  }
  std::string src = addr_text(from);
  if (foreign) {
    trace("<< cli %d %s %s (%u) seq=%d: refused: the line is at %s", ch.id, src.c_str(),
          type_label(h.type), h.type, h.seq, addr_text(ch.addr).c_str());
  } else {
    trace("<< cli %d %s SIM data seq=%d: refused: a seq acted upon before (highest %d)", ch.id,
          src.c_str(), h.seq, ch.window.highest());
  }
  event("refused id=%d from=%s type=%u seq=%d why=%s", ch.id, src.c_str(), h.type, h.seq,
        foreign ? "foreign" : "replayed");
  if (opt_.trace_bad) return;
  ch.refusals_timer = true;
  int32_t id = ch.id;
  loop_.after(kRefusalSumMs, [this, id] { tell_refusals(id); });
}

void Server::tell_refusals(int32_t id) {
  Channel &ch = channel(id);
  ch.refusals_timer = false;
  if (!ch.foreign_untold && !ch.replayed_untold) return;
  trace("   cli %d: %u more datagrams from other addresses than %s (the last from %s) and %u "
        "more with a used seq refused in %d s", id, ch.foreign_untold, addr_text(ch.addr).c_str(),
        addr_text(ch.foreign_from).c_str(), ch.replayed_untold, kRefusalSumMs / 1000);
  event("refused-sum id=%d foreign=%u replayed=%u last=%s", id, ch.foreign_untold,
        ch.replayed_untold, addr_text(ch.foreign_from).c_str());
  ch.foreign_untold = ch.replayed_untold = 0;
  ch.refusals_timer = true;
  loop_.after(kRefusalSumMs, [this, id] { tell_refusals(id); });
}

// A login or keep-alive from another address than the channel's moves it:
// from the same IP address at once (a port change, a NAT rebinding), from
// another when the channel has been silent long enough or the address is
// in the gateway's networks.
bool Server::may_move(const Channel &ch, const struct sockaddr_in &from, int64_t now) const {
  if (from.sin_addr.s_addr == ch.addr.sin_addr.s_addr) return true;
  const Gateway *g = opt_.gateways.empty() ? nullptr : opt_.gateways.find(ch.id);
  if (g) return true;  // its networks were checked on arrival
  return opt_.move_after_s > 0 && now - ch.heard_at >= (int64_t)opt_.move_after_s * 1000;
}

void Server::on_datagram() {
  uint8_t buf[2048];
  struct sockaddr_in from;
  socklen_t flen = sizeof from;
  ssize_t n = recvfrom(sock_, buf, sizeof buf, 0, (struct sockaddr *)&from, &flen);
  if (n < 0) return;
  std::span<const uint8_t> d(buf, (size_t)n);
  if (!has_magic(d)) {
    if (!handle_echo(d, from)) refuse(from, Refusal::kMagic, d);
    return;
  }
  if (d.size() < kHeaderSize) {
    refuse(from, Refusal::kShort, d);
    return;
  }
  Header h = decode_header(d);
  n_.rx[h.type]++;
  // The cheap refusals first, before any digest: a line of no gateway, a
  // source outside the gateway's networks, another address than the
  // channel's home, SIM data of a line that has no home.
  if (!opt_.gateways.empty()) {
    const Gateway *g = opt_.gateways.find(h.id);
    if (!g) {
      refuse(from, Refusal::kUnknownLine, d);
      return;
    }
    if (!g->allows(ntohl(from.sin_addr.s_addr))) {
      refuse(from, Refusal::kOutside, d);
      return;
    }
  }
  auto found = channels_.find(h.id);
  Channel *ch = found == channels_.end() ? nullptr : found->second.get();
  bool login = h.type == MSG_LOGIN;
  // What may move a channel: a login, and the keep-alive that a gateway
  // sends first from its new port after a port change (it logs in only
  // when it starts).  Both are signed alike.
  bool mover = login || h.type == MSG_KEEPALIVE;
  if (ch && ch->seen() && !mover && !same_addr(ch->addr, from)) {
    refuse_for(*ch, true, h, from);
    return;
  }
  if (h.type == MSG_SIM_DATA && (!ch || !ch->seen())) {
    refuse(from, Refusal::kNoLogin, d);
    return;
  }
  // A datagram whose digest fails is not from a gateway holding the key:
  // it neither makes nor moves a channel.
  if (!digest_ok(d, key_of(h.id))) {
    refuse(from, Refusal::kDigest, d);
    return;
  }
  int64_t now = now_ms();
  if (!ch) ch = &channel(h.id);
  uint64_t hash = datagram_hash(d);
  // A copy comes from where its first came: the channel's home.
  bool copy = ch->seen() && same_addr(ch->addr, from) &&
              ch->copies.seen(hash, now, login ? kLoginCopyWindowMs : kCopyWindowMs);
  std::string src = addr_text(from);
  std::string extra;
  if (h.type == MSG_SIM_DATA) extra = " " + to_hex(d.subspan(kHeaderSize), true);
  if (h.type == MSG_CALL_TIME && d.size() >= 36)
    extra = " value=" + std::to_string(get_le32(d.data() + kHeaderSize));
  if (h.version != kVersion) extra += " version=" + std::to_string(h.version);
  if (!copy) {
    if (mover && ch->seen() && !same_addr(ch->addr, from)) {
      if (!may_move(*ch, from, now)) {
        refuse_for(*ch, true, h, from);
        return;
      }
      n_.moves++;
      trace("   cli %d moved from %s to %s", h.id, addr_text(ch->addr).c_str(), src.c_str());
      event("moved id=%d from=%s to=%s", h.id, addr_text(ch->addr).c_str(), src.c_str());
    }
    if (h.type == MSG_SIM_DATA) {
      SeqWindow::Verdict v = ch->window.take(h.seq, h.id);
      if (v == SeqWindow::Verdict::kReplayed || v == SeqWindow::Verdict::kIdEarly) {
        refuse_for(*ch, false, h, from);
        return;
      }
      if (v == SeqWindow::Verdict::kRestarted) {
        n_.restarts++;
        trace("   cli %d SIM data seq=%d after a login: the gateway's counter starts over", h.id,
              h.seq);
        event("restart id=%d seq=%d", h.id, h.seq);
      }
    }
    if (login) ch->window.login();
    ch->addr = from;
    ch->heard_at = now;
    ch->copies.remember(hash, now);
  } else {
    n_.copies++;
    // A login is always the same bytes: one within the copy window of the
    // last may be a gateway that restarted at once, so it too lets the
    // counter start over (what a replay of it could do anyway).
    if (login) ch->window.login();
  }
  if (!copy || opt_.show_copies)
    trace("<< cli %d %s %s (%u) seq=%d len=%zu digest ok%s%s", h.id, src.c_str(),
          type_label(h.type), h.type, h.seq, d.size(), copy ? " (copy)" : "", extra.c_str());
  event("rx id=%d from=%s type=%u name=%s seq=%d len=%zu digest=ok copy=%d version=%u data=%s",
        h.id, src.c_str(), h.type, type_name(h.type), h.seq, d.size(), copy ? 1 : 0, h.version,
        to_hex(d.subspan(kHeaderSize)).c_str());
  if (!copy) handle(*ch, h, d, from);
}

void Server::handle(Channel &ch, const Header &h, std::span<const uint8_t> d,
                    const struct sockaddr_in &from) {
  switch (h.type) {
    case MSG_SIM_DATA:
      handle_sim(ch, d.subspan(kHeaderSize), from);
      break;
    case MSG_KEEPALIVE:
      answer(ch, build_datagram(key_of(ch.id), ch.id, MSG_KEEPALIVE, ch.id), from, false);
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
  trace("summary: refused %u from another address than the line's, %u with a used seq, %u from "
        "outside the gateway's networks, %u of unknown lines, %u before a login; %u counters "
        "started over, %u moves; RUN GSM ALGORITHM answered 93 00 %u times; %u commands not "
        "given to a card",
        n_.foreign, n_.replayed, n_.outside, n_.unknown_line, n_.no_login, n_.restarts, n_.moves,
        n_.auth_limited, n_.card_dropped);
  event("summary rx=%u tx=%u bad_digest=%u bad_magic=%u short=%u copies=%u sim_answered=%u "
        "echo_ok=%u echo_bad=%u dropped=%u delayed=%u duplicated=%u no_card=%u card_errors=%u "
        "cards_gone=%u foreign=%u replayed=%u outside=%u unknown_line=%u no_login=%u "
        "restarts=%u moves=%u auth_limited=%u card_dropped=%u",
        total_rx, total_tx, n_.bad_digest, n_.bad_magic, n_.short_dgram, n_.copies,
        n_.sim_answered, n_.echo_ok, n_.echo_bad, n_.dropped, n_.delayed, n_.duplicated,
        n_.no_card, n_.card_errors, n_.cards_gone, n_.foreign, n_.replayed, n_.outside,
        n_.unknown_line, n_.no_login, n_.restarts, n_.moves, n_.auth_limited, n_.card_dropped);
}

int Server::run() {
  if (!opt_.gateways.empty()) {
    for (const auto &[id, choice] : opt_.cards)
      if (!opt_.gateways.find(id))
        fprintf(stderr, "vok-sim-server: warning: line %d has a card (%s) but no gateway of "
                "--gateways: it will not be served\n", id, choice.text().c_str());
  }
  if (!open_cards()) return 1;
  sock_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)opt_.port);
  if (inet_pton(AF_INET, opt_.bind_addr.c_str(), &a.sin_addr) != 1) {
    // inet_pton sets no errno: %m would say "Success".
    fprintf(stderr, "vok-sim-server: cannot bind %s:%d: not an IPv4 address\n",
            opt_.bind_addr.c_str(), opt_.port);
    return 1;
  }
  if (sock_ < 0 || bind(sock_, (struct sockaddr *)&a, sizeof a) != 0) {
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
  int status = run_peer(opt_.peer, control_, loop_, [this] {
    loop_.watch(sock_, [this](short) { on_datagram(); });
    trace("SIM server on %s:%d, %s mode", opt_.bind_addr.c_str(), opt_.port,
          opt_.mode == Mode::kLine ? "line" : "serial");
    event("ready port=%d mode=%s", opt_.port, opt_.mode == Mode::kLine ? "line" : "serial");
  }, [this] { summary(); });
  close(sock_);
  return status;
}

}  // namespace vt::simsrv
