// vok-tel-sim: a simulated telephony process for the gateway's channels,
// with a simulated GSM module per line.
//
// Binds /tmp/.vok<N> for each line and talks to the channel at
// /tmp/.vok_cli<N>: shows every line the channel sends, sends the module's
// events on command, and plays the module's SIM traffic: in line mode as
// "+SIMDATA" lines, with --serial as ISO 7816-3 T=0 bytes on a
// pseudo-terminal that stands in for the module's serial port.
// See tools/README.md.
#include <ctype.h>
#include <fcntl.h>
#include <stddef.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tools/common/apdu.h"
#include "tools/common/args.h"
#include "tools/common/boot.h"
#include "tools/common/control.h"
#include "tools/common/hex.h"
#include "tools/common/loop.h"
#include "tools/common/output.h"
#include "tools/common/program.h"
#include "tools/common/t0.h"

namespace {

using namespace vt;

// When a line's SIM read starts by itself: kStart runs it from run() before the loop turns,
// kContact on the first datagram accepted from the line's channel, and kNone leaves it to the boot
// command.
enum class BootWhen { kNone, kStart, kContact };

// Pause that ends a burst of serial bytes nobody asked for.
constexpr int64_t kIdleGapMs = 30;
constexpr int kMaxLines = 256;  // --lines N: as many as a gateway has (TELPORT)

struct Options {
  std::vector<int> lines = {1};
  bool serial = false;
  std::string pty_file;
  BootWhen boot = BootWhen::kNone;
  std::array<uint8_t, 16> rand = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                  0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  // Allowed for one answer, not for a whole boot: start_apdu() arms it afresh for each command, so
  // a boot of ten quick exchanges may last longer than this in total.
  int answer_timeout_ms = 3000;
  PeerOptions peer;
};

// What the module side of a line is doing.
enum class Activity { kIdle, kApdu, kAtr, kPps };

// One simulated line and its module. Outside kIdle an answer time-out is armed, and start_apdu(),
// answer() and finish() move the line on from there. Loop callbacks hold references to a Line, so
// it must stay at the same address while the loop runs; the std::map in TelSim guarantees that.
struct Line {
  int n = 0;
  int sock = -1;
  std::string own_path, peer_path;
  bool contacted = false;
  // Module SIM traffic.
  Activity activity = Activity::kIdle;
  std::unique_ptr<BootScript> boot;   // null for a single command
  std::vector<uint8_t> command;       // APDU in progress
  // 0 means that no timer is armed. An idle serial line uses the same field for the pause that
  // ends a burst of unrequested bytes, so whoever arms it must cancel the previous one first.
  uint64_t timer = 0;                 // answer time-out
  // Serial link (pseudo-terminal master; the slave is kept open so that
  // the master never sees a hang-up while the service has not opened it).
  int master = -1, slave = -1;
  std::string slave_name;
  // Also gathers the bytes that arrive while the line is idle. Each stage clears it once it has a
  // whole message, so nothing left over is read as the start of the next one.
  std::vector<uint8_t> rx;            // ATR / PPS bytes collected
  std::vector<uint8_t> pps_request;
  T0Terminal term;
  // Counters.
  std::map<std::string, unsigned> received;  // by first word
  // Only datagrams that the kernel accepted count as sent. The apdus counter goes up for each
  // complete answer, whether it belongs to a boot or to a single command.
  unsigned sent = 0, boots_ok = 0, boots_failed = 0, apdus = 0;
};

class TelSim {
 public:
  explicit TelSim(Options opt)
      : opt_(std::move(opt)), control_(loop_, [this](const auto &w) { return command(w); }) {}
  int run();

