// vok-syscfg-server: a stand-in for the gateway's configuration server.
//
// Serves settings from a file of NAME=value lines (# starts a comment) on
// the Unix datagram socket /tmp/.syscfg-server and answers every request
// to the address it came from:
//   ?NAME        >value, or !ERR when there is no such setting
//   NAME=VALUE   !OK (kept in memory; written to the file on %save)
//   %list        one >NAME=value datagram per setting, then !OK
//   %apply       !OK
//   %save        !OK once the file is written, !ERR when it cannot be
//   %reset       settings read again from the file, !OK
//   %reload      !OK
// --reply-delay and --twice make it late, and repeat every reply.
// See tools/README.md.
#include <getopt.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "tools/common/args.h"
#include "tools/common/program.h"
#include "tools/common/loop.h"
#include "tools/common/output.h"

namespace {

using namespace vt;

// Parses the options into one record, hands it to the server object and blocks in its event loop
// until that ends. Each datagram is read, traced with secret values masked, and then either looked
// up in or applied to an in-memory, ordered list of settings. Answers go through one function that
// sends at once or sets timers, so delays and repeats apply to error answers too. The settings
// must be loaded and the socket bound before the loop starts, because the request handler uses
// both.
constexpr const char *kDefaultSocket = "/tmp/.syscfg-server";

struct Options {
  std::string file;
  std::string socket_path = kDefaultSocket;
  // Kept in command-line order and applied one after another, so the last --set of a repeated name
  // wins.
  std::vector<std::pair<std::string, std::string>> overrides;
  bool trace_requests = false;
  bool events = false;
  // Fault modes: every reply this late, and sent a second time this long
  // after it (-1: once only), as a server that repeats its datagrams does.
  int reply_delay_ms = 0;
  // Zero is a real setting here, a copy with no extra wait, which is why "off" has to be negative.
  int twice_ms = -1;
};

// Names are unique and keep the position of their first appearance. That order is what a listing
// and a saved file show. Lookups are linear scans.
class Settings {
 public:
  // Reads NAME=value lines; false when the file cannot be opened.
  bool load(const std::string &path) {
    // Cleared before the open, so a failed load leaves no settings rather than the old ones.
    items_.clear();
    FILE *f = fopen(path.c_str(), "r");
    if (!f) return false;
    char buf[1024];
    while (fgets(buf, sizeof buf, f)) {
      std::string line = buf;
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      size_t start = line.find_first_not_of(" \t");
      if (start == std::string::npos || line[start] == '#') continue;
      // The first '=' splits the line, so A=b=c gives the name A and the value b=c. Lines without
      // '=' or with nothing before it are skipped silently.
      size_t eq = line.find('=', start);
      if (eq == std::string::npos || eq == start) continue;
      std::string name = line.substr(start, eq - start);
      while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
      // Only the name loses blanks around it. In "A = b" the name is A and the value is " b" with
      // its leading space; quotes are removed only when they are the very first and last
      // characters.
      std::string value = line.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      set(name, value);
    }
    fclose(f);
    return true;
  }

  // Writes the settings in their order; the old file is replaced whole.
  bool save(const std::string &path) const {
    // The temporary file sits beside the target, so the rename stays within one file system and a
    // reader sees either the old or the new content, never a part of it.
    std::string tmp = path + ".tmp";
    FILE *f = fopen(tmp.c_str(), "w");
    if (!f) return false;
    for (const auto &[name, value] : items_) fprintf(f, "%s=%s\n", name.c_str(), value.c_str());
    // Data is forced to disk before the rename; otherwise a crash could leave the new name on an
    // incomplete file.
    bool ok = fflush(f) == 0 && fsync(fileno(f)) == 0;
    // fclose comes first in the expression so that it runs even when the flush failed. Any failure
    // keeps the old file in place.
    ok = fclose(f) == 0 && ok;
    return ok && rename(tmp.c_str(), path.c_str()) == 0;
  }

