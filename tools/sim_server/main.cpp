// vok-sim-server: a remote SIM server for gateway channels.
//
// Listens on UDP, checks the magic and digest of every datagram, keeps one
// card per channel id (the virtual SIM, or a real card in a PC/SC reader),
// answers SIM requests and keep-alives, tells a channel when its card goes
// and comes back, and sends server commands to a channel when told to.
// See tools/README.md.
#include <arpa/inet.h>
#include <getopt.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tools/common/apdu.h"
#include "tools/common/args.h"
#include "tools/common/card.h"
#include "tools/common/card_map.h"
#include "tools/common/card_port.h"
#include "tools/common/control.h"
#include "tools/common/hex.h"
#include "tools/common/loop.h"
#include "tools/common/output.h"
#include "tools/common/peer_options.h"
#include "tools/common/simcard.h"
#include "tools/common/t0.h"
#include "tools/common/wire.h"
#ifdef VOK_HAVE_PCSC
#include "tools/common/pcsc_card.h"
#endif

namespace {

using namespace vt;

enum class Mode { kLine, kSerial };

// The second copy of a datagram follows the first after 20 ms; a repeat
// within this window with the same bytes is taken as that copy.
constexpr int64_t kCopyWindowMs = 250;
constexpr int kReceiveBuffer = 4 << 20;  // bytes asked for the UDP socket

struct Options {
  std::string bind_addr = "127.0.0.1";
  int port = kDefaultServerPort;
  std::string key;
  Mode mode = Mode::kLine;
  PeerOptions peer;
  bool show_copies = true;
  std::map<int32_t, CardChoice> cards;  // lines that do not get the virtual SIM
};

std::string addr_text(const struct sockaddr_in &a) {
  char ip[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

bool same_addr(const struct sockaddr_in &a, const struct sockaddr_in &b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

struct Channel {
  Channel(int32_t channel_id, std::unique_ptr<CardPort> port)
      : id(channel_id), card(std::move(port)), t0(card->takes_class(0x00)) {}
  int32_t id;
  struct sockaddr_in addr = {};  // where the channel was last seen
  bool seen() const { return addr.sin_port != 0; }
  std::unique_ptr<CardPort> card;
  T0Card t0;
  Presence shown = Presence::kUnknown;  // the card's state as last traced
  // Counts the resets of the card: an answer to a command from before the
  // last reset is dropped.
  unsigned generation = 0;
  bool t0_asked = false;              // a command of the T=0 engine is with the card
  std::vector<uint8_t> t0_out;        // T=0 bytes put together for the next answer
  struct sockaddr_in answer_to = {};  // where that answer goes
  int32_t seq = 0;  // sequence numbers of our SIM-data answers
  struct Recent {
    int64_t at;
    std::vector<uint8_t> bytes;
  };
  std::deque<Recent> recent;  // for telling second copies apart
  std::vector<uint8_t> last_request;
  std::vector<uint8_t> last_answer;  // payload of the last SIM-data answer
  bool last_answer_lost = false;     // dropped or still held back by us
  std::vector<uint8_t> net_check;    // last network check sent, for its echo
  int state = 0;                     // last module state reported
};

struct Counters {
  std::map<uint16_t, unsigned> rx, tx;
  unsigned bad_digest = 0, bad_magic = 0, short_dgram = 0, copies = 0;
  unsigned sim_answered = 0, echo_ok = 0, echo_bad = 0, dropped = 0, delayed = 0, duplicated = 0;
  unsigned no_card = 0, card_errors = 0, cards_gone = 0;
};

class Server {
 public:
  Server(Options opt) : opt_(std::move(opt)), control_(loop_, [this](const auto &w) {
                          return command(w);
                        }) {}
  int run();

 private:
  void on_datagram();
  void handle(Channel &ch, const Header &h, std::span<const uint8_t> d,
              const struct sockaddr_in &from);
  void handle_sim(Channel &ch, std::span<const uint8_t> payload, const struct sockaddr_in &from);
  void line_answer(int32_t id, unsigned generation, const std::vector<uint8_t> &req,
                   const CardReply &r, const struct sockaddr_in &to, int64_t asked_at);
  void t0_run(Channel &ch);
  void t0_trace(Channel &ch, const std::vector<T0Event> &evs, int64_t card_ms);
  void reset_card(Channel &ch, const struct sockaddr_in &to);
  void forget_command(Channel &ch);
  void card_failed(Channel &ch, const CardReply &r);
  void on_presence(int32_t id, Presence p);
  void card_ready(int32_t id, const CardReply &r, Presence was);
  void tell(Channel &ch, uint16_t type, const char *why);
  bool open_cards();
  void handle_echo(std::span<const uint8_t> d, const struct sockaddr_in &from);
  void answer(Channel &ch, std::vector<uint8_t> d, const struct sockaddr_in &to, bool is_sim);
  void transmit(int32_t id, const std::vector<uint8_t> &d, const struct sockaddr_in &to,
                const char *note);
  void send_sim(Channel &ch, const std::vector<uint8_t> &payload, const struct sockaddr_in &to);
  Channel &channel(int32_t id);
  std::string command(const std::vector<std::string> &w);
  std::string cmd_send(const std::vector<std::string> &w);
  void summary();

  Options opt_;
  Loop loop_;
  Control control_;
  int sock_ = -1;
  std::map<int32_t, std::unique_ptr<Channel>> channels_;
  Counters n_;
  int drop_ = 0, dup_ = 0, delay_count_ = -1;
  int64_t delay_ms_ = 0;
};

Channel &Server::channel(int32_t id) {
  auto &slot = channels_[id];
  if (!slot)
    slot = std::make_unique<Channel>(
        id, std::make_unique<CardPort>(loop_, std::make_unique<VirtualCard>(id)));
  return *slot;
}

// The text of a card's reader for traces: "Virtual PCD 00 00".
std::string reader_of(const CardPort &port) {
  const std::string &n = port.name();
  return n.rfind("pcsc:", 0) == 0 ? n.substr(5) : n;
}

// The lines given a card of their own on the command line: each reader is
// looked up now, and refused when it is not there (the line would never
// work) or when two lines name the same one.
bool Server::open_cards() {
  std::vector<std::string> names;  // the readers pcscd sees
  bool need_readers = false;
  for (auto &[id, choice] : opt_.cards) need_readers = need_readers || choice.kind == CardChoice::kPcsc;
  if (need_readers) {
#ifdef VOK_HAVE_PCSC
    std::vector<ReaderState> readers;
    std::string why;
    if (!pcsc_readers(&readers, &why)) {
      fprintf(stderr, "vok-sim-server: %s (is pcscd running?)\n", why.c_str());
      return false;
    }
    for (const auto &r : readers) names.push_back(r.name);
#else
    fprintf(stderr, "vok-sim-server: this build has no PC/SC support (libpcsclite was not found "
            "when it was built): only virtual cards\n");
    return false;
#endif
  }
  std::map<std::string, int32_t> taken;
  for (auto &[id, choice] : opt_.cards) {
    std::unique_ptr<Card> card;
    if (choice.kind == CardChoice::kVirtual) {
      card = std::make_unique<VirtualCard>(id);
    } else {
      std::vector<std::string> found;
      switch (match_reader(choice.reader, names, &found)) {
        case ReaderMatch::kNone:
          fprintf(stderr, "vok-sim-server: line %d: no reader matches \"%s\"; %s\n", id,
                  choice.reader.c_str(),
                  names.empty() ? "pcscd sees no reader at all"
                                : ("the readers are " + quoted_list(names)).c_str());
          return false;
        case ReaderMatch::kMany:
          fprintf(stderr, "vok-sim-server: line %d: \"%s\" matches %zu readers: %s; give more of "
                  "the name\n", id, choice.reader.c_str(), found.size(), quoted_list(found).c_str());
          return false;
        case ReaderMatch::kOne:
          break;
      }
      auto [it, fresh] = taken.emplace(found[0], id);
      if (!fresh) {
        fprintf(stderr, "vok-sim-server: lines %d and %d both name the reader \"%s\"\n",
                it->second, id, found[0].c_str());
        return false;
      }
#ifdef VOK_HAVE_PCSC
      card = std::make_unique<PcscCard>(choice.reader, found[0]);
#endif
    }
    auto port = std::make_unique<CardPort>(loop_, std::move(card));
    if (port->slow()) port->on_presence([this, id = id](Presence p) { on_presence(id, p); });
    trace("   cli %d is served by %s", id, port->name().c_str());
    channels_[id] = std::make_unique<Channel>(id, std::move(port));
  }
  for (auto &[id, ch] : channels_) ch->card->start();
  return true;
}

// A server command to the channel, when it has been seen.
void Server::tell(Channel &ch, uint16_t type, const char *why) {
  if (!ch.seen()) {
    trace("   cli %d %s: no datagram seen from the line yet, nothing sent", ch.id, why);
    return;
  }
  transmit(ch.id, build_datagram(opt_.key, ch.id, type, ch.id), ch.addr, "");
}

// The command the card works on, or the half of one, no longer counts.
void Server::forget_command(Channel &ch) {
  ch.generation++;
  ch.last_request.clear();  // a repeat of it is a new command now
  ch.t0.reset();
  ch.t0_asked = false;
  ch.t0_out.clear();
}

void Server::card_failed(Channel &ch, const CardReply &r) {
  trace("   cli %d card %s failed: %s; request not answered", ch.id, ch.card->name().c_str(),
        r.error.c_str());
  event("card-error id=%d state=%s text=%s", ch.id, presence_name(r.presence), r.error.c_str());
  n_.card_errors++;
}

// A slow card's presence changed.  A card that goes is a SIM power-off for
// the line, one that comes back is powered up and then a SIM change; each
// change is traced once.
void Server::on_presence(int32_t id, Presence p) {
  Channel &ch = channel(id);
  Presence was = ch.shown;
  if (p == Presence::kUnknown || p == was) return;
  ch.shown = p;
  std::string reader = reader_of(*ch.card);
  if (p == Presence::kCard) {
    ch.card->reset([this, id, was](const CardReply &r) { card_ready(id, r, was); });
    return;
  }
  forget_command(ch);
  bool told = was == Presence::kCard;
  const char *what = p == Presence::kNoCard ? (told ? "removed" : "absent")
                     : p == Presence::kNoReader ? "no-reader" : "no-service";
  const char *text = p == Presence::kNoCard ? (told ? "card pulled out" : "no card")
                     : p == Presence::kNoReader ? "reader gone"
                                                : "pcscd cannot be reached";
  trace("   cli %d reader \"%s\": %s%s", id, reader.c_str(), text,
        told ? ": SIM power-off to the line" : "");
  event("card id=%d state=%s text=%s", id, what, reader.c_str());
  if (told) {
    n_.cards_gone++;
    tell(ch, MSG_SIM_POWER_OFF, "SIM power-off");
  }
}

void Server::card_ready(int32_t id, const CardReply &r, Presence was) {
  Channel &ch = channel(id);
  std::string reader = reader_of(*ch.card);
  if (!r.ok) {
    trace("   cli %d reader \"%s\": the card does not answer: %s", id, reader.c_str(),
          r.error.c_str());
    event("card id=%d state=mute text=%s", id, r.error.c_str());
    return;
  }
  forget_command(ch);
  bool back = was != Presence::kUnknown;
  trace("   cli %d reader \"%s\": %s, ATR %s%s", id, reader.c_str(),
        back ? "card put in" : "card ready", to_hex(r.bytes, true).c_str(),
        back ? ": SIM change to the line" : "");
  event("card id=%d state=%s atr=%s text=%s", id, back ? "inserted" : "ready",
        to_hex(r.bytes).c_str(), reader.c_str());
  if (back) tell(ch, MSG_SIM_CHANGE, "SIM change");
}

// A card reset asked by the line or by a command: in serial mode the card's
// ATR goes to the line as SIM data.
void Server::reset_card(Channel &ch, const struct sockaddr_in &to) {
  forget_command(ch);
  if (ch.card->presence() != Presence::kCard) {
    trace("   cli %d card reset: no card in %s", ch.id, ch.card->name().c_str());
    return;
  }
  int32_t id = ch.id;
  unsigned gen = ch.generation;
  ch.card->reset([this, id, gen, to](const CardReply &r) {
    Channel &c = channel(id);
    if (gen != c.generation) return;
    if (!r.ok) {
      card_failed(c, r);
      return;
    }
    if (opt_.mode == Mode::kSerial) {
      trace("   cli %d card reset, ATR %s", c.id, to_hex(r.bytes, true).c_str());
      event("atr id=%d data=%s", c.id, to_hex(r.bytes).c_str());
      send_sim(c, r.bytes, to);
    } else {
      trace("   cli %d card reset", c.id);
    }
  });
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

void Server::handle_sim(Channel &ch, std::span<const uint8_t> payload,
                        const struct sockaddr_in &from) {
  std::vector<uint8_t> req(payload.begin(), payload.end());
  // The gateway resends a request whose answer it did not get: when that
  // answer was lost on our side, repeat it instead of taking the bytes as
  // a new command (in serial mode they would be taken as more data).
  if (ch.last_answer_lost && req == ch.last_request && !ch.last_answer.empty()) {
    trace("   cli %d request repeated after a lost answer: answering again", ch.id);
    event("replay id=%d", ch.id);
    n_.sim_answered++;
    send_sim(ch, ch.last_answer, from);
    return;
  }
  // A slow card still works on it: the answer goes out once it comes.
  if (ch.card->pending() && req == ch.last_request) {
    trace("   cli %d request repeated while the card works on it: not sent again", ch.id);
    event("busy id=%d", ch.id);
    return;
  }
  ch.last_request = req;
  if (ch.card->presence() != Presence::kCard) {
    // Nothing made up for a card that is not there.
    trace("   cli %d no card in %s (%s): request not answered", ch.id, ch.card->name().c_str(),
          presence_name(ch.card->presence()));
    event("no-card id=%d state=%s", ch.id, presence_name(ch.card->presence()));
    n_.no_card++;
    return;
  }
  if (opt_.mode == Mode::kLine) {
    int32_t id = ch.id;
    unsigned gen = ch.generation;
    int64_t asked_at = now_ms();
    ch.card->transmit(req, [this, id, gen, req, from, asked_at](const CardReply &r) {
      line_answer(id, gen, req, r, from, asked_at);
    });
    return;
  }
  std::vector<T0Event> evs;
  ch.answer_to = from;
  ch.t0.feed(req, ch.t0_out, evs);
  t0_trace(ch, evs, -1);
  t0_run(ch);
}

void Server::line_answer(int32_t id, unsigned generation, const std::vector<uint8_t> &req,
                         const CardReply &r, const struct sockaddr_in &to, int64_t asked_at) {
  Channel &ch = channel(id);
  if (generation != ch.generation) {
    trace("   cli %d answer to a command from before the card's reset: dropped", id);
    return;
  }
  if (!r.ok) {
    card_failed(ch, r);
    return;
  }
  if (ch.card->slow()) {
    long long ms = (long long)(now_ms() - asked_at);
    trace("   cli %d %s (card %lld ms)", id, describe_exchange(req, r.bytes).c_str(), ms);
    event("apdu id=%d cmd=%s resp=%s ms=%lld text=%s", id, to_hex(req).c_str(),
          to_hex(r.bytes).c_str(), ms, describe_command(req).c_str());
  } else {
    trace("   cli %d %s", id, describe_exchange(req, r.bytes).c_str());
    event("apdu id=%d cmd=%s resp=%s text=%s", id, to_hex(req).c_str(), to_hex(r.bytes).c_str(),
          describe_command(req).c_str());
  }
  n_.sim_answered++;
  send_sim(ch, r.bytes, to);
}

void Server::t0_trace(Channel &ch, const std::vector<T0Event> &evs, int64_t card_ms) {
  for (const auto &e : evs) {
    if (e.kind == T0Event::kApdu) {
      if (card_ms >= 0 && ch.card->slow()) {
        trace("   cli %d %s (card %lld ms)", ch.id, describe_exchange(e.command, e.response).c_str(),
              (long long)card_ms);
        event("apdu id=%d cmd=%s resp=%s ms=%lld text=%s", ch.id, to_hex(e.command).c_str(),
              to_hex(e.response).c_str(), (long long)card_ms, describe_command(e.command).c_str());
        card_ms = -1;  // the bytes that waited meanwhile were not the card's time
        continue;
      }
      trace("   cli %d %s", ch.id, describe_exchange(e.command, e.response).c_str());
      event("apdu id=%d cmd=%s resp=%s text=%s", ch.id, to_hex(e.command).c_str(),
            to_hex(e.response).c_str(), describe_command(e.command).c_str());
    } else {
      trace("   cli %d PPS request %s %s", ch.id, to_hex(e.command, true).c_str(),
            e.kind == T0Event::kPps ? "accepted (echoed)" : "malformed, ignored");
      event("pps id=%d req=%s ok=%d", ch.id, to_hex(e.command).c_str(),
            e.kind == T0Event::kPps ? 1 : 0);
    }
  }
}

// Runs the T=0 engine's commands on the card, one at a time, and sends what
// the engine put together once no command is left with the card.
void Server::t0_run(Channel &ch) {
  if (ch.t0_asked) return;
  if (const std::vector<uint8_t> *apdu = ch.t0.pending()) {
    ch.t0_asked = true;
    int32_t id = ch.id;
    unsigned gen = ch.generation;
    int64_t asked_at = now_ms();
    ch.card->transmit(*apdu, [this, id, gen, asked_at](const CardReply &r) {
      Channel &c = channel(id);
      if (gen != c.generation) {
        trace("   cli %d answer to a command from before the card's reset: dropped", id);
        return;
      }
      c.t0_asked = false;
      if (!r.ok) {
        card_failed(c, r);
        c.t0.abandon();
        c.t0_out.clear();
        return;
      }
      std::vector<T0Event> evs;
      c.t0.answer(r.bytes, c.t0_out, evs);
      t0_trace(c, evs, now_ms() - asked_at);
      t0_run(c);
    });
    return;
  }
  if (ch.t0_out.empty()) {
    trace("   cli %d T=0: waiting for more bytes", ch.id);
    ch.last_answer.clear();
    return;
  }
  if (ch.t0.data_wanted())
    trace("   cli %d T=0: procedure byte %02X, %zu data bytes to follow", ch.id, ch.t0_out.back(),
          ch.t0.data_wanted());
  n_.sim_answered++;
  std::vector<uint8_t> out;
  out.swap(ch.t0_out);
  send_sim(ch, out, ch.answer_to);
}

std::string Server::cmd_send(const std::vector<std::string> &w) {
  if (w.size() < 3) return "error: usage: send TYPE ID [ARGS]";
  std::optional<long long> type = parse_int(w[1]);
  if (!type) {
    for (uint16_t t : {10, 11, 40, 41, 42, 43, 44, 60, 61, 90, 100})
      if (w[1] == type_name(t)) type = t;
  }
  std::optional<long long> id = parse_int(w[2]);
  if (!type || !id) return "error: bad type or id";
  auto it = channels_.find((int32_t)*id);
  if (it == channels_.end() || !it->second->seen())
    return "error: no datagram seen from channel " + w[2];
  Channel &ch = *it->second;
  std::vector<uint8_t> d;
  switch (*type) {
    case MSG_SET_IMEI:
      if (w.size() < 4) return "error: usage: send 43 ID IMEI";
      d = build_set_imei(ch.id, w[3]);
      break;
    case MSG_LIMITS: {
      std::optional<long long> a = w.size() > 3 ? parse_int(w[3]) : std::nullopt;
      std::optional<long long> b = w.size() > 4 ? parse_int(w[4]) : std::nullopt;
      if (!a || !b) return "error: usage: send 44 ID VALUE1 VALUE2";
      d = build_limits(ch.id, (int32_t)*a, (int32_t)*b);
      break;
    }
    case MSG_NETWORK_CHECK: {
      std::vector<uint8_t> payload = {'n', 'e', 't', '-', 'c', 'h', 'c', 'k'};
      if (w.size() > 3) {
        auto p = from_hex(w[3]);
        if (!p) return "error: payload must be hexadecimal";
        payload = *p;
      }
      d = build_datagram(opt_.key, ch.id, MSG_NETWORK_CHECK, ch.id, payload);
      ch.net_check = d;
      break;
    }
    case MSG_SIM_DATA: {
      // Unsolicited card bytes, e.g. an ATR.
      auto p = w.size() > 3 ? from_hex(w[3]) : std::nullopt;
      if (!p) return "error: usage: send 0 ID HEX";
      ch.last_answer = *p;
      d = build_datagram(opt_.key, ch.id, MSG_SIM_DATA, ch.seq++, *p);
      break;
    }
    default:
      if (*type < 0 || *type > 0xFFFF) return "error: bad type";
      d = build_datagram(opt_.key, ch.id, (uint16_t)*type, ch.id);
      break;
  }
  transmit(ch.id, d, ch.addr, "");
  return "ok sent " + std::string(type_name((uint16_t)*type)) + " to " + w[2];
}

std::string Server::command(const std::vector<std::string> &w) {
  const std::string &c = w[0];
  auto num = [&](size_t i) { return i < w.size() ? parse_int(w[i]) : std::nullopt; };
  if (c == "send") return cmd_send(w);
  if (c == "drop" || c == "dup") {
    auto v = num(1);
    if (!v || *v < 0) return "error: usage: " + c + " N";
    (c == "drop" ? drop_ : dup_) = (int)*v;
    trace("   next %lld answers will be %s", *v, c == "drop" ? "dropped" : "sent twice");
    return "ok";
  }
  if (c == "delay") {
    auto v = num(1);
    if (!v || *v < 0) return "error: usage: delay MS [N]";
    delay_ms_ = *v;
    auto count = num(2);
    delay_count_ = count ? (int)*count : -1;
    trace("   answers held back %lld ms%s", *v, count ? " (counted)" : "");
    return "ok";
  }
  if (c == "mode") {
    if (w.size() > 1 && w[1] == "line") opt_.mode = Mode::kLine;
    else if (w.size() > 1 && w[1] == "serial") opt_.mode = Mode::kSerial;
    else return "error: usage: mode line|serial";
    return "ok";
  }
  if (c == "reset") {
    auto v = num(1);
    auto it = v ? channels_.find((int32_t)*v) : channels_.end();
    if (it == channels_.end() || !it->second->seen())
      return "error: usage: reset ID (a known channel)";
    reset_card(*it->second, it->second->addr);
    return "ok";
  }
  if (c == "channels") {
    std::string out = "ok";
    for (auto &[id, ch] : channels_) {
      std::string card = ch->card->name() + " (" + presence_name(ch->card->presence()) + ")";
      out += "\n" + std::to_string(id) + " " + addr_text(ch->addr) + " state=" +
             std::to_string(ch->state) + " card=" + card;
      trace("   cli %d at %s, state %d, card %s", id, addr_text(ch->addr).c_str(), ch->state,
            card.c_str());
    }
    return out;
  }
  if (c == "quit") {
    loop_.stop();
    return "ok";
  }
  if (c == "help") {
    trace("   commands: send TYPE ID [IMEI | V1 V2 | HEX], drop N, dup N, delay MS [N], "
          "mode line|serial, reset ID, channels, wait MS, quit");
    return "ok";
  }
  return "error: unknown command " + c;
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

const char kProgram[] = "vok-sim-server";

void usage(FILE *out) {
  fprintf(out,
          "usage: vok-sim-server [options]\n"
          "  --bind ADDR        IPv4 address to listen on (127.0.0.1)\n"
          "  --port N           UDP port (56011)\n"
          "  --key KEY          shared digest key (or --key-file FILE, or $VOK_KEY)\n"
          "  --key-file FILE    read the key from the first line of FILE\n"
          "  --mode line|serial what SIM-data payloads carry: whole APDUs (line, default)\n"
          "                     or raw T=0 bytes of a serial link (serial)\n"
          "  --card ID=CARD     the card of line ID (as in the datagrams): virtual, or\n"
          "                     pcsc:READER, the card in the PC/SC reader whose name\n"
          "                     holds READER; the other lines get the virtual SIM\n"
          "  --cards FILE       ID=CARD lines (# comments), as --card\n"
          "  --list-readers     print the PC/SC readers and their cards, and exit\n"
          "  --no-copies        leave the second copies of datagrams out of the trace\n"
          VT_PEER_USAGE);
}

// --list-readers: what pcscd sees.
int list_readers() {
#ifdef VOK_HAVE_PCSC
  std::vector<ReaderState> readers;
  std::string why;
  if (!pcsc_readers(&readers, &why)) {
    fprintf(stderr, "vok-sim-server: %s (is pcscd running?)\n", why.c_str());
    return 1;
  }
  if (readers.empty()) printf("no readers\n");
  for (const auto &r : readers) {
    if (r.presence != Presence::kCard) {
      printf("%s: no card\n", r.name.c_str());
      continue;
    }
    printf("%s: card%s%s, ATR %s\n", r.name.c_str(), r.mute ? " (mute)" : "",
           r.in_use ? " (in use)" : "", to_hex(r.atr, true).c_str());
  }
  return 0;
#else
  fprintf(stderr, "vok-sim-server: this build has no PC/SC support (libpcsclite was not found "
          "when it was built)\n");
  return 1;
#endif
}

}  // namespace

int main(int argc, char **argv) {
  Options opt;
  static const struct option longopts[] = {
      {"bind", required_argument, nullptr, 'b'},    {"port", required_argument, nullptr, 'p'},
      {"key", required_argument, nullptr, 'k'},     {"key-file", required_argument, nullptr, 'K'},
      {"mode", required_argument, nullptr, 'm'},    {"no-copies", no_argument, nullptr, 'C'},
      {"card", required_argument, nullptr, 'a'},    {"cards", required_argument, nullptr, 'A'},
      {"list-readers", no_argument, nullptr, 'L'},  VT_PEER_LONGOPTS,
      {nullptr, 0, nullptr, 0}};
  bool have_key = false;
  bool readers = false;
  std::string why;
  int c;
  while ((c = getopt_long(argc, argv, "b:p:k:K:m:C" VT_PEER_SHORTOPTS, longopts, nullptr)) != -1) {
    switch (c) {
      case 'b': opt.bind_addr = optarg; break;
      case 'p': {
        auto v = parse_int(optarg);
        if (!v || *v <= 0 || *v > 65535) return usage_error(kProgram, usage, "bad port %s", optarg);
        opt.port = (int)*v;
        break;
      }
      case 'k': opt.key = optarg; have_key = true; break;
      case 'K': {
        auto k = read_first_line(optarg);
        if (!k) return usage_error(kProgram, usage, "cannot read key file %s", optarg);
        opt.key = *k;
        have_key = true;
        break;
      }
      case 'm':
        if (!strcmp(optarg, "line")) opt.mode = Mode::kLine;
        else if (!strcmp(optarg, "serial")) opt.mode = Mode::kSerial;
        else return usage_error(kProgram, usage, "bad --mode %s", optarg);
        break;
      case 'C': opt.show_copies = false; break;
      case 'a':
        if (!add_card_entry(optarg, opt.cards, &why)) {
          return usage_error(kProgram, usage, "--card: %s", why.c_str());
        }
        break;
      case 'A':
        if (!read_card_file(optarg, opt.cards, &why)) {
          return usage_error(kProgram, usage, "--cards: %s", why.c_str());
        }
        break;
      case 'L': readers = true; break;
      case 'h': usage(stdout); return 0;
      case 'V': return print_version(kProgram);
      default:
        if (!take_peer_option(c, optarg, opt.peer)) return usage_error(kProgram, usage, nullptr);
    }
  }
  if (readers) return list_readers();
  if (!have_key && getenv("VOK_KEY")) {
    opt.key = getenv("VOK_KEY");
    have_key = true;
  }
  if (!have_key || opt.key.empty())
    return usage_error(kProgram, usage, "no key (give --key, --key-file or VOK_KEY)");
  if (optind < argc) return usage_error(kProgram, usage, "unexpected argument \"%s\"", argv[optind]);
  if (opt.key.size() > kMaxKeyLength)
    fprintf(stderr, "vok-sim-server: warning: a key of %zu characters is longer than a gateway "
            "can put into its %zu-character digest text\n", opt.key.size(), kMaxKeyLength + 19);
  output_init("sim", opt.peer.events, opt.peer.quiet);
  Server server(std::move(opt));
  return server.run();
}
