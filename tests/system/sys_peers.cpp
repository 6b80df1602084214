/*
 * Plays the far ends of the service's sockets and serial ports and records what arrives, with
 * times. Datagram sockets share one receive path that takes the arrival time from the kernel, so a
 * slow reader does not distort it. The configuration server answers from its own thread, which
 * shares its tables with the callers under a mutex and is woken through a pipe. Terminal reads and
 * writes are bounded by deadlines and may give partial results. Each peer has to be opened or
 * started before it is used.
 */
#include "tests/system/sys_peers.h"

#include <algorithm>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "tests/system/sys_proc.h"

namespace sys {

namespace {

// Receives one datagram without waiting: its length (or -1 as recvmsg), the
// sender's address as received, and the kernel's time stamp of its arrival
// (now when there is none, see stamp_on()).
ssize_t recv_with_stamp(int fd, void *buf, size_t size, struct sockaddr_storage *from,
                        socklen_t *from_len, int64_t *stamp_us) {
  char ctl[256];
  struct iovec iov = {buf, size};
  struct msghdr m;
  memset(&m, 0, sizeof m);
  // The name length goes in as the capacity and comes back as the real address length, which
  // callers need to tell unnamed and abstract senders apart.
  m.msg_name = from;
  m.msg_namelen = sizeof *from;
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = ctl;
  m.msg_controllen = sizeof ctl;
  // Does not block even if the datagram that poll() announced is gone, so the caller's deadline
  // holds.
  ssize_t n = recvmsg(fd, &m, MSG_DONTWAIT);
  if (n < 0) return n;
  *from_len = m.msg_namelen;
  *stamp_us = now_us();
  // Replaces the fallback time by the kernel's: 2 s and 5000700 ns become 2005000 microseconds.
  // The copy avoids relying on the alignment of the control data.
  for (struct cmsghdr *c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      struct timespec ts;
      memcpy(&ts, CMSG_DATA(c), sizeof ts);
      *stamp_us = (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
    }
  }
  return n;
}

// Receives one datagram with its kernel time stamp.
std::optional<Datagram> recv_stamped(int fd, int timeout_ms, bool unix_sock) {
  if (fd < 0) return std::nullopt;
  // The deadline is fixed once, so interrupted or empty rounds do not extend the wait.
  int64_t end = now_ms() + timeout_ms;
  for (;;) {
    int left = (int)(end - now_ms());
    // A negative timeout would make poll() wait forever. Clamped to 0, it still picks up a
    // datagram that is already queued.
    if (left < 0) left = 0;
    struct pollfd p = {fd, POLLIN, 0};
    int r = poll(&p, 1, left);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    uint8_t buf[4096];
    struct sockaddr_storage from;
    socklen_t from_len = 0;
    Datagram d;
    ssize_t n = recv_with_stamp(fd, buf, sizeof buf, &from, &from_len, &d.t_us);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return std::nullopt;
    }
    // An empty datagram is a valid result with no bytes, different from nothing received. Content
    // beyond the 4096-byte buffer is cut off by the kernel.
    d.bytes.assign(buf, buf + n);
    if (unix_sock) {
      auto *un = reinterpret_cast<struct sockaddr_un *>(&from);
      // An unbound sender has no path bytes, so its address stays empty. The length is bounded
      // because the kernel need not end the path with a NUL. An abstract name begins with a NUL
      // and also gives an empty string here.
      if (from_len > offsetof(struct sockaddr_un, sun_path))
        d.from_addr.assign(un->sun_path, strnlen(un->sun_path, from_len - offsetof(struct sockaddr_un, sun_path)));
    } else {
      auto *in = reinterpret_cast<struct sockaddr_in *>(&from);
      char a[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &in->sin_addr, a, sizeof a);
      d.from_addr = a;
      d.from_port = ntohs(in->sin_port);
    }
    return d;
  }
}

// Has the kernel attach the arrival time to each datagram. The result is not checked, as
// recv_with_stamp() falls back to the current time.
void stamp_on(int fd) {
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
}

struct sockaddr_un unix_addr(const std::string &path) {
  struct sockaddr_un a;
  memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  // Copies at most one byte less than the field holds, so the zeroed structure keeps a final NUL;
  // a longer path is cut.
  strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  return a;
}

}  // namespace

// ---------------------------------------------------------------- UdpPeer

UdpPeer::~UdpPeer() {
  if (fd_ >= 0) close(fd_);
}

bool UdpPeer::open(const char *addr, uint16_t port) {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  int one = 1;
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Asks for 1 MiB of queue, so that bursts can wait in the kernel while the test is busy
  // elsewhere. The kernel may grant less.
  int big = 1 << 20;
  setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  stamp_on(fd_);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, addr, &a.sin_addr);
  if (bind(fd_, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0) return false;
  socklen_t len = sizeof a;
  // Reads the port back, because binding to port 0 lets the kernel choose one.
  getsockname(fd_, reinterpret_cast<struct sockaddr *>(&a), &len);
  port_ = ntohs(a.sin_port);
  return true;
}