  // Null means no such setting; an empty value is a valid pointer to an empty string. The pointer
  // is good only until the list next changes, so callers copy the value right away.
  const std::string *get(const std::string &name) const {
    for (const auto &item : items_)
      if (item.first == name) return &item.second;
    return nullptr;
  }

  void set(const std::string &name, const std::string &value) {
    for (auto &item : items_) {
      if (item.first == name) {
        item.second = value;
        return;
      }
    }
    items_.emplace_back(name, value);
  }

  const std::vector<std::pair<std::string, std::string>> &items() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

class Server {
 public:
  explicit Server(Options opt) : opt_(std::move(opt)) {}
  int run();

 private:
  void on_request();
  void reply(const struct sockaddr_un &to, socklen_t len, const std::string &text);
  void send_reply(const struct sockaddr_un &to, socklen_t len, const std::string &text, bool copy);
  void load();
  std::string shown(const std::string &text) const;

  Options opt_;
  Loop loop_;
  Settings settings_;
  int sock_ = -1;
  // Requests from unnamed sockets are counted in both.
  unsigned requests_ = 0, unanswerable_ = 0;
};

void Server::load() {
  // An unreadable file is reported but does not stop the server, which goes on with the overrides
  // alone. With no file given the list is not cleared.
  if (!opt_.file.empty() && !settings_.load(opt_.file))
    fprintf(stderr, "vok-syscfg-server: cannot read %s: %m\n", opt_.file.c_str());
  // Applied after the file so that they win over it. They become ordinary settings, so a save
  // writes them out too.
  for (const auto &[name, value] : opt_.overrides) settings_.set(name, value);
}

// Values of secret settings (a name holding KEY, PASS or SECRET) are not
// shown in traces; everything else is.
bool secret_name(const std::string &name) {
  // The match is case-sensitive and may be anywhere in the name: MONKEY counts as secret, wifi_key
  // does not.
  return name.find("KEY") != std::string::npos || name.find("PASS") != std::string::npos ||
         name.find("SECRET") != std::string::npos;
}

// Takes requests and replies alike, and changes only what is displayed, not what is sent. For
// ">WIFI_KEY=abc" the name starts at 1 and '=' is at 9, which gives ">WIFI_KEY=(hidden)".
std::string Server::shown(const std::string &text) const {
  if (text.empty()) return text;
  size_t start = text[0] == '>' || text[0] == '?' ? 1 : 0;
  size_t eq = text.find('=', start);
  std::string name = text.substr(start, eq == std::string::npos ? std::string::npos : eq - start);
  if (text[0] == '>' && eq == std::string::npos) {
    // A plain read answer: look for the setting that has this value.
    for (const auto &[n, v] : settings_.items())
      if (secret_name(n) && ">" + v == text) return ">(hidden)";
    return text;
  }
  if (eq != std::string::npos && secret_name(name)) return text.substr(0, eq + 1) + "(hidden)";
  return text;
}

void Server::send_reply(const struct sockaddr_un &to, socklen_t len, const std::string &text,
                        bool copy) {
  const char *tag = copy ? " (copy)" : "";
  // A failed send is traced even without --trace, and is neither retried nor reported as a reply
  // event.
  if (sendto(sock_, text.data(), text.size(), 0, (const struct sockaddr *)&to, len) < 0) {
    trace("   reply %s%s not delivered: %m", shown(text).c_str(), tag);
    return;
  }
  if (opt_.trace_requests) trace("   -> %s%s", shown(text).c_str(), tag);
  event("reply copy=%d text=%s", copy ? 1 : 0, shown(text).c_str());
}

void Server::reply(const struct sockaddr_un &to, socklen_t len, const std::string &text) {
  // Timers fire in the order they were set for the same moment, so the
  // replies of a listing keep their order.
  if (opt_.reply_delay_ms > 0)
    loop_.after(opt_.reply_delay_ms, [this, to, len, text] { send_reply(to, len, text, false); });
  else
    send_reply(to, len, text, false);
  // Both timers start now, so the copy's wait includes the first delay: with 200 and 50 the reply
  // leaves after 200 ms and the copy after 250. Address and text are captured by value because the
  // caller's are gone by then.
  if (opt_.twice_ms >= 0)
    loop_.after(opt_.reply_delay_ms + opt_.twice_ms,
                [this, to, len, text] { send_reply(to, len, text, true); });
}

void Server::on_request() {
  char buf[1024];
  struct sockaddr_un from = {};
  socklen_t flen = sizeof from;
  // One call takes one datagram. Bytes beyond the buffer are dropped by the kernel, and an empty
  // datagram goes on to be answered as a bad request.
  ssize_t n = recvfrom(sock_, buf, sizeof buf, 0, (struct sockaddr *)&from, &flen);
  if (n < 0) return;
  std::string req(buf, (size_t)n);
  // A NUL ends the request, as it ends a C string.
  if (req.find('\0') != std::string::npos) req.resize(req.find('\0'));
  requests_++;
  // Length of the sender's path as the kernel reported it. It bounds the reads below, since the
  // path need not end in a NUL. A leading NUL marks an abstract address, shown with '@' in its
  // place.
  size_t room = flen > offsetof(struct sockaddr_un, sun_path)
                    ? flen - offsetof(struct sockaddr_un, sun_path) : 0;
  std::string who = room == 0 ? "(unnamed)"
                    : from.sun_path[0] ? std::string(from.sun_path, strnlen(from.sun_path, room))
                                       : "@" + std::string(from.sun_path + 1,
                                                           strnlen(from.sun_path + 1, room - 1));
  if (opt_.trace_requests) trace("<- %s: %s", who.c_str(), shown(req).c_str());
  event("request from=%s text=%s", who.c_str(), shown(req).c_str());
  // Only the address family came back, so there is nowhere to reply. Returning here also means
  // that an assignment from such a sender is not applied.
  if (flen <= sizeof(sa_family_t)) {
    unanswerable_++;
    trace("   request from an unnamed socket cannot be answered: %s", shown(req).c_str());
    return;
  }
  if (!req.empty() && req[0] == '?') {
    const std::string *v = settings_.get(req.substr(1));
    reply(from, flen, v ? ">" + *v : "!ERR no such setting");
    return;
  }
  if (!req.empty() && req[0] == '%') {
    if (req == "%list") {
      for (const auto &[name, value] : settings_.items()) {
        // Quoted so that blanks in the value survive; the text a b is listed as NAME="a b". The
        // value is copied into the reply now, so a delayed listing shows the settings as they were
        // when asked for.
        bool quote = value.find(' ') != std::string::npos || (!value.empty() && value[0] == '"');
        reply(from, flen, ">" + name + "=" + (quote ? "\"" + value + "\"" : value));
      }
      reply(from, flen, "!OK");
    } else if (req == "%apply" || req == "%reload") {
      reply(from, flen, "!OK");
    } else if (req == "%save") {
      // Without a settings file there is nowhere to save, which is answered as an error.
      bool ok = !opt_.file.empty() && settings_.save(opt_.file);
      if (!ok) trace("   cannot save the settings to %s", opt_.file.c_str());
      reply(from, flen, ok ? "!OK" : "!ERR cannot save");
    } else if (req == "%reset") {
      // Overrides are put back as well, so a --set value returns even if a client had changed it.
      load();
      reply(from, flen, "!OK");
    } else {
      reply(from, flen, "!ERR unknown command");
    }
    return;
  }
  size_t eq = req.find('=');
  if (eq == std::string::npos || eq == 0) {
    reply(from, flen, "!ERR bad request");
    return;
  }
  // Split at the first '=', so the value may hold more of them, and "NAME=" stores an empty value.
  settings_.set(req.substr(0, eq), req.substr(eq + 1));
  reply(from, flen, "!OK");
}

int Server::run() {
  load();
  struct sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  // An equal length is refused too, which keeps one byte of the zeroed array as the terminating
  // NUL.
  if (opt_.socket_path.size() >= sizeof a.sun_path) {
    fprintf(stderr, "vok-syscfg-server: socket path too long\n");
    return 1;
  }
  memcpy(a.sun_path, opt_.socket_path.c_str(), opt_.socket_path.size());
  sock_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // A socket file left by an earlier run would make bind fail with "address in use".
  unlink(opt_.socket_path.c_str());
  if (sock_ < 0 || bind(sock_, (struct sockaddr *)&a, sizeof a) != 0) {
    fprintf(stderr, "vok-syscfg-server: cannot bind %s: %m\n", opt_.socket_path.c_str());
    return 1;
  }
  loop_.watch(sock_, [this](short) { on_request(); });
  trace("configuration server on %s with %zu settings%s%s", opt_.socket_path.c_str(),
        settings_.items().size(), opt_.file.empty() ? "" : " from ", opt_.file.c_str());
  event("ready socket=%s settings=%zu", opt_.socket_path.c_str(), settings_.items().size());
  loop_.run();
  trace("summary: %u requests, %u from unnamed sockets", requests_, unanswerable_);
  event("summary requests=%u unanswerable=%u", requests_, unanswerable_);
  close(sock_);
  // Closing the socket does not remove its name from the file system.
  unlink(opt_.socket_path.c_str());
  return 0;
}

void usage(FILE *out) {
  fprintf(out,
          "usage: vok-syscfg-server [options]\n"
          "  --file FILE        settings file of NAME=value lines (written on %%save)\n"
          "  --set NAME=VALUE   a setting in addition to (or instead of) the file's\n"
          "  --socket PATH      socket to serve on (/tmp/.syscfg-server)\n"
          "  --trace            show every request and reply\n"
          "  --events           one parseable line per request and reply on stdout\n"
          "  --reply-delay MS   send every reply MS milliseconds late\n"
          "  --twice MS         send every reply a second time, MS milliseconds after it\n"
          "  --help, --version  print this text, or the version, and exit\n");
}

const Program kProgram = {"vok-syscfg-server", usage};

// One option of vok-syscfg-server's (parse_options()).
int take_option(Options &opt, int c, const char *arg) {
  switch (c) {
    case 'f': opt.file = arg; return kOptionTaken;
    case 's': {
      const char *eq = strchr(arg, '=');
      if (!eq || eq == arg) return usage_error(kProgram, "--set needs NAME=VALUE");
      opt.overrides.emplace_back(std::string(arg, (size_t)(eq - arg)), std::string(eq + 1));
      return kOptionTaken;
    }
    case 'S': opt.socket_path = arg; return kOptionTaken;
    case 't': opt.trace_requests = true; return kOptionTaken;
    case 'e': opt.events = true; return kOptionTaken;
    case 'd':
    case '2': {
      char *end = nullptr;
      long ms = strtol(arg, &end, 10);
      if (end == arg || *end || ms < 0 || ms > 60000)
        return usage_error(kProgram, "--%s needs a number of milliseconds from 0 to 60000",
                           c == 'd' ? "reply-delay" : "twice");
      (c == 'd' ? opt.reply_delay_ms : opt.twice_ms) = (int)ms;
      return kOptionTaken;
    }
    default: return kOptionUnknown;
  }
}

}  // namespace

int main(int argc, char **argv) {
  Options opt;
  static const struct option longopts[] = {
      {"file", required_argument, nullptr, 'f'},        {"set", required_argument, nullptr, 's'},
      {"socket", required_argument, nullptr, 'S'},      {"trace", no_argument, nullptr, 't'},
      {"events", no_argument, nullptr, 'e'},            {"twice", required_argument, nullptr, '2'},
      {"reply-delay", required_argument, nullptr, 'd'}, {nullptr, 0, nullptr, 0}};
  int status = parse_options(kProgram, argc, argv, "f:s:S:ted:2:", longopts, nullptr,
                             [&opt](int c, const char *arg) { return take_option(opt, c, arg); });
  if (status != kOptionsParsed) return status;
  output_init("syscfg", opt.events, false);
  Server server(std::move(opt));
  return server.run();
}
