// Socket set-up: TCP, UDP and Unix-domain sockets with fixed option sets,
// descriptor passing, host lookup, waiting for one descriptor.
//
// Socket argument: the TCP and UDP operations create a new socket when sock
// is 0 or less, the Unix-domain ones only when sock is negative (0 is then
// used as a descriptor).  A socket an operation created is closed when a
// later step fails; a socket passed in is never closed.  Failing system
// calls are logged (SYSERROR lines under the operation's name); an invalid
// or non-IPv4 address gives -1 without a message of its own (except in
// udp_bind).  All calls block; none sets O_NONBLOCK.
#ifndef VOK_NET_NET_H
#define VOK_NET_NET_H

#include <sys/socket.h>
#include <sys/types.h>

// Descriptor-passing message.  On the socket: the name with its zero byte,
// directly followed by the data block; descriptors travel in one
// SOL_SOCKET/SCM_RIGHTS control message.
struct ctlmsg {
  char name[32];   // NUL-terminated, at most 31 characters
  int *fds;        // descriptors to send, or room for received ones
  unsigned nfds;   // count in fds (to send, or room when receiving)
  void *data;      // byte block
  unsigned len;    // sending: block length; receiving: capacity, then bytes stored
};

// The host name in a static 256-byte buffer (each call overwrites it), or
// null when it cannot be read.
char *get_hostname(void);
// Resolves name (null: the own host name) with gethostbyname and stores the
// first IPv4 address and family AF_INET in addr; the port and the trailing
// bytes are not touched.  0, or -1 when there is no answer.
int gethostaddr(const char *name, struct sockaddr *addr);
// The pending error (SO_ERROR) of sock, or -1 when it cannot be read.
int getsockerr(int sock);
// Connects a TCP socket (SO_LINGER on, 5 s) to addr/len.  The connected
// descriptor, or -1.  A socket it created is logged ("close %d") and closed
// on failure.
int tcp_connect(int sock, const struct sockaddr *addr, int len);
// Binds a TCP socket (SO_REUSEADDR) to addr/len.  Descriptor or -1.
int tcp_bind(int sock, const struct sockaddr *addr, int len);
// tcp_bind, then SO_LINGER (on, 5 s) and listen with a backlog of 8.
int tcp_listen(int sock, const struct sockaddr *addr, int len);
// Connects a UDP socket to addr (len is only checked; 16 bytes are used).
int udp_connect(int sock, const struct sockaddr *addr, int len);
// Binds a UDP socket (SO_REUSEADDR).  A multicast group is bound as
// 0.0.0.0:port and joined on any interface (addr unchanged); an address with
// port 0 gets a random free port from 5000 to 65535, which is written into
// addr (up to 100 tries).  Descriptor or -1 (logged).
int udp_bind(int sock, struct sockaddr *addr, int len);
// Removes any file at path, binds a Unix stream socket to path (cut at 107
// characters) and listens with a backlog of 1.  Descriptor or -1.
int unix_listen(int sock, const char *path);
// Connects a Unix stream socket to path (cut at 107 characters).
int unix_connect(int sock, const char *path);
// Removes any file at path and binds a Unix datagram socket to it (cut at
// 108 characters).  Descriptor or -1.
int unix_datagram_listen(int sock, const char *path);
// Sends msg's name and data block as one message, with its nfds descriptors
// when nfds > 0.  Bytes sent, or -1 (logged).
int send_ctlmsg(int sock, const struct ctlmsg *msg);
// Receives one message (at most 4096 bytes) into msg: the name, at most len
// bytes of the data part (len is set to the count stored) and up to nfds
// descriptors (nfds is not changed; slots without a descriptor keep their
// value).  A message whose name has no zero byte within 32 bytes stores the
// first 31 characters as the name and no data (len 0).  Returns the byte
// count received, or -1 (logged).  Received descriptors belong to the caller.
int recv_ctlmsg(int sock, struct ctlmsg *msg);
// Polls fd for events (poll bits) for at most timeout ms (as for poll):
// the returned event bits, 0 on time-out, -1 on error.
int wait_socket(int fd, int events, int timeout);
// Reads one datagram of at most size bytes from a socket that the event
// loop reported readable, without ever waiting: MSG_DONTWAIT, tried again a
// few times while the kernel says EAGAIN.  The sender goes to *from (zeroed
// first) and its length to *from_len.  recvfrom()'s result: the bytes read,
// or -1 with errno set.
ssize_t recv_ready_datagram(int fd, void *buf, size_t size, struct sockaddr_storage *from,
                            socklen_t *from_len);