 private:
  bool open_line(Line &l);
  bool open_pty(Line &l);
  void on_socket(Line &l);
  void on_line_text(Line &l, const std::string &text);
  void on_serial(Line &l);
  void send_text(Line &l, const std::string &text);
  void start_boot(Line &l);
  void start_apdu(Line &l, std::vector<uint8_t> apdu);
  void answer(Line &l, const std::vector<uint8_t> &resp);
  void finish(Line &l, bool ok, const std::string &error);
  void arm_timeout(Line &l, const char *what);
  void serial_write(Line &l, std::span<const uint8_t> bytes);
  std::string command(const std::vector<std::string> &w);
  std::vector<Line *> select(const std::string &which);
  void summary();

  Options opt_;
  // Must stay declared above control_: members are built in order of declaration, and control_
  // takes the loop in its constructor. For the same reason the loop is destroyed after it.
  Loop loop_;
  Control control_;
  std::map<int, Line> lines_;
};

bool TelSim::open_line(Line &l) {
  l.own_path = "/tmp/.vok" + std::to_string(l.n);
  l.peer_path = "/tmp/.vok_cli" + std::to_string(l.n);
  l.sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  strncpy(a.sun_path, l.own_path.c_str(), sizeof a.sun_path - 1);
  // A socket file left by an earlier run would make bind() fail with "address already in use",
  // even with no process behind it.
  unlink(l.own_path.c_str());
  if (l.sock < 0 || bind(l.sock, (struct sockaddr *)&a, sizeof a) != 0) {
    fprintf(stderr, "vok-tel-sim: cannot bind %s: %m\n", l.own_path.c_str());
    return false;
  }
  // Capturing the Line by reference works because std::map never moves its elements, even when
  // run() adds further lines after this one.
  loop_.watch(l.sock, [this, &l](short) { on_socket(l); });
  return true;
}

bool TelSim::open_pty(Line &l) {
  l.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (l.master < 0 || grantpt(l.master) != 0 || unlockpt(l.master) != 0) {
    fprintf(stderr, "vok-tel-sim: no pseudo-terminal: %m\n");
    return false;
  }
  const char *name = ptsname(l.master);
  if (!name) return false;
  l.slave_name = name;
  l.slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (l.slave < 0) {
    fprintf(stderr, "vok-tel-sim: cannot open %s: %m\n", name);
    return false;
  }
  // Raw from the start, so that nothing is echoed or translated before the
  // service sets the port up.
  struct termios t;
  if (tcgetattr(l.slave, &t) == 0) {
    cfmakeraw(&t);
    tcsetattr(l.slave, TCSANOW, &t);
  }
  // Watched only after the slave is open and raw, so the first event on the master finds a usable
  // port.
  loop_.watch(l.master, [this, &l](short) { on_serial(l); });
  trace("line %d module serial port is %s", l.n, name);
  event("pty line=%d path=%s", l.n, name);
  return true;
}

// Sends one line, with its line feed, as one datagram to the channel. A failure is shown but not
// returned to the caller: when a SIM command cannot be delivered, start_apdu() has already armed
// the time-out, and that ends the exchange.
void TelSim::send_text(Line &l, const std::string &text) {
  struct sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  strncpy(a.sun_path, l.peer_path.c_str(), sizeof a.sun_path - 1);
  std::string dgram = text + "\n";
  // MSG_DONTWAIT keeps a channel that has stopped reading from blocking the loop, and with it the
  // other lines; a full queue becomes a failed send instead.
  ssize_t r = sendto(l.sock, dgram.data(), dgram.size(), MSG_DONTWAIT, (struct sockaddr *)&a,
                     sizeof a);
  if (r < 0) {
    trace(">> line %d: %s  (not delivered: %m)", l.n, text.c_str());
    event("tx-failed line=%d text=%s", l.n, text.c_str());
    return;
  }
  l.sent++;
  trace(">> line %d: %s", l.n, text.c_str());
  event("tx line=%d text=%s", l.n, text.c_str());
}

void TelSim::on_socket(Line &l) {
  char buf[2048];
  struct sockaddr_un from = {};
  socklen_t flen = sizeof from;
  ssize_t n = recvfrom(l.sock, buf, sizeof buf, 0, (struct sockaddr *)&from, &flen);
  if (n < 0) return;
  // The kernel returns the length of the address, and an unnamed sender has no path bytes at all,
  // so sun_path may be read only within that length. For /tmp/.vok_cli1 the room is 15: 14
  // characters and the terminating zero, which strnlen() leaves out. An abstract name begins with
  // a zero byte.
  size_t path_room = flen > offsetof(struct sockaddr_un, sun_path)
                         ? flen - offsetof(struct sockaddr_un, sun_path) : 0;
  std::string sender = path_room == 0 ? "(unnamed)"
                       : from.sun_path[0] ? std::string(from.sun_path, strnlen(from.sun_path, path_room))
                                          : "(abstract)";
  // Only the line's channel speaks on this socket; anything else is shown
  // and dropped.
  if (sender != l.peer_path) {
    trace("<< line %d: datagram from %s, not %s: dropped", l.n, sender.c_str(),
          l.peer_path.c_str());
    event("bad-sender line=%d from=%s", l.n, sender.c_str());
    return;
  }
  std::string text(buf, (size_t)n);
  if (text.empty() || text.back() != '\n') {
    trace("   line %d: datagram does not end in a line feed", l.n);
    event("no-newline line=%d", l.n);
  }
  // One datagram may carry several lines. "A\nB\n" gives A and B, with no empty line after the
  // last line feed; a last piece without a line feed is still handled as a line.
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    on_line_text(l, text.substr(start, nl - start));
    start = nl + 1;
  }
  // Done after the datagram's lines have been handled, so the trace shows what the channel said
  // before the boot that it sets off. The flag is never cleared, so contact starts at most one
  // boot per line.
  if (!l.contacted) {
    l.contacted = true;
    if (opt_.boot == BootWhen::kContact) start_boot(l);
  }
}

