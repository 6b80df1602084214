// The channel record of one telephone line and the server session and SIM
// relay that work on it.
//
// Where each part lives (declared here: the session and the shared relay;
// each mode's half is declared with its link):
//   session.cpp   the channel's life, login, keep-alive, reports, second
//                 copies, SIM reset, port change, the socket's reader;
//   relay.cpp     server messages (kServerMessages) and the relay that both
//                 modes share: a request's sending and resends, the
//                 answer's de-duplication and hand-over;
//   uart.cpp      serial-link mode's half: collector, queue, writer, PPS
//                 rewrite (uart.h);
//   callback.cpp  line mode's half: the "+SIMDATA" and "AT+SIMDATA=" lines
//                 (callback.h);
//   mmon.cpp      the module monitor (mmon.h).
//
// One `cli` exists per line; the service keeps it for the life of the
// process, tests make and destroy them freely.  Everything that
// touches it (socket, timers, telephony lines, serial bytes) runs on the one
// thread of the event loop, so no field needs locking.
//
// A channel works in one of two modes, fixed when it is created:
//   serial-link mode  `uart` is set; SIM bytes travel over the module's serial
//                     port (to_module towards the module, from_module from it);
//   line mode         `uart` is null; the telephony process hands over the SIM
//                     requests as "+SIMDATA" lines and takes the answers as
//                     "AT+SIMDATA=" lines.
//
// Timer callbacks take the object they were created with (a `cli`, `rsmsg`
// or `msg`) as void *, so that they fit timer_callback_t; they may also be
// called directly with that object.
#ifndef VOK_APP_CLI_H
#define VOK_APP_CLI_H

#include <stdint.h>
#include <sys/socket.h>

#include <span>

#include "app/line_stats.h"
#include "app/server_guard.h"
#include "app/wire_format.h"
#include "lib/app/timer.h"
#include "lib/util/queue.h"

struct uart;
struct callback;
struct mmon;
struct resolver;
struct vok_settings;

enum {
  CLI_BUF_SIZE = 512,          // to_module capacity: a card's answer and more
  // from_module and sim_request: a request, which is at most 256 bytes from
  // either side (UART_FLUSH_AT collected bytes, CALLBACK_SIM_MAX in a line).
  CLI_REQUEST_MAX = 256,
  CLI_FIRST_PORT = 50000,      // first local port is CLI_FIRST_PORT + line
  CLI_PORT_STEP = 10,
  CLI_PORT_LIMIT = 60000,      // a port above this wraps to the first one
  CLI_DEFAULT_SERVER_PORT = 56011,
  CLI_KEEPALIVE_MS = 30000,
  CLI_MSTATE_MS = 10000,
  CLI_SIM_TIMEOUT_MS = 400,
  CLI_PORT_CHANGE_MS = 300000,
  CLI_UART_WRITE_MS = 1,
  CLI_NET_WRITE_MS = 10,
  CLI_RESEND_MS = 20,          // delay of the second copy of a datagram
  CLI_MSG_LIFETIME_MS = 2000,  // how long a received seq is remembered
  // Caps per channel, so that neither the work per received datagram nor the
  // memory grows with what a peer sends; the oldest record goes first.
  // A genuine server sends a few datagrams a second per line: one answer per
  // SIM request (with its copy, same seq, moments later), and a module cannot
  // ask faster than one request per ~11 ms, as 10 ms of silence end each one.
  // 64 remembered seqs keep every seq for the full 2000 ms at up to 32
  // answers a second, and for 700 ms even at that fastest pace: far longer
  // than a copy or a repeat takes.  Dropping the oldest only means that a
  // very old duplicate might be delivered again.
  CLI_HELD_SEQS_MAX = 64,
  // A copy is pending for 20 ms, in which a channel sends a handful of
  // datagrams at most (a SIM request, a keep-alive, state and call-time
  // reports); 16 of each kind (SIM data, the others) leave room for a burst
  // of telephony lines.  A datagram whose pending copy is dropped went out
  // once.
  CLI_PENDING_COPIES_MAX = 16,
  CLI_SIM_MAX_RETRIES = 3,
  CLI_RECV_SIZE = 1024,        // at most this much of a datagram is read
  CLI_RECV_BATCH = 32,         // datagrams read from the socket at one time
                               // (RECV_BATCH_MAX of lib/net/net.h)
  CLI_ADDR_SIZE = 128,         // storage of socket addresses
};

