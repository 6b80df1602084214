// vok-sim-server's cards: readers, presence, resets and SIM requests.
#include "tools/sim_server/cards.h"

#include <stdio.h>

#include "tools/common/apdu.h"
#include "tools/common/card_map.h"
#include "tools/common/hex.h"
#include "tools/common/output.h"
#include "tools/common/simcard.h"
#include "tools/sim_server/server.h"
#ifdef VOK_HAVE_PCSC
#include "tools/common/pcsc_card.h"
#endif

namespace vt::simsrv {

namespace {

// Commands queued for one card at most; the gateway has given up on a
// command after its three resends, 400 ms apart.
constexpr size_t kCardQueue = 8;
constexpr int64_t kCardMaxAgeMs = 3 * 400;
// The status word of a card that is busy and cannot take the command now.
const std::vector<uint8_t> kBusy = {0x93, 0x00};

// RUN GSM ALGORITHM (A0 88), AUTHENTICATE (00 88) of the other classes.
bool is_authentication(std::span<const uint8_t> apdu) {
  return apdu.size() >= 2 && apdu[1] == 0x88 && (apdu[0] == 0xA0 || (apdu[0] & 0x80) == 0);
}

// The text of a card's reader for traces: "Virtual PCD 00 00".
std::string reader_of(const CardPort &port) {
  const std::string &n = port.name();
  return n.rfind("pcsc:", 0) == 0 ? n.substr(5) : n;
}

}  // namespace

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
    auto port = std::make_unique<CardPort>(loop_, std::move(card), opt_.presence_ms);
    if (port->slow()) port->on_presence([this, id = id](Presence p) { on_presence(id, p); });
    trace("   cli %d is served by %s", id, port->name().c_str());
    channels_[id] = std::make_unique<Channel>(id, std::move(port), opt_.auth_rate);
  }
  for (auto &[id, ch] : channels_) ch->card->start();
  return true;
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
    if (auth_refused(ch, req)) {
      n_.sim_answered++;
      send_sim(ch, kBusy, from);
      return;
    }
    if (ch.card->pending() >= kCardQueue) {
      card_dropped(ch, req, "the card has 8 commands queued");
      return;
    }
    int32_t id = ch.id;
    unsigned gen = ch.generation;
    int64_t asked_at = now_ms();
    ch.card->transmit(req, [this, id, gen, req, from, asked_at](const CardReply &r) {
      line_answer(id, gen, req, r, from, asked_at);
    }, kCardMaxAgeMs);
    return;
  }
  std::vector<T0Event> evs;
  ch.answer_to = from;
  ch.t0.feed(req, ch.t0_out, evs);
  t0_trace(ch, evs, -1);
  t0_run(ch);
}

// Over the card's rate: counted, and traced once per spell (its start, and
// its end with the count).
bool Server::auth_refused(Channel &ch, const std::vector<uint8_t> &apdu) {
  if (!is_authentication(apdu)) return false;
  if (ch.auth.take(now_ms())) {
    if (ch.auth_limiting) {
      trace("   cli %d RUN GSM ALGORITHM let through again, after %u answered 93 00", ch.id,
            ch.auth_limited);
      event("auth-limit id=%d state=off limited=%u", ch.id, ch.auth_limited);
      ch.auth_limiting = false;
      ch.auth_limited = 0;
    }
    return false;
  }
  n_.auth_limited++;
  ch.auth_limited++;
  if (!ch.auth_limiting) {
    ch.auth_limiting = true;
    trace("   cli %d RUN GSM ALGORITHM more than %d times in %d s: answered 93 00 (busy) until "
          "the rate allows it again", ch.id, opt_.auth_rate.count, opt_.auth_rate.seconds);
    event("auth-limit id=%d state=on rate=%d/%d", ch.id, opt_.auth_rate.count,
          opt_.auth_rate.seconds);
  }
  return true;
}

void Server::card_dropped(Channel &ch, const std::vector<uint8_t> &req, const char *why) {
  n_.card_dropped++;
  ch.card_dropped++;
  ch.last_request.clear();  // its resend is a new command
  trace("   cli %d %s dropped: %s", ch.id, describe_command(req).c_str(), why);
  event("card-dropped id=%d cmd=%s", ch.id, to_hex(req).c_str());
}

void Server::line_answer(int32_t id, unsigned generation, const std::vector<uint8_t> &req,
                         const CardReply &r, const struct sockaddr_in &to, int64_t asked_at) {
  Channel &ch = channel(id);
  if (generation != ch.generation) {
    trace("   cli %d answer to a command from before the card's reset: dropped", id);
    return;
  }
  if (r.stale) {
    card_dropped(ch, req, "older than the gateway waits for it");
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
    if (auth_refused(ch, *apdu)) {
      // Answered as a busy card, without the card: no "apdu" of its own.
      std::vector<T0Event> evs;
      ch.t0.answer(kBusy, ch.t0_out, evs);
      if (!evs.empty() && evs.front().kind == T0Event::kApdu) evs.erase(evs.begin());
      t0_trace(ch, evs, -1);
      t0_run(ch);
      return;
    }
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

}  // namespace vt::simsrv
