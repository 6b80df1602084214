// Command input of the simulated peers.
#include "tools/common/control.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "tools/common/output.h"

namespace vt {

// Collects command lines from standard input and a datagram socket in one queue, which
// run_pending() works off in order of arrival. It splits each line into words, handles "wait"
// itself and passes other commands to the handler. Replies go back to the socket's sender, or into
// the trace when a line without a return address failed. A hold stops the queue for both sources
// until a loop timer resumes it.
std::vector<std::string> split_words(const std::string &line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) i++;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') i++;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

Control::~Control() {
  if (sock_ >= 0) {
    close(sock_);
    unlink(path_.c_str());
  }
}

void Control::use_stdin() {
  loop_.watch(0, [this](short) { on_stdin(); });
}

bool Control::open_socket(const std::string &path) {
  struct sockaddr_un addr;
  // An equal length is refused too: the zeroed structure must keep one byte to end the path.
  if (path.size() >= sizeof addr.sun_path) {
    fprintf(stderr, "control socket path too long: %s\n", path.c_str());
    return false;
  }
  int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    perror("control socket");
    return false;
  }
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path.c_str(), path.size());
  // bind() fails on an existing file, such as one left by an earlier run.
  unlink(path.c_str());
  if (bind(s, (struct sockaddr *)&addr, sizeof addr) != 0) {
    fprintf(stderr, "control socket %s: %s\n", path.c_str(), strerror(errno));
    close(s);
    return false;
  }
  sock_ = s;
  path_ = path;
  loop_.watch(s, [this](short) { on_socket(); });
  return true;
}

void Control::on_stdin() {
  char buf[1024];
  ssize_t n = read(0, buf, sizeof buf);
  if (n <= 0) {
    // End of input stays readable, so a watch left in place would fire at every turn of the loop.
    loop_.unwatch(0);
    // Queued rather than run at once, so commands held back by "wait" still come before it.
    if (isatty(0)) pending_.push_back({"quit", false, {}, 0});
    run_pending();
    return;
  }
  stdin_buf_.append(buf, (size_t)n);
  size_t nl;
  // A read may end inside a line: from "ab\ncd" this queues "ab" and keeps "cd" for the next read.
  while ((nl = stdin_buf_.find('\n')) != std::string::npos) {
    pending_.push_back({stdin_buf_.substr(0, nl), false, {}, 0});
    stdin_buf_.erase(0, nl + 1);
  }
  run_pending();
}

void Control::on_socket() {
  char buf[2048];
  Pending p{};
  p.from_socket = true;
  p.from_len = sizeof p.from;
  ssize_t n = recvfrom(sock_, buf, sizeof buf - 1, 0, (struct sockaddr *)&p.from, &p.from_len);
  if (n < 0) return;
  std::string text(buf, (size_t)n);
  size_t start = 0;
  // With "a\n" the last round starts at the text's end and yields an empty piece, which the word
  // test drops.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    p.line = text.substr(start, nl - start);
    if (!split_words(p.line).empty()) pending_.push_back(p);
    start = nl + 1;
  }
  run_pending();
}

void Control::run_pending() {
  while (!pending_.empty()) {
    int64_t now = now_ms();
    if (now < hold_until_) {
      // Lines arriving during a hold also get here; one timer is enough for all of them.
      if (!hold_timer_)
        hold_timer_ = loop_.after(hold_until_ - now, [this] {
          hold_timer_ = 0;
          run_pending();
        });
      return;
    }
    Pending p = std::move(pending_.front());
    pending_.pop_front();
    std::vector<std::string> words = split_words(p.line);
    if (words.empty() || words[0][0] == '#') continue;
    std::string reply;
    if (words[0] == "wait") {
      long ms = words.size() > 1 ? strtol(words[1].c_str(), nullptr, 10) : 0;
      hold_until_ = now_ms() + (ms > 0 ? ms : 0);
      reply = "ok";
    } else {
      reply = handler_(words);
    }
    if (p.from_socket && p.from_len > sizeof(sa_family_t)) {
      // Without MSG_DONTWAIT a client that does not read its replies could block the whole loop.
      sendto(sock_, reply.data(), reply.size(), MSG_DONTWAIT, (struct sockaddr *)&p.from,
             p.from_len);
    } else if (reply.rfind("error", 0) == 0) {
      trace("%s: %s", p.line.c_str(), reply.c_str());
    }
  }
}

}  // namespace vt
