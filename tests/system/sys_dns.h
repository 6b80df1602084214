// A name server on 127.0.0.1:53 of the test's network namespace, and the
// resolver files that send the service's lookups to it: resolv.conf and
// nsswitch.conf written under /tmp and bound over the ones in /etc of the
// test's private mount namespace (the machine's own files are never
// touched, nor read by the lookups).
#ifndef VOK_TESTS_SYSTEM_SYS_DNS_H
#define VOK_TESTS_SYSTEM_SYS_DNS_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sys {

// Each query is answered according to the policy for its number (0
// first): with the address 127.0.0.1, with "no such name", or not at all.
class NameServer {
 public:
  enum Action { ANSWER, NO_SUCH_NAME, SWALLOW };
  using Policy = std::function<Action(int)>;

  ~NameServer() { stop(); }
  // options: the resolver's "options" line ("timeout:2 attempts:1").
  bool start(Policy policy, const std::string &options);
  void set_policy(Policy p);
  // Real times (now_us) of the queries so far.
  std::vector<int64_t> queries();
  // Stops answering and takes the resolver files away again.
  void stop();

 private:
  void run();
  int fd_ = -1;
  std::atomic<bool> done_{false};
  std::thread thread_;
  std::mutex mu_;
  Policy policy_;
  std::vector<int64_t> times_;
};

}  // namespace sys

#endif
