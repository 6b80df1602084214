// Reads of settings from inside the event loop (app/app.h): the request
// goes out, the reply is handled when the client socket is readable, and a
// timer ends the wait.  Nothing here ever waits.
//
// Queries are served one at a time, in the order they were started, over
// the client's one socket (syscfg.h, syscfg_link.h): so no reply can be
// taken for another query's answer.  A query waits at most
// SYSCFG_REPLY_TIMEOUT_MS for an earlier request's late reply (while it
// waits, nothing is sent), then at most as long again for room in the
// server's queue and for its own reply.  When the server cannot be reached
// at all, the answer is the environment variable of the same name, as with
// getsyscfg().
//
// The caller owns the query records (no allocation here); a record is busy
// from syscfg_query_start() until its callback is called or it is
// cancelled.  The callback is always called from the loop (a timer or the
// socket's callback), never from inside syscfg_query_start().
#ifndef VOK_SYSCFG_SYSCFG_QUERY_H
#define VOK_SYSCFG_SYSCFG_QUERY_H

#include "lib/syscfg/syscfg.h"

// The answer: the value text as getsyscfg() gives it (valid only during the
// call), or null when there is none (the server answered without ">", no
// reply in time, or no server and no such variable).  The callback may
// start and cancel queries, this one's record included.
typedef void (*syscfg_query_cb)(void *user, const char *value);

struct syscfg_query {
  // The client's own: set by syscfg_query_start().
  struct syscfg_query *next;
  syscfg_query_cb done;
  void *user;
  bool busy;
  char name[SYSCFG_NAME_MAX + 1];
};

// Queues a read of `name` on the record q; done(user, value) gets the
// answer.  Returns 0, or -1 (nothing queued, no callback) when q is busy,
// done is null, the name is longer than SYSCFG_NAME_MAX characters, or the
// client's timer cannot be had.
int syscfg_query_start(struct syscfg_query *q, const char *name, syscfg_query_cb done, void *user);
// Takes q out of the queue; its callback is not called.  A request of it
// already sent stays unanswered: its reply is dropped when it comes.  No
// effect on a record that is not busy.
void syscfg_query_cancel(struct syscfg_query *q);
// Whether q is queued or under way.
bool syscfg_query_busy(const struct syscfg_query *q);
// The quiet time of the queries (SYSCFG_QUIET_MS until set; syscfg.h tells
// what it is for): a copy of a reply that comes within it is dropped, and
// an answer that repeats a recent text waits for it on a timer.  0: none.
void syscfg_query_set_quiet(int ms);

#endif
