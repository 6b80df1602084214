// One service per gateway: an exclusive lock on a file, taken before the
// service makes any socket, so that a second start cannot unlink or rebind
// the sockets of the one that runs.
//
// The lock is flock() on INSTANCE_LOCK_PATH.  It lives in /tmp because the
// sockets it guards do ("/tmp/.vok_cli%d"): wherever /tmp is shared, so is
// the lock, and a private /tmp (the tests' namespaces) gets a lock of its
// own.  The kernel drops the lock when its last descriptor closes, that is
// when the process ends in any way, a crash or SIGKILL included: no stale
// lock can stop the next start.  The file itself stays; it holds the pid of
// the holder, for the message of a refused start.
#ifndef VOK_APP_INSTANCE_LOCK_H
#define VOK_APP_INSTANCE_LOCK_H

#define INSTANCE_LOCK_PATH "/tmp/.vok_module.lock"

// Takes the lock on path (created with mode 0600 when missing; a symbolic
// link or anything but a regular file is refused) and writes the pid into
// the file.  Returns the descriptor, which must stay open for the life of
// the process, or -1 with one line logged: another process holds the lock
// ("already running"), or the file cannot be used.
int instance_lock(const char *path);

#endif
