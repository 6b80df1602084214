// Interface and route discovery over the kernel's interface queries and
// its IPv4 route table.
#include "lib/net/netif.h"

#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "lib/log/log.h"
#include "lib/net/sockaddr.h"

#ifndef AF_PACKET
#define AF_PACKET 17
#endif

namespace {

constexpr int kInetLen = (int)sizeof(struct sockaddr_in);
// With the 40-byte struct ifreq of 64-bit Linux, the first buffer holds 80 interfaces and each
// step adds room for 8 more.
constexpr int kIfconfStart = 3200;
constexpr int kIfconfStep = 320;
constexpr char kRouteTable[] = "/proc/net/route";

// The result stays in network byte order, so callers compare it with htonl() constants or with
// other fields read the same way. The copy reads a full 16-byte record whatever the family, so
// callers check the family themselves.
uint32_t addr_field(const struct sockaddr *addr) {
  struct sockaddr_in in;
  memcpy(&in, addr, sizeof in);
  return in.sin_addr.s_addr;
}

bool is_inet(const struct sockaddr *addr) { return addr->sa_family == AF_INET; }

// A heap copy of an IPv4 address record, or null.
struct sockaddr *copy_addr(const struct sockaddr *src) {
  void *copy = calloc(1, kInetLen);
  if (copy == nullptr) return nullptr;
  if (sockcpy(copy, src) < 0) {
    free(copy);
    return nullptr;
  }
  return (struct sockaddr *)copy;
}

// The system's interface list.  The buffer grows until two queries in a
// row return the same length, since a full buffer is not reported as an
// error.  Returns the buffer (caller frees) and its used length; null with
// *query_failed false when memory ran out, true when the query failed.
char *read_ifconf(int sock, int *used, bool *query_failed) {
  int len = kIfconfStart;
  int lastlen = 0;
  *query_failed = false;
  // With three interfaces of 40 bytes, the first pass gets 120, which differs from lastlen 0; the
  // second, with 3520 bytes, gets 120 again and returns. A list cut off by a full buffer comes
  // back longer in the larger one, so the loop goes on. An empty list matches lastlen 0 at once
  // and returns a buffer with *used 0.
  for (;;) {
    char *buf = (char *)malloc((size_t)len);
    if (buf == nullptr) return nullptr;
    struct ifconf ifc;
    ifc.ifc_len = len;
    ifc.ifc_buf = buf;
    if (ioctl(sock, SIOCGIFCONF, &ifc) < 0) {
      // EINVAL is taken as a buffer too small only while no query has succeeded yet; after that it
      // is a failure like any other.
      if (errno != EINVAL || lastlen != 0) {
        *query_failed = true;
        free(buf);
        return nullptr;
      }
    } else {
      if (ifc.ifc_len == lastlen) {
        *used = ifc.ifc_len;
        return buf;
      }
      lastlen = ifc.ifc_len;
    }
    free(buf);
    len += kIfconfStep;
  }
}

// One address query (SIOCGIF*ADDR, SIOCGIFNETMASK) of the interface in req;
// a copy of the answer, or null when the query fails.
struct sockaddr *query_addr(int sock, unsigned long request, const struct ifreq *entry) {
  // The kernel writes its answer over the address in the request, so the query runs on a copy and
  // the caller's entry stays usable for the next one. The broadcast, destination and netmask
  // answers share one union with ifr_addr, which is why a single read serves all the requests.
  struct ifreq req;
  memcpy(&req, entry, sizeof req);
  if (ioctl(sock, request, &req) < 0) return nullptr;
  return copy_addr(&req.ifr_addr);
}

}  // namespace

void free_ifi_info(struct ifi_info *list) {
  while (list != nullptr) {
    struct ifi_info *next = list->next;
    free(list->addr);
    free(list->netmask);
    free(list->broadcast_addr);
    free(list->dest_addr);
    free(list);
    list = next;
  }
}

int ifaddr_match(const struct sockaddr *own, const struct sockaddr *addr) {
  if (!is_inet(own) || !is_inet(addr)) return 0;
  uint32_t mine = addr_field(own);
  return mine == htonl(INADDR_ANY) || mine == addr_field(addr) ? 1 : 0;
}

int is_lan_addr(uint32_t address) {
  unsigned char b[4];
  memcpy(b, &address, sizeof b);
  return b[0] == 127 || b[0] == 10 || (b[0] == 192 && b[1] == 168) ? 1 : 0;
}

