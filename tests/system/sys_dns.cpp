/*
 * Answers DNS queries from a thread of the test process, so that a test decides the fate of each
 * lookup. start() puts the resolver files in place before it binds the socket and starts run().
 * From then on the policy and the query times are shared between that thread and the test, under
 * mu_.
 */
#include "tests/system/sys_dns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/system/sys_proc.h"
#include "tests/system/sys_wire.h"

namespace sys {

bool NameServer::start(Policy policy, const std::string &options) {
  policy_ = std::move(policy);
  // The lookups go to the hosts file and then to this server, whatever the
  // machine's nsswitch.conf names.
  if (!write_text_file("/tmp/resolv.conf", "nameserver 127.0.0.1\noptions " + options + "\n") ||
      !bind_file("/tmp/resolv.conf", "/etc/resolv.conf") ||
      !write_text_file("/tmp/nsswitch.conf", "hosts: files dns\n") ||
      !bind_file("/tmp/nsswitch.conf", "/etc/nsswitch.conf"))
    return false;
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(53);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || bind(fd_, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0) return false;
  thread_ = std::thread([this] { run(); });
  return true;
}

void NameServer::set_policy(Policy p) {
  std::lock_guard<std::mutex> g(mu_);
  policy_ = std::move(p);
}

std::vector<int64_t> NameServer::queries() {
  std::lock_guard<std::mutex> g(mu_);
  return times_;
}

// run() notices done_ after at most one 50 ms poll. The join comes before close(), so the thread
// never polls a closed descriptor.
void NameServer::stop() {
  done_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  unbind("/etc/resolv.conf");
  unbind("/etc/nsswitch.conf");
}

void NameServer::run() {
  while (!done_) {
    struct pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    uint8_t q[512];
    struct sockaddr_in from;
    socklen_t flen = sizeof from;
    ssize_t n = recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<struct sockaddr *>(&from), &flen);
    if (n < 12) continue;
    Action act;
    {
      // The number passed is the count of earlier queries, swallowed ones included. The policy
      // runs with mu_ held, so it must not call set_policy() or queries().
      std::lock_guard<std::mutex> g(mu_);
      act = policy_((int)times_.size());
      times_.push_back(now_us());
    }
    if (act == SWALLOW) continue;
    // The question: labels up to the root, then type and class.
    size_t end = 12;
    while (end < (size_t)n && q[end] != 0) end += q[end] + 1;
    // Steps over the root's zero byte, two bytes of type and two of class: for a.b the zero is at
    // 16 and end becomes 21.
    end += 5;
    if (end > (size_t)n) continue;
    // The copy keeps the query's id, by which the resolver matches the reply, and drops whatever
    // followed the question.
    Bytes r(q, q + end);
    r[2] = 0x81;                                   // response, recursion desired
    r[3] = act == ANSWER ? 0x80 : 0x83;            // recursion available; rcode
    r[6] = 0, r[7] = act == ANSWER ? 1 : 0;        // answers
    r[8] = r[9] = r[10] = r[11] = 0;               // no authority, no additional
    if (act == ANSWER) {
      const uint8_t rr[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1};
      r.insert(r.end(), rr, rr + sizeof rr);
    }
    sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<struct sockaddr *>(&from), flen);
  }
}

}  // namespace sys