static_assert(CLI_HELD_SEQS_MAX <= 255, "seq_memory counts in a byte");
static_assert((CLI_HELD_SEQS_MAX & (CLI_HELD_SEQS_MAX - 1)) == 0, "the seq ring wraps by a mask");
static_assert(2 * CLI_MSG_LIFETIME_MS * 1000 < (1 << 24), "seq_memory's ages fit 24 bits");

// Module states reported to the server (the datagram type is the state).
enum {
  MSTATE_IDLE = wire::MSG_STATE_IDLE,
  MSTATE_BUSY = wire::MSG_STATE_BUSY,
  MSTATE_LOGOUT = wire::MSG_STATE_LOGOUT,
  MSTATE_LOGIN = wire::MSG_STATE_LOGIN,
};

// The server's SIM-data seqs of the last CLI_MSG_LIFETIME_MS, oldest first,
// in a ring of CLI_HELD_SEQS_MAX.  A seq's age is only ever asked when a
// datagram comes, so the expired ones are dropped then (seq_take), with no
// timer of their own to wake the loop.
struct seq_memory {
  int32_t seq[CLI_HELD_SEQS_MAX];
  // When each was taken: the low 24 bits of the clock, little-endian.  An
  // age is asked only while the newest is younger than the lifetime, and the
  // others were younger than it when the newest came: below two lifetimes,
  // well inside the 16.7 s that 24 bits of microseconds hold.
  uint8_t at_us[CLI_HELD_SEQS_MAX][3];
  int64_t newest_us;                  // when the newest was taken
  int32_t highest;                    // no seq held is higher (while count > 0)
  uint8_t first;                      // index of the oldest
  uint8_t count;
};

struct rsmsg;

// Pending copies of one kind, oldest first, chained through rsmsg::next: a
// copy costs its own record only, and a channel with none holds nothing
// (an all-zero list is empty).
struct copy_list {
  struct rsmsg *first, *last;
  int count;
};

struct cli {
  int line;         // 1 .. number of lines
  int sock;         // UDP socket towards the SIM server
  int local_port;   // port of sock: 50000 + line + 10 k
  int32_t seq;      // sequence number of the next SIM-data datagram
  int32_t id;       // line + 100 * gateway id; printed by every "cli%d" message
  char *key;        // shared digest key, owned; never logged
  struct uart *uart;  // serial link, or null in line mode
  // The SIM server; all zero while its name is unresolved.  128-byte storage
  // because server_addr_len is 128 until the first accepted datagram.
  struct sockaddr_storage server_addr;
  int server_addr_len;
  struct app_timer *keepalive_timer;   // 30000 ms, keepAlive
  struct app_timer *uart_write_timer;  // 1 ms, uart_write; serial mode only.
                                       // A member of the serial lines' one
                                       // writer tick while to_module holds
                                       // bytes (uart.cpp): no timer of its own.
  struct app_timer *sim_timer;         // 400 ms, sim_no_response; armed while a
                                       // SIM request is pending
  struct app_timer *port_timer;        // 300000 ms, cli_change_local_port
  struct seq_memory seqs;              // the server's seqs taken lately
  // Pending copies, oldest first, at most CLI_PENDING_COPIES_MAX on each:
  struct copy_list resend_msgs;        // `rsmsg` records of SIM-data datagrams
  struct copy_list session_msgs;       // `rsmsg` records of the other types
  struct Queue to_module;              // answer bytes waiting for the module;
                                       // its storage is the serial link's
                                       // (none in line mode)
  int pps_state;                       // PPS rewrite state, 0..3 (uart.h)
  int module_state;                    // 20 idle / 21 busy (low byte is sent)
  struct app_timer *mstate_timer;      // 10000 ms, mstate_report
  struct app_timer *net_write_timer;   // 10 ms, net_write; serial mode only
  // The module's bytes collected for the next request (serial link): the
  // storage is the serial link's, null in line mode, which collects none.
  unsigned char *from_module;
  int from_module_len;
  unsigned char sim_request[CLI_REQUEST_MAX];  // last SIM request, for resending
  int sim_request_len;                      // 0: none pending
  int sim_retries;
  struct callback *callback_link;      // telephony-process link, or null
  struct mmon *mmon_link;              // module monitor, or null
  bool server_backlog;                 // the last read of the server socket filled a batch
  int64_t check_restart_us;            // when the monitor's check period last
                                       // restarted (a SIM request sent, a command
                                       // that changes the module's state), on the
                                       // timers' clock; 0: never (mmon.h)
  unsigned char down;                  // 1 after "MDOWN", 0 after "MUP"
  char *server;       // copy of the server text ("VOK_SVR"), owned, for the status
  char *server_host;  // its host, owned; kept so that a name that could not
                      // be resolved at start-up is tried again later
  int server_port;    // its port
  // The PPS rewrite applies to the card's PPS response only (uart.cpp):
  unsigned char pps_armed;  // the last request from the module began with PPSS
  int pps_skip;             // bytes in to_module ahead of the PPS response
  int pps_left;             // bytes of the PPS response still to be written
  struct resolver *resolving;  // the lookup it waits for (server_lookup.h), or null
  struct app_timer *guard_timer;  // GUARD_SUMMARY_MS, server_guard_summary; armed
                                  // while held-back commands are being summed up
  struct guard_state guard;  // what the server's datagrams may do (server_guard.h)
  struct line_stats stats;  // counters and session state (line_stats.h)
};