std::optional<Datagram> UdpPeer::recv(int timeout_ms) {
  auto d = recv_stamped(fd_, timeout_ms, false);
  // Only datagrams taken through recv() enter the history; those still queued in the kernel are
  // not in it.
  if (d) history_.push_back(*d);
  return d;
}

bool UdpPeer::send_to(const Bytes &b, uint16_t port, const char *addr) {
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, addr, &a.sin_addr);
  // Sent from the bound socket, so the receiver sees port_ as the source. True means the whole
  // datagram was accepted, not that it was delivered.
  return sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<struct sockaddr *>(&a), sizeof a) ==
         (ssize_t)b.size();
}

// ---------------------------------------------------------------- TelPeer

TelPeer::~TelPeer() {
  if (fd_ >= 0) close(fd_);
  // Closing a Unix socket leaves its file behind, so the path is removed separately.
  if (!path_.empty()) unlink(path_.c_str());
}

bool TelPeer::open(int line, const std::string &path) {
  line_ = line;
  path_ = path.empty() ? "/tmp/.vok" + std::to_string(line) : path;
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  stamp_on(fd_);
  int big = 1 << 20;
  setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  // A file left at this path would make bind() fail with "address in use".
  unlink(path_.c_str());
  struct sockaddr_un a = unix_addr(path_);
  return bind(fd_, reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 0;
}

std::optional<Datagram> TelPeer::recv(int timeout_ms) {
  auto d = recv_stamped(fd_, timeout_ms, true);
  if (d) history_.push_back(*d);
  return d;
}

bool TelPeer::send(const std::string &text) {
  struct sockaddr_un a = unix_addr("/tmp/.vok_cli" + std::to_string(line_));
  return sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<struct sockaddr *>(&a),
                sizeof a) == (ssize_t)text.size();
}

// ---------------------------------------------------------------- CfgServer

CfgServer::~CfgServer() { stop(); }

bool CfgServer::start() {
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  unlink("/tmp/.syscfg-server");
  struct sockaddr_un a = unix_addr("/tmp/.syscfg-server");
  if (bind(fd_, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0) return false;
  stamp_on(fd_);
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  // Started last, when the socket and the pipe exist, since the thread uses both without a lock.
  // Requests sent after the bind wait in the socket's queue until it runs.
  thread_ = std::thread(&CfgServer::run, this);
  return true;
}

void CfgServer::stop() {
  if (thread_.joinable()) {
    // The byte 'x' ends the thread, while the 'w' from wake() only makes it look at its state
    // again. The pipe is non-blocking, so the caller cannot get stuck here.
    if (write(wake_[1], "x", 1) != 1) {
    }
    thread_.join();
  }
  // Closed only after the join, because the thread polls and reads this descriptor until it ends.
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
    unlink("/tmp/.syscfg-server");
  }
  for (int &w : wake_)
    if (w >= 0) {
      close(w);
      w = -1;
    }
  std::lock_guard<std::mutex> g(mu_);
  // Delayed replies are dropped, while values, delays and the list of requests survive a stop and
  // a new start.
  due_.clear();
}

void CfgServer::wake() {
  if (wake_[1] >= 0 && write(wake_[1], "w", 1) != 1) {
  }
}

void CfgServer::set(const std::string &name, const std::string &value) {
  std::lock_guard<std::mutex> g(mu_);
  // Applies to requests handled from now on; a delayed reply already queued keeps the value it was
  // built with.
  values_[name] = value;
}

void CfgServer::erase(const std::string &name) {
  std::lock_guard<std::mutex> g(mu_);
  values_.erase(name);
}

void CfgServer::delay(const std::string &name, int ms) {
  std::lock_guard<std::mutex> g(mu_);
  delays_[name] = ms;
}

void CfgServer::set_answering(bool on) {
  std::lock_guard<std::mutex> g(mu_);
  answering_ = on;
}

void CfgServer::set_reading(bool on) {
  // The thread may be asleep in a poll() set up with the old value, so it has to be woken to build
  // a new one. Before start() the wake does nothing.
  reading_ = on;
  wake();
}

std::vector<std::string> CfgServer::asked() {
  std::lock_guard<std::mutex> g(mu_);
  return asked_;
}

size_t CfgServer::asked_count(const std::string &name) {
  std::lock_guard<std::mutex> g(mu_);
  return std::count(asked_.begin(), asked_.end(), name);
}

