// Small operations on socket addresses shared by the socket, interface and
// gateway helpers and by the channel service.
#include "lib/net/sockaddr.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/un.h>

#include "lib/log/log.h"
#include "lib/util/datalist.h"

const struct typeinfo __sockaddr_typeinfo = {
    "sockaddr", SOCKADDR_STORAGE_SIZE, nullptr, nullptr, sockcpy,
};

namespace {

constexpr int kInetLen = (int)sizeof(struct sockaddr_in);

// The family is read as the host-order 16-bit field at the start of any
// record; memcpy keeps this independent of the caller's alignment.
unsigned family_of(const void *addr) {
  sa_family_t family;
  memcpy(&family, addr, sizeof family);
  return family;
}

bool is_inet(const void *addr) { return family_of(addr) == AF_INET; }

// One number of the text form: base 10, leading blanks and a sign allowed,
// at least one digit, no overflow, 0..max.  Returns false on any of these
// failures; *end is set past the digits on success.
bool read_number(const char *text, long max, long *value, const char **end) {
  char *stop = nullptr;
  errno = 0;
  long v = strtol(text, &stop, 10);
  if (stop == text || errno == ERANGE) return false;
  if (v < 0 || v > max) return false;
  *value = v;
  *end = stop;
  return true;
}

}  // namespace

int socklen(const struct sockaddr *addr) {
  if (family_of(addr) == AF_UNIX) return (int)sizeof(struct sockaddr_un);
  return kInetLen;
}

int getsockport(const struct sockaddr *addr) {
  if (!is_inet(addr)) return -1;
  struct sockaddr_in in;
  memcpy(&in, addr, sizeof in);
  return ntohs(in.sin_port);
}

int setsockport(struct sockaddr *addr, int port) {
  if (!is_inet(addr)) return -1;
  uint16_t net = htons((uint16_t)(port & 0xffff));
  memcpy((char *)addr + offsetof(struct sockaddr_in, sin_port), &net, sizeof net);
  return port;
}

int sockcmp(const struct sockaddr *a, const struct sockaddr *b) {
  if (family_of(a) != family_of(b)) return -1;
  return memcmp(a, b, (size_t)socklen(a));
}

int sockcpy(void *dst, const void *src) {
  const struct sockaddr *s = (const struct sockaddr *)src;
  if (!is_valid_addr(s, 0)) return -1;
  int n = socklen(s);
  memcpy(dst, src, (size_t)n);
  return n;
}

int sockncpy(struct sockaddr *dst, unsigned dst_size, const struct sockaddr *src, int src_len) {
  if (!is_valid_addr(src, src_len)) return -1;
  int n = socklen(src);
  if (dst_size < (unsigned)n) return -1;
  memcpy(dst, src, (size_t)n);
  return n;
}

char *sock_ntop_host(const struct sockaddr *addr, int len) {
  static char text[128];
  (void)len;
  if (!is_inet(addr)) return nullptr;
  struct sockaddr_in in;
  memcpy(&in, addr, sizeof in);
  if (inet_ntop(AF_INET, &in.sin_addr, text, sizeof text) == nullptr) return nullptr;
  int port = ntohs(in.sin_port);
  if (port != 0) {
    size_t used = strlen(text);
    snprintf(text + used, sizeof text - used, ":%d", port);
  }
  return text;
}

int sock_aton(const char *text, struct sockaddr *addr, const int *size) {
  const char *p = text;
  if (isspace((unsigned char)*p)) p++;

  unsigned char bytes[4];
  for (int i = 0; i < 4; i++) {
    long v;
    const char *end;
    if (!read_number(p, 255, &v, &end)) return -1;
    bytes[i] = (unsigned char)v;
    if (i < 3) {
      if (*end != '.') return -1;
      end++;
    }
    p = end;
  }

  long port = 0;
  if (*p == ':') {
    const char *end;
    if (!read_number(p + 1, 65535, &port, &end)) return -1;
  }

  struct sockaddr_in in;
  memset(&in, 0, sizeof in);
  in.sin_family = AF_INET;
  in.sin_port = htons((uint16_t)port);
  memcpy(&in.sin_addr, bytes, sizeof bytes);

  // The capacity is looked at only once the text is known to be good, so a
  // caller learns about a bad text first.
  if (*size < kInetLen) return -1;
  memcpy(addr, &in, sizeof in);
  return 0;
}

int is_valid_addr(const struct sockaddr *addr, int len) {
  if (!is_inet(addr)) return 0;
  if (len == 0 || len >= kInetLen) return 1;
  LOGFAIL();
  return 0;
}

int is_multicast_addr(const struct sockaddr *addr, int len) {
  if (!is_valid_addr(addr, len)) return -1;
  const unsigned char *a =
      (const unsigned char *)addr + offsetof(struct sockaddr_in, sin_addr);
  return a[0] >= 224 && a[0] <= 239 ? 1 : 0;
}
