// The skeleton that the simulated peers and vok-ctl share: the command
// line (the program's own options, the peers' shared ones, --help,
// --version, usage errors, no arguments left over) and the life of a peer
// around its loop (commands, ready lines, the loop, its summary).
//
// A peer's main() is then its own options and its own work:
//
//   const Program kProgram = {"vok-card-sim", usage};
//   int status = parse_options(kProgram, argc, argv, "H:p:", longopts, &opt.peer,
//                              [&](int c, const char *arg) { ...; return kOptionTaken; });
//   if (status != kOptionsParsed) return status;
//
// and its run() hands its ready lines and its summary to run_peer().
#ifndef VOK_TOOLS_PROGRAM_H
#define VOK_TOOLS_PROGRAM_H

#include <getopt.h>
#include <stdio.h>

#include <functional>

#include "tools/common/control.h"
#include "tools/common/loop.h"
#include "tools/common/peer_options.h"

namespace vt {

// A program of tools/: its name (as usage errors and --version show it)
// and its usage text.
struct Program {
  const char *name;
  void (*usage)(FILE *out);
};

// The program's usage error: "<name>: <reason>" (none when fmt is null)
// and the usage on standard error; returns kUsageError (args.h).
int usage_error(const Program &program, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// What an option handler returns besides an exit status.
constexpr int kOptionTaken = -1;    // the option was the program's own
constexpr int kOptionUnknown = -2;  // not one of the program's own
// What parse_options() returns when the program goes on.
constexpr int kOptionsParsed = -1;

// Takes one option of the program (getopt's c and its argument): returns
// kOptionTaken, kOptionUnknown, or the exit status of a usage error
// (usage_error()).
using OptionHandler = std::function<int(int c, const char *arg)>;

// Parses the command line with getopt_long: the program's own options
// (shortopts, and longopts ending in a zero row) through take; with peer,
// the shared options of peer_options.h into *peer; --help (usage on
// standard output) and --version answered.  An unknown option or an
// argument left over is a usage error.  kOptionsParsed, or the status
// main() returns (0 after --help and --version).
int parse_options(const Program &program, int argc, char **argv, const char *shortopts,
                  const struct option *longopts, PeerOptions *peer, const OptionHandler &take);

// --help or --version (or -h, -V) as the first argument, for a program
// whose other arguments are not options (vok-ctl's command words may begin
// with "-").  True, with the exit status in *status, when answered.
bool answer_help_or_version(const Program &program, int argc, char **argv, int *status);

// The life of a peer once its sockets are made: commands as the options
// say (start_peer()), ready() for its "ready" lines and first steps, the
// loop until quit, a stop signal or --duration, "signal N" in the trace
// for a signal, then summary().  1 when the control socket cannot be
// bound (said on standard error), else 0.
int run_peer(const PeerOptions &opt, Control &control, Loop &loop, const std::function<void()> &ready,
             const std::function<void()> &summary);

}  // namespace vt

#endif