// Lists the IPv4 interfaces that are up and fit the address sock is bound to, in the kernel's
// order; options admits aliases and loopback and asks for the extra addresses. Null means either a
// failure or that nothing matched. The caller releases the list with free_ifi_info().
struct ifi_info *get_ifi_info(int sock, int options) {
  unsigned char own_storage[SOCKADDR_STORAGE_SIZE];
  memset(own_storage, 0, sizeof own_storage);
  struct sockaddr *own = (struct sockaddr *)own_storage;
  socklen_t own_len = sizeof own_storage;
  if (getsockname(sock, own, &own_len) != 0) return nullptr;
  int own_port = getsockport(own);

  int used = 0;
  bool query_failed = false;
  char *buf = read_ifconf(sock, &used, &query_failed);
  if (buf == nullptr) {
    if (query_failed) LOGFAIL();
    return nullptr;
  }

  struct ifi_info *head = nullptr;
  // tail points at the link to fill next, so entries are appended without a special case for the
  // first one.
  struct ifi_info **tail = &head;
  for (int at = 0; at + (int)sizeof(struct ifreq) <= used; at += (int)sizeof(struct ifreq)) {
    struct ifreq entry;
    memcpy(&entry, buf + at, sizeof entry);
    entry.ifr_name[IFNAMSIZ - 1] = '\0';
    if (!ifaddr_match(own, &entry.ifr_addr)) continue;
    if (strchr(entry.ifr_name, ':') != nullptr && !(options & IFI_ALIAS)) continue;

    // The flags come back in the same union as the address, so a separate copy keeps
    // entry.ifr_addr intact for the steps below.
    struct ifreq flags_req;
    memcpy(&flags_req, &entry, sizeof flags_req);
    if (ioctl(sock, SIOCGIFFLAGS, &flags_req) < 0) continue;
    unsigned short flags = (unsigned short)flags_req.ifr_flags;
    if (!(flags & IFF_UP)) continue;
    if ((flags & IFF_LOOPBACK) && !(options & IFI_LOOPBACK)) continue;

    struct ifi_info *ifi = (struct ifi_info *)calloc(1, sizeof *ifi);
    // Running out of memory ends the scan but keeps the entries gathered so far. A failed address
    // copy or query likewise leaves a null pointer in its entry, so users of the list must check
    // each address.
    if (ifi == nullptr) break;
    *tail = ifi;
    tail = &ifi->next;

    ifi->flags = flags;
    memcpy(ifi->name, entry.ifr_name, sizeof ifi->name);
    ifi->name[sizeof ifi->name - 1] = '\0';
    ifi->addr = copy_addr(&entry.ifr_addr);
    if (ifi->addr != nullptr) setsockport(ifi->addr, own_port);
    if ((flags & IFF_BROADCAST) && (options & IFI_BROADCAST))
      ifi->broadcast_addr = query_addr(sock, SIOCGIFBRDADDR, &entry);
    if ((flags & IFF_POINTOPOINT) && (options & IFI_P2P))
      ifi->dest_addr = query_addr(sock, SIOCGIFDSTADDR, &entry);
    if (options & IFI_NETMASK) ifi->netmask = query_addr(sock, SIOCGIFNETMASK, &entry);
  }
  free(buf);
  return head;
}

int ifi_dest_match(const struct ifi_info *ifi, const struct sockaddr *dest) {
  if (ifi->addr == nullptr || ifi->netmask == nullptr) {
    DLOG("matching interface: %s has no address or netmask", ifi->name);
    return -1;
  }
  if (ifi->addr->sa_family != dest->sa_family) {
    DLOG("matching interface: %s(%d) not the same family(%d)\n", sock_ntop_host(ifi->addr, 0),
         ifi->addr->sa_family, dest->sa_family);
    return -1;
  }
  if (!is_inet(dest)) return 0;

  uint32_t a = addr_field(ifi->addr);
  uint32_t d = addr_field(dest);
  uint32_t m = addr_field(ifi->netmask);
  if ((a & m) == (d & m)) return 5;

  unsigned char ab[4], db[4];
  memcpy(ab, &a, 4);
  memcpy(db, &d, 4);
  int count = 0;
  while (count < 3 && ab[count] == db[count]) count++;

  if (is_lan_addr(a)) return count;
  if (!is_lan_addr(d)) return count + 2;
  return count;
}

// The route-table reader speaks as findsaddr, whichever entry point ran it.
#define ROUTE_LOG(...) dlog(0, "findsaddr", LOG_FILE, __LINE__, __VA_ARGS__)

