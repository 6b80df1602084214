// The serial link to a module's SIM interface: the whole of serial-link
// mode's half of the relay.
//   the port       open, line settings, close and reopen after an error;
//   module bytes   the reader ("RST" or SIM bytes), the collector
//                  (from_module, sent 10 ms after the last byte: net_write);
//   answer bytes   the queue (to_module), the writer on the serial lines' one
//                  1 ms tick (uart_write), and the PPS rewrite on the way.
// What a request and an answer mean to the server is relay.cpp's.
#include "app/uart.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "app/cli.h"
#include "lib/app/app.h"
#include "lib/app/timer.h"
#include "lib/log/log.h"

#ifndef TIOCSERCONFIG
#define TIOCSERCONFIG 0x5453
#endif

static_assert((int)UART_FLUSH_AT <= (int)CLI_REQUEST_MAX, "the collector holds what it sends");

namespace {

enum { PATH_SIZE = 32 };

void uart_path(const struct uart *u, char *path) {
  snprintf(path, PATH_SIZE, "/dev/ttyS%d", u->port);
}

// Opens and sets up the port; the descriptor or -1 (errno kept).
int open_port(struct uart *u) {
  char path[PATH_SIZE];
  uart_path(u, path);
  int fd = open(path, O_RDWR | O_NOCTTY);
  if (fd < 0) return -1;
  u->fd = fd;
  ioctl(fd, TIOCSERCONFIG, 0);
  set_uart_bps(u, B57600);
  return fd;
}

// A port in a lasting error condition (hang-up of an unplugged adapter) is
// closed and unwatched, so that it neither spins the loop nor floods the
// log, and opened again after a pause.
void uart_suspend(struct uart *u) {
  char path[PATH_SIZE];
  uart_path(u, path);
  if (!u->error_reported) DLOG("%s: error condition, port closed, retry every %d ms", path, UART_RETRY_MS);
  u->error_reported = 1;
  unregister_and_close(u->fd, u, uart_callback);
  u->fd = -1;
  start_timer(u->retry_timer, -1);
  line_stats_serial_lost(u->cli, u->port);
}

}  // namespace

struct uart *uart_create(int port) {
  struct uart *u = (struct uart *)calloc(1, sizeof *u);
  if (!u) {
    LOGSYSERR();
    return nullptr;
  }
  u->port = port;
  u->fd = -1;
  char path[PATH_SIZE];
  uart_path(u, path);
  DLOG("open %s", path);
  if (open_port(u) < 0) {
    int err = errno;
    perror("open /dev/ttySx");
    free(u);
    errno = err;  // for the caller's line about the port
    return nullptr;
  }
  u->retry_timer = create_timer(UART_RETRY_MS, u, uart_reopen);
  if (!u->retry_timer) {
    LOGSYSERR();
    close(u->fd);
    free(u);
    return nullptr;
  }
  if (register_sock(u->fd, POLLIN, u, uart_callback) < 0) {
    LOGSYSERR();
    destroy_timer(u->retry_timer);
    close(u->fd);
    free(u);
    return nullptr;
  }
  return u;
}

void uart_destroy(struct uart *u) {
  if (!u) return;
  unregister_and_close(u->fd, u, uart_callback);
  destroy_timer(u->retry_timer);
  free(u);
}

void set_uart_bps(struct uart *u, int speed) {
  struct termios tio;
  memset(&tio, 0, sizeof tio);
  tcgetattr(u->fd, &tio);
  tio.c_cflag = (tcflag_t)speed | CS8 | CREAD | CLOCAL;
  tio.c_iflag = 0;
  tio.c_oflag = 0;
  tio.c_lflag = 0;
  tcsetattr(u->fd, TCSANOW, &tio);
  tcflush(u->fd, TCIFLUSH);
}

void uart_reopen(void *object) {
  struct uart *u = (struct uart *)object;
  stop_timer(u->retry_timer);
  if (u->fd >= 0) return;
  if (open_port(u) < 0) {
    start_timer(u->retry_timer, -1);
    return;
  }
  char path[PATH_SIZE];
  uart_path(u, path);
  if (register_sock(u->fd, POLLIN, u, uart_callback) < 0) {
    LOGSYSERR();  // tried again like a port that does not open
    close(u->fd);
    u->fd = -1;
    start_timer(u->retry_timer, -1);
    return;
  }
  DLOG("%s opened again", path);
  line_stats_serial_back(u->cli, u->port);
}