// recv_ready_datagram() on a Unix socket with SO_PASSCRED set: the
// sender's uid as the kernel vouches for it goes to *uid, or (uid_t)-1 when
// the datagram came without credentials.
ssize_t recv_ready_datagram_cred(int fd, void *buf, size_t size, struct sockaddr_storage *from,
                                 socklen_t *from_len, uid_t *uid);

// One datagram of a batch (recv_ready_datagrams): the caller's room for it
// (buf, size), what was read into it and who sent it.
struct datagram_in {
  void *buf;
  size_t size;
  size_t len;  // bytes read (at most size; the rest of a longer one is lost)
  struct sockaddr_storage from;
  socklen_t from_len;
  uid_t uid;  // with_uid: the sender's uid as the kernel vouches for it, or
              // (uid_t)-1 when the datagram came without credentials
};
enum { RECV_BATCH_MAX = 32 };
// Reads what the socket holds, up to n (at most RECV_BATCH_MAX) datagrams,
// with one recvmmsg and without waiting (EAGAIN tried again a few times, as
// recv_ready_datagram does).  with_uid: a Unix socket with SO_PASSCRED set,
// whose senders' credentials are read (descriptors passed along are closed).
// The number read, or -1 with errno set.
int recv_ready_datagrams(int fd, struct datagram_in *d, int n, bool with_uid);

// The kernel's records of a reader's batch, kept from one read to the next,
// so that a read sets up again only the entries the read before it filled:
// a datagram at a time costs one entry, not the whole batch.  Zeroed memory
// is a state with nothing set up.
struct datagram_slots {
  struct mmsghdr hdr[RECV_BATCH_MAX];
  struct iovec iov[RECV_BATCH_MAX];
  alignas(struct cmsghdr) char control[RECV_BATCH_MAX][CMSG_SPACE(sizeof(struct ucred))];
  const struct datagram_in *bound;  // the records the entries point into; null: none
  int count;                        // entries set up for them
  int used;                         // entries the last read may have written
  bool with_uid;
};
// recv_ready_datagrams() with the entries kept in *slots; d's buffers (buf,
// size) must stay what they were when the slots were set up for d.
int recv_ready_datagrams(int fd, struct datagram_in *d, int n, bool with_uid,
                         struct datagram_slots *slots);

// The room of a batch of N datagrams of Size bytes each: for a reader that
// keeps one (as a static) and reads with it.  No constructor: the records
// are bound to the buffers at the first read, so that a function's static
// batch is plain zeroed memory, without the guarded initialisation (and the
// C++ runtime's exception machinery that its guard brings into the
// program); one made elsewhere must be zeroed ({}).
template <int N, size_t Size>
struct DatagramBatch {
  static_assert(N >= 1 && N <= RECV_BATCH_MAX, "one recvmmsg's worth");
  unsigned char bufs[N][Size];
  struct datagram_in in[N];
  struct datagram_slots slots;
  // recv_ready_datagrams() into the batch.
  int read(int fd, bool with_uid) {
    if (!slots.bound)
      for (int i = 0; i < N; i++) {
        in[i].buf = bufs[i];
        in[i].size = Size;
      }
    return recv_ready_datagrams(fd, in, N, with_uid, &slots);
  }
};

#endif
