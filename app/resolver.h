// Host-name lookups that the event loop does not wait for.
//
// The system resolver blocks until a name server answers or its own
// time-outs run out (10 s per name with the default settings, far longer
// with others).  So a lookup made while the loop runs goes to a short-lived
// child process: the child asks the resolver and writes one answer record
// to a socket pair whose other end the loop watches; the loop delivers the
// answer to a callback.  A child that has not answered within the caller's
// bound is killed and the lookup counts as failed.
//
// The child closes every descriptor it inherited except standard input,
// output and error and its end of the pair, so that it holds none of the
// service's sockets (a copy would keep a port or a bound name taken after
// the service closed its own), and it ends with _exit(), so that no exit
// handler, no stdio buffer and no sanitizer check of the parent runs twice.
// Every child is waited for: with SIGCHLD ignored (as the service has it)
// the kernel does that and the wait only finds it gone.
#ifndef VOK_APP_RESOLVER_H
#define VOK_APP_RESOLVER_H

enum { RESOLVE_ADDR_SIZE = 46 };  // room for an IPv4 or IPv6 address text

// Results of a lookup.  The first four are those of system_lookup().
enum resolve_code {
  RESOLVE_OK = 0,
  RESOLVE_NOT_FOUND = 1,    // the resolver gave no answer for the name
  RESOLVE_BAD_FAMILY = 2,   // an answer of neither IPv4 nor IPv6
  RESOLVE_NO_ADDRESS = 3,   // an answer without an address, or unprintable
  RESOLVE_TIMED_OUT = 4,    // the child did not answer within the bound
  RESOLVE_NO_CHILD = 5,     // no child could be started, or it ended mute
};

struct resolve_answer {
  int code;                      // resolve_code
  int err;                       // errno as the lookup left it
  int h_err;                     // h_errno as the lookup left it (RESOLVE_NOT_FOUND)
  char addr[RESOLVE_ADDR_SIZE];  // address text when code is RESOLVE_OK
};

// The lookup a child runs: the address text of name into out (size bytes),
// and a resolve_code; errno and h_errno as the lookup leaves them.
typedef int (*resolve_lookup_t)(const char *name, char *out, int size);
// Called once per lookup, from the loop, with the answer (valid during the
// call only).  It may start another lookup.
typedef void (*resolve_done_t)(void *object, const struct resolve_answer *answer);

struct resolver;

// The system resolver (gethostbyname): the first address of name as text.
// Messages are the caller's business.
int system_lookup(const char *name, char *out, int size);

// Starts lookup(name) in a child and returns at once; done(object, answer)
// follows when the child answers, when it ends without an answer
// (RESOLVE_NO_CHILD) or after timeout_ms (RESOLVE_TIMED_OUT, err
// ETIMEDOUT; the child is killed).  Null, with errno set and no call of
// done, when no socket pair or child can be had.  The record belongs to the
// resolver; it stays valid until done has been called or it is cancelled.
struct resolver *resolver_start(const char *name, resolve_lookup_t lookup, int timeout_ms,
                                void *object, resolve_done_t done);
// Ends a lookup whose answer is no longer wanted: done is not called, the
// child is killed and waited for.
void resolver_cancel(struct resolver *r);
// Number of children started and not yet waited for (for tests).
int resolver_children(void);

#endif