// Pending second copy of a sent datagram.
struct rsmsg {
  struct cli *cli;
  unsigned char *data;  // the whole datagram, owned
  int len;
  struct app_timer *timer;  // 20 ms, resend_msg, owned
  int count;                // sends still due
  struct rsmsg *next;       // the next younger copy on its channel's list
};


// ---- session (session.cpp) ------------------------------------------------

// Creates the channel of `line`: socket on 50000 + line, timers, lists, then
// finds the server of `s` (its host and port) and logs in, creates the
// telephony link and the module monitor, reports state 30 and sends
// "MSTATE".  `uart` (may be null: line mode) gets the cli as back-pointer.
// What the channel needs of `s` is copied; the cli owns `uart` from then on
// (on failure the caller keeps it).  Returns the cli, or null (logged) when
// the record or its socket cannot be had.  `s` is as read_settings() or
// settings_make() (channels.h) accepted it: its key fits the digest text.
struct cli *cli_create(struct uart *uart, const struct vok_settings &s, int line);
// Releases everything the channel holds: its pending copies and received
// seqs, its telephony link (socket closed, its path removed), its monitor,
// its serial link (unregistered and closed), a lookup of its server that
// is under way (the child killed), its timers, its socket and its key
// (wiped).  Sends nothing.  Null is ignored.  The line number and the
// paths are free again afterwards.
void cli_destroy(struct cli *cli);
// The channels that exist, in creation order: how many, and the one at
// index (null outside 0 .. count-1).  Destroying a channel shifts the later
// ones down.
int cli_channel_count(void);
struct cli *cli_channel(int index);
// The same list as a whole, valid until a channel is created or destroyed.
std::span<struct cli *const> cli_channel_list(void);
// Wipes and frees a secret copy (a key); null is ignored.
void free_secret(char *text);
// Builds the datagram of type with seq and payload (n bytes), sends it
// (cli_send) and keeps its second copy for 20 ms later (rsmsg_create):
// what every datagram of the session and the relay goes out by.  The
// send's result, errno the send's for the caller's failure line.
int send_with_copy(struct cli *cli, int type, int32_t seq, const void *payload, int n);
// Login (type 3), arms keepalive_timer, second copy 20 ms later.
void startUp(struct cli *cli);
// Timer callback (cli): keep-alive unless down, restarts keepalive_timer,
// sends "MSTATE".
void keepAlive(void *cli);
// Sends the state (low byte = type) unless down; second copy 20 ms later.
void report_module_state(struct cli *cli, int state);
// Timer callback (cli): re-sends module_state.
void mstate_report(void *cli);
// Type-70 report of the number in `text` (base by prefix; 0 when none).
void report_module_called_time(struct cli *cli, const char *text);
// Copies the datagram and arms a 20 ms timer that sends it `count` more
// times.  Type 0 records go on resend_msgs, the others on session_msgs;
// when CLI_PENDING_COPIES_MAX are pending there, the oldest is dropped
// first.  Null (logged) on no memory; null, and no copy, while the
// server's address is not known (nothing was sent).
struct rsmsg *rsmsg_create(struct cli *cli, const void *data, int len, int type, int count);
// Timer callback (rsmsg): sends the copy; frees the record after the last.
void resend_msg(void *rsmsg);
// Cancels every pending copy on resend_msgs.
void clean_rsmsg(struct cli *cli);
// Forgets all SIM state: SIM-data copies, received seqs, the SIM request,
// collected and queued bytes, and an armed PPS rewrite.
void clean_all_msg(struct cli *cli);
// Sends the SIM reset (type 50, once) and forgets all SIM state.
void simReset(struct cli *cli);
// Timer callback (cli): moves to the next local port (+10, wrapping above
// 60000 to 50000 + line; a port that another channel or any other socket
// holds is passed over), resolves the server again if it was not known yet
// (login on success) and sends a keep-alive from the new port.  The lookup
// runs in a child process (resolver.h): the login and the keep-alive then
// follow its answer.  Ends the process with status 1 when no port of the
// line's cycle can be bound, so that a supervisor restarts the service.
void cli_change_local_port(void *cli);
// Registry callback (cli) of the UDP socket.
void cli_callback(void *cli, int bits, int fd);

