// The link of a channel to the gateway's telephony process.
//
// A pair of Unix datagram sockets per line: the channel's own socket bound to
// "/tmp/.vok_cli%d" (the telephony process sends to it) and the telephony
// process's socket "/tmp/.vok%d" (the channel sends to it).  One text line
// per message, ended by a line feed.
//
// The lines received and what each does: kLineRules in callback.cpp.  The
// lines sent for the server's commands: kServerMessages in relay.cpp; besides
// those, "MSTATE" (session), "MSRB"/"MHRB" (module monitor) and
// "AT+SIMDATA=\"<hex>\"" (answers in line mode, send_sim_data_line).
//
// Line mode's half of the SIM relay lives here: a "+SIMDATA" line starts a
// request (handle_sim_data), an answer leaves as an "AT+SIMDATA=" line.
#ifndef VOK_APP_CALLBACK_H
#define VOK_APP_CALLBACK_H

#include <stdint.h>
#include <sys/socket.h>

struct cli;

enum {
  CALLBACK_PATH_SIZE = 32,     // both paths are formatted into 32 bytes
  CALLBACK_SIM_MAX = 256,      // bytes of one "+SIMDATA" request
  // Longest received line kept: the line of the largest request,
  // +SIMDATA: "<two digits a byte>" with a carriage return (525 characters).
  CALLBACK_LINE_MAX = 11 + 2 * CALLBACK_SIM_MAX + 1 + 1,
  CALLBACK_WRITE_MAX = 1000,   // longest text sent (then a line feed)
  CALLBACK_RECV_SIZE = 1024,
};

struct app_timer;

struct callback {
  struct cli *cli;
  struct sockaddr_storage peer_addr;  // AF_UNIX "/tmp/.vok%d"
  int peer_addr_len;                  // sizeof(struct sockaddr_un)
  int sock;                           // bound to "/tmp/.vok_cli%d", or -1 until it can be
  struct app_timer *bind_timer;       // while sock is -1: binds again every CALLBACK_BIND_RETRY_MS
  int send_failing;                   // in a spell of failed sends, named at its start
  uint32_t lost;                      // lines lost in the spell
  int64_t failing_since_us;           // its first failure (line_stats_clock_us())
  int64_t last_failure_us;            // and its last
  int stranger_reported;              // a datagram of another uid was named (--telephony-user)
};

enum {
  CALLBACK_BIND_RETRY_MS = 5000,
  // A spell of failed sends ends at the first success this long after its
  // last failure.
  CALLBACK_SPELL_QUIET_MS = 10000,
};

// The line sockets' permissions.  "/tmp/.vok_cli%d" lies in a directory
// that every user may write, so its mode is the service's, not the
// umask's: the umask is raised to at least 022 around bind(), so that no
// other user may send to it (a socket is written to, never read, by its
// peers).  With the option "telephony-user" (a user name or uid) the
// telephony process runs as that user: the socket is then bound with mode
// 0722, so that it can send, and every datagram's sender uid is checked
// (SO_PASSCRED): only that uid's lines are taken.
//
// The option's uid: 0 when the option is not set, 1 with *uid when it names
// a user, -1 (logged, "refused") when it names none.  main() refuses the
// start then.
int callback_telephony_user(unsigned *uid);

// Creates the link of the channel (socket bound to "/tmp/.vok_cli<line>" and
// registered), for cli_create() to keep in callback_link.  When the path
// cannot be bound (something else is there: a directory, a link planted in
// a race), one line says so and the link binds again from a timer every
// CALLBACK_BIND_RETRY_MS until it can; meanwhile no lines come in or go
// out, and the status says "no telephony link".  Null (logged) only when
// the record or its timer cannot be made: the channel then sends no lines.
struct callback *callback_create(struct cli *cli);
// True when the channel's telephony socket is bound.
bool callback_linked(const struct cli *cli);
// Unregisters and closes the link's socket, removes its path and frees it.
// Null is ignored.
void callback_destroy(struct callback *cb);
// Opens the socket on path and registers it.  The socket, or -1 (logged).
int ata_callback_init(struct callback *cb, const char *path);
// Binds sock (a new AF_UNIX datagram socket when sock < 0) to path, in place
// of any file there but a directory, whoever races for it (unix_bind.h).
// The socket, or -1 (logged; a socket made here is closed).
int unix_datagram_sock_create(int sock, const char *path);
// Sets the peer address to "/tmp/.vok%d" of line.
void set_default_path(struct callback *cb, int line);
// Sends the text (cut to 1000 bytes) and a line feed as one datagram.
// Returns the bytes sent (length + 1), or -1: no link (or no socket bound
// yet; not logged again), or the send failed.  Failures are logged once per
// spell, however often the sends flap between failing and passing: its
// first failure names the line, the peer's path, the own path and the
// error; the first success CALLBACK_SPELL_QUIET_MS after its last failure
// ends it with the count of lines lost.
int unix_write(struct cli *cli, const char *text, int length);
// Sends a NUL-terminated text with unix_write.
int unix_write_text(struct cli *cli, const char *text);
// Registry callback (callback): reads one datagram and acts on its lines; a
// line longer than CALLBACK_LINE_MAX loses its first CALLBACK_LINE_MAX + 1
// characters (logged as a failed step).  An error condition on the socket
// is named (line, path, the pending error), which also clears it.
void ata_info_callback(void *cb, int bits, int fd);
// Acts on one received line (trimmed first; may be modified).
void process_ata_info(struct cli *cli, char *line);
// "+SIMDATA: \"<hex>\"": decodes the request and starts it.
void handle_sim_data(struct cli *cli, char *line);
// The request bytes of a "+SIMDATA" line, at most max (decode_sim_hex of
// the field's text up to its closing quote), or -1 when the line has no
// such field: "+SIMDATA:" exactly, blanks allowed around the opening quote,
// the text up to the next blank (at most CALLBACK_LINE_MAX + 1 characters)
// holding the closing quote.
int sim_data_request(const char *line, unsigned char *out, int max);
// Sends an answer (n bytes, at most CLI_RECV_SIZE of them) as the line
// "AT+SIMDATA=\"<two lower-case hex digits a byte>\"".  unix_write's result.
int send_sim_data_line(struct cli *cli, const unsigned char *data, int n);
// Decodes hexadecimal text two characters at a time (an odd last character
// alone; a non-hex character ends a pair's number) into at most max bytes.
// Returns the count.
int decode_sim_hex(const char *text, unsigned char *out, int max);
// Trims white space at both ends (trailing white space becomes NUL bytes).
// Returns the first character kept.
char *chop(char *text);

#endif