size_t CfgServer::asked_before(const std::string &name, int64_t t_us) {
  std::lock_guard<std::mutex> g(mu_);
  size_t n = 0;
  // asked_ and asked_at_ run in parallel. The stamp is the arrival time, so a request that arrived
  // at 900 and was read at 1200 counts for a t_us of 1000.
  for (size_t i = 0; i < asked_.size(); i++) n += asked_[i] == name && asked_at_[i] < t_us;
  return n;
}

void CfgServer::send_due() {
  // Due replies are moved out under the lock and sent after it is released, so callers of the
  // setters do not wait for the sends. Replies due in the same pass go out in the order they were
  // queued.
  std::vector<Due> ready;
  {
    std::lock_guard<std::mutex> g(mu_);
    int64_t now = now_ms();
    for (auto it = due_.begin(); it != due_.end();) {
      if (it->at_ms <= now) {
        ready.push_back(*it);
        it = due_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const Due &d : ready)
    sendto(fd_, d.reply.data(), d.reply.size(), MSG_DONTWAIT,
           reinterpret_cast<const struct sockaddr *>(d.to.data()), (socklen_t)d.to.size());
}

void CfgServer::run() {
  for (;;) {
    // -1 sleeps until something happens. With replies due in 300 and 120 ms the wait becomes 120.
    int wait = -1;
    {
      std::lock_guard<std::mutex> g(mu_);
      for (const Due &d : due_) {
        int left = (int)std::max<int64_t>(0, d.at_ms - now_ms());
        if (wait < 0 || left < wait) wait = left;
      }
    }
    // With reading off, no input is requested on the socket and requests stay in the kernel's
    // queue. The pipe is still watched, so reading can be turned on again or the thread ended.
    struct pollfd p[2] = {{wake_[0], POLLIN, 0}, {fd_, (short)(reading_ ? POLLIN : 0), 0}};
    if (poll(p, 2, wait) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[0].revents) {
      char c[16];
      ssize_t k = read(wake_[0], c, sizeof c);
      // Bytes beyond the 16 read here stay in the pipe and end the next poll() at once, so an 'x'
      // behind many wake bytes is still found.
      if (k > 0 && memchr(c, 'x', (size_t)k)) return;
    }
    // Done on each pass before a new request is read, so a steady stream of requests does not hold
    // back overdue replies.
    send_due();
    if (!(p[1].revents & POLLIN)) continue;
    // The sender's address exactly as received (an abstract name starts
    // with a NUL), and the kernel's stamp of when the request was queued.
    char buf[1024];
    struct sockaddr_storage from;
    socklen_t flen = 0;
    int64_t queued_at = 0;
    ssize_t n = recv_with_stamp(fd_, buf, sizeof buf, &from, &flen, &queued_at);
    if (n <= 0) continue;
    std::string req(buf, (size_t)n), reply;
    int delay = 0;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (req[0] == '?') {
        std::string name = req.substr(1);
        // Recorded before answering_ is looked at, so unanswered requests are counted too.
        asked_.push_back(name);
        asked_at_.push_back(queued_at);
        auto it = values_.find(name);
        // A name set to an empty value gives ">" alone, which differs from the "!ERR" of an
        // unknown name.
        reply = it == values_.end() ? "!ERR" : ">" + it->second;
        auto d = delays_.find(name);
        if (d != delays_.end()) delay = d->second;
      } else {
        reply = "!ERR";
      }
      if (!answering_) continue;
      if (delay > 0) {
        // The address is copied with its exact length, because `from` lives only for this pass and
        // the length is part of an abstract name.
        const uint8_t *to = reinterpret_cast<const uint8_t *>(&from);
        due_.push_back({now_ms() + delay, reply, std::vector<uint8_t>(to, to + flen)});
        continue;
      }
    }
    // If the requester's queue is full, the reply is lost rather than stalling the thread.
    sendto(fd_, reply.data(), reply.size(), MSG_DONTWAIT, reinterpret_cast<struct sockaddr *>(&from), flen);
  }
}

// ---------------------------------------------------------------- Pty

Pty::~Pty() {
  if (master_ >= 0) close(master_);
  // The bind outlives hang_up(), so it is removed here even if the master is already closed.
  if (!dev_.empty()) unbind(dev_);
}

bool Pty::open(const std::string &dev) {
  if (master_ >= 0) close(master_);
  auto fail = [this](const char *step) {
    error_ = std::string(step) + ": " + strerror(errno);
    return false;
  };
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0) return fail("posix_openpt");
  // The slave cannot be opened until the master has been granted and unlocked, so both steps come
  // before the bind that exposes it.
  if (grantpt(master_) != 0) return fail("grantpt");
  if (unlockpt(master_) != 0) return fail("unlockpt");
  char name[128];
  if (ptsname_r(master_, name, sizeof name) != 0) return fail("ptsname");
  slave_ = name;
  dev_ = dev;
  // Keep the master non-blocking so that reads can honour deadlines.
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  if (!bind_file(slave_, dev_)) return fail(("bind " + slave_).c_str());
  return true;
}

