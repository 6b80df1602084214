// vok-sim-server's commands (standard input or the control socket).
#include "tools/sim_server/server.h"

#include "tools/common/args.h"
#include "tools/common/hex.h"
#include "tools/common/output.h"

namespace vt::simsrv {

std::string Server::cmd_send(const std::vector<std::string> &w) {
  if (w.size() < 3) return "error: usage: send TYPE ID [ARGS]";
  std::optional<long long> type = parse_int(w[1]);
  if (!type) {
    for (const wire::ServerMessage &m : wire::kServerMessages)
      if (m.command && w[1] == type_name(m.type)) type = m.type;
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
      d = build_datagram(key_of(ch.id), ch.id, MSG_NETWORK_CHECK, ch.id, payload);
      ch.net_check = d;
      break;
    }
    case MSG_SIM_DATA: {
      // Unsolicited card bytes, e.g. an ATR.
      auto p = w.size() > 3 ? from_hex(w[3]) : std::nullopt;
      if (!p) return "error: usage: send 0 ID HEX";
      ch.last_answer = *p;
      d = build_datagram(key_of(ch.id), ch.id, MSG_SIM_DATA, ch.seq++, *p);
      break;
    }
    default:
      if (*type < 0 || *type > 0xFFFF) return "error: bad type";
      d = build_datagram(key_of(ch.id), ch.id, (uint16_t)*type, ch.id);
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
             std::to_string(ch->state) + " card=" + card + " foreign=" +
             std::to_string(ch->foreign) + " replayed=" + std::to_string(ch->replayed) +
             " card_dropped=" + std::to_string(ch->card_dropped);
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

}  // namespace vt::simsrv
