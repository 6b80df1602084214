// Binding a Unix socket at a path in a directory others may write (/tmp)
// so that nobody can keep the name from it.
#ifndef VOK_NET_UNIX_BIND_H
#define VOK_NET_UNIX_BIND_H

// Binds sock (AF_UNIX) to the absolute path and puts its file at the path in
// one step, over whatever is there that is not a directory (an old socket, a
// link: replaced, never followed).  The socket is bound under its own name
// (what its peers see as the sender), its file made in a private directory
// beside the path and renamed over it, so no other user can win a race for
// the name between a removal and the bind.  Where a private bind is not
// allowed (not privileged) it removes the file at the path and binds there.
// The file gets its mode from the umask, as with bind().  0, or -1 with
// errno (EISDIR: a directory is at the path); after a failure the socket
// may be bound already and is of no further use.
int unix_bind_replacing(int sock, const char *path);

#endif
