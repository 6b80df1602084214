// Small operations on socket addresses (IPv4 and Unix-domain records).
// Callers keep addresses in 128-byte storage (SOCKADDR_STORAGE_SIZE).  The
// family is the host-order 16-bit field at the start of a record; apart
// from socklen every operation handles IPv4 (AF_INET) records only.
#ifndef VOK_NET_SOCKADDR_H
#define VOK_NET_SOCKADDR_H

#include <sys/socket.h>
#include <netinet/in.h>

enum { SOCKADDR_STORAGE_SIZE = 128 };

// Type descriptor for typed lists: "sockaddr", 128 bytes, copied by sockcpy.
struct typeinfo;
extern const struct typeinfo __sockaddr_typeinfo;

// Family 1: sizeof(struct sockaddr_un); 16 for every other family.
int socklen(const struct sockaddr *addr);
// IPv4: port in host order; other families: -1.
int getsockport(const struct sockaddr *addr);
// IPv4: stores the low 16 bits in network order and returns port; else -1
// and the record is left alone.
int setsockport(struct sockaddr *addr, int port);
// Families differ: -1; else memcmp of socklen(a) bytes (0 when equal).
int sockcmp(const struct sockaddr *a, const struct sockaddr *b);
// Copies socklen(src) bytes of a valid IPv4 source and returns that length;
// else -1 and nothing is copied.  (Signature of a typeinfo copy operation.)
int sockcpy(void *dst, const void *src);
// As sockcpy, but also -1 when is_valid_addr(src, src_len) fails or the
// capacity dst_size is smaller than socklen(src).
int sockncpy(struct sockaddr *dst, unsigned dst_size, const struct sockaddr *src, int src_len);
// "a.b.c.d" or, for a port other than 0, "a.b.c.d:port" of an IPv4 address
// in a static 128-byte buffer that each call overwrites; null for another
// family.  len is not used.
char *sock_ntop_host(const struct sockaddr *addr, int len);
// Parses "a.b.c.d[:port]" (no host names; one leading blank skipped; text
// after the address or port ignored) into addr when *size >= 16.  0, or -1
// with addr untouched.  *size is never written.
int sock_aton(const char *text, struct sockaddr *addr, const int *size);
// 1 for an IPv4 record whose length len (0: unknown) holds it; 0 otherwise.
// An IPv4 record with a too short length is logged (FAILED line).
int is_valid_addr(const struct sockaddr *addr, int len);
// -1 when is_valid_addr fails; 1 for 224.0.0.0-239.255.255.255; else 0.
int is_multicast_addr(const struct sockaddr *addr, int len);

#endif
