// The simulated peers as programs: each is started for real (in a private
// /tmp and network) and driven over its sockets, its --events output read
// with deadlines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/syscfg/syscfg.h"
#include "tests/unit/test_ns.h"
#include "tools/common/args.h"
#include "tools/common/hex.h"
#include "tools/common/loop.h"
#include "tools/common/simcard.h"
#include "tools/common/wire.h"

// Runs the tools as child processes and checks them from outside, through their sockets, output
// and exit status. A Peer is a long-running child: start() returns once its first output line has
// arrived, wait_for() reads forward to a matching line, and stop() drains the remainder. Because
// reading only moves forward, the checks in a test follow the order in which the program prints
// its events. Programs that end by themselves go through exit_status() or run_to_end() instead.
extern char **environ;

namespace vt {
namespace {

// Generous: the machines are shared, and the peers may run under an emulator.
constexpr int kDeadlineMs = 10000;

// A started program with its standard output (the events) on a pipe.
class Peer {
 public:
  // Starts `argv`; false when it cannot be run (for instance an ARM binary
  // that this emulated process cannot execute).
  bool start(std::vector<std::string> argv) {
    int out[2];
    // Close-on-exec keeps both pipe ends out of the child except for the copy made on descriptor
    // 1, which does not inherit the flag. The pipe therefore reaches end of file when the child's
    // standard output closes.
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char *> args;
    // These pointers lead into the strings of argv, which is taken by value and outlives the spawn
    // call.
    for (auto &a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // The peers block SIGINT/SIGTERM themselves; start them with none blocked.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    int rc = posix_spawn(&pid_, args[0], &fa, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // The parent has to give up its write end, or reads would never see end of file and each wait
    // on a dead child would last the full deadline.
    close(out[1]);
    fd_ = out[0];
    // fd_ is already set here, so stop() still closes the pipe, while pid_ at -1 keeps it from
    // signalling or waiting for anything.
    if (rc != 0) {
      pid_ = -1;
      return false;
    }
    // An exec that failed in the child shows as an early exit 127.
    std::string line;
    // A child that exits without printing closes the pipe, so this fails at once rather than after
    // the deadline. pid_ stays set, and stop() then reaps the child.
    if (!next_line(line, kDeadlineMs)) return false;
    // The line has been taken out of buf_, so it is kept here for wait_for() to hand out;
    // otherwise a test could not check the "ready" line.
    first_ = line;
    return true;
  }

  ~Peer() { stop(); }

  // Ends the program (SIGTERM) and collects what it still printed.
  void stop() {
    // Resetting pid_ and fd_ to -1 makes a second call harmless, which matters because the
    // destructor calls stop() again after a test has done so.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      std::string line;
      // Reading comes before waitpid() because a child blocked on a full pipe could not exit. The
      // lines read here also land in seen_, where a test can look for them after stop().
      while (next_line(line, kDeadlineMs)) {
      }
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  // The next event line, waiting at most `ms`.
  bool next_line(std::string &line, int ms) {
    // A fixed end time, so that output arriving in small pieces does not extend the wait.
    int64_t end = now_ms() + ms;
    for (;;) {
      // Buffered lines are served before the clock or the descriptor is looked at. With "a\nb\nc"
      // in buf_, two calls return "a" and "b" without polling, and "c" stays until its newline
      // arrives.
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        seen_.push_back(line);
        return true;
      }
      int left = (int)(end - now_ms());
      if (left <= 0 || fd_ < 0) return false;
      struct pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, left) != 1) return false;
      char tmp[4096];
      ssize_t n = read(fd_, tmp, sizeof tmp);
      // End of file and a read error both end the search; an unfinished last line is left in buf_
      // and not returned.
      if (n <= 0) return false;
      buf_.append(tmp, (size_t)n);
    }
  }

  // Waits for an event line that begins with `prefix`; returns it, or ""
  // after the deadline.
  std::string wait_for(const std::string &prefix) {
    // rfind() with position 0 compares at the start of the line only. A first line that does not
    // match is kept for a later call.
    if (first_.rfind(prefix, 0) == 0) {
      std::string l = first_;
      first_.clear();
      return l;
    }
    std::string line;
    // The deadline starts anew with each line read. Lines passed over are not offered to later
    // calls, though seen_ keeps them.
    while (next_line(line, kDeadlineMs))
      if (line.rfind(prefix, 0) == 0) return line;
    return "";
  }