void uart_callback(void *object, int bits, int fd) {
  struct uart *u = (struct uart *)object;
  if (bits & APP_EV_READ) {
    unsigned char buf[UART_READ_SIZE];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      u->error_reported = 0;
      handle_uart_callback(u, buf, (int)n);
    } else {
      int err = errno;
      if (n < 0 && err != EAGAIN) LOGSYSERR();
      // End of file or an I/O error: the port is gone (hang-up).
      if (n == 0 || (err != EAGAIN && err != EINTR) || (bits & APP_EV_ERROR)) uart_suspend(u);
      return;
    }
  }
  if (bits & APP_EV_ERROR) {
    if (!u->error_reported) LOGSYSERR();
    uart_suspend(u);
  }
}

void handle_uart_callback(struct uart *u, const unsigned char *data, int count) {
  struct cli *cli = u->cli;
  if (!cli) return;
  line_stats_from_module(cli, count);
  if (strnlen((const char *)data, (size_t)count) == 3 && memcmp(data, "RST", 3) == 0) {
    DLOG("id=%d RST received!", cli->line);
    simReset(cli);
    return;
  }
  // Byte by byte into the collector (a full one is sent first), and the
  // 10 ms of silence counted from the read's last byte: one restart of the
  // collector's timer per read, as the byte-by-byte restarts ended.
  for (int i = 0; i < count; i++) mQueueInput(cli, data + i, 1);
  if (count > 0 && cli->net_write_timer) start_timer(cli->net_write_timer, -1);
}

int mQueueInput(struct cli *cli, const unsigned char *data, int count) {
  if (cli->from_module_len >= UART_FLUSH_AT) net_write(cli);
  if (count < 0 || !cli->from_module || cli->from_module_len + count > CLI_REQUEST_MAX) {
    DLOG("ooh my god!");
    return -1;
  }
  memcpy(cli->from_module + cli->from_module_len, data, (size_t)count);
  cli->from_module_len += count;
  return count;
}

void net_write(void *object) {
  struct cli *cli = (struct cli *)object;
  if (cli->net_write_timer) stop_timer(cli->net_write_timer);
  if (cli->from_module_len == 0) return;
  pps_note_request(cli, cli->from_module, cli->from_module_len);
  clean_rsmsg(cli);
  start_sim_request(cli, cli->from_module, cli->from_module_len);
  memset(cli->from_module, 0, CLI_REQUEST_MAX);
  cli->from_module_len = 0;
}

namespace {

// The one writer tick of all serial lines, made when first needed.  One
// wake-up a millisecond serves every line with bytes for its module, where a
// timer per line made one each; and the tick keeps an absolute schedule, so
// a 300-byte answer takes 300 ms however late single ticks come.
struct timer_beat *writer_tick() {
  static struct timer_beat *tick = nullptr;
  if (!tick) tick = timer_beat_create(CLI_UART_WRITE_MS, "writer_tick");
  return tick;
}

// "I have bytes": the line's writer joins the tick (a member keeps its place).
// Without memory for the tick the line paces itself with its own timer.
void writer_wake(struct cli *cli) {
  struct app_timer *t = cli->uart_write_timer;
  if (!t || timer_armed(t) || QueueGetDataCount(&cli->to_module) == 0) return;
  struct timer_beat *tick = writer_tick();
  if (tick)
    start_timer_on_beat(t, tick);
  else
    start_timer(t, -1);
}

}  // namespace

void queue_msg(struct cli *cli, const unsigned char *data, int n) {
  int ahead = QueueGetDataCount(&cli->to_module);
  for (int i = 0; i < n; i++) QueueInput(&cli->to_module, data[i]);
  pps_note_answer(cli, data, n, ahead, QueueGetDataCount(&cli->to_module) - ahead);
  // An idle writer (nothing queued, its last byte a millisecond old or
  // more) sends the first byte in the answer's own cycle rather than at the
  // next tick: one wake-up less per answer.
  struct app_timer *t = cli->uart_write_timer;
  struct uart *u = cli->uart;
  const int64_t now = line_stats_clock_us();
  if (ahead == 0 && n > 0 && t && u && !timer_armed(t) &&
      now - u->last_byte_us >= CLI_UART_WRITE_MS * 1000) {
    unsigned char byte = (unsigned char)QueueOutput(&cli->to_module);
    send_net_msg(u, &byte, 1);
    u->last_byte_us = now;
    u->wrote_at_once = 1;
  }
  writer_wake(cli);
}