// Counts and shows one line from the channel, then picks out SIM answers. In line mode an answer
// such as AT+SIMDATA="9000" goes to answer() while a command is outstanding; other text has no
// further effect.
void TelSim::on_line_text(Line &l, const std::string &text) {
  // Counted by the leading word: MRSIMEI123... and MLIMITT-1,3600 as
  // MRSIMEI and MLIMITT.
  size_t len = 0;
  while (len < text.size() && (isalpha((unsigned char)text[len]) || text[len] == '+')) len++;
  std::string word = len ? text.substr(0, len) : "(other)";
  l.received[word]++;
  trace("<< line %d: %s", l.n, text.c_str());
  event("rx line=%d text=%s", l.n, text.c_str());
  if (text.rfind("AT+SIMDATA=", 0) != 0) return;
  size_t q1 = text.find('"');
  // A missing first quote passes npos on to q2, so the single test below covers both a missing
  // opening and a missing closing quote.
  size_t q2 = q1 == std::string::npos ? q1 : text.find('"', q1 + 1);
  if (q2 == std::string::npos) {
    trace("   line %d: SIM answer without its quotes", l.n);
    return;
  }
  auto bytes = from_hex(text.substr(q1 + 1, q2 - q1 - 1));
  if (!bytes) {
    trace("   line %d: SIM answer is not hexadecimal", l.n);
    return;
  }
  // With --serial the answers arrive through the pseudo-terminal, so one on the socket never
  // belongs to the command in progress. In line mode, one that comes after the time-out finds the
  // line idle and ends up here too.
  if (opt_.serial || l.activity != Activity::kApdu) {
    trace("   line %d: SIM answer nobody asked for", l.n);
    event("unsolicited line=%d data=%s", l.n, to_hex(*bytes).c_str());
    return;
  }
  answer(l, *bytes);
}

// Replaces the line's timer, so that one wait at most is running. If it fires, finish() ends the
// whole activity, including a boot of which this was just one step.
void TelSim::arm_timeout(Line &l, const char *what) {
  if (l.timer) loop_.cancel(l.timer);
  // The callback needs its own copy: start_apdu() passes the characters of a temporary string that
  // is gone long before the timer fires.
  std::string w = what;
  l.timer = loop_.after(opt_.answer_timeout_ms, [this, &l, w] {
    // This timer has just fired, so its id is cleared first; otherwise finish() would try to
    // cancel it.
    l.timer = 0;
    finish(l, false, "no answer to " + w);
  });
}