  const std::vector<std::string> &seen() const { return seen_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string buf_, first_;
  std::vector<std::string> seen_;
};

// Takes the value of "key=" out of an event line, or "" when the key is absent. The blank in front
// of the key stops "id" from matching inside a longer name. In "rx id=555 name=x" the match is at
// 2, the value starts at 2 + 2 + 2 = 6 and ends at the next blank, giving "555". For the last
// field find() returns npos, and substr() then runs to the end of the line. "text" takes the whole
// rest because its value may contain blanks.
std::string field(const std::string &line, const std::string &key) {
  size_t at = line.find(" " + key + "=");
  if (at == std::string::npos) return "";
  at += key.size() + 2;
  if (key == "text") return line.substr(at);
  return line.substr(at, line.find(' ', at) - at);
}

// The port is left at 0, so the kernel picks a free one; the server's answers come back to that
// address.
int udp_socket() {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, (struct sockaddr *)&a, sizeof a);
  return s;
}

struct sockaddr_in loopback(uint16_t port) {
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A timeout, an error and an empty datagram all give an empty vector, so callers check the size
// before they index into the result.
std::vector<uint8_t> recv_within(int s, int ms) {
  struct pollfd p = {s, POLLIN, 0};
  if (poll(&p, 1, ms) != 1) return {};
  uint8_t buf[2048];
  ssize_t n = recv(s, buf, sizeof buf, 0);
  return n > 0 ? std::vector<uint8_t>(buf, buf + n) : std::vector<uint8_t>{};
}

// ASSERT_EQ needs a function returning void, and a failure leaves only this helper: the calling
// test is marked as failed but carries on.
void send_to(int s, const std::vector<uint8_t> &d, uint16_t port) {
  struct sockaddr_in a = loopback(port);
  ASSERT_EQ(sendto(s, d.data(), d.size(), 0, (struct sockaddr *)&a, sizeof a), (ssize_t)d.size());
}

int unix_socket(const std::string &path) {
  int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  // The file of a bound socket outlives its descriptor, and bind() refuses a path that exists, so
  // any leftover is removed first.
  unlink(path.c_str());
  bind(s, (struct sockaddr *)&a, sizeof a);
  return s;
}

// Sending from the bound socket s gives the program a return address, which is how its reply
// reaches recv_text() on the same socket.
void send_unix(int s, const std::string &path, const std::string &text) {
  struct sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(sendto(s, text.data(), text.size(), 0, (struct sockaddr *)&a, sizeof a),
            (ssize_t)text.size());
}

std::string recv_text(int s, int ms) {
  std::vector<uint8_t> d = recv_within(s, ms);
  return std::string(d.begin(), d.end());
}

// This has to be a macro because GTEST_SKIP() returns from the function it stands in, which must
// be the test itself. The variadic part puts the braced argument list back together, since the
// preprocessor splits it at its commas.
#define START_OR_SKIP(peer, ...)                                                   \
  do {                                                                             \
    if (!(peer).start(__VA_ARGS__)) GTEST_SKIP() << "cannot start the program from this process (an emulated process needs binfmt_misc for it)"; \
  } while (0)

TEST(SimServerProgram, AnswersChecksDigestsAndSendsCommands) {
  Peer sim;
  // --trace-bad: each datagram with a wrong key is an event of its own.
  START_OR_SKIP(sim, {VOK_SIM_SERVER, "--key", "k3y", "--port", "56111", "--events", "--quiet",
                      "--no-stdin", "--control", "/tmp/sim.ctl", "--trace-bad"});
  ASSERT_EQ(sim.wait_for("ready"), "ready port=56111 mode=line");
  int s = udp_socket();

  // Keep-alive: answered with a keep-alive of valid digest.
  send_to(s, build_datagram("k3y", 101, MSG_KEEPALIVE, 101), 56111);
  std::vector<uint8_t> ka = recv_within(s, kDeadlineMs);
  ASSERT_EQ(ka.size(), 32u);
  EXPECT_EQ(decode_header(ka).type, MSG_KEEPALIVE);
  EXPECT_TRUE(digest_ok(ka, "k3y"));
  std::string rx = sim.wait_for("rx ");
  EXPECT_EQ(field(rx, "name"), "keepalive");
  EXPECT_EQ(field(rx, "digest"), "ok");

  // SIM data: the card answers SELECT with 9F 16, in a type-0 datagram.
  send_to(s, build_datagram("k3y", 101, MSG_SIM_DATA, 0, *from_hex("a0a40000027f20")), 56111);
  std::vector<uint8_t> ans = recv_within(s, kDeadlineMs);
  ASSERT_EQ(ans.size(), 34u);
  EXPECT_EQ(decode_header(ans).type, MSG_SIM_DATA);
  EXPECT_TRUE(digest_ok(ans, "k3y"));
  EXPECT_EQ(to_hex(std::span<const uint8_t>(ans).subspan(32)), "9f16");
  std::string apdu = sim.wait_for("apdu ");
  EXPECT_EQ(field(apdu, "resp"), "9f16");
  EXPECT_EQ(field(apdu, "text"), "SELECT 7F20 (DF GSM)");

  // The second copy of the same datagram is not answered again; a wrong key
  // is reported and not answered.
  send_to(s, build_datagram("k3y", 101, MSG_SIM_DATA, 0, *from_hex("a0a40000027f20")), 56111);
  EXPECT_EQ(field(sim.wait_for("rx "), "copy"), "1");
  send_to(s, build_datagram("other", 101, MSG_KEEPALIVE, 101), 56111);
  EXPECT_EQ(field(sim.wait_for("rx "), "digest"), "bad");
  EXPECT_TRUE(recv_within(s, 300).empty());

  // Commands through the control socket go to the channel's address.
  int ctl = unix_socket("/tmp/test.ctl");
  send_unix(ctl, "/tmp/sim.ctl", "send 44 101 -1 3600");
  EXPECT_EQ(recv_text(ctl, kDeadlineMs), "ok sent limits to 101");
  std::vector<uint8_t> lim = recv_within(s, kDeadlineMs);
  ASSERT_EQ(lim.size(), 32u);
  EXPECT_EQ(decode_header(lim).type, MSG_LIMITS);
  EXPECT_EQ((int32_t)get_le32(&lim[12]), -1);
  EXPECT_EQ(get_le32(&lim[16]), 3600u);
  send_unix(ctl, "/tmp/sim.ctl", "send 40 999");
  EXPECT_EQ(recv_text(ctl, kDeadlineMs).rfind("error:", 0), 0u);
  // A datagram with a wrong key made no channel.
  send_to(s, build_datagram("other", 555, MSG_KEEPALIVE, 555), 56111);
  EXPECT_EQ(field(sim.wait_for("rx "), "id"), "555");
  send_unix(ctl, "/tmp/sim.ctl", "send 40 555");
  EXPECT_EQ(recv_text(ctl, kDeadlineMs), "error: no datagram seen from channel 555");

  // Network check: the gateway's echo is recognised.
  send_unix(ctl, "/tmp/sim.ctl", "send net-check 101 0102");
  EXPECT_EQ(recv_text(ctl, kDeadlineMs), "ok sent net-check to 101");
  std::vector<uint8_t> check = recv_within(s, kDeadlineMs);
  ASSERT_EQ(check.size(), 34u);
  send_to(s, net_check_echo(check), 56111);
  EXPECT_EQ(field(sim.wait_for("echo "), "ok"), "1");

  // A dropped answer is given again when the request is repeated.
  send_unix(ctl, "/tmp/sim.ctl", "drop 1");
  EXPECT_EQ(recv_text(ctl, kDeadlineMs), "ok");
  send_to(s, build_datagram("k3y", 101, MSG_SIM_DATA, 1, *from_hex("a0c0000016")), 56111);
  EXPECT_FALSE(sim.wait_for("drop ").empty());
  EXPECT_TRUE(recv_within(s, 200).empty());
  send_to(s, build_datagram("k3y", 101, MSG_SIM_DATA, 2, *from_hex("a0c0000016")), 56111);
  EXPECT_FALSE(sim.wait_for("replay ").empty());
  std::vector<uint8_t> again = recv_within(s, kDeadlineMs);
  ASSERT_EQ(again.size(), 32u + 24u);
  EXPECT_EQ(to_hex(std::span<const uint8_t>(again).last(2)), "9000");

  // Held back: the answer comes no sooner than the delay.
  send_unix(ctl, "/tmp/sim.ctl", "delay 300 1");
  EXPECT_EQ(recv_text(ctl, kDeadlineMs), "ok");
  int64_t sent_at = now_ms();
  send_to(s, build_datagram("k3y", 101, MSG_KEEPALIVE, 101), 56111);
  std::vector<uint8_t> late = recv_within(s, kDeadlineMs);
  EXPECT_GE(now_ms() - sent_at, 290);
  EXPECT_EQ(late.size(), 32u);
  // Duplicated: the same answer twice.
  send_unix(ctl, "/tmp/sim.ctl", "dup 1");
  EXPECT_EQ(recv_text(ctl, kDeadlineMs), "ok");
  send_to(s, build_datagram("k3y", 101, MSG_SIM_DATA, 3, *from_hex("a0f2000016")), 56111);
  std::vector<uint8_t> first = recv_within(s, kDeadlineMs);
  std::vector<uint8_t> second = recv_within(s, kDeadlineMs);
  EXPECT_EQ(first.size(), 56u);
  EXPECT_EQ(first, second);

  sim.stop();
  std::string summary;
  for (const auto &l : sim.seen())
    if (l.rfind("summary", 0) == 0) summary = l;
  EXPECT_EQ(field(summary, "bad_digest"), "2");
  EXPECT_EQ(field(summary, "copies"), "1");
  EXPECT_EQ(field(summary, "echo_ok"), "1");
  EXPECT_EQ(field(summary, "dropped"), "1");
  EXPECT_EQ(field(summary, "delayed"), "1");
  EXPECT_EQ(field(summary, "duplicated"), "1");
  close(ctl);
  close(s);
}

TEST(SimServerProgram, SerialModeSpeaksT0AndSendsTheAtrOnReset) {
  Peer sim;
  START_OR_SKIP(sim, {VOK_SIM_SERVER, "--key", "k", "--port", "56112", "--mode", "serial",
                      "--events", "--quiet", "--no-stdin"});
  ASSERT_FALSE(sim.wait_for("ready").empty());
  int s = udp_socket();
  send_to(s, build_datagram("k", 7, MSG_SIM_RESET, 7), 56112);
  std::vector<uint8_t> atr = recv_within(s, kDeadlineMs);
  // Has to be an assertion: subspan(32) below is undefined on a shorter vector.
  ASSERT_GT(atr.size(), 32u);
  EXPECT_EQ(to_hex(std::span<const uint8_t>(atr).subspan(32)), "3b14945653494d");
  // Header alone: the procedure byte; then the data: the status.
  send_to(s, build_datagram("k", 7, MSG_SIM_DATA, 0, *from_hex("a0a4000002")), 56112);
  std::vector<uint8_t> proc = recv_within(s, kDeadlineMs);
  ASSERT_EQ(proc.size(), 33u);
  // In T=0 the card repeats the instruction byte, here A4 from the header A0 A4 00 00 02, to ask
  // for the data. The two bytes announced by the final 02 follow in the next datagram.
  EXPECT_EQ(proc[32], 0xA4);
  send_to(s, build_datagram("k", 7, MSG_SIM_DATA, 1, *from_hex("3f00")), 56112);
  std::vector<uint8_t> st = recv_within(s, kDeadlineMs);
  EXPECT_EQ(to_hex(std::span<const uint8_t>(st).subspan(32)), "9f16");
  close(s);
}

TEST(TelSimProgram, BootsALineModeModuleAndSendsEvents) {
  // Bound before the program starts, so the address exists whenever the program first sends to it.
  int chan = unix_socket("/tmp/.vok_cli1");
  Peer tel;
  START_OR_SKIP(tel, {VOK_TEL_SIM, "--lines", "1", "--boot", "contact", "--events", "--quiet",
                      "--no-stdin", "--control", "/tmp/tel.ctl"});
  ASSERT_EQ(tel.wait_for("ready"), "ready lines=1 mode=line");
  send_unix(chan, "/tmp/.vok1", "MSTATE\n");
  EXPECT_EQ(field(tel.wait_for("rx "), "text"), "MSTATE");

  // Play the channel: answer every +SIMDATA request from a virtual card.
  SimCard card(default_identity(101));
  // The boot is expected to take exactly 13 card requests. With fewer, recv_text() times out here;
  // with more, the surplus gets no answer and the boot cannot complete. A change to the boot
  // sequence has to change this count too.
  for (int i = 0; i < 13; i++) {
    std::string req = recv_text(chan, kDeadlineMs);
    ASSERT_EQ(req.rfind("+SIMDATA: \"", 0), 0u) << req;
    ASSERT_EQ(req.back(), '\n');
    // The prefix up to and including the opening quote is 11 characters long, so the hex digits
    // start at 11. With ten digits the closing quote is at 21, and 21 - 11 gives the length.
    std::string hex = req.substr(11, req.find('"', 11) - 11);
    std::vector<uint8_t> resp = card.process(*from_hex(hex));
    send_unix(chan, "/tmp/.vok1", "AT+SIMDATA=\"" + to_hex(resp) + "\"\n");
  }
  std::string boot = tel.wait_for("boot ");
  EXPECT_EQ(field(boot, "ok"), "1");
  EXPECT_EQ(field(boot, "imsi"), "001010000000101");
  EXPECT_EQ(field(boot, "iccid"), default_identity(101).iccid);

  int ctl = unix_socket("/tmp/test2.ctl");
  for (const char *cmd : {"mbusy 1", "GEXP 1 42", "simreset all"}) {
    send_unix(ctl, "/tmp/tel.ctl", cmd);
    EXPECT_EQ(recv_text(ctl, kDeadlineMs), "ok") << cmd;
  }
  // The socket keeps datagrams in order, so the three messages are read in the order of the
  // commands. The line number chooses the destination and is not passed on: "GEXP 1 42" arrives as
  // "GEXP42".
  EXPECT_EQ(recv_text(chan, kDeadlineMs), "MBUSY\n");
  EXPECT_EQ(recv_text(chan, kDeadlineMs), "GEXP42\n");
  EXPECT_EQ(recv_text(chan, kDeadlineMs), "+SIMRESET\n");
  send_unix(ctl, "/tmp/tel.ctl", "mbusy 7");
  EXPECT_EQ(recv_text(ctl, kDeadlineMs), "error: no line 7");

  // A line from another socket is reported.
  int stranger = unix_socket("/tmp/stranger");
  send_unix(stranger, "/tmp/.vok1", "MSRB\n");
  EXPECT_EQ(field(tel.wait_for("bad-sender"), "from"), "/tmp/stranger");
  close(stranger);
  close(ctl);
  close(chan);
}

// Exit status of argv run to its end with its output thrown away, or -1.
int exit_status(std::vector<std::string> argv) {
  std::vector<char *> args;
  for (auto &a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  int status;
  // A failed spawn, a failed wait and death by a signal all give -1. There is no deadline here, so
  // argv must name a program that ends by itself.
  if (rc != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(TelSimProgram, TakesAsManyLinesAsAGatewayHas) {
  Peer one;  // whether the program can be run from here at all
  START_OR_SKIP(one, {VOK_TEL_SIM, "--lines", "1", "--events", "--quiet", "--no-stdin"});
  one.stop();
  Peer tel;
  // Asserted, not skipped: the run with one line has shown that the program can start, so a
  // failure now concerns the 256 lines.
  ASSERT_TRUE(tel.start({VOK_TEL_SIM, "--lines", "256", "--events", "--quiet", "--no-stdin"}));
  std::string all = "1";
  for (int l = 2; l <= 256; l++) {
    all += ',';
    all += std::to_string(l);
  }
  EXPECT_EQ(tel.wait_for("ready"), "ready lines=" + all + " mode=line");
  tel.stop();
  // The values just outside the range 1 to 256 are both usage errors.
  for (const char *n : {"0", "257"}) EXPECT_EQ(exit_status({VOK_TEL_SIM, "--lines", n}), 2) << n;
}

TEST(SyscfgServerProgram, ServesTheLibraryClient) {
  FILE *f = fopen("/tmp/settings.conf", "w");
  ASSERT_NE(f, nullptr);
  // The comment, the blank line and the quotes are there for the parser: the listing below must
  // contain neither of the first two, and must show NAME without its quotes.
  fprintf(f, "# demo\nTELPORT=2\n\nVOK_SVR=127.0.0.1:56011\nNAME=\"a b\"\n");
  fclose(f);
  Peer cfg;
  START_OR_SKIP(cfg, {VOK_SYSCFG_SERVER, "--file", "/tmp/settings.conf", "--events"});
  ASSERT_FALSE(cfg.wait_for("ready").empty());

  const char *v = getsyscfg("TELPORT");
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v, "2");
  EXPECT_EQ(getsyscfg("MISSING"), nullptr);
  EXPECT_EQ(setsyscfg("RMSIM", "2"), 0);
  EXPECT_STREQ(getsyscfg("RMSIM"), "2");

  std::vector<std::string> listed;
  // A lambda without captures converts to a plain function pointer, so the vector has to travel
  // through the user argument.
  auto cb = [](void *user, const char *name, const char *value) {
    static_cast<std::vector<std::string> *>(user)->push_back(std::string(name) + "=" + value);
    return 0;
  };
  EXPECT_EQ(syscfg_enum(cb, &listed), 0);
  // The expected order is that of the file, with the newly set RMSIM at the end.
  EXPECT_EQ(listed, (std::vector<std::string>{"TELPORT=2", "VOK_SVR=127.0.0.1:56011", "NAME=a b",
                                               "RMSIM=2"}));
  EXPECT_EQ(syscfg_apply(), 0);
  EXPECT_EQ(syscfg_reload(), 0);
  // Saving at this point fixes what the reset returns to: RMSIM=2 is in the file by then, while
  // the TELPORT=9 set afterwards is not and gets lost.
  EXPECT_EQ(syscfg_save(), 0);
  EXPECT_EQ(setsyscfg("TELPORT", "9"), 0);
  EXPECT_EQ(syscfg_reset(), 0);  // back to the saved file
  EXPECT_STREQ(getsyscfg("TELPORT"), "2");
  EXPECT_STREQ(getsyscfg("RMSIM"), "2");
  cfg.stop();
}

// One run of a program to its end: exit status, standard output and error.
struct RunResult {
  // Stays at -1 when the program is ended by a signal, so it cannot be mistaken for an exit
  // status.
  int status = -1;
  std::string out, err;
};

// Reads both pipes side by side, because a child blocked on a full standard error would never
// finish if standard output were read to its end first. Output is appended to *r, so each run
// needs a fresh RunResult.
bool run_to_end(std::vector<std::string> argv, RunResult *r) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char *> args;
  for (auto &a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // As long as the parent held these write ends, neither pipe would reach end of file and the loop
  // would run to its deadline.
  close(out[1]);
  close(err[1]);
  if (rc == 0) {
    struct pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_count = 2;
    int64_t end = now_ms() + kDeadlineMs;
    while (open_count > 0 && now_ms() < end) {
      if (poll(p, 2, (int)(end - now_ms())) <= 0) break;
      for (int i = 0; i < 2; i++) {
        // A closed pipe is marked with fd -1, which poll() ignores. Testing revents for any bit
        // also catches a hang-up without data, where read() returns 0 and the pipe is counted as
        // finished.
        if (p[i].fd < 0 || !p[i].revents) continue;
        char tmp[4096];
        ssize_t n = read(p[i].fd, tmp, sizeof tmp);
        if (n <= 0) {
          p[i].fd = -1;
          open_count--;
        } else {
          (i == 0 ? r->out : r->err).append(tmp, (size_t)n);
        }
      }
    }
    int st = 0;
    if (waitpid(pid, &st, 0) == pid && WIFEXITED(st)) r->status = WEXITSTATUS(st);
  }
  close(out[0]);
  close(err[0]);
  // Status 127 is what a child reports when the exec itself failed, so it counts as a program that
  // could not be started.
  return rc == 0 && r->status != 127;
}

// Every tool answers --help and --version with status 0 on standard
// output, and a usage error with status 2, the reason and the usage on
// standard error (nothing on standard output).
TEST(CommandLines, HelpVersionAndUsageErrors) {
  const struct {
    const char *path, *name;
  } tools[] = {{VOK_SIM_SERVER, "vok-sim-server"},
               {VOK_TEL_SIM, "vok-tel-sim"},
               {VOK_SYSCFG_SERVER, "vok-syscfg-server"},
               {VOK_CTL, "vok-ctl"},
               {VOK_CARD_SIM, "vok-card-sim"}};
  for (const auto &t : tools) {
    SCOPED_TRACE(t.name);
    RunResult help, version, bogus;
    if (!run_to_end({t.path, "--help"}, &help))
      GTEST_SKIP() << "cannot start the program from this process (an emulated process needs "
                      "binfmt_misc for it)";
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind(std::string("usage: ") + t.name, 0), 0u) << help.out;
    EXPECT_NE(help.out.find("--version"), std::string::npos) << help.out;
    EXPECT_EQ(help.err, "");
    ASSERT_TRUE(run_to_end({t.path, "--version"}, &version));
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string(t.name) + " " + VOK_VERSION + "\n");
    ASSERT_TRUE(run_to_end({t.path, "--bogus-option"}, &bogus));
    EXPECT_EQ(bogus.status, kUsageError);
    EXPECT_EQ(bogus.out, "");
    EXPECT_NE(bogus.err.find(std::string("usage: ") + t.name), std::string::npos) << bogus.err;
  }
  // A bad value names itself before the usage.
  RunResult port;
  ASSERT_TRUE(run_to_end({VOK_SIM_SERVER, "--key", "k", "--port", "70000"}, &port));
  EXPECT_EQ(port.status, kUsageError);
  EXPECT_EQ(port.err.rfind("vok-sim-server: bad port 70000\nusage: vok-sim-server", 0), 0u)
      << port.err;
  // An argument left over is named before anything the options lack (the
  // key), and --list-readers does not hide it.
  for (std::vector<std::string> args : {std::vector<std::string>{VOK_SIM_SERVER, "stray"},
                                        {VOK_SIM_SERVER, "--key", "k", "stray"},
                                        {VOK_SIM_SERVER, "--list-readers", "stray"}}) {
    RunResult stray;
    ASSERT_TRUE(run_to_end(args, &stray));
    EXPECT_EQ(stray.status, kUsageError) << args.size();
    EXPECT_EQ(stray.err.rfind("vok-sim-server: unexpected argument \"stray\"\nusage: ", 0), 0u)
        << stray.err;
  }
  // An address that is none is named as such (not "Success", the errno of
  // no failure).
  RunResult bind;
  ASSERT_TRUE(run_to_end({VOK_SIM_SERVER, "--key", "k", "--bind", "1.2.3.4.5", "--no-stdin"}, &bind));
  EXPECT_EQ(bind.status, 1);
  EXPECT_EQ(bind.err, "vok-sim-server: cannot bind 1.2.3.4.5:56011: not an IPv4 address\n");
}

// The fault modes: every reply late, and a copy of it later still.
TEST(SyscfgServerProgram, RepliesLateAndTwiceOnRequest) {
  Peer cfg;
  START_OR_SKIP(cfg, {VOK_SYSCFG_SERVER, "--set", "TELPORT=2", "--reply-delay", "30", "--twice",
                      "40", "--events"});
  ASSERT_FALSE(cfg.wait_for("ready").empty());
  int c = unix_socket("/tmp/client");
  // The clock starts before the request goes out, so the time measured can only be longer than the
  // server's own delay, never shorter.
  int64_t t0 = now_ms();
  send_unix(c, "/tmp/.syscfg-server", "?TELPORT");
  EXPECT_EQ(recv_text(c, kDeadlineMs), ">2");
  int64_t first = now_ms() - t0;
  EXPECT_EQ(recv_text(c, kDeadlineMs), ">2");
  int64_t second = now_ms() - t0;
  EXPECT_GE(first, 28);
  // The copy is timed from the first reply, not from the request: delays of 30 and 40 put the
  // replies at about 30 and 70 ms. Both checks allow a few milliseconds less.
  EXPECT_GE(second - first, 35);
  EXPECT_EQ(field(cfg.wait_for("reply copy=1"), "text"), ">2");
  close(c);
  unlink("/tmp/client");
  cfg.stop();
}

}  // namespace
}  // namespace vt

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  // Has to come before any test runs, since the tests use fixed ports and fixed names in /tmp that
  // could otherwise clash with those of the host or of another run. If it fails, no test is
  // started.
  if (!test_ns::private_tmp_and_net()) {
    fprintf(stderr, "cannot enter private namespaces: %m\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
