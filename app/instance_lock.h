// One service per gateway: an exclusive lock on a file, taken before the
// service makes any socket, so that a second start cannot unlink or rebind
// the sockets of the one that runs.
//
// The lock is flock() on INSTANCE_LOCK_PATH (the option "lock-file" moves
// it), in the service's own runtime directory VOK_RUNTIME_DIR, which only
// root can write: no other user can plant a file, a link or a held lock
// there.  The kernel drops the lock when its last descriptor closes, that
// is when the process ends in any way, a crash or SIGKILL included: no
// stale lock can stop the next start.  The file itself stays; it holds the
// pid of the holder, for the message of a refused start and for the init
// script.  Gateways without /run keep the lock where it used to be,
// INSTANCE_LOCK_PATH_TMP, with --lock-file; since /tmp is everyone's, a
// file there is used only when it is the service's own (below).
#ifndef VOK_APP_INSTANCE_LOCK_H
#define VOK_APP_INSTANCE_LOCK_H

#include <sys/types.h>

// The service's runtime directory: the lock, the status socket and the
// init script's pid file.  Made mode 0755 by the first start when missing
// (or by the systemd unit's RuntimeDirectory=).
#define VOK_RUNTIME_DIR "/run/vok_module"
#define INSTANCE_LOCK_PATH VOK_RUNTIME_DIR "/vok_module.lock"
// Where the lock was before the runtime directory (for --lock-file).
#define INSTANCE_LOCK_PATH_TMP "/tmp/.vok_module.lock"

// The path of the lock: the option "lock-file", or INSTANCE_LOCK_PATH.
const char *instance_lock_path(void);

// When path lies directly in VOK_RUNTIME_DIR, makes that directory (mode
// 0755) if it is missing, and checks it: a directory, not a link, owned by
// the service's user or root, writable by its owner alone.  0 when path
// lies elsewhere or the directory is fit; -1 with one line logged, which
// ends with outcome (", refused", "; no status socket").
int runtime_dir_prepare(const char *path, const char *outcome);

// Takes the lock on path (created with mode 0600 when missing) and writes
// the pid into the file.  The file must be the service's own: a regular
// file (not a link, a directory, a FIFO...) with one link, owned by the
// user the service runs as; anything else is refused before the file is
// changed in any way.  Returns the descriptor, which must stay open for
// the life of the process, or -1 with one line logged: another process
// holds the lock ("already running", with its pid), or the file cannot be
// used.
int instance_lock(const char *path);

// The pid of the process that holds the lock on path now, as the kernel
// reports its flock()s (/proc/locks), without touching the lock; 0 when
// nobody holds it (or the file is missing), -1 when it cannot be told.
pid_t instance_holder(const char *path);

#endif
