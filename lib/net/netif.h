// Interface and route discovery: the up IPv4 interfaces that match a
// socket's own address, the interface of the kernel's route towards a
// destination, a named interface's address, the local address a wildcard
// socket presents, a fit score of interface and destination, and sending to
// every broadcast address.
#ifndef VOK_NET_NETIF_H
#define VOK_NET_NETIF_H

#include <stdint.h>
#include <sys/socket.h>

// One interface; records are linked in the order of the system's list.
// Every address is a separately allocated 16-byte IPv4 record owned by the
// record; free_ifi_info releases a whole list.
struct ifi_info {
  char name[16];                    // NUL-terminated
  unsigned short flags;             // IFF_UP 0x1, IFF_BROADCAST 0x2, ...
  struct sockaddr *addr;            // port = the socket's own port; or null
  struct sockaddr *netmask;         // with IFI_NETMASK; else null
  struct sockaddr *broadcast_addr;  // with IFI_BROADCAST and the flag; else null
  struct sockaddr *dest_addr;       // with IFI_P2P and the flag; else null
  struct ifi_info *next;
};

// Option bits of get_ifi_info.
enum {
  IFI_ALIAS = 1,      // include alias interfaces (name with ':')
  IFI_LOOPBACK = 2,   // include loopback interfaces
  IFI_BROADCAST = 4,  // fetch broadcast addresses
  IFI_P2P = 8,        // fetch point-to-point peer addresses
  IFI_NETMASK = 16,   // fetch every listed interface's netmask
};

// The up IPv4 interfaces whose address matches the own address of sock
// (all of them for a socket bound to 0.0.0.0 or not bound), loopback and
// aliases only on request.  A new list that the caller releases with
// free_ifi_info, or null (none, or a failure).  When a record cannot be
// allocated the records built so far are returned.  An interface whose
// flags cannot be read is left out; an address whose query fails stays null.
struct ifi_info *get_ifi_info(int sock, int options);
// Releases every record of the list and its addresses.  Null is accepted.
void free_ifi_info(struct ifi_info *list);
// 1 when both are IPv4 and own's address is 0.0.0.0 or equals addr's
// address (ports are not compared); 0 otherwise.
int ifaddr_match(const struct sockaddr *own, const struct sockaddr *addr);
// 1 for 127.x.x.x, 10.x.x.x and 192.168.x.x; 0 otherwise.  address is an
// address field as stored (network order).
int is_lan_addr(uint32_t address);
// How well ifi fits dest: -1 when the families differ (logged) or ifi has
// no address or netmask; 0 for a family other than IPv4; 5 when dest lies
// in the interface's network; else the count of agreeing leading bytes
// (0..3), plus 2 when neither address is a LAN address.
int ifi_dest_match(const struct ifi_info *ifi, const struct sockaddr *dest);
// Name of the interface of the route that "/proc/net/route" chooses for the
// IPv4 destination dest, in a static 32-byte buffer that each call
// overwrites; null when no route matches or the table cannot be read.
char *findsaddr(const struct sockaddr *dest);
// findsaddr over the route table at path (same text format).
char *findsaddr_in(const char *path, const struct sockaddr *dest);
// A new one-record list holding the name and a copy of the address of the
// interface that the route towards dest uses (looked up among the up
// interfaces matching sock, loopback included).  null when there is none.
struct ifi_info *ifi_select(int sock, const struct sockaddr *dest);
// Prints one record (not the ones after it) to standard output.
void print_ifi_info(const struct ifi_info *ifi);
// Stores the address of interface name in addr, whose capacity is *size;
// on success *size becomes the stored length.  0, or -1 (logged).
int getifaddr(const char *name, struct sockaddr *addr, int *size);
// Stores in addr (capacity *size) the local address that sock presents:
// its own address when bound to one; else the address of the interface
// named by the environment variable "USE_INTERFACE" with the socket's port;
// else the address of the interface of the route towards the destination
// that addr holds on entry (an invalid one stands for 0.0.0.0).  0 or -1.
int getsockifaddr(int sock, struct sockaddr *addr, int *size);
// Sends data to the broadcast address of every broadcast interface that
// matches sock, at the given port (SO_BROADCAST is set on sock).  The
// result of the last send, or -1 (also when no interface has a broadcast
// address).  A failed send ends the round.
int broadcast(int sock, const void *data, int len, int flags, int port);

#endif
