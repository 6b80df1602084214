// Binding a Unix socket at a path in a directory others may write (/tmp)
// so that nobody can keep the name from it.
#ifndef VOK_NET_UNIX_BIND_H
#define VOK_NET_UNIX_BIND_H

// Binds sock (AF_UNIX) to the absolute path so that whatever stands there
// and is not a directory (an old socket, a link: replaced, never followed)
// cannot keep the name from it: the plain bind after removing the file
// there, and when something took the path in between,
// unix_bind_renamed().  The file gets its mode from the umask, as with
// bind().  0, or -1 with errno (EISDIR: a directory is at the path); after
// a failure the socket may be bound already and is of no further use.
int unix_bind_replacing(int sock, const char *path);

// The bind that no other user can race: the socket is bound under its own
// name (what its peers see as the sender), its file made in a private
// directory beside the path and renamed over whatever is there, in one
// step.  It costs a short-lived child.  Where such a bind is not allowed
// (not privileged) it removes the file at the path and binds there.
// Results as unix_bind_replacing().
int unix_bind_renamed(int sock, const char *path);

#endif