// A short write counts as a failure like an error does, and is only traced. The bytes are not sent
// again; an exchange that stalls because of it ends by its time-out.
void TelSim::serial_write(Line &l, std::span<const uint8_t> bytes) {
  if (write(l.master, bytes.data(), bytes.size()) != (ssize_t)bytes.size())
    trace("   line %d: serial write failed: %m", l.n);
}

// Sends one command, for a boot step or for the apdu command alike. The state and the time-out are
// set before anything goes out, so the answer finds the line expecting it. In line mode the whole
// APDU goes as hexadecimal in one text line.
void TelSim::start_apdu(Line &l, std::vector<uint8_t> apdu) {
  l.command = std::move(apdu);
  l.activity = Activity::kApdu;
  arm_timeout(l, describe_command(l.command).c_str());
  if (opt_.serial) {
    // T=0 does not send the whole command at once: only what start() returns goes out here. The
    // rest follows from on_serial(), as the card's procedure bytes ask for it.
    std::vector<uint8_t> header = l.term.start(l.command);
    serial_write(l, header);
    return;
  }
  send_text(l, "+SIMDATA: \"" + to_hex(l.command) + "\"");
}

// Begins the scripted SIM read. In line mode the first command goes out at once; in serial mode
// the card is reset first, and on_serial() sends that command after the ATR and, where the rate
// calls for it, the PPS exchange.
void TelSim::start_boot(Line &l) {
  if (l.activity != Activity::kIdle) {
    trace("   line %d: busy, boot not started", l.n);
    return;
  }
  l.boot = std::make_unique<BootScript>(opt_.rand);
  trace("   line %d: module boots and reads its SIM", l.n);
  if (opt_.serial) {
    // The card interface tells the gateway about the reset; the card's
    // ATR comes back through the server.
    l.rx.clear();
    // On an idle line a pending timer can only be the one that would print a burst of unrequested
    // bytes. Those bytes were cleared just above, so they are no longer shown.
    if (l.timer) loop_.cancel(l.timer);
    l.timer = 0;
    l.activity = Activity::kAtr;
    arm_timeout(l, "the reset (ATR)");
    static const uint8_t rst[] = {'R', 'S', 'T'};
    serial_write(l, rst);
    trace(">> line %d serial: RST", l.n);
    return;
  }
  start_apdu(l, l.boot->first());
}

// Both modes meet here with a complete response. Without a script the exchange is over; with one,
// the script reads the response and gives the next command, so each answer drives the following
// step until the script has no more.
void TelSim::answer(Line &l, const std::vector<uint8_t> &resp) {
  l.apdus++;
  trace("   line %d %s", l.n, describe_exchange(l.command, resp).c_str());
  event("apdu line=%d cmd=%s resp=%s text=%s", l.n, to_hex(l.command).c_str(),
        to_hex(resp).c_str(), describe_command(l.command).c_str());
  if (!l.boot) {
    finish(l, true, "");
    return;
  }
  std::optional<std::vector<uint8_t>> next = l.boot->next(resp);
  if (next) {
    start_apdu(l, std::move(*next));
    return;
  }
  // No further command means either that the SIM has been read or that the script gave up on a
  // response; finished() tells which, and error() gives the reason.
  finish(l, l.boot->finished(), l.boot->error());
}

