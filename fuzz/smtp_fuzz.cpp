// SMTP replies as the bug-report mailer reads them: the whole byte stream
// of a server (greeting, replies of one or more lines, over-long lines,
// early end) played into the dialogue over a stream socket pair, and
// tcp_gets on its own (it never stores more than its size, and a line it
// returns ends where the newline was).
//
// Input: a selector byte (bit 0: tcp_gets alone, with a size from the
// rest of the byte), then the server's bytes.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fuzz/fuzz_support.h"
#include "lib/log/bugreport.h"

namespace {

// A small fixed environment: the message is built from it.
void fixed_environment() {
  clearenv();
  setenv("VOK_REPORT_DOMAIN", "localhost", 1);
  setenv("PATH", "/usr/bin:/bin", 1);
  setenv("VOK_KEY", "never shown", 1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::quiet_log();
  fixed_environment();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Input in{data, size};
  const uint8_t sel = in.byte();
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) abort();
  // The server's side: everything it sends, then the end of its stream,
  // so that no read waits.
  size_t sent = 0;
  while (sent < in.size) {
    ssize_t w = write(sv[1], in.data + sent, in.size - sent);
    if (w <= 0) abort();
    sent += (size_t)w;
  }
  shutdown(sv[1], SHUT_WR);
  if (sel & 1) {
    const int cap = (sel >> 1) + 1;  // 1..128
    char buf[128 + 8];
    memset(buf, 0x5a, sizeof buf);
    int n = tcp_gets(sv[0], buf, cap, 1);
    if (n > cap || n < -1) abort();
    for (size_t i = (size_t)cap; i < sizeof buf; i++)
      if (buf[i] != 0x5a) abort();
    if (n >= 0 && n < cap && (buf[n] != 0 || memchr(buf, '\n', (size_t)n))) abort();
  } else {
    __bugreport_dialogue(sv[0]);
  }
  close(sv[0]);
  close(sv[1]);
  return 0;
}
