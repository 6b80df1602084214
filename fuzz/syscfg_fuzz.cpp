// Configuration-server replies as the client takes them: a stand-in server
// on "/tmp/.syscfg-server" (a thread, in a private /tmp) answers the
// client's request with the datagrams of the input, and the client reads
// a setting, writes one, lists them all or sends a command.
//
// Input: a selector byte (bits 0-2: the request; bit 3: the listing's
// callback stops after the first entry), then the reply datagrams, each
// led by its length byte.  The stand-in always answers at least once (an
// empty datagram when the input has none) and ends a listing with "!OK",
// so that no request waits for its time-out.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "lib/syscfg/syscfg.h"

namespace {

struct StandIn {
  int fd = -1;
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> script;  // guarded by m
  bool listing = false;             // guarded by m
  bool answered = true;             // guarded by m

  // Answers each request with the script of the moment.
  void serve() {
    for (;;) {
      char req[1024];
      struct sockaddr_un from;
      socklen_t flen = sizeof from;
      ssize_t n = recvfrom(fd, req, sizeof req, 0, (struct sockaddr *)&from, &flen);
      if (n < 0) continue;
      std::unique_lock<std::mutex> lock(m);
      // Never blocks on the client's queue (a few datagrams deep): what
      // does not fit is dropped, and the client stays the one that waits.
      for (const std::string &d : script)
        sendto(fd, d.data(), d.size(), MSG_DONTWAIT, (struct sockaddr *)&from, flen);
      if (listing) sendto(fd, "!OK", 3, MSG_DONTWAIT, (struct sockaddr *)&from, flen);
      answered = true;
      cv.notify_all();
    }
  }
};

StandIn *server;
constexpr size_t kMaxReplies = 8;

int on_entry(void *user, const char *name, const char *value) {
  volatile size_t sink = strlen(name) + strlen(value);
  (void)sink;
  return *static_cast<bool *>(user) ? 1 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::enter_namespaces();
  // The quiet time after each reply still runs (and drops what comes in
  // it), only shorter than a start-up's, so that inputs follow quickly.
  syscfg_set_quiet(1);
  server = new StandIn;
  server->fd = fuzz::unix_dgram_socket("/tmp/.syscfg-server");
  // The stand-in blocks in its receive.
  int fl = fcntl(server->fd, F_GETFL);
  fcntl(server->fd, F_SETFL, fl & ~O_NONBLOCK);
  std::thread([] { server->serve(); }).detach();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Input in{data, size};
  const uint8_t sel = in.byte();
  const int request = sel & 7;
  bool stop_early = (sel & 8) != 0;
  {
    std::unique_lock<std::mutex> lock(server->m);
    server->script.clear();
    while (in.size > 0 && server->script.size() < kMaxReplies) {
      size_t n;
      const uint8_t *d = in.take(in.byte(), &n);
      server->script.emplace_back(reinterpret_cast<const char *>(d), n);
    }
    if (server->script.empty()) server->script.emplace_back();
    server->listing = request == 3;
    server->answered = false;
  }
  volatile size_t sink = 0;
  switch (request) {
    case 0:
    case 7: {
      const char *v = getsyscfg("VOK_SVR");
      if (v) sink = sink + strlen(v);
      break;
    }
    case 1: {
      const char *v = get_syscfg("LINE%d_GSM_STATUS", 3);
      if (v) sink = sink + strlen(v);
      break;
    }
    case 2:
      setsyscfg("VOK_ID", "42");
      break;
    case 3:
      syscfg_enum(on_entry, &stop_early);
      break;
    case 4:
      syscfg_apply();
      break;
    case 5:
      syscfg_save();
      break;
    case 6:
      syscfg_reload();
      break;
  }
  // A request that never reached the stand-in leaves nothing to wait for.
  std::unique_lock<std::mutex> lock(server->m);
  if (!server->cv.wait_for(lock, std::chrono::seconds(2), [] { return server->answered; }))
    server->answered = true;
  return 0;
}