// The common end of each activity, by success, error or time-out: it leaves the line idle with no
// timer and no script, ready for another command. A single command that succeeded needs no report
// here, since answer() has shown it.
void TelSim::finish(Line &l, bool ok, const std::string &error) {
  if (l.timer) loop_.cancel(l.timer);
  l.timer = 0;
  l.activity = Activity::kIdle;
  // The script moves to a local before the reports: the line is already free of it, while its
  // results, and an error text that may live inside it, last until this function returns.
  std::unique_ptr<BootScript> boot = std::move(l.boot);
  if (!boot) {
    if (!ok) {
      trace("   line %d: %s", l.n, error.c_str());
      event("apdu-failed line=%d text=%s", l.n, error.c_str());
    }
    return;
  }
  if (!ok) {
    l.boots_failed++;
    trace("   line %d: SIM read FAILED: %s", l.n, error.c_str());
    event("boot line=%d ok=0 text=%s", l.n, error.c_str());
    return;
  }
  l.boots_ok++;
  std::string sres = to_hex(boot->sres), kc = to_hex(boot->kc);
  trace("   line %d: SIM read: ICCID %s, IMSI %s, SRES %s, Kc %s", l.n, boot->iccid.c_str(),
        boot->imsi.c_str(), sres.c_str(), kc.c_str());
  event("boot line=%d ok=1 iccid=%s imsi=%s sres=%s kc=%s", l.n, boot->iccid.c_str(),
        boot->imsi.c_str(), sres.c_str(), kc.c_str());
}

// Takes whatever bytes have arrived, which may be a part of a message, and treats them by what the
// line is waiting for. A serial boot goes from kAtr, through kPps if the card offers another rate,
// to kApdu.
void TelSim::on_serial(Line &l) {
  uint8_t buf[512];
  ssize_t n = read(l.master, buf, sizeof buf);
  if (n <= 0) return;
  std::span<const uint8_t> got(buf, (size_t)n);
  switch (l.activity) {
    case Activity::kIdle: {
      // Bytes nobody asked for (control words, an ATR after a reset that
      // another side asked for) come one per millisecond: show them
      // together once they pause.
      l.rx.insert(l.rx.end(), got.begin(), got.end());
      // Each arrival restarts the pause. Bytes 1 ms apart therefore keep putting the report off,
      // and it comes 30 ms after the last of them with the burst in one piece.
      if (l.timer) loop_.cancel(l.timer);
      l.timer = loop_.after(kIdleGapMs, [this, &l] {
        l.timer = 0;
        std::string text(l.rx.begin(), l.rx.end());
        bool printable = true;
        for (char c : text) printable = printable && c >= 0x20 && c < 0x7F;
        trace("<< line %d serial: %s%s", l.n,
              printable ? text.c_str() : to_hex(l.rx, true).c_str(),
              printable ? " (control word)" : " (not asked for)");
        event("serial line=%d data=%s", l.n, to_hex(l.rx).c_str());
        l.rx.clear();
      });
      return;
    }
    case Activity::kAtr: {
      l.rx.insert(l.rx.end(), got.begin(), got.end());
      int ta1 = -1;
      size_t len = atr_length(l.rx, &ta1);
      // A length of 0 means that the ATR is still incomplete: the bytes stay in rx, the time-out
      // keeps running, and the next arrival tries again with more.
      if (!len) return;
      std::vector<uint8_t> atr(l.rx.begin(), l.rx.begin() + len);
      l.rx.clear();
      trace("<< line %d serial: ATR %s", l.n, to_hex(atr, true).c_str());
      event("atr line=%d data=%s", l.n, to_hex(atr).c_str());
      // ta1 stays -1 when the ATR has no TA1, and 0x11 names the default rate. In both cases there
      // is nothing to negotiate and the first command follows directly.
      if (ta1 >= 0 && ta1 != 0x11) {
        // Ask for the rate the card offers, as a module would.
        l.pps_request = {0xFF, 0x10, (uint8_t)ta1, 0};
        // By ISO 7816-3 the check byte makes the XOR of the whole message zero. For a TA1 of 96
        // the request is FF 10 96 79, since FF ^ 10 ^ 96 = 79.
        l.pps_request[3] = pps_check(std::span<const uint8_t>(l.pps_request).first(3));
        l.rx.clear();
        l.activity = Activity::kPps;
        arm_timeout(l, "the PPS request");
        serial_write(l, l.pps_request);
        trace(">> line %d serial: PPS request %s", l.n, to_hex(l.pps_request, true).c_str());
        return;
      }
      // The script is there whenever this state is reached: only start_boot() enters kAtr, and it
      // creates the script first. The PPS state relies on the same.
      start_apdu(l, l.boot->first());
      return;
    }
    case Activity::kPps: {
      l.rx.insert(l.rx.end(), got.begin(), got.end());
      // The request carries one parameter byte, so an answer of the same form is four bytes long:
      // FF, 10, the rate and the check byte. Fewer are kept until the rest arrive.
      if (l.rx.size() < 4) return;
      std::vector<uint8_t> resp(l.rx.begin(), l.rx.begin() + 4);
      l.rx.clear();
      // An echo accepts the offered rate. FF 10 11 FE instead keeps the default one. The two
      // cannot be confused, because a request for 11 is never sent.
      bool echoed = resp == l.pps_request;
      bool default_rate = resp[1] == 0x10 && resp[2] == 0x11;
      bool pck_ok = pps_check(std::span<const uint8_t>(resp).first(3)) == resp[3];
      const char *note = echoed ? "the card's echo, unchanged"
                         : default_rate ? "rewritten on the way: the module keeps the default rate"
                                        : "unexpected";
      char want[8];
      snprintf(want, sizeof want, "%02X", pps_check(std::span<const uint8_t>(resp).first(3)));
      trace("<< line %d serial: PPS answer %s (%s)%s%s", l.n, to_hex(resp, true).c_str(), note,
            pck_ok ? "" : "; its check byte is wrong, expected ", pck_ok ? "" : want);
      event("pps line=%d req=%s resp=%s rewritten=%d pck_ok=%d", l.n,
            to_hex(l.pps_request).c_str(), to_hex(resp).c_str(), echoed ? 0 : 1, pck_ok ? 1 : 0);
      // A real module would give up on a faulty PPS answer and reset the
      // card; this one goes on, so that the rest of the traffic can be seen.
      start_apdu(l, l.boot->first());
      return;
    }
    case Activity::kApdu: {
      std::vector<uint8_t> out;
      T0Terminal::Status st = l.term.feed(got, out);
      // Sent before the status is looked at, because the card waits for these bytes before it goes
      // on. With neither status below, the exchange is unfinished and the next arrival continues
      // it.
      if (!out.empty()) serial_write(l, out);
      if (st == T0Terminal::Status::kDone) answer(l, l.term.response());
      else if (st == T0Terminal::Status::kError)
        finish(l, false, describe_command(l.command) + ": " + l.term.error());
      return;
    }
  }
}

