// Queued reads of settings, driven by the event loop.
#include "lib/syscfg/syscfg_query.h"

#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lib/app/timer.h"
#include "lib/syscfg/syscfg_link.h"

namespace {

// Where the query at the head of the queue stands.
enum class Phase {
  kIdle,      // nothing under way (the head, if any, is not started)
  kSettling,  // an earlier request is unanswered: waiting for its reply
  kSending,   // the server's queue is full: waiting for room
  kWaiting,   // sent: waiting for the reply
  kFallback,  // no server: the environment answers at the next timer pass
};

struct Client {
  struct syscfg_query *head = nullptr;
  struct syscfg_query *tail = nullptr;
  Phase phase = Phase::kIdle;
  struct app_timer *timer = nullptr;  // ends each wait; 0 ms for the fall-back
  char reply[SYSCFG_BUF_SIZE];
};

Client client;
int quiet_ms = SYSCFG_QUIET_MS;

void on_socket(void *object, int bits, int fd);
void advance();

// Arms the timer for the current wait.
void arm(int period_ms) {
  client.timer->period = period_ms;
  start_timer(client.timer, 1);
}

void watch(int events) { syscfg_link_watch(events, &client, on_socket); }

void finish(const char *value);

// Ends the head query with value and starts the next one.
void finish(const char *value) {
  struct syscfg_query *q = client.head;
  stop_timer(client.timer);
  watch(0);
  client.phase = Phase::kIdle;
  client.head = q->next;
  if (!client.head) client.tail = nullptr;
  q->next = nullptr;
  q->busy = false;
  q->done(q->user, value);
  // The callback may have started a query of its own already.
  if (client.phase == Phase::kIdle && client.head) advance();
}

// Sends the head query's request.
void send_request() {
  char text[SYSCFG_NAME_MAX + 2];
  int len = snprintf(text, sizeof text, "?%s", client.head->name);
  int n = syscfg_link_send(text, (size_t)len, SYSCFG_EXPECT_ONE, quiet_ms);
  if (n == SYSCFG_LINK_FAILED) {
    client.phase = Phase::kFallback;
    watch(0);
    arm(0);
  } else if (n == SYSCFG_LINK_AGAIN) {
    client.phase = Phase::kSending;
    watch(POLLOUT);
  } else {
    client.phase = Phase::kWaiting;
    watch(POLLIN);
  }
}

// Takes the head query as far as it goes without waiting: the wait for an
// earlier request's reply and then its own exchange each get the full
// time.
void advance() {
  bool starting = client.phase == Phase::kIdle;
  int r = syscfg_link_prepare();
  if (r == SYSCFG_LINK_NO_SERVER) {
    watch(0);
    arm(0);
    client.phase = Phase::kFallback;
    return;
  }
  if (r == SYSCFG_LINK_BUSY) {
    if (starting) arm(SYSCFG_REPLY_TIMEOUT_MS);
    client.phase = Phase::kSettling;
    watch(POLLIN);
    return;
  }
  arm(SYSCFG_REPLY_TIMEOUT_MS);
  send_request();
}

// Whether the head query got its answer (and is finished).
bool receive() {
  int n = syscfg_link_recv(client.reply, sizeof client.reply - 1);
  if (n == SYSCFG_LINK_AGAIN) {
    // A held-back answer (syscfg_link.h) is due when the timer ends.
    int hold = syscfg_link_hold_left();
    if (hold > 0) arm(hold);
    return false;
  }
  if (n <= 0 || client.reply[0] != '>') {
    finish(nullptr);
    return true;
  }
  client.reply[n] = '\0';
  finish(client.reply + 1);
  return true;
}

void on_socket(void *, int, int) {
  switch (client.phase) {
    case Phase::kSettling:
      advance();
      break;
    case Phase::kSending:
      send_request();
      break;
    case Phase::kWaiting:
      receive();
      break;
    default:
      watch(0);
      break;
  }
}

void on_timer(void *) {
  switch (client.phase) {
    case Phase::kFallback:
      finish(getenv(client.head->name));
      break;
    case Phase::kWaiting:
      // A held answer that is due, or the rest of its hold re-armed.
      if (receive() || syscfg_link_hold_left() > 0) break;
      syscfg_link_abandon();
      finish(nullptr);
      break;
    case Phase::kSettling:
    case Phase::kSending:
      finish(nullptr);
      break;
    case Phase::kIdle:
      break;
  }
}

}  // namespace

int syscfg_query_start(struct syscfg_query *q, const char *name, syscfg_query_cb done, void *user) {
  if (q->busy || !done || strlen(name) > SYSCFG_NAME_MAX) return -1;
  if (!client.timer) {
    client.timer = create_timer(SYSCFG_REPLY_TIMEOUT_MS, &client, on_timer);
    if (!client.timer) return -1;
  }
  memset(q->name, 0, sizeof q->name);
  memcpy(q->name, name, strlen(name));
  q->done = done;
  q->user = user;
  q->busy = true;
  q->next = nullptr;
  if (client.tail) {
    client.tail->next = q;
  } else {
    client.head = q;
  }
  client.tail = q;
  if (client.head == q && client.phase == Phase::kIdle) advance();
  return 0;
}

void syscfg_query_cancel(struct syscfg_query *q) {
  if (!q->busy) return;
  struct syscfg_query **link = &client.head;
  struct syscfg_query *prev = nullptr;
  while (*link && *link != q) {
    prev = *link;
    link = &(*link)->next;
  }
  if (!*link) return;
  bool active = q == client.head && client.phase != Phase::kIdle;
  *link = q->next;
  if (client.tail == q) client.tail = prev;
  q->next = nullptr;
  q->busy = false;
  if (!active) return;
  if (client.phase == Phase::kWaiting) syscfg_link_abandon();
  stop_timer(client.timer);
  watch(0);
  client.phase = Phase::kIdle;
  if (client.head) advance();
}

bool syscfg_query_busy(const struct syscfg_query *q) { return q->busy; }

void syscfg_query_set_quiet(int ms) { quiet_ms = ms > 0 ? ms : 0; }
