// The UDP socket of a channel.
#ifndef VOK_NET_NET_UTILS_H
#define VOK_NET_NET_UTILS_H

// UDP socket bound to 0.0.0.0:port with SO_REUSEADDR (port 0: the system
// chooses).  Blocking.  The descriptor, or -1 (logged).
int socket_init(int port);

#endif
