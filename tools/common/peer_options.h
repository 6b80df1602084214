// What the command lines of the simulated peers that take commands
// (vok-sim-server, vok-tel-sim, vok-card-sim) have in common: where their
// commands come from, how they report, how long they run, and the --help
// and --version rows.  vt::parse_options() (program.h) puts the shared
// options after each program's own; a program's usage text ends in
// VT_PEER_USAGE.
#ifndef VOK_TOOLS_PEER_OPTIONS_H
#define VOK_TOOLS_PEER_OPTIONS_H

#include <getopt.h>

#include <string>

#include "tools/common/control.h"
#include "tools/common/loop.h"

namespace vt {

struct PeerOptions {
  std::string control;  // --control: a Unix datagram socket for commands too
  bool use_stdin = true;
  bool events = false;
  bool quiet = false;
  int duration_s = 0;  // --duration; 0: until told to quit
};

#define VT_PEER_SHORTOPTS "c:neqd:hV"

#define VT_PEER_LONGOPTS                                                                  \
  {"control", required_argument, nullptr, 'c'}, {"no-stdin", no_argument, nullptr, 'n'}, \
      {"events", no_argument, nullptr, 'e'}, {"quiet", no_argument, nullptr, 'q'},        \
      {"duration", required_argument, nullptr, 'd'}, {"help", no_argument, nullptr, 'h'}, \
      {"version", no_argument, nullptr, 'V'}

#define VT_PEER_USAGE                                                                  \
  "  --control PATH     also read commands from a Unix datagram socket\n"              \
  "  --no-stdin         do not read commands from standard input\n"                    \
  "  --events           one parseable line per event on stdout, trace on stderr\n"     \
  "  --quiet            no readable trace\n"                                           \
  "  --duration S       quit after S seconds\n"                                        \
  "  --help, --version  print this text, or the version, and exit\n"

// Takes getopt's option c (with its argument) when it is one of the shared
// ones but --help and --version; false for any other.
bool take_peer_option(int c, const char *arg, PeerOptions &opt);

// Reads commands as the options say and ends the loop after --duration.
// False, with a message on standard error, when the control socket cannot
// be bound.
bool start_peer(const PeerOptions &opt, Control &control, Loop &loop);

} // namespace vt

#endif
