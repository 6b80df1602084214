// vok-card-sim: a SIM card in pcscd's virtual reader.
//
// Connects to the virtual-reader driver of pcscd (vpcd, TCP port 35963 for
// its first reader) and answers it as a card would, from the simulator's
// virtual SIM: the ATR, power on, reset, and every command APDU.  The card
// can be pulled out and put back (the connection is closed and opened
// again) and made slow (answers held back), so that a SIM server in front
// of pcscd can be tried without a reader.  See tools/README.md.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <set>
#include <string>
#include <vector>

#include "tools/common/apdu.h"
#include "tools/common/args.h"
#include "tools/common/control.h"
#include "tools/common/hex.h"
#include "tools/common/loop.h"
#include "tools/common/output.h"
#include "tools/common/program.h"
#include "tools/common/simcard.h"
#include "tools/common/t0.h"
#include "tools/common/vpcd.h"

namespace {

using namespace vt;

// Pause between two attempts to reach the driver while the card is in.
constexpr int64_t kRetryMs = 100;

// main() fills this from the command line and CardSim then owns it. It is not fixed after the
// start: the control commands remove, insert and delay rewrite inserted, delay_ms and slow_ins
// while the loop runs.
struct Options {
  std::string host = "127.0.0.1";
  int port = kVpcdPort;
  int32_t id = 1;
  // Sent as it stands when the driver asks for the ATR. Another value here changes nothing in how
  // sim_ answers commands.
  std::vector<uint8_t> atr = SimCard::atr();
  int64_t delay_ms = 0;
  std::set<uint8_t> slow_ins;  // empty: every command is held back
  bool inserted = true;
  PeerOptions peer;
};

// Totals of the whole run. A lost connection does not clear them, so connects grows by one each
// time the card gets back into the reader.
struct Counters {
  unsigned apdus = 0, atr_asked = 0, powered = 0, resets = 0, connects = 0, held = 0;
};

// One loop drives everything. connect_now() starts an attempt, on_connected() completes it, and
// on_readable() feeds bytes to reader_, from which process() takes whole messages for answer().
// Failures and removals end in drop_connection(), which arms the next attempt while the card is
// in. A sock_ of 0 or more without connected_ is an attempt still under way.
class CardSim {
 public:
  explicit CardSim(Options opt)
      : opt_(std::move(opt)), sim_(default_identity(opt_.id)),
        control_(loop_, [this](const auto &w) { return command(w); }) {}
  int run();

 private:
  void connect_now();
  void on_connected();
  void on_readable();
  void drop_connection(const char *why);
  void process();
  void answer(const std::vector<uint8_t> &msg);
  void send(const std::vector<uint8_t> &msg);
  std::string command(const std::vector<std::string> &w);
  void summary();

  // The order of these members matters, as they are built from top to bottom: sim_ takes its
  // identity from opt_, and control_ is given loop_.
  Options opt_;
  Loop loop_;
  SimCard sim_;
  Control control_;
  int sock_ = -1;
  bool connecting_ = false;
  bool connected_ = false;
  // Zero when no attempt is scheduled; drop_connection() tests it so that two attempts are never
  // pending at once.
  uint64_t retry_timer_ = 0;
  // Attempts repeat every kRetryMs, so this keeps the trace to one waiting line for each outage
  // instead of ten a second.
  bool waiting_shown_ = false;
  VpcdReader reader_;
  uint64_t hold_timer_ = 0;  // an answer held back; later messages wait
  Counters n_;
};

// Makes a single attempt without blocking. It is called at the start, by the insert command and by
// the retry timer, and does nothing while the card is out or a socket exists already.
void CardSim::connect_now() {
  // When the timer calls this, its id is spent; left in place, it would make drop_connection()
  // believe that an attempt is still scheduled.
  retry_timer_ = 0;
  if (!opt_.inserted || sock_ >= 0) return;
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)opt_.port);
  // The result needs no look: main() accepts a host only when inet_pton() can read it.
  inet_pton(AF_INET, opt_.host.c_str(), &a.sin_addr);
  sock_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (sock_ < 0) {
    trace("no socket: %m");
    return;
  }
  int one = 1;
  setsockopt(sock_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  int r = ::connect(sock_, (struct sockaddr *)&a, sizeof a);
  // A non-blocking connect normally reports EINPROGRESS and finishes later. An immediate success
  // takes the same path, since a connected socket is writable and POLLOUT fires at once.
  if (r != 0 && errno != EINPROGRESS) {
    drop_connection(nullptr);
    return;
  }
  connecting_ = true;
  loop_.watch(sock_, [this](short) { on_connected(); }, POLLOUT);
}

