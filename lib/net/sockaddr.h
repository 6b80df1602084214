// Small operations on socket addresses (IPv4 and Unix-domain records).
// Callers keep addresses in 128-byte storage (SOCKADDR_STORAGE_SIZE).
#ifndef VOK_NET_SOCKADDR_H
#define VOK_NET_SOCKADDR_H

#include <sys/socket.h>
#include <netinet/in.h>

enum { SOCKADDR_STORAGE_SIZE = 128 };

struct typeinfo;
extern const struct typeinfo __sockaddr_typeinfo;

// Family 1: sizeof(struct sockaddr_un); 16 for every other family.
int socklen(const struct sockaddr *addr);
// IPv4: port in host order; other families: -1.
int getsockport(const struct sockaddr *addr);
// IPv4: stores the low 16 bits in network order and returns port; else -1.
int setsockport(struct sockaddr *addr, int port);
// Families differ: -1; else memcmp of socklen(a) bytes.
int sockcmp(const struct sockaddr *a, const struct sockaddr *b);
// Copies socklen(src) bytes of a valid IPv4 source; else -1.
int sockcpy(void *dst, const void *src);
int sockncpy(struct sockaddr *dst, unsigned dst_size, const struct sockaddr *src, int src_len);
// "a.b.c.d" or "a.b.c.d:port" of an IPv4 address in a static buffer; null otherwise.
char *sock_ntop_host(const struct sockaddr *addr, int len);
// Parses "a.b.c.d[:port]" into addr when *size >= 16.  0, or -1 (addr untouched).
int sock_aton(const char *text, struct sockaddr *addr, const int *size);
int is_valid_addr(const struct sockaddr *addr, int len);
int is_multicast_addr(const struct sockaddr *addr, int len);

#endif
