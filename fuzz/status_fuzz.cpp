// The status socket as its clients use it: clients connect, send their
// request in pieces (or never), end their writing or not, read the answer
// or hang up, while the loop runs and time passes; the service has the two
// channels of the other targets, so that the report has rows.
//
// What must hold: every answer a client reads to its end is the one its
// request line asks for (the table, the JSON object, or the error line for
// an unknown or over-long request), or nothing at all when the service
// dropped the client (too slow, or more clients than it serves).
//
// Input: steps, each an op byte (low 3 bits: what; the rest: which client)
// and, for a send, a length byte and that many bytes.
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/status.h"
#include "app/status_proto.h"
#include "fuzz/fuzz_channels.h"

namespace {

constexpr size_t kMaxClients = STATUS_MAX_PEERS + 2;

enum Op { kConnect, kSend, kEndWriting, kHangUp, kSchedule, kTime500, kTimeDrop, kRead };

struct Client {
  int fd = -1;
  std::string sent;
  bool ended = false;  // its writing is shut
  std::string reply;
  int64_t connected_ms = 0;
};

struct World {
  std::vector<Client> clients;
  size_t connects = 0;  // in this input
  int64_t now_ms = 0;
} w;

void schedule() {
  _app_schedule();
  fuzz::channels().drain_all();
}

void pass(int ms) {
  fuzz::Clock::advance_ms(ms);
  w.now_ms += ms;
  schedule();
}

// What the service must answer to the bytes a client sent, or "" when the
// request is not complete yet: the line up to its line feed, ended also by
// the end of the client's writing, and refused when it fills
// VOK_STATUS_REQUEST_MAX bytes without one; trailing line ends and blanks
// and leading blanks are not part of the request, which is a C text.
const char *expected(const Client &c, bool *complete) {
  const size_t max = VOK_STATUS_REQUEST_MAX;
  std::string head = c.sent.substr(0, max);
  size_t nl = head.find('\n');
  *complete = true;
  std::string line;
  if (nl != std::string::npos) {
    line = head.substr(0, nl);
  } else if (head.size() >= max) {
    return "too long";
  } else if (c.ended) {
    line = head;
  } else {
    *complete = false;
    return "";
  }
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\n')) line.pop_back();
  const char *text = line.c_str();
  while (*text == ' ') text++;
  if (*text == 0 || strcmp(text, VOK_STATUS_REQUEST_TABLE) == 0) return "table";
  if (strcmp(text, VOK_STATUS_REQUEST_JSON) == 0) return "json";
  return "unknown";
}

bool reply_is(const std::string &reply, const char *kind) {
  if (!strcmp(kind, "table")) return reply.rfind("vok_module status at ", 0) == 0 && reply.back() == '\n';
  if (!strcmp(kind, "json")) return reply.size() > 2 && reply[0] == '{';
  if (!strcmp(kind, "too long")) return reply == VOK_STATUS_ERROR_PREFIX "request too long\n";
  return reply == VOK_STATUS_ERROR_PREFIX "unknown request\n";
}

// The whole answer is in: judge it.
void check(const Client &c) {
  bool complete;
  const char *kind = expected(c, &complete);
  if (c.reply.empty()) {
    // Dropped: too slow, or one client too many.
    if (w.now_ms - c.connected_ms < STATUS_PEER_MS && w.connects <= STATUS_MAX_PEERS) abort();
    return;
  }
  if (!complete || !reply_is(c.reply, kind)) abort();
}

void hang_up(Client &c) {
  if (c.fd >= 0) close(c.fd);
  c.fd = -1;
}

// Reads what is there; at the end of the answer, checks it.
void read_reply(Client &c) {
  char buf[4096];
  while (c.fd >= 0) {
    ssize_t n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      c.reply.append(buf, (size_t)n);
      continue;
    }
    // A reset ends the answer as well: the service closed with bytes of the
    // client still unread (behind an over-long request line); what it sent
    // has been read before the reset is reported.
    if (n == 0 || errno == ECONNRESET) {
      check(c);
      hang_up(c);
    } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
      hang_up(c);
    }
    return;
  }
}

void connect_client() {
  if (w.clients.size() >= kMaxClients) return;
  Client c;
  c.fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
  struct sockaddr_un a;
  memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof a.sun_path, "%s", VOK_STATUS_SOCKET_DEFAULT);
  if (c.fd < 0) return;
  if (connect(c.fd, (struct sockaddr *)&a, sizeof a) != 0) {
    close(c.fd);  // the backlog is full
    return;
  }
  c.connected_ms = w.now_ms;
  w.connects++;
  w.clients.push_back(c);
}

void step(fuzz::Input &in) {
  const uint8_t op = in.byte();
  if ((op & 7) == kConnect) {
    connect_client();
    return;
  }
  Client *c = w.clients.empty() ? nullptr : &w.clients[(op >> 3) % w.clients.size()];
  switch (op & 7) {
    case kSend: {
      size_t n;
      const uint8_t *d = in.take(in.byte(), &n);
      if (!c || c->fd < 0 || c->ended) break;
      ssize_t s = send(c->fd, d, n, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (s > 0) c->sent.append(reinterpret_cast<const char *>(d), (size_t)s);
      break;
    }
    case kEndWriting:
      if (c && c->fd >= 0 && shutdown(c->fd, SHUT_WR) == 0) c->ended = true;
      break;
    case kHangUp:
      if (c) hang_up(*c);
      break;
    case kSchedule:
      schedule();
      break;
    case kTime500:
      pass(500);
      break;
    case kTimeDrop:
      pass(STATUS_PEER_MS);
      break;
    case kRead:
      if (c) read_reply(*c);
      break;
  }
}

// Every client still there ends its writing and reads its answer to the
// end; then the service's state is what it was before the input.
void finish() {
  for (Client &c : w.clients)
    if (c.fd >= 0 && !c.ended && shutdown(c.fd, SHUT_WR) == 0) c.ended = true;
  for (int round = 0; round < 8; round++) {
    schedule();
    for (Client &c : w.clients) read_reply(c);
  }
  pass(STATUS_PEER_MS);
  for (Client &c : w.clients) read_reply(c);
  for (Client &c : w.clients) hang_up(c);
  w.clients.clear();
  w.connects = 0;
  for (int round = 0; round < 2; round++) pass(STATUS_PEER_MS);
  if (pfd_defrag) pfd_defragment();
  fuzz::channels().settle();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::channels();
  if (status_init() != 0 || !status_socket_path()) fuzz::give_up("status_init");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Input in{data, size};
  while (in.size > 0) step(in);
  finish();
  return 0;
}