void CardSim::on_connected() {
  int err = 0;
  socklen_t len = sizeof err;
  // The socket turns writable when the attempt fails too, so only SO_ERROR tells the two outcomes
  // apart.
  getsockopt(sock_, SOL_SOCKET, SO_ERROR, &err, &len);
  connecting_ = false;
  if (err) {
    drop_connection(nullptr);
    return;
  }
  connected_ = true;
  waiting_shown_ = false;
  n_.connects++;
  reader_.clear();
  sim_.reset();
  trace("card in the reader at %s:%d", opt_.host.c_str(), opt_.port);
  event("connected port=%d", opt_.port);
  loop_.watch(sock_, [this](short) { on_readable(); });
}

// The connection ends: the card is out of the reader, or the driver is not
// there (yet); while the card is in, the next attempt follows shortly.
void CardSim::drop_connection(const char *why) {
  // Failed attempts arrive here with a null reason, and possibly without a socket.
  if (sock_ >= 0) {
    // The watch goes before the descriptor is closed, because the kernel may give the same number
    // to the next socket.
    loop_.unwatch(sock_);
    close(sock_);
  }
  sock_ = -1;
  // Remembered before the flags are cleared: it separates a connection that was lost, which is
  // reported as an event, from an attempt that never succeeded.
  bool was = connected_;
  connected_ = connecting_ = false;
  reader_.clear();
  // A held answer belongs to the connection that just ended. If its timer survived, the answer
  // could go out on the next connection, to a command nobody sent there.
  if (hold_timer_) loop_.cancel(hold_timer_);
  hold_timer_ = 0;
  if (was) {
    trace("card out of the reader%s%s", why ? ": " : "", why ? why : "");
    event("disconnected port=%d", opt_.port);
  } else if (opt_.inserted && !waiting_shown_) {
    trace("waiting for the reader at %s:%d", opt_.host.c_str(), opt_.port);
    waiting_shown_ = true;
  }
  if (opt_.inserted && !retry_timer_)
    retry_timer_ = loop_.after(kRetryMs, [this] { connect_now(); });
}

void CardSim::on_readable() {
  uint8_t buf[1024];
  ssize_t n = recv(sock_, buf, sizeof buf, 0);
  // Zero bytes mean that the driver closed its end. EAGAIN and EINTR only mean that there is
  // nothing to read now, and the connection stays.
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
    drop_connection(n == 0 ? "the reader closed the connection" : strerror(errno));
    return;
  }
  if (n < 0) return;
  // The driver writes a message's length and its bytes apart: an ACK held
  // back for the first write would hold its second write back too (40 ms
  // of delayed ACK against its Nagle).  The kernel clears the flag again
  // as it likes, so it is set after every read.
  int one = 1;
  setsockopt(sock_, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
  // One read may bring part of a message or several of them; reader_ keeps the bytes until
  // process() can take whole messages.
  reader_.feed(std::span<const uint8_t>(buf, (size_t)n));
  process();
}

// Takes the messages in order; one whose answer is held back holds the
// rest back too, as a card that works on a command hears nothing else.
void CardSim::process() {
  // Both conditions are tested again for each message, since answer() may start a hold, or lose
  // the connection inside send().
  while (!hold_timer_ && connected_) {
    std::optional<std::vector<uint8_t>> msg = reader_.next();
    if (!msg) return;
    answer(*msg);
  }
}

// The length decides the kind: a message of one byte is a control code, any other goes to the
// virtual SIM as a command APDU. Of the control codes only the ATR request gets a reply; power on,
// reset and power off just reset the SIM.
void CardSim::answer(const std::vector<uint8_t> &msg) {
  if (msg.size() == 1) {
    switch ((VpcdControl)msg[0]) {
      case VpcdControl::kAtr:
        // The driver also asks for it to see whether the card is there.
        n_.atr_asked++;
        send(opt_.atr);
        return;
      case VpcdControl::kPowerOn:
      case VpcdControl::kReset: {
        bool reset = msg[0] == (uint8_t)VpcdControl::kReset;
        (reset ? n_.resets : n_.powered)++;
        sim_.reset();
        trace("power %s", reset ? "reset" : "on");
        event("power state=%s", reset ? "reset" : "on");
        return;
      }
      case VpcdControl::kPowerOff:
        sim_.reset();
        trace("power off");
        event("power state=off");
        return;
    }
    trace("unknown control byte %02X", msg[0]);
    return;
  }
  // The SIM runs the command at once and only the answer waits. The trace, the event and the apdus
  // count therefore come before a held answer is sent, and stand even if the connection drops
  // during the hold.
  std::vector<uint8_t> resp = sim_.process(msg);
  n_.apdus++;
  // The instruction is the second byte of the command. With a delay of 500 and slow_ins holding
  // 88, A0 88 ... waits 500 ms while A0 A4 ... is answered at once; with slow_ins empty both wait.
  bool slow = opt_.delay_ms > 0 && msg.size() >= 2 &&
              (opt_.slow_ins.empty() || opt_.slow_ins.count(msg[1]));
  trace("%s%s", describe_exchange(msg, resp).c_str(),
        slow ? (" (held back " + std::to_string(opt_.delay_ms) + " ms)").c_str() : "");
  event("apdu cmd=%s resp=%s ms=%lld text=%s", to_hex(msg).c_str(), to_hex(resp).c_str(),
        slow ? (long long)opt_.delay_ms : 0LL, describe_command(msg).c_str());
  if (!slow) {
    send(resp);
    return;
  }
  n_.held++;
  // The answer is captured by value, as the local one is gone when the timer fires.
  hold_timer_ = loop_.after(opt_.delay_ms, [this, resp] {
    // Cleared first, or process() below would see a hold and stop without taking the messages that
    // queued up in the meantime.
    hold_timer_ = 0;
    send(resp);
    process();
  });
}

