// The test's own stand-ins for the service's peers: the SIM server (a UDP
// socket), the telephony process (Unix datagram sockets /tmp/.vok%d), the
// configuration server (/tmp/.syscfg-server, answered from a thread) and
// the modules behind the serial ports (pseudo-terminal masters).
#ifndef VOK_TESTS_SYSTEM_SYS_PEERS_H
#define VOK_TESTS_SYSTEM_SYS_PEERS_H

#include <netinet/in.h>
#include <termios.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/system/sys_wire.h"

namespace sys {

struct Datagram {
  Bytes bytes;
  uint16_t from_port = 0;     // UDP source port (host order)
  std::string from_addr;      // UDP source address, or the Unix path
  int64_t t_us = 0;           // kernel receive time (wall clock)
};

// A UDP socket on 127.0.0.x:port standing for the SIM server.
class UdpPeer {
 public:
  ~UdpPeer();
  bool open(const char *addr, uint16_t port);
  // Next datagram within timeout_ms, or nothing.
  std::optional<Datagram> recv(int timeout_ms);
  bool send_to(const Bytes &b, uint16_t port, const char *addr = "127.0.0.1");
  uint16_t port() const { return port_; }
  int fd() const { return fd_; }
  // Every datagram received so far (for checks over the whole run).
  const std::vector<Datagram> &history() const { return history_; }
 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::vector<Datagram> history_;
};

// The telephony process of one line: bound to /tmp/.vok<line>, talking to
// the channel's /tmp/.vok_cli<line>.
class TelPeer {
 public:
  ~TelPeer();
  bool open(int line, const std::string &path = "");
  std::optional<Datagram> recv(int timeout_ms);
  // Sends raw bytes (one datagram) to the line's channel socket.
  bool send(const std::string &text);
  const std::vector<Datagram> &history() const { return history_; }
  int line() const { return line_; }
 private:
  int fd_ = -1;
  int line_ = 0;
  std::string path_;
  std::vector<Datagram> history_;
};

// The configuration server: answers "?NAME" with ">value" or "!ERR", to
// the address the request came from.  It can misbehave on demand: answer a
// name late (so that replies overtake each other), read requests without
// answering them, or stop reading its socket (requests pile up in the
// kernel's queue until it is full).
class CfgServer {
 public:
  ~CfgServer();
  bool start();
  void stop();
  void set(const std::string &name, const std::string &value);
  void erase(const std::string &name);
  // Answers requests for name ms after they came (0: at once again).
  void delay(const std::string &name, int ms);
  // Off: requests are read and recorded, and never answered.
  void set_answering(bool on);
  // Off: the socket is not read at all.
  void set_reading(bool on);
  // Names asked for so far, in order.
  std::vector<std::string> asked();
  size_t asked_count(const std::string &name);
  // Requests for name that reached the socket before t_us (kernel time
  // stamps, wall clock as now_us()), read or still queued.
  size_t asked_before(const std::string &name, int64_t t_us);
 private:
  struct Due {
    int64_t at_ms;
    std::string reply;
    std::vector<uint8_t> to;  // the sender's address as received
  };
  void run();
  void wake();
  void send_due();
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, std::string> values_;
  std::map<std::string, int> delays_;
  std::vector<Due> due_;
  bool answering_ = true;
  std::atomic<bool> reading_{true};
  std::vector<std::string> asked_;
  std::vector<int64_t> asked_at_;  // kernel receive stamps of asked_
};

// A pseudo-terminal whose slave is bind-mounted at a serial-port path; the
// test holds the master, i.e. plays the module.
class Pty {
 public:
  ~Pty();
  // Opens a new pair and binds the slave at dev (e.g. "/dev/ttyS5").
  bool open(const std::string &dev);
  // Closes the master (the slave side sees a hang-up) and leaves the
  // bind in place.
  void hang_up();
  bool write_bytes(const Bytes &b);
  // Reads until n bytes came or the deadline passed; stamps[i] is the
  // time each byte was read.
  Bytes read_bytes(size_t n, int timeout_ms, std::vector<int64_t> *stamps = nullptr);
  // Settings of the slave as the service left them.
  bool termios_of(struct termios *t);
  int master() const { return master_; }
  const std::string &error() const { return error_; }
  const std::string &slave() const { return slave_; }
 private:
  int master_ = -1;
  std::string slave_, dev_, error_;
};

// One request to the service's status socket at path; the answer up to the
// service's close, or "" when it did not connect or close in time.
std::string status_request(const std::string &path, const std::string &request,
                           int timeout_ms = 3000);

// Reads from all the ptys at once until each has n bytes or the deadline
// passed: got[i] holds what ptys[i] gave, stamps[i][j] (when asked for) the
// time its byte j was read.  One poll over all of them, so that a slow line
// does not delay reading the others.
std::vector<Bytes> read_all_bytes(const std::vector<Pty *> &ptys, size_t n, int timeout_ms,
                                  std::vector<std::vector<int64_t>> *stamps = nullptr);

}  // namespace sys

#endif