// Turns a command's line argument into the lines it names. An unknown number or other text gives
// an empty list, which command() reports as an error.
std::vector<Line *> TelSim::select(const std::string &which) {
  std::vector<Line *> out;
  if (which == "all") {
    for (auto &[n, l] : lines_) out.push_back(&l);
    return out;
  }
  auto n = parse_int(which);
  // Tested with count() first because operator[] would add a new line that has no socket.
  if (n && lines_.count((int)*n)) out.push_back(&lines_[(int)*n]);
  return out;
}

std::string upper(std::string s) {
  // The cast matters for bytes above 0x7F: where char is signed they would reach toupper() as
  // negative values, which it does not accept.
  for (char &c : s) c = (char)toupper((unsigned char)c);
  return s;
}

// Runs one control command, already split into words, and returns the reply. It needs at least one
// word. Command names are accepted in either case, and "ok" means that the action was started: the
// result of a boot or an APDU appears later as an event.
std::string TelSim::command(const std::vector<std::string> &w) {
  static const std::set<std::string> kEvents = {"MBUSY", "MIDLE", "MLOGIN",   "MLOGOUT",
                                                "MDOWN", "MUP",   "MCUE",     "MCUD",
                                                "REGSTART", "+SIMRESET", "SIMRESET"};
  std::string c = upper(w[0]);
  // quit and help are handled before the line argument is required, as they take none.
  if (c == "QUIT") {
    loop_.stop();
    return "ok";
  }
  if (c == "HELP") {
    trace("   commands: boot LINE|all; apdu LINE HEX; send LINE TEXT; gexp LINE N; "
          "mbusy|midle|mlogin|mlogout|mdown|mup|mcue|mcud|regstart|simreset LINE|all; "
          "wait MS; quit");
    return "ok";
  }
  if (w.size() < 2) return "error: which line?";
  std::vector<Line *> targets = select(w[1]);
  if (targets.empty()) return "error: no line " + w[1];
  if (c == "BOOT") {
    for (Line *l : targets) start_boot(*l);
    return "ok";
  }
  if (c == "APDU") {
    auto bytes = w.size() > 2 ? from_hex(w[2]) : std::nullopt;
    if (!bytes) return "error: usage: apdu LINE HEX";
    for (Line *l : targets) {
      if (l->activity != Activity::kIdle) return "error: line busy";
      start_apdu(*l, *bytes);
    }
    return "ok";
  }
  if (c == "SEND") {
    std::string text;
    // The words are joined with single spaces, so "send 1 MCUE  5" sends "MCUE 5", however wide
    // the gap was.
    for (size_t i = 2; i < w.size(); i++) text += (i > 2 ? " " : "") + w[i];
    for (Line *l : targets) send_text(*l, text);
    return "ok";
  }
  if (c == "GEXP") {
    std::string n = w.size() > 2 ? w[2] : "";
    // The value is joined without a space: "gexp 1 5" sends GEXP5, and without a value the bare
    // word goes out.
    for (Line *l : targets) send_text(*l, "GEXP" + n);
    return "ok";
  }
  if (kEvents.count(c)) {
    // The module's own event begins with a plus sign; the shorter form is accepted for typing and
    // sent as +SIMRESET.
    std::string text = c == "SIMRESET" ? "+SIMRESET" : c;
    for (Line *l : targets) send_text(*l, text);
    return "ok";
  }
  return "error: unknown command " + w[0];
}