// Returns the interface name of the best route to dest, or null. The name lives in a static buffer
// that the next call overwrites, so a caller that keeps it must copy it.
char *findsaddr_in(const char *path, const struct sockaddr *dest) {
  static char name[32];
  FILE *f = fopen(path, "r");
  if (f == nullptr) {
    ROUTE_LOG("open %s: %m\n", path);
    return nullptr;
  }
  name[0] = '\0';
  if (!is_inet(dest)) {
    fclose(f);
    return nullptr;
  }
  uint32_t d = addr_field(dest);
  unsigned chosen_mask = 0;
  unsigned chosen_gw = 0xffffffffu;
  bool have_choice = false;

  char line[256];
  bool first = true;
  while (fgets(line, sizeof line, f) != nullptr) {
    if (first) {
      first = false;
      // Only the first line may be a heading; a table without one has its first line read as a
      // route.
      if (strncmp(line, "Iface", 5) == 0) continue;
    }
    // The name field gets a buffer as long as the line, so no field of a
    // malformed table can overflow it.
    char iface[sizeof line];
    unsigned dst, gw, mask;
    // The four skipped columns do not count in sscanf's result, so 4 means that every wanted field
    // was read. One bad line gives up the whole search, even when an earlier line already matched.
    if (sscanf(line, "%255s %x %x %*s %*s %*s %*s %x", iface, &dst, &gw, &mask) < 4) {
      ROUTE_LOG("junk in buffer");
      fclose(f);
      return nullptr;
    }
    if ((d & mask) != dst) continue;
    // The most specific route wins, as in the kernel; among routes of the
    // same mask the smaller gateway (a direct route has 0) is preferred.
    // The words are address fields as stored; in host order a longer mask
    // is the larger number.
    uint32_t prefix = ntohl(mask);
    if (!have_choice || prefix > chosen_mask || (prefix == chosen_mask && gw < chosen_gw)) {
      have_choice = true;
      size_t n = strnlen(iface, sizeof name - 1);
      memcpy(name, iface, n);
      name[n] = '\0';
      chosen_mask = prefix;
      chosen_gw = gw;
    }
  }
  fclose(f);
  if (name[0] != '\0') return name;
  ROUTE_LOG("no matching route!");
  return nullptr;
}

char *findsaddr(const struct sockaddr *dest) { return findsaddr_in(kRouteTable, dest); }

// Picks the interface that the route table names for dest, provided get_ifi_info() lists it for
// sock. The result is a single new record with just name and addr set, so the whole list can be
// freed here; the caller frees the record with free_ifi_info().
struct ifi_info *ifi_select(int sock, const struct sockaddr *dest) {
  struct ifi_info *list = get_ifi_info(sock, IFI_LOOPBACK | IFI_NETMASK);
  if (list == nullptr) return nullptr;
  struct ifi_info *chosen = nullptr;
  const char *route = is_inet(dest) ? findsaddr(dest) : nullptr;
  if (route != nullptr) {
    for (struct ifi_info *ifi = list; ifi != nullptr; ifi = ifi->next) {
      if (strcmp(ifi->name, route) != 0) continue;
      if (ifi->addr == nullptr) break;
      chosen = (struct ifi_info *)calloc(1, sizeof *chosen);
      if (chosen == nullptr) break;
      memcpy(chosen->name, ifi->name, sizeof chosen->name);
      chosen->addr = copy_addr(ifi->addr);
      if (chosen->addr == nullptr) {
        free(chosen);
        chosen = nullptr;
      }
      break;
    }
  }
  free_ifi_info(list);
  return chosen;
}

void print_ifi_info(const struct ifi_info *ifi) {
  static const struct {
    unsigned short bit;
    const char *text;
  } kFlags[] = {{IFF_UP, "UP "},
                {IFF_BROADCAST, "BCAST "},
                {IFF_MULTICAST, "MCAST "},
                {IFF_LOOPBACK, "LOOP "},
                {IFF_POINTOPOINT, "P2P "}};
  static const char *const kLabels[] = {"\tIP addr: %s\n", "\tBroadcast addr: %s\n",
                                        "\tDestination addr: %s\n", "\tSubnet mask: %s\n"};
  printf("%s: < ", ifi->name);
  for (const auto &f : kFlags)
    if (ifi->flags & f.bit) fputs(f.text, stdout);
  fputs(">\n", stdout);
  // The order must follow kLabels, since one index picks both the address and its label.
  const struct sockaddr *addrs[] = {ifi->addr, ifi->broadcast_addr, ifi->dest_addr, ifi->netmask};
  for (int i = 0; i < 4; i++) {
    if (addrs[i] == nullptr) continue;
    const char *text = sock_ntop_host(addrs[i], 0);
    printf(kLabels[i], text ? text : "?");
  }
}

