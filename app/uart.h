// The serial link of a channel to its GSM module's SIM interface, and
// serial-link mode's half of the SIM relay.
//
// "/dev/ttyS%d", 57600 bit/s, 8 data bits, raw.  Bytes read from the module
// are collected in the channel (from_module) and sent to the server 10 ms
// after the last one (net_write); answer bytes wait in to_module and are
// written one per millisecond by the serial lines' one writer tick
// (uart_write), one per call of send_net_msg; an answer that finds the line's
// writer idle has its first byte written at once, the second no sooner than
// a millisecond later.
// The card's PPS response FF 10 x y is rewritten to FF 10 11 FE on the way
// (default rate, T=0, and the check byte that goes with it): only the answer
// to a request that began with PPSS (0xFF), and only when that answer itself
// begins with 0xFF.  Every other answer reaches the module as the card sent
// it, whatever bytes it holds.
//
// A port that reports an error condition (a hang-up of an unplugged adapter)
// is closed and unwatched, and opened again UART_RETRY_MS later.
#ifndef VOK_APP_UART_H
#define VOK_APP_UART_H

#include <stdint.h>

struct cli;
struct app_timer;

enum {
  UART_READ_SIZE = 512,
  UART_ANSWER_SIZE = 512,  // answer bytes queued for the module (CLI_BUF_SIZE)
  UART_RETRY_MS = 5000,  // pause before a failed port is opened again
  UART_FLUSH_AT = 256,   // collected bytes that force a send
  PPS_CHECK_BYTE = 0xFE,  // PCK of the rewritten PPS answer FF 10 11
};

struct uart {
  int fd;    // the open port, -1 while it waits to be opened again
  int port;  // n of "/dev/ttyS%d"
  struct cli *cli;  // set by cli_create
  struct app_timer *retry_timer;  // UART_RETRY_MS, uart_reopen; armed while fd < 0
  int error_reported;  // the current outage was logged already
  // The storage of the channel's to_module queue: only a serial link
  // writes answers to a module.
  unsigned char to_module_buf[UART_ANSWER_SIZE];
  // And of its from_module collection, a request (CLI_REQUEST_MAX).
  unsigned char from_module_buf[UART_FLUSH_AT];
  int64_t last_byte_us;   // when the writer last wrote a byte (timers' clock)
  int wrote_at_once;      // that byte was an answer's first, written at once:
                          // the tick has not yet written the second
};

// Opens and sets up "/dev/ttyS%d" of port and registers it.  Null when the
// record cannot be had or the port cannot be opened ("open /dev/ttySx" and
// the error on standard error; errno is the open's for the caller).
struct uart *uart_create(int port);
// Applies speed | CS8 | CREAD | CLOCAL, raw flags, TCSANOW, then drops input.
void set_uart_bps(struct uart *u, int speed);
// Registry callback (uart).
void uart_callback(void *u, int bits, int fd);
// Acts on the bytes of one read: "RST" alone resets the SIM session, any
// other bytes go one by one into the collector (mQueueInput), and
// net_write_timer restarts once, at the read's end.
void handle_uart_callback(struct uart *u, const unsigned char *data, int count);
// Appends bytes to from_module (sending first when 256 are held).  Returns
// count, or -1 ("ooh my god!") when they do not fit.
int mQueueInput(struct cli *cli, const unsigned char *data, int count);
// Timer callback (cli) of net_write_timer, the collector: notes the
// collected module bytes for the PPS rewrite, sends them as a SIM request
// (start_sim_request) and empties from_module.
void net_write(void *cli);
// Queues an answer for the module: the bytes go into to_module (what does
// not fit is dropped), a PPS response among them is noted
// (pps_note_answer), and the line's writer joins the serial lines' writer
// tick.
void queue_msg(struct cli *cli, const unsigned char *data, int n);
// Writer-tick callback (cli) of uart_write_timer: one queued byte to the
// module (send_net_msg); leaves the tick once the queue is empty.
void uart_write(void *cli);
// Writes count bytes to the MODULE's serial port (the next count bytes of
// to_module's stream); the name says where the bytes came from (the
// network).  The first goes through the PPS rewrite when it belongs to the
// card's PPS response.  The write's result, or 0 without a uart.
int send_net_msg(struct uart *u, const unsigned char *data, int count);
// The PPS rewrite: returns the byte to write for `byte` and moves *state.
unsigned char pps_rewrite(int *state, unsigned char byte);
// A SIM request from the module starts: a request beginning with PPSS arms
// the rewrite for the answer that follows; any other request disarms it.
void pps_note_request(struct cli *cli, const unsigned char *data, int count);
// An answer of n bytes went into to_module, of which `queued` fitted, behind
// `ahead` bytes already waiting.  It ends the armed state; when it was armed
// and the answer begins with 0xFF, the PPS response starts there and ends
// with the exchange (or with the queued bytes).
void pps_note_answer(struct cli *cli, const unsigned char *data, int n, int ahead, int queued);
// Forgets the serial half's state of a SIM session (SIM reset, "RST"):
// disarms the PPS rewrite and drops a pending PPS response, the collected
// module bytes and the queued answer bytes, and stops the line's writer.
// For clean_all_msg().
void serial_forget(struct cli *cli);
// Releases a uart that no channel took (unregisters and closes the port).
void uart_destroy(struct uart *u);
// Timer callback (uart): opens the port again after an error.
void uart_reopen(void *u);

#endif