void TelSim::summary() {
  for (auto &[n, l] : lines_) {
    std::string kinds;
    unsigned total = 0;
    for (auto &[word, count] : l.received) {
      kinds += " " + word + "=" + std::to_string(count);
      total += count;
    }
    trace("summary line %d: received %u lines:%s; sent %u; SIM exchanges %u; boots ok %u failed %u",
          n, total, kinds.c_str(), l.sent, l.apdus, l.boots_ok, l.boots_failed);
    event("summary line=%d rx=%u tx=%u apdus=%u boots_ok=%u boots_failed=%u%s", n, total, l.sent,
          l.apdus, l.boots_ok, l.boots_failed, kinds.c_str());
  }
}

int TelSim::run() {
  for (int n : opt_.lines) {
    Line &l = lines_[n];
    l.n = n;
    if (!open_line(l)) return 1;
    if (opt_.serial && !open_pty(l)) return 1;
  }
  if (opt_.serial && !opt_.pty_file.empty()) {
    std::string tmp = opt_.pty_file + ".tmp";
    FILE *f = fopen(tmp.c_str(), "w");
    if (!f) {
      fprintf(stderr, "vok-tel-sim: cannot write %s: %m\n", tmp.c_str());
      return 1;
    }
    for (auto &[n, l] : lines_) fprintf(f, "%d %s\n", n, l.slave_name.c_str());
    fclose(f);
    rename(tmp.c_str(), opt_.pty_file.c_str());
  }
  int status = run_peer(opt_.peer, control_, loop_, [this] {
    std::string list;
    for (auto &[n, l] : lines_) list += (list.empty() ? "" : ",") + std::to_string(n);
    trace("telephony process for lines %s, %s mode", list.c_str(), opt_.serial ? "serial" : "line");
    event("ready lines=%s mode=%s", list.c_str(), opt_.serial ? "serial" : "line");
    if (opt_.boot == BootWhen::kStart)
      for (auto &[n, l] : lines_) start_boot(l);
  }, [this] { summary(); });
  if (status != 0) return status;
  for (auto &[n, l] : lines_) {
    close(l.sock);
    unlink(l.own_path.c_str());
    if (l.master >= 0) close(l.master);
    if (l.slave >= 0) close(l.slave);
  }
  return 0;
}

