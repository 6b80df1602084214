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

struct callback {
  struct cli *cli;
  struct sockaddr_storage peer_addr;  // AF_UNIX "/tmp/.vok%d"
  int peer_addr_len;                  // sizeof(struct sockaddr_un)
  int sock;                           // bound to "/tmp/.vok_cli%d"
};

// Creates the link of the channel (socket bound to "/tmp/.vok_cli<line>" and
// registered), for cli_create() to keep in callback_link.  Null (logged) on
// failure: the channel then sends no lines.
struct callback *callback_create(struct cli *cli);
// Unregisters and closes the link's socket, removes its path and frees it.
// Null is ignored.
void callback_destroy(struct callback *cb);
// Opens the socket on path and registers it.  The socket, or -1 (logged).
int ata_callback_init(struct callback *cb, const char *path);
// Binds sock (a new AF_UNIX datagram socket when sock < 0) to path after
// removing any file there.  The socket, or -1 (logged; a socket made here is
// closed).
int unix_datagram_sock_create(int sock, const char *path);
// Sets the peer address to "/tmp/.vok%d" of line.
void set_default_path(struct callback *cb, int line);
// Sends the text (cut to 1000 bytes) and a line feed as one datagram.
// Returns the bytes sent (length + 1), or -1: no link, or the send failed
// ("sock %d: %m" logged).
int unix_write(struct cli *cli, const char *text, int length);
// Sends a NUL-terminated text with unix_write.
int unix_write_text(struct cli *cli, const char *text);
// Registry callback (callback): reads one datagram and acts on its lines; a
// line longer than CALLBACK_LINE_MAX loses its first CALLBACK_LINE_MAX + 1
// characters (logged as a failed step).
void ata_info_callback(void *cb, int bits, int fd);
// Acts on one received line (trimmed first; may be modified).
void process_ata_info(struct cli *cli, char *line);
// "+SIMDATA: \"<hex>\"": decodes the request and starts it.
void handle_sim_data(struct cli *cli, char *line);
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
