// The UDP socket of a channel.
#ifndef VOK_NET_NET_UTILS_H
#define VOK_NET_NET_UTILS_H

// UDP socket bound to 0.0.0.0:port with SO_REUSEADDR (port 0: the system
// chooses).  Blocking.  The descriptor, or -1 (logged).
int socket_init(int port);
// As socket_init, but the bind fails when any other socket holds the port,
// even one with SO_REUSEADDR: -1 with errno EADDRINUSE, not logged (a busy
// port is the caller's case to handle).  Other failures are logged; errno
// is kept for the caller.  The socket ends up with the same options.
int socket_init_unshared(int port);

#endif
