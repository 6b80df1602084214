// vok-sim-server: a simulated remote SIM server for gateway channels.
//
// Listens on UDP, checks the magic and digest of every datagram, keeps one
// virtual SIM card per channel id, answers SIM requests and keep-alives, and
// sends server commands to a channel when told to.  See tools/README.md.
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
#include "tools/common/control.h"
#include "tools/common/hex.h"
#include "tools/common/loop.h"
#include "tools/common/output.h"
#include "tools/common/simcard.h"
#include "tools/common/t0.h"
#include "tools/common/wire.h"

namespace {

using namespace vt;

enum class Mode { kLine, kSerial };

// The second copy of a datagram follows the first after 20 ms; a repeat
// within this window with the same bytes is taken as that copy.
constexpr int64_t kCopyWindowMs = 250;

struct Options {
  std::string bind_addr = "127.0.0.1";
  int port = kDefaultServerPort;
  std::string key;
  Mode mode = Mode::kLine;
  std::string control;
  bool events = false;
  bool quiet = false;
  bool use_stdin = true;
  bool show_copies = true;
  int duration_s = 0;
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
  explicit Channel(int32_t channel_id)
      : id(channel_id), card(default_identity(channel_id)), t0(&card) {}
  int32_t id;
  struct sockaddr_in addr = {};
  SimCard card;
  T0Card t0;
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
  if (!slot) slot = std::make_unique<Channel>(id);
  return *slot;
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
      ch.card.reset();
      ch.t0.reset();
      break;
    case MSG_SIM_RESET:
      if (opt_.mode == Mode::kSerial) {
        std::vector<uint8_t> atr = ch.t0.reset();
        trace("   cli %d card reset, ATR %s", ch.id, to_hex(atr, true).c_str());
        event("atr id=%d data=%s", ch.id, to_hex(atr).c_str());
        send_sim(ch, atr, from);
      } else {
        ch.card.reset();
        trace("   cli %d card reset", ch.id);
      }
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
  ch.last_request = req;
  if (opt_.mode == Mode::kLine) {
    std::vector<uint8_t> resp = ch.card.process(req);
    trace("   cli %d %s", ch.id, describe_exchange(req, resp).c_str());
    event("apdu id=%d cmd=%s resp=%s text=%s", ch.id, to_hex(req).c_str(), to_hex(resp).c_str(),
          describe_command(req).c_str());
    n_.sim_answered++;
    send_sim(ch, resp, from);
    return;
  }
  std::vector<uint8_t> out;
  std::vector<T0Event> evs;
  ch.t0.feed(req, out, evs);
  for (const auto &e : evs) {
    if (e.kind == T0Event::kApdu) {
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
  if (out.empty()) {
    trace("   cli %d T=0: waiting for more bytes", ch.id);
    ch.last_answer.clear();
    return;
  }
  if (ch.t0.data_wanted())
    trace("   cli %d T=0: procedure byte %02X, %zu data bytes to follow", ch.id, out.back(),
          ch.t0.data_wanted());
  n_.sim_answered++;
  send_sim(ch, out, from);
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
  if (it == channels_.end()) return "error: no datagram seen from channel " + w[2];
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
    if (!v || !channels_.count((int32_t)*v)) return "error: usage: reset ID (a known channel)";
    Channel &ch = *channels_[(int32_t)*v];
    std::vector<uint8_t> atr = ch.t0.reset();
    if (opt_.mode == Mode::kSerial) send_sim(ch, atr, ch.addr);
    return "ok";
  }
  if (c == "channels") {
    std::string out = "ok";
    for (auto &[id, ch] : channels_) {
      out += "\n" + std::to_string(id) + " " + addr_text(ch->addr) + " state=" +
             std::to_string(ch->state);
      trace("   cli %d at %s, state %d, imsi %s", id, addr_text(ch->addr).c_str(), ch->state,
            ch->card.identity().imsi.c_str());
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
  event("summary rx=%u tx=%u bad_digest=%u bad_magic=%u short=%u copies=%u sim_answered=%u "
        "echo_ok=%u echo_bad=%u dropped=%u delayed=%u duplicated=%u",
        total_rx, total_tx, n_.bad_digest, n_.bad_magic, n_.short_dgram, n_.copies,
        n_.sim_answered, n_.echo_ok, n_.echo_bad, n_.dropped, n_.delayed, n_.duplicated);
}

int Server::run() {
  sock_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)opt_.port);
  if (sock_ < 0 || inet_pton(AF_INET, opt_.bind_addr.c_str(), &a.sin_addr) != 1 ||
      bind(sock_, (struct sockaddr *)&a, sizeof a) != 0) {
    fprintf(stderr, "vok-sim-server: cannot bind %s:%d: %m\n", opt_.bind_addr.c_str(), opt_.port);
    return 1;
  }
  if (!opt_.control.empty() && !control_.open_socket(opt_.control)) return 1;
  if (opt_.use_stdin) control_.use_stdin();
  loop_.watch(sock_, [this](short) { on_datagram(); });
  if (opt_.duration_s > 0) loop_.after(opt_.duration_s * 1000LL, [this] { loop_.stop(); });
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
          "  --control PATH     also read commands from a Unix datagram socket\n"
          "  --no-stdin         do not read commands from standard input\n"
          "  --events           one parseable line per event on stdout, trace on stderr\n"
          "  --quiet            no readable trace\n"
          "  --no-copies        leave the second copies of datagrams out of the trace\n"
          "  --duration S       quit after S seconds\n"
          "  --help, --version  print this text, or the version, and exit\n");
}

}  // namespace

int main(int argc, char **argv) {
  Options opt;
  static const struct option longopts[] = {
      {"bind", required_argument, nullptr, 'b'},    {"port", required_argument, nullptr, 'p'},
      {"key", required_argument, nullptr, 'k'},     {"key-file", required_argument, nullptr, 'K'},
      {"mode", required_argument, nullptr, 'm'},    {"control", required_argument, nullptr, 'c'},
      {"no-stdin", no_argument, nullptr, 'n'},      {"events", no_argument, nullptr, 'e'},
      {"quiet", no_argument, nullptr, 'q'},         {"duration", required_argument, nullptr, 'd'},
      {"no-copies", no_argument, nullptr, 'C'},     {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},       {nullptr, 0, nullptr, 0}};
  bool have_key = false;
  int c;
  while ((c = getopt_long(argc, argv, "b:p:k:K:m:c:neqCd:hV", longopts, nullptr)) != -1) {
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
      case 'c': opt.control = optarg; break;
      case 'n': opt.use_stdin = false; break;
      case 'e': opt.events = true; break;
      case 'q': opt.quiet = true; break;
      case 'C': opt.show_copies = false; break;
      case 'd': opt.duration_s = atoi(optarg); break;
      case 'h': usage(stdout); return 0;
      case 'V': return print_version(kProgram);
      default: return usage_error(kProgram, usage, nullptr);
    }
  }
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
  output_init("sim", opt.events, opt.quiet);
  Server server(std::move(opt));
  return server.run();
}
