// Commands for the simulated peers, one per line, from standard input and
// from an optional Unix datagram control socket (one or more lines per
// datagram).  Every command gets a reply: "ok ..." or "error: ..."; a
// control client that sent from a bound address receives it as a datagram,
// commands from standard input have it traced when it is an error.
// The command "wait MS" holds back the following commands (of any source)
// for MS milliseconds, so that a script on standard input can pace itself.
#ifndef VOK_TOOLS_CONTROL_H
#define VOK_TOOLS_CONTROL_H

#include <sys/socket.h>
#include <sys/un.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "tools/common/loop.h"

namespace vt {

// Splits a command line into blank-separated words.
std::vector<std::string> split_words(const std::string &line);

class Control {
 public:
  // Receives the words of a command (never empty) and returns the reply.
  using Handler = std::function<std::string(const std::vector<std::string> &words)>;

  Control(Loop &loop, Handler handler) : loop_(loop), handler_(std::move(handler)) {}
  ~Control();
  Control(const Control &) = delete;
  Control &operator=(const Control &) = delete;

  // Reads commands from standard input.  At the end of input a terminal
  // means "quit" (the handler gets {"quit"}); other input just ends.
  void use_stdin();
  // Binds a Unix datagram socket at `path` (an old file there is removed)
  // and reads commands from it.  False, with a message on standard error,
  // when that fails.  The file is removed again on destruction.
  bool open_socket(const std::string &path);

 private:
  struct Pending {
    std::string line;
    bool from_socket;
    struct sockaddr_un from;
    socklen_t from_len;
  };
  void on_stdin();
  void on_socket();
  void run_pending();

  Loop &loop_;
  Handler handler_;
  std::string stdin_buf_;
  int sock_ = -1;
  std::string path_;
  std::deque<Pending> pending_;
  int64_t hold_until_ = 0;
  uint64_t hold_timer_ = 0;
};

}  // namespace vt

#endif