// Sends one framed message whole before it returns, so frames never mix. On an error it drops the
// connection, and callers must expect connected_ to have changed.
void CardSim::send(const std::vector<uint8_t> &msg) {
  if (!connected_) return;
  std::vector<uint8_t> framed = vpcd_frame(msg);
  size_t off = 0;
  while (off < framed.size()) {
    // The socket does not block, so a call may take only part of the frame; off marks where to go
    // on. MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
    // that would end the program.
    ssize_t n = ::send(sock_, framed.data() + off, framed.size() - off, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      struct pollfd p = {sock_, POLLOUT, 0};
      // Waits up to a second for room rather than spinning, then tries again. The loop serves
      // nothing else during this wait.
      poll(&p, 1, 1000);
      continue;
    }
    if (n <= 0) {
      drop_connection(strerror(errno));
      return;
    }
    off += (size_t)n;
  }
}

// Runs one control command, given as words, and returns the reply line. The first word is read
// without a check, so w must not be empty.
std::string CardSim::command(const std::vector<std::string> &w) {
  const std::string &c = w[0];
  if (c == "remove") {
    // Must precede drop_connection(), which would otherwise schedule a new attempt and put the
    // card straight back. Removing a card that is already out closes nothing and still replies ok.
    opt_.inserted = false;
    if (retry_timer_) loop_.cancel(retry_timer_);
    retry_timer_ = 0;
    drop_connection("pulled out");
    return "ok";
  }
  if (c == "insert") {
    if (opt_.inserted) return "ok already in";
    opt_.inserted = true;
    // Lets the waiting line appear again if the driver cannot be reached after this insertion.
    waiting_shown_ = false;
    connect_now();
    return "ok";
  }
  if (c == "delay") {
    std::optional<long long> ms = w.size() > 1 ? parse_int(w[1]) : std::nullopt;
    if (!ms || *ms < 0) return "error: usage: delay MS [INS...]";
    // Collected apart from opt_, so that a bad byte in the list leaves the present delay and
    // instructions untouched.
    std::set<uint8_t> ins;
    for (size_t i = 2; i < w.size(); i++) {
      auto b = from_hex(w[i]);
      if (!b || b->size() != 1) return "error: an instruction is one byte in hexadecimal";
      ins.insert((*b)[0]);
    }
    // The new setting replaces the old one as a whole: "delay 300 88 A4" slows just those two
    // instructions, "delay 300" every command, and "delay 0" none. An answer already held keeps
    // the time it was given.
    opt_.delay_ms = *ms;
    opt_.slow_ins = ins;
    trace("answers %s held back %lld ms", ins.empty() ? "to every command" : "to some commands",
          *ms);
    return "ok";
  }
  if (c == "status") {
    // The two flags differ while the card is in but the driver is not reached: inserted=1
    // connected=0.
    return "ok inserted=" + std::to_string(opt_.inserted ? 1 : 0) +
           " connected=" + std::to_string(connected_ ? 1 : 0) + " apdus=" + std::to_string(n_.apdus);
  }
  if (c == "quit") {
    // Makes loop_.run() return, after which run() prints the summary and closes the socket.
    loop_.stop();
    return "ok";
  }
  if (c == "help") {
    trace("   commands: remove, insert, delay MS [INS...], status, wait MS, quit");
    return "ok";
  }
  return "error: unknown command " + c;
}

