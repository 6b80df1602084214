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
  VOK_EXIT_CHECK_WARNED = 1,  // --check: a start would run, but a serial port cannot be opened
  VOK_EXIT_REFUSED = 255,  // the command line, the settings or the lock refused the start
};

// Writes the usage text (options, settings and their sources, files,
// signals, exit statuses) to out.
void usage_print(FILE *out);
// Writes the one line that refuses the argument to standard error:
// "vok_module: unknown option "--bogus" (see vok_module --help)", or
// "unexpected argument" for an argument that is no option.
void usage_refuse(const struct cmdline_refusal *refusal);
// What --check found.
enum {
  USAGE_CHECK_PASSED = 0,
  USAGE_CHECK_WARNED = 1,   // a start would run, but not as set up (a serial port)
  USAGE_CHECK_REFUSED = -1, // the settings refuse a start
};
// The security switch (refuse-machine-reboot, verify-server-digest) to
// which an options file gave a value that is neither on nor off, or null.
// Such a switch is not guessed: the start, a --check and a reload refuse
// it, and one line in the log names it.
const char *usage_unusable_security_option(void);
// Reads the settings as a start does (the defaults file included) and
// writes to out what the start would run (lines, mode, server, gateway id,
// monitor period; never the key), where each setting came from, whether
// an instance runs, and whether each serial-link line's port can be
// opened.  USAGE_CHECK_REFUSED when the settings refuse a start (the
// reasons logged as at a start; the sources are written all the same).
// The defaults file is told as taken only when its settings are used: not
// when the configuration server answers (the environment is not read
// then).
int usage_check(FILE *out);

#endif
