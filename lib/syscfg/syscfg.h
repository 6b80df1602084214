// Client of the gateway's configuration server.
//
// The server is a separate process listening on the Unix datagram socket
// "/tmp/.syscfg-server".  Every exchange is one text datagram out and one
// text datagram back (a listing: a series of them), over one process-wide
// client socket bound to the abstract name ".syscfg-client-<pid>" and
// connected to the server's socket.  The socket is opened by the first
// request and kept, also when a reply is late; it is opened afresh when the
// server's socket is replaced or gone.
//
// The operations here wait for their answer, within bounds: up to
// SYSCFG_REPLY_TIMEOUT_MS for the late reply of an earlier request, then up
// to as long again for room in the server's queue and for the reply (each
// entry of a listing is awaited as long).  Nothing is sent while an earlier
// request is unanswered, and a reply is never taken for the answer to
// another request, whatever order or delay the server answers in (how:
// syscfg_link.h).  A late reply is dropped when it comes.  Inside an event
// loop use syscfg_query.h instead, and do not mix the two while a query is
// under way (such a query would then fail).
//
// When the server cannot be reached at all (no socket at its path, one
// that refuses, a file there that is not to be trusted, or a client name
// that another socket holds: syscfg_link.h), reading and writing a single
// setting fall back to the process environment, so that a program can be run with its settings given
// as variables.  A server that is there but does not answer in time is no
// reason for the fall-back: the read fails.
//
// Not reentrant: all operations share one 512-byte exchange buffer and one
// socket.  Use from one thread only.  Two messages go straight to standard
// error ("unix_bind(): <error>" and "write failed!"); the two reasons for
// taking the server as unreachable (an untrusted file at its path, a taken
// client name) are log lines, each written once.
#ifndef VOK_SYSCFG_SYSCFG_H
#define VOK_SYSCFG_SYSCFG_H

// A server may send a copy of its reply a little later, when the next
// request has gone out.  A datagram that repeats the text of a reply that
// came within the quiet time (SYSCFG_QUIET_MS unless changed with
// syscfg_set_quiet()) is taken for such a copy and dropped: a read whose
// answer repeats a recent text waits for that time before it takes it
// (syscfg_link.h, rule 4).  Otherwise no request waits for the quiet time,
// but a listing, which waits out the last reply's.
enum {
  SYSCFG_BUF_SIZE = 512,           // exchange buffer: request and reply
  SYSCFG_NAME_MAX = 32,            // longest name a read request carries
  SYSCFG_REPLY_TIMEOUT_MS = 1000,  // each wait of an exchange (see above)
  SYSCFG_QUIET_MS = 50,            // after each reply (see above)
};

// Reads the setting `name`.  Sends "?<name>" and expects ">" followed by
// the value.  Returns the value text, which lives in the exchange buffer and
// is valid only until the next call of any function of this client (copy it
// to keep it); an empty value gives "" (not null).  Returns null when the
// server answers anything not beginning with ">", when no reply comes in
// time, when the request cannot go out in time (an earlier one still
// unanswered, or the server's queue full), and when `name` is longer than
// SYSCFG_NAME_MAX characters (nothing is sent).  When the server cannot be
// reached, returns getenv(name) instead, which may be null.
const char *getsyscfg(const char *name);

// Where the value of the last getsyscfg() (or get_syscfg()) came from, for
// a report of the settings (vok_module --check).
enum syscfg_source {
  SYSCFG_FROM_SERVER = 0,    // the server answered with the value
  SYSCFG_SERVER_LACKS,       // the server answered, without a value (null)
  SYSCFG_FROM_ENVIRONMENT,   // the server cannot be reached: getenv() (maybe null)
  SYSCFG_NO_ANSWER,          // the server did not answer in time, or the name is too long (null)
};
enum syscfg_source syscfg_last_source(void);

// getsyscfg() of the name formatted from `fmt` and its arguments (at most
// 254 characters), e.g. get_syscfg("LINE%d_GSM_STATUS", line).
const char *get_syscfg(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Writes the setting: sends "<name>=<value>".  Returns 0 when the server
// answers with a datagram beginning with "!OK", else -1 (also when the
// request cannot go out in time).  When the server cannot be reached, sets
// the environment variable `name` to `value` (overwriting) and returns
// setenv()'s result.  A request that does
// not fit the exchange buffer is refused with -1 and nothing is sent or set.
int setsyscfg(const char *name, const char *value);

// Called once per listed setting with the caller's `user` value, the name
// and the value (both valid only during the call).  Return 0 to go on,
// non-zero to be called no more (the listing is still read to its end).
// The callback must not call any function of this client.
typedef int (*syscfg_enum_cb)(void *user, const char *name, const char *value);

// Lists all settings: sends "%list" and reads replies ">name=value" until a
// datagram that is exactly "!OK".  A value whose first character is '"' is
// the text up to the next '"' (or the end).  Replies not beginning with ">"
// are skipped.  Returns 0 when the server ended the list; -1 when the
// request cannot be sent, a reply does not come, or an entry has no "="
// (the rest of the list is then dropped as it comes, up to its "!OK", and
// never taken for the answer to a later request).
int syscfg_enum(syscfg_enum_cb callback, void *user);

// Server commands "%apply", "%save", "%reset", "%reload".  Each returns 0
// when the server's reply begins with "!OK", else -1.  When the command
// cannot be sent (no server, or not in time) they write "write failed!\n"
// to standard error and return -1 (there is no environment fall-back).
int syscfg_apply(void);
int syscfg_save(void);
int syscfg_reset(void);
int syscfg_reload(void);

// The quiet time after each reply to the operations of this header, in ms
// (0: none).  Inside an event loop see syscfg_query_set_quiet().
void syscfg_set_quiet(int ms);

// A descriptor that ends every wait of the operations above at once when
// it is readable (a program's stop signals, say), or -1 for none.  A read
// whose wait was ended returns null (no fall-back to the environment) and
// sends nothing more while the descriptor stays readable; so do the other
// operations (-1).
void syscfg_set_break(int fd);
// Whether the break descriptor is readable now.
bool syscfg_broken(void);

// Creates an AF_UNIX datagram socket bound to `path`.  A path not beginning
// with NUL is a file-system name: the file is removed first and at most 107
// characters are used.  A path beginning with NUL is an abstract name: the
// characters after the NUL, up to the next NUL, follow the address's leading
// NUL, padded with NULs to the end of the address (the address length is
// always the full sockaddr_un size).  Returns the descriptor, or -1; writes
// "unix_bind(): <error>\n" to standard error when the socket cannot be
// created (a failed bind is silent).
int unix_bind(const char *path);

#endif
