// What the service says about its command line: the usage text of --help,
// the refusal of a mistyped argument, and the report of --check.
#ifndef VOK_APP_USAGE_H
#define VOK_APP_USAGE_H

#include <stdio.h>

struct cmdline_refusal;

// Exit statuses of the service.
enum {
  VOK_EXIT_OK = 0,         // --help, --version, a --check that passed, a stop by signal
  VOK_EXIT_PORT_LOST = 1,  // a channel could not open its new port (session.cpp)
  VOK_EXIT_REFUSED = 255,  // the command line, the settings or the lock refused the start
};

// Writes the usage text (options, settings and their sources, files,
// signals, exit statuses) to out.
void usage_print(FILE *out);
// Writes the one line that refuses the argument to standard error:
// "vok_module: unknown option "--bogus" (see vok_module --help)", or
// "unexpected argument" for an argument that is no option.
void usage_refuse(const struct cmdline_refusal *refusal);
// Reads the settings as a start does and writes what the start would run
// (lines, mode, server, gateway id, monitor period; never the key) to out.
// 0, or -1 when the settings refuse a start (the reasons logged as at a
// start; nothing written to out).
int usage_check(FILE *out);

#endif