void CardSim::summary() {
  trace("summary: %u commands answered (%u held back), ATR asked %u times, powered on %u times, "
        "reset %u times, in the reader %u times",
        n_.apdus, n_.held, n_.atr_asked, n_.powered, n_.resets, n_.connects);
  event("summary apdus=%u held=%u atr_asked=%u powered=%u resets=%u connects=%u", n_.apdus,
        n_.held, n_.atr_asked, n_.powered, n_.resets, n_.connects);
}

int CardSim::run() {
  int status = run_peer(opt_.peer, control_, loop_, [this] {
    const SimIdentity &who = sim_.identity();
    trace("card of line %d (IMSI %s, ICCID %s), ATR %s, for the reader at %s:%d", opt_.id,
          who.imsi.c_str(), who.iccid.c_str(), to_hex(opt_.atr, true).c_str(), opt_.host.c_str(),
          opt_.port);
    event("ready port=%d id=%d atr=%s", opt_.port, opt_.id, to_hex(opt_.atr).c_str());
    connect_now();
  }, [this] { summary(); });
  if (sock_ >= 0) close(sock_);
  return status;
}

void usage(FILE *out) {
  fprintf(out,
          "usage: vok-card-sim [options]\n"
          "  --host ADDR        IPv4 address of pcscd's virtual reader (127.0.0.1)\n"
          "  --port N           its TCP port (35963: the first reader of vpcd)\n"
          "  --id N             the card has the identity of the virtual SIM of line N (1)\n"
          "  --atr HEX          the ATR (default the virtual SIM's, 3b14945653494d)\n"
          "  --delay MS         hold every answer back MS ms (a slow card)\n"
          "  --slow INS,...     hold back only the answers to these instructions (hex)\n"
          "  --removed          start out of the reader (command insert puts it in)\n"
          VT_PEER_USAGE);
}

const Program kProgram = {"vok-card-sim", usage};

// One option of vok-card-sim's own (parse_options()).
int take_option(Options &opt, int c, const char *arg) {
  switch (c) {
    case 'H': {
      struct in_addr a;
      if (inet_pton(AF_INET, arg, &a) != 1) return usage_error(kProgram, "bad address %s", arg);
      opt.host = arg;
      return kOptionTaken;
    }
    case 'p': {
      auto v = parse_int(arg);
      if (!v || *v <= 0 || *v > 65535) return usage_error(kProgram, "bad port %s", arg);
      opt.port = (int)*v;
      return kOptionTaken;
    }
    case 'i': {
      auto v = parse_int(arg);
      if (!v || *v < INT32_MIN || *v > INT32_MAX) return usage_error(kProgram, "bad id %s", arg);
      opt.id = (int32_t)*v;
      return kOptionTaken;
    }
    case 'a': {
      auto atr = from_hex(arg);
      int ta1;
      if (!atr || atr->size() < 2 || atr->size() > 33 || atr_length(*atr, &ta1) != atr->size())
        return usage_error(kProgram, "%s is not a whole ATR", arg);
      opt.atr = *atr;
      return kOptionTaken;
    }
    case 'D': {
      auto v = parse_int(arg);
      if (!v || *v < 0) return usage_error(kProgram, "bad delay %s", arg);
      opt.delay_ms = *v;
      return kOptionTaken;
    }
    case 's': {
      std::string list = arg;
      for (char &ch : list)
        if (ch == ',') ch = ' ';
      for (const std::string &word : split_words(list)) {
        auto b = from_hex(word);
        if (!b || b->size() != 1) return usage_error(kProgram, "bad instruction %s", word.c_str());
        opt.slow_ins.insert((*b)[0]);
      }
      return kOptionTaken;
    }
    case 'r': opt.inserted = false; return kOptionTaken;
    default: return kOptionUnknown;
  }
}

}  // namespace

int main(int argc, char **argv) {
  Options opt;
  static const struct option longopts[] = {
      {"host", required_argument, nullptr, 'H'},  {"port", required_argument, nullptr, 'p'},
      {"id", required_argument, nullptr, 'i'},    {"atr", required_argument, nullptr, 'a'},
      {"delay", required_argument, nullptr, 'D'}, {"slow", required_argument, nullptr, 's'},
      {"removed", no_argument, nullptr, 'r'},     {nullptr, 0, nullptr, 0}};
  int status = parse_options(kProgram, argc, argv, "H:p:i:a:D:s:r", longopts, &opt.peer,
                             [&opt](int c, const char *arg) { return take_option(opt, c, arg); });
  if (status != kOptionsParsed) return status;
  output_init("card", opt.peer.events, opt.peer.quiet);
  CardSim card(std::move(opt));
  return card.run();
}
