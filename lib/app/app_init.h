// Start-up of a program built on the library, and its process hooks.
#ifndef VOK_APP_APP_INIT_H
#define VOK_APP_APP_INIT_H

struct app_option;
struct cmdline_refusal;

// Call once, first thing in main().  Registers the exit handler, then, when
// a table is given, fills the option store from the command line, the
// configuration files of `name` and the environment (options.h); prepares
// __app_thread_scheduler; installs sigio_handler for SIGPIPE (replacing an
// earlier disposition, SIG_IGN included).  Returns 0.  A command-line error
// (the parser has written its message) ends the process with exit(-1),
// status 255, after the exit handler has logged it.  An unknown option only
// stops the parse.
int app_init(int argc, char **argv, const struct app_option *table, const char *name);

// Decides, once the command line is parsed and before anything else is
// done, whether the program goes on.  result is 0 (every argument taken) or
// 1 (an argument was refused: see refusal).  Returns -1 to go on,
// APP_CMDLINE_GO_ON_UNLOGGED to go on without the exit handler (a run that is
// no start, whose end is not to be logged as one: every exit of it, a refused
// configuration file's included, says nothing more), or the exit status to
// end the process with at once.
enum { APP_CMDLINE_GO_ON_UNLOGGED = -2 };
typedef int (*app_cmdline_check_t)(int result, const struct cmdline_refusal *refusal);

// As app_init(), for a program that refuses a mistyped command line and
// answers some options (a usage text, say) before it reads or opens
// anything: parses with parse_cmdline_strict() and calls check() first.  A
// status check() returns ends the process with exit(status) before the exit
// handler is registered, so nothing is logged then; otherwise the steps of
// app_init() follow.  A command-line error ends the process as app_init()
// does (its message, then exit(-1) logged by the exit handler); so does a
// refused argument when check is null ("invalid argument "<arg>"").
int app_init_strict(int argc, char **argv, const struct app_option *table, const char *name,
                    app_cmdline_check_t check);

// The SIGPIPE handler: installs itself again and logs "SIGPIPE!", at most
// once a second: the signals of the second after a line are counted, and
// the next line says how many there were ("SIGPIPE! (and 41 more since the
// last such line, ...)").  The write that raised the signal fails with
// EPIPE; the process goes on.
void sigio_handler(int sig);

// The exit handler: logs "exiting ...", syncs the log, then fsync()s and
// closes every descriptor from 0 to 255 (the log's and the standard streams
// included, so nothing can be logged afterwards).
void app_atexit(void);

// Would send the bytes as one datagram to a debug server; no debug server
// is configured in this system, so it sends and logs nothing and returns 0.
int send_debug_message(const void *data, int len);

#endif
