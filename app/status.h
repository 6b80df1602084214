// The operator's view of a running service: the status socket and SIGUSR1.
// (The log's options, --log-time and --syslog, are applied by main().)
//
// Options (the service's option table; also as lines of ~/.vok_modulerc and
// /etc/vok_module.conf):
//   --status-socket PATH  the status socket (default VOK_STATUS_SOCKET_DEFAULT
//                         of status_proto.h); an empty value: no socket
//   --status-group GROUP  a group (name or number) whose members may read the
//                         status too: mode 0660 with that group instead of 0600
//
// The socket file is created with mode 0600 (root, or whoever runs the
// service, alone), or 0660 with the group: bound with that mode, then given
// the group on the file itself (fchownat on the file pinned after the bind,
// so that a link or another file put at the path follows nothing); when the
// group cannot be set, the mode goes back to 0600.  No chmod by path, no
// umask widens it.  A file at the path that is not a socket is left alone and
// the service runs without status; so it does when a live socket is there
// (another instance): its file is not touched.  The service serves at most
// STATUS_MAX_PEERS clients at once, each for at most STATUS_PEER_MS: a
// client that sends no request, or does not read its answer, in that time
// is dropped.  Every step is non-blocking, so no client can hold up the loop,
// and the reply is made once, of bounded size.
//
// SIGUSR1 writes the status table to the log, one log line per table line,
// from the loop (lib/app/signal_event.h), at most once per
// STATUS_DUMP_MIN_MS: a signal that comes sooner after a dump is served
// when that time is up, however many came meanwhile.
#ifndef VOK_APP_STATUS_H
#define VOK_APP_STATUS_H

enum {
  STATUS_MAX_PEERS = 4,
  STATUS_PEER_MS = 2000,
  STATUS_ACCEPT_PAUSE_MS = 1000,  // after accept() ran out of descriptors
  STATUS_DUMP_MIN_MS = 1000,      // between two dumps on SIGUSR1
};

// Arms SIGUSR1 and opens the status socket.  Call once after app_init() and
// the log's options, before the channels are created.  Returns 0 when the socket is
// open or none is wanted, -1 when it could not be opened (logged; the
// service runs on without it).
int status_init(void);
// Writes the status table to the log (what SIGUSR1 does).
void status_log_table(void);
// Closes the socket and its clients and removes its file, if it is still
// the one this process made.  Runs at exit.
void status_shutdown(void);
// The path of the open status socket, or null.
const char *status_socket_path(void);

#endif