int getifaddr(const char *name, struct sockaddr *addr, int *size) {
  // The socket serves only to carry the ioctl. Linux grants packet sockets only with CAP_NET_RAW,
  // so without it the function fails before it looks at name.
  int sock = socket(AF_PACKET, SOCK_DGRAM, 0);
  if (sock < 0) {
    LOGFAIL();
    return -1;
  }
  struct ifreq req;
  memset(&req, 0, sizeof req);
  // The cleared request keeps a zero in the last byte, so a name cut at 15 characters is still
  // terminated.
  strncpy(req.ifr_name, name, IFNAMSIZ - 1);
  int rc = -1;
  if (ioctl(sock, SIOCGIFADDR, &req) < 0) {
    DLOG("Bad device name: %s (%m)", name);
  } else {
    int n = sockncpy(addr, (unsigned)*size, &req.ifr_addr, socklen(&req.ifr_addr));
    if (n < 0) {
      LOGFAIL();
    } else {
      *size = n;
      rc = 0;
    }
  }
  close(sock);
  return rc;
}

// Finds the local address for sock from three sources in turn: the address it is bound to, the
// interface named in USE_INTERFACE, then the route to the destination that addr holds on entry.
// The result overwrites addr, so the caller loses that destination.
int getsockifaddr(int sock, struct sockaddr *addr, int *size) {
  unsigned char own_storage[SOCKADDR_STORAGE_SIZE];
  memset(own_storage, 0, sizeof own_storage);
  struct sockaddr *own = (struct sockaddr *)own_storage;
  socklen_t own_len = sizeof own_storage;
  if (getsockname(sock, own, &own_len) != 0) {
    LOGFAIL();
    return -1;
  }
  if (!is_inet(own)) return -1;

  if (addr_field(own) != htonl(INADDR_ANY)) {
    if (sockncpy(addr, (unsigned)*size, own, kInetLen) < 0) {
      LOGFAIL();
      return -1;
    }
    return 0;
  }

  const char *iface = getenv("USE_INTERFACE");
  if (iface != nullptr) {
    if (getifaddr(iface, addr, size) < 0) {
      LOGFAIL();
      return -1;
    }
    // An interface address carries no port of its own, so the socket's is put in; an unbound
    // socket has port 0, which is only logged.
    int port = getsockport(own);
    if (port >= 1) {
      DLOG("port=%d", port);
      setsockport(addr, port);
    } else {
      DLOG("cannot get sockport: %s", sock_ntop_host(own, 0));
    }
    return 0;
  }

  // An unknown destination stands for 0.0.0.0, the default route.  A record
  // too small for an IPv4 address cannot receive the result.
  if (!is_valid_addr(addr, *size)) {
    if (*size < kInetLen) {
      LOGFAIL();
      return -1;
    }
    memset(addr, 0, (size_t)*size);
    addr->sa_family = AF_INET;
  }
  struct ifi_info *ifi = ifi_select(sock, addr);
  if (ifi == nullptr) {
    LOGFAIL();
    return -1;
  }
  // ifi_select() returns no record without an address, so ifi->addr is not null here.
  int n = sockncpy(addr, (unsigned)*size, ifi->addr, kInetLen);
  free_ifi_info(ifi);
  if (n < 0) {
    LOGFAIL();
    return -1;
  }
  return 0;
}

// Sends data once through each listed interface that has a broadcast address. The result is that
// of the last send, or -1 when there was none; a failed send stops the loop, though earlier
// interfaces have already sent theirs.
int broadcast(int sock, const void *data, int len, int flags, int port) {
  int on = 1;
  // Without SO_BROADCAST the kernel refuses a send to a broadcast address with EACCES. The option
  // stays on after the call.
  if (setsockopt(sock, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    LOGSYSERR();
    return -1;
  }
  struct ifi_info *list = get_ifi_info(sock, IFI_BROADCAST);
  if (list == nullptr) {
    LOGFAIL();
    return -1;
  }
  int rc = -1;
  for (struct ifi_info *ifi = list; ifi != nullptr; ifi = ifi->next) {
    if (ifi->broadcast_addr == nullptr) continue;
    // get_ifi_info() puts the socket's own port only into addr, so the destination port has to be
    // set here.
    setsockport(ifi->broadcast_addr, port);
    ssize_t n = sendto(sock, data, (size_t)len, flags, ifi->broadcast_addr,
                       (socklen_t)socklen(ifi->broadcast_addr));
    rc = (int)n;
    if (n < 0) {
      LOGSYSERR();
      break;
    }
  }
  free_ifi_info(list);
  return rc;
}