void Pty::hang_up() {
  if (master_ >= 0) close(master_);
  // The -1 keeps the destructor from closing the descriptor again and makes read_all_bytes() skip
  // this line.
  master_ = -1;
}

bool Pty::write_bytes(const Bytes &b) {
  size_t done = 0;
  // The terminal's buffer may be full until the service reads, so short writes are continued and a
  // full buffer is retried every half millisecond, for at most 2 s altogether. On false, part of
  // the data may already have been written.
  int64_t end = now_ms() + 2000;
  while (done < b.size() && now_ms() < end) {
    ssize_t n = write(master_, b.data() + done, b.size() - done);
    if (n > 0) done += n;
    else if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    else usleep(500);
  }
  return done == b.size();
}

Bytes Pty::read_bytes(size_t n, int timeout_ms, std::vector<int64_t> *stamps) {
  Bytes got;
  int64_t end = now_ms() + timeout_ms;
  while (got.size() < n) {
    int left = (int)(end - now_ms());
    if (left <= 0) break;
    struct pollfd p = {master_, POLLIN, 0};
    int r = poll(&p, 1, left);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    uint8_t buf[1024];
    // Never takes more than is still missing: for n = 1500 the reads are capped at 1024 and then,
    // if that came in full, 476. Later bytes stay for the next call.
    ssize_t k = read(master_, buf, std::min(sizeof buf, n - got.size()));
    if (k < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // A hang-up or error ends the read early and returns what came before it.
    if (k <= 0) break;
    int64_t t = now_us();
    // Bytes from one read() share one stamp, so gaps are visible only between reads.
    got.insert(got.end(), buf, buf + k);
    if (stamps)
      for (ssize_t i = 0; i < k; i++) stamps->push_back(t);
  }
  return got;
}

std::vector<Bytes> read_all_bytes(const std::vector<Pty *> &ptys, size_t n, int timeout_ms,
                                  std::vector<std::vector<int64_t>> *stamps) {
  std::vector<Bytes> got(ptys.size());
  std::vector<bool> gone(ptys.size(), false);  // hung up: nothing more to come
  if (stamps) stamps->assign(ptys.size(), {});
  int64_t end = now_ms() + timeout_ms;
  for (;;) {
    std::vector<struct pollfd> pf;
    std::vector<size_t> which;
    for (size_t i = 0; i < ptys.size(); i++) {
      if (got[i].size() >= n || gone[i] || ptys[i]->master() < 0) continue;
      pf.push_back({ptys[i]->master(), POLLIN, 0});
      which.push_back(i);
    }
    int left = (int)(end - now_ms());
    if (pf.empty() || left <= 0) break;
    int r = poll(pf.data(), pf.size(), left);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    // One stamp serves all lines that were ready in this round.
    int64_t t = now_us();
    for (size_t k = 0; k < pf.size(); k++) {
      if (!pf[k].revents) continue;
      size_t i = which[k];
      uint8_t buf[1024];
      ssize_t m = read(pf[k].fd, buf, std::min(sizeof buf, n - got[i].size()));
      if (m < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (m <= 0) {
        // poll() reports a hung-up line as ready each time, so without this mark the loop would
        // spin until the deadline.
        gone[i] = true;
        continue;
      }
      got[i].insert(got[i].end(), buf, buf + m);
      if (stamps) (*stamps)[i].insert((*stamps)[i].end(), (size_t)m, t);
    }
  }
  return got;
}

bool Pty::termios_of(struct termios *t) {
  // Terminal settings belong to the device, so a fresh descriptor sees what the service set.
  // O_NOCTTY keeps it from becoming the test's controlling terminal.
  int fd = ::open(slave_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = tcgetattr(fd, t) == 0;
  close(fd);
  return ok;
}

std::string status_request(const std::string &path, const std::string &request, int timeout_ms) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  struct sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  std::string out;
  if (connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0 ||
      write(fd, request.data(), request.size()) != (ssize_t)request.size()) {
    close(fd);
    return "";
  }
  int64_t end = now_ms() + timeout_ms;
  for (;;) {
    int left = (int)(end - now_ms());
    struct pollfd p = {fd, POLLIN, 0};
    // The check for a negative rest comes first, since poll() would take it as no limit.
    if (left < 0 || poll(&p, 1, left) <= 0) {
      // A partial answer is discarded, so the caller does not take it for a complete one.
      out.clear();  // not closed in time
      break;
    }
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, (size_t)n);
  }
  close(fd);
  return out;
}

}  // namespace sys
