// Address text and address records: sock_aton on the text (what it accepts
// prints back with sock_ntop_host and parses again to the same record),
// parse_unsigned (the port of a "host:port" server text), and the record
// helpers on raw 128-byte storage.
//
// Input: the text; its first 128 bytes (zero-padded) are also the record.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "app/proto.h"
#include "fuzz/fuzz_support.h"
#include "lib/net/sockaddr.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::quiet_log();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Text text(data, size);

  struct sockaddr_storage a, b;
  memset(&a, 0x5a, sizeof a);
  const int size_ok = SOCKADDR_STORAGE_SIZE;
  if (sock_aton(text.p, (struct sockaddr *)&a, &size_ok) == 0) {
    if (a.ss_family != AF_INET || !is_valid_addr((struct sockaddr *)&a, 16)) abort();
    const char *shown = sock_ntop_host((struct sockaddr *)&a, 16);
    if (!shown) abort();
    memset(&b, 0, sizeof b);
    if (sock_aton(shown, (struct sockaddr *)&b, &size_ok) != 0) abort();
    if (sockcmp((struct sockaddr *)&a, (struct sockaddr *)&b) != 0) abort();
    const int too_small = 15;
    if (sock_aton(text.p, (struct sockaddr *)&b, &too_small) != -1) abort();
  }
  volatile uint32_t port = parse_unsigned(text.p);
  (void)port;

  unsigned char raw[SOCKADDR_STORAGE_SIZE] = {};
  memcpy(raw, data, size < sizeof raw ? size : sizeof raw);
  const struct sockaddr *r = reinterpret_cast<const struct sockaddr *>(raw);
  struct sockaddr_storage copy;
  int len = socklen(r);
  if (len <= 0 || len > SOCKADDR_STORAGE_SIZE) abort();
  getsockport(r);
  for (int l : {0, 8, 16, 128}) {
    is_valid_addr(r, l);
    is_multicast_addr(r, l);
    sockncpy((struct sockaddr *)&copy, sizeof copy, r, l);
  }
  if (sockcpy(&copy, raw) >= 0 && sockcmp(r, (struct sockaddr *)&copy) != 0) abort();
  sock_ntop_host(r, 16);
  return 0;
}