void uart_write(void *object) {
  struct cli *cli = (struct cli *)object;
  struct uart *u = cli->uart;
  const int64_t now = line_stats_clock_us();
  // The tick that follows a byte written at once may come sooner than a
  // millisecond after it (other lines keep it running): the line waits for
  // the next one.
  if (u && u->wrote_at_once) {
    if (now - u->last_byte_us < CLI_UART_WRITE_MS * 1000) return;
    u->wrote_at_once = 0;
  }
  if (QueueGetDataCount(&cli->to_module) > 0) {
    unsigned char byte = (unsigned char)QueueOutput(&cli->to_module);
    send_net_msg(u, &byte, 1);
    if (u) u->last_byte_us = now;
  }
  // "I am empty": the line leaves the tick until queue_msg has more for it.
  if (QueueGetDataCount(&cli->to_module) == 0) stop_timer(cli->uart_write_timer);
  else writer_wake(cli);  // called directly, outside the tick
}

unsigned char pps_rewrite(int *state, unsigned char byte) {
  switch (*state) {
    case 0:
      if (byte == 0xFF) {
        *state = 1;
        return byte;
      }
      break;
    case 1:
      if (byte == 0x10) {
        *state = 2;
        return byte;
      }
      break;
    case 2:
      *state = 3;
      return 0x11;
    case 3:
      // The check byte makes the exclusive-or of the whole exchange zero:
      // FF ^ 10 ^ 11 ^ FE = 0.  (EE, which an earlier note gave, is off by
      // one bit and makes the module reject the exchange.)
      *state = 0;
      return PPS_CHECK_BYTE;
    default:
      break;
  }
  *state = 0;
  return byte;
}

void pps_note_request(struct cli *cli, const unsigned char *data, int count) {
  cli->pps_armed = count > 0 && data[0] == 0xFF;
}

void pps_note_answer(struct cli *cli, const unsigned char *data, int n, int ahead, int queued) {
  const bool pps = cli->pps_armed && n > 0 && data[0] == 0xFF;
  cli->pps_armed = 0;
  if (!pps) return;
  // A module waits for the response before it asks again, so a response
  // never queues behind an earlier one still being written; if one did, the
  // rest of the earlier one would pass unchanged.
  cli->pps_skip = ahead;
  cli->pps_left = queued;
  cli->pps_state = 0;
}

void serial_forget(struct cli *cli) {
  cli->pps_armed = 0;
  cli->pps_skip = 0;
  cli->pps_left = 0;
  cli->pps_state = 0;
  if (cli->from_module) memset(cli->from_module, 0, CLI_REQUEST_MAX);
  cli->from_module_len = 0;
  QueueClear(&cli->to_module);
  if (cli->uart_write_timer) stop_timer(cli->uart_write_timer);
}

int send_net_msg(struct uart *u, const unsigned char *data, int count) {
  if (!u) return 0;
  if (count <= 0) return (int)write(u->fd, data, 0);
  unsigned char first = data[0];
  if (struct cli *cli = u->cli) {
    // The call takes the next count bytes of the stream towards the module:
    // those ahead of the PPS response first, then the response's own.
    const bool in_response = cli->pps_skip == 0 && cli->pps_left > 0;
    if (in_response) first = pps_rewrite(&cli->pps_state, first);
    int skipped = count < cli->pps_skip ? count : cli->pps_skip;
    cli->pps_skip -= skipped;
    int rest = count - skipped;  // this call's bytes from the response's start on
    cli->pps_left = rest >= cli->pps_left ? 0 : cli->pps_left - rest;
    // The response ends with the exchange (rewritten or not matched): any
    // bytes behind it in the same answer are data.
    if (in_response && cli->pps_state == 0) cli->pps_left = 0;
  }
  if (count == 1) return line_stats_to_module(u->cli, (int)write(u->fd, &first, 1));
  unsigned char buf[UART_READ_SIZE];
  if (count > (int)sizeof buf) count = sizeof buf;
  memcpy(buf, data, (size_t)count);
  buf[0] = first;
  return line_stats_to_module(u->cli, (int)write(u->fd, buf, (size_t)count));
}