// A single number is a count, a list names lines: "3" gives 1, 2 and 3, while "5,7" gives just
// those two. A count stops at 256, but a listed line may be numbered up to 999.
bool parse_lines(const char *text, std::vector<int> &out) {
  out.clear();
  std::string s = text;
  if (s.find(',') == std::string::npos) {
    auto n = parse_int(s);
    if (!n || *n < 1 || *n > kMaxLines) return false;
    for (int i = 1; i <= *n; i++) out.push_back(i);
    return true;
  }
  size_t start = 0;
  // The <= lets a trailing comma produce one last, empty entry for parse_int() instead of being
  // passed over silently.
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    if (comma == std::string::npos) comma = s.size();
    auto n = parse_int(s.substr(start, comma - start));
    if (!n || *n < 1 || *n > 999) return false;
    out.push_back((int)*n);
    start = comma + 1;
  }
  return true;
}

void usage(FILE *out) {
  fprintf(out,
          "usage: vok-tel-sim [options]\n"
          "  --lines N|A,B,..   lines 1..N, or the listed lines (1)\n"
          "  --serial           module SIM traffic as T=0 bytes on a pseudo-terminal per line\n"
          "  --pty-file FILE    with --serial: write \"LINE SLAVE-PATH\" lines to FILE\n"
          "  --boot none|start|contact  read the SIM at start-up, or when the channel first\n"
          "                     sends a line (none: only on the boot command)\n"
          "  --rand HEX         the 16-byte RAND of RUN GSM ALGORITHM\n"
          "  --timeout MS       wait for each SIM answer (3000)\n"
          VT_PEER_USAGE);
}

const Program kProgram = {"vok-tel-sim", usage};

// One option of vok-tel-sim's own (parse_options()).
int take_option(Options &opt, int c, const char *arg) {
  switch (c) {
    case 'l':
      if (!parse_lines(arg, opt.lines)) return usage_error(kProgram, "bad --lines %s", arg);
      return kOptionTaken;
    case 's': opt.serial = true; return kOptionTaken;
    case 'P': opt.pty_file = arg; return kOptionTaken;
    case 'b':
      if (!strcmp(arg, "none")) opt.boot = BootWhen::kNone;
      else if (!strcmp(arg, "start")) opt.boot = BootWhen::kStart;
      else if (!strcmp(arg, "contact")) opt.boot = BootWhen::kContact;
      else return usage_error(kProgram, "bad --boot %s", arg);
      return kOptionTaken;
    case 'r': {
      auto r = from_hex(arg);
      if (!r || r->size() != 16) return usage_error(kProgram, "--rand needs 16 bytes in hexadecimal");
      std::copy(r->begin(), r->end(), opt.rand.begin());
      return kOptionTaken;
    }
    case 't': opt.answer_timeout_ms = atoi(arg); return kOptionTaken;
    default: return kOptionUnknown;
  }
}

}  // namespace

int main(int argc, char **argv) {
  Options opt;
  static const struct option longopts[] = {
      {"lines", required_argument, nullptr, 'l'},   {"serial", no_argument, nullptr, 's'},
      {"pty-file", required_argument, nullptr, 'P'}, {"boot", required_argument, nullptr, 'b'},
      {"rand", required_argument, nullptr, 'r'},    {"timeout", required_argument, nullptr, 't'},
      {nullptr, 0, nullptr, 0}};
  int status = parse_options(kProgram, argc, argv, "l:sP:b:r:t:", longopts, &opt.peer,
                             [&opt](int c, const char *arg) { return take_option(opt, c, arg); });
  if (status != kOptionsParsed) return status;
  output_init("tel", opt.peer.events, opt.peer.quiet);
  TelSim sim(std::move(opt));
  return sim.run();
}
