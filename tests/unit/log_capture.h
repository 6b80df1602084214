// Captures what is written to the log descriptor, one record per write():
// the descriptor is replaced by a Unix datagram socket for the fixture's
// lifetime, so every write() arrives as exactly one datagram.
#ifndef VOK_TESTS_LOG_CAPTURE_H
#define VOK_TESTS_LOG_CAPTURE_H

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/log/log.h"

class LogCapture {
 public:
  LogCapture() : target_(log_fd()) {
    if (socketpair(AF_UNIX, SOCK_DGRAM, 0, sock_) != 0) return;
    fcntl(sock_[0], F_SETFL, O_NONBLOCK);
    saved_ = dup(target_);
    dup2(sock_[1], target_);
  }
  ~LogCapture() {
    if (saved_ >= 0) {
      dup2(saved_, target_);
      close(saved_);
    }
    if (sock_[0] >= 0) close(sock_[0]);
    if (sock_[1] >= 0) close(sock_[1]);
  }
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  bool ok() const { return saved_ >= 0; }

  // The records written since the last call, in order.
  std::vector<std::string> writes() {
    std::vector<std::string> out;
    char buf[65536];
    for (;;) {
      ssize_t n = recv(sock_[0], buf, sizeof buf, 0);
      if (n < 0) break;
      out.emplace_back(buf, (size_t)n);
    }
    return out;
  }

  // Everything written since the last call, joined.
  std::string text() {
    std::string all;
    for (auto &w : writes()) all += w;
    return all;
  }

 private:
  int target_;
  int saved_ = -1;
  int sock_[2] = {-1, -1};
};

#endif