// 1 when the server address has been set.
int cli_server_known(const struct cli *cli);
// Sends len bytes to the server on the current socket, without waiting:
// sendto()'s result.  0, nothing sent and nothing logged, while the
// server's address is not known (the failed lookup has said so).
int cli_send(struct cli *cli, const void *data, int len);

// ---- server messages and SIM relay (relay.cpp) ----------------------------

// Acts on one datagram accepted from the server (n received bytes of buf;
// fields beyond n read as zero).  A type-0 datagram shorter than its header
// is dropped.
void handle_net_msg(struct cli *cli, const unsigned char *buf, int n);
// De-duplication of the server's SIM data: 0 when seq is new (remembered
// for CLI_MSG_LIFETIME_MS from the loop's clock reading; when
// CLI_HELD_SEQS_MAX are held, the oldest is forgotten first), -1 when it
// was taken less than CLI_MSG_LIFETIME_MS ago.
int seq_take(struct cli *cli, int32_t seq);
// Forgets every remembered seq.
void seq_forget_all(struct cli *cli);
// Hands an answer to the module (serial: queue_msg) or the telephony
// process (line: send_sim_data_line), then ends the request.
void deliver_sim_data(struct cli *cli, const unsigned char *data, int n);
// Ends the pending SIM request.
void handle_sim_response(struct cli *cli);
// Drops the SIM request kept for resending (its bytes and retry count); the
// answer timer is the caller's business.
void forget_sim_request(struct cli *cli);
// Sends a SIM-data datagram (next seq) and its copy to the SERVER; the name
// says where the bytes came from (the module's UART), not where they go.
// count 0..512.
void send_uart_msg(struct cli *cli, const unsigned char *data, int count);
// Starts a SIM request (from the collector, net_write, or a "+SIMDATA"
// line) of at most CLI_REQUEST_MAX bytes (more are cut): send_uart_msg,
// keep the bytes, restart sim_timer.  A channel with
// a serial link has its callers note the request for the PPS rewrite first
// (pps_note_request).
void start_sim_request(struct cli *cli, const unsigned char *data, int count);
// Timer callback (cli): resends the SIM request, at most 3 times.
void sim_no_response(void *cli);
// Echo of a network check.
void network_checking(struct cli *cli, const unsigned char *data, int len);

#endif
