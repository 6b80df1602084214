// The configuration client's one socket and what it still owes the server's
// replies.  Internal to lib/syscfg: the waiting operations (syscfg.cpp) and
// the event-loop reads (syscfg_query.cpp) share it.
//
// Why no reply can be taken for the answer to another request.  The
// protocol carries no request identifiers, and the client's address is
// fixed (the abstract name ".syscfg-client-<pid>", which the server and
// other programs rely on), so a reply names neither its request nor the
// socket it was meant for.  Counting requests would not do either: a server
// may answer in any order.  So the socket keeps to three rules:
//  1. At most one request is unsettled at any time.  A request is settled
//     when its reply has come (one datagram; for a listing, everything up to
//     a datagram that is exactly "!OK"), or when the server socket it went
//     to can no longer reach the client.  A caller that stops waiting only
//     abandons its request: the socket stays open, the late reply is read
//     and dropped when it comes, and no new request goes out before that.
//  2. The socket is connected to the server socket, so the kernel refuses
//     datagrams from every other socket (their sender gets EPERM).  Once the
//     client has connected to a new server socket, the old one cannot
//     deliver its late replies any more.
//  3. The server socket is known by the identity (device, inode) of the file
//     "/tmp/.syscfg-server".  When the file names another socket than the
//     connected one (the server was restarted), the client connects to the
//     new one, which settles whatever the old one still owed.  When the file
//     still names the connected socket but an unbound probe's connect() is
//     refused, that socket is gone, which settles as well.
//  4. A server that answers one request with two datagrams is outside the
//     protocol, but some do (a copy sent a little later).  A copy repeats its
//     reply's text, so a datagram whose text came within the request's quiet
//     time and has had no copy yet may be one: it settles nothing.  As the
//     answer to a read it is held back; an answer of another text that
//     comes meanwhile is taken instead, and otherwise the held one once the
//     quiet time and twice the server's last answer time have passed (an
//     answer may repeat a recent text: then it waits that long).  Requests
//     go out at once, and what is queued is dropped before each.  A listing
//     still waits out the last reply's quiet time before it goes out (its
//     "!OK" could not be told from a copy's).  A copy later than the quiet
//     time would be taken for an answer: the quiet time is that window.
// The price of never guessing: a server that reads a request, never answers
// it and lives on leaves that request unsettled for good, and every later
// request then fails without being sent, until the server answers it or is
// replaced.  A genuine server answers every request.
//
// The server's file is trusted only when it is a socket (or a link to one)
// owned by root or by this process's user: while the server is away
// anyone could bind a socket there and serve every setting.  Another file
// there counts as no server (one log line says why), and so does a client
// name that another socket has taken (EADDRINUSE; one log line).
#ifndef VOK_SYSCFG_SYSCFG_LINK_H
#define VOK_SYSCFG_SYSCFG_LINK_H

#include <stddef.h>

#include "lib/app/app.h"

// What syscfg_link_prepare() found.
enum {
  SYSCFG_LINK_READY = 0,  // connected to the server, nothing unsettled
  SYSCFG_LINK_BUSY,       // an earlier request to this server is unsettled
  SYSCFG_LINK_NO_SERVER,  // no server can be reached (the environment's turn)
};

// What a request expects back.
enum {
  SYSCFG_EXPECT_ONE = 1,   // one datagram
  SYSCFG_EXPECT_LIST = 2,  // datagrams up to one that is exactly "!OK"
};

// Results of syscfg_link_send() and syscfg_link_recv() besides counts.
enum {
  SYSCFG_LINK_AGAIN = -1,   // would have to wait
  SYSCFG_LINK_FAILED = -2,  // see the function
};

// Readies the socket for a new request: opens and connects it when there is
// none or the server's file names another socket, reads and drops whatever
// is queued (an unsettled request's reply settles it), and reports.  An
// unsettled request of a caller that did not abandon it counts as
// abandoned.  Writes only unix_bind()'s message.
int syscfg_link_prepare(void);
// Sends one request without waiting; only after syscfg_link_prepare() gave
// READY.  Returns the byte count (the request is then unsettled and expects
// `expect`; quiet_ms is its copies' window, rule 4),
// SYSCFG_LINK_AGAIN when the server's queue is full (nothing sent), or
// SYSCFG_LINK_FAILED when the server cannot be reached (the socket is
// closed).
int syscfg_link_send(const void *buf, size_t len, int expect, int quiet_ms);
// Milliseconds left of the last reply's quiet time (0: none), on the
// timers' clock (lib/app/timer.h); only a listing waits it out.
int syscfg_link_quiet_left(void);
// Ends the quiet time now (a caller that has waited it out on another clock).
void syscfg_link_end_quiet(void);
// Milliseconds until a held-back answer (rule 4) is given out by
// syscfg_link_recv() (0: none held, or due), on the timers' clock.
int syscfg_link_hold_left(void);
// Makes a held-back answer due now (a caller that has waited on another clock).
void syscfg_link_end_hold(void);
// Reads and drops what is queued now (as syscfg_link_prepare() does, late
// replies settling their requests); returns how many datagrams it read.
int syscfg_link_drain(void);
// Zero-fills `size` bytes of buf and receives, without waiting, the next
// datagram that answers the request sent last, dropping the late replies of
// abandoned requests and holding back what may be a copy (rule 4).  Returns
// its length (0 or more; for a listing, the final "!OK" too, which settles
// it), SYSCFG_LINK_AGAIN when none is queued (or one is held: see
// syscfg_link_hold_left()), or SYSCFG_LINK_FAILED on a receive error or
// when copies of two texts came and nothing else (the request is then
// abandoned).
int syscfg_link_recv(char *buf, size_t size);
// The caller stops waiting for its request; its reply is dropped later.
void syscfg_link_abandon(void);
// The socket, or -1.
int syscfg_link_fd(void);
// Keeps the socket registered with the event loop for `events` (poll bits)
// with object and callback; events 0 unregisters.  The registration follows
// no new socket by itself: call again after syscfg_link_prepare().  The
// socket is always unregistered before it is closed.
void syscfg_link_watch(int events, void *object, sock_callback_t callback);

#endif
