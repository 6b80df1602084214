// The command line and the life around the loop that the programs of
// tools/ share.
#include "tools/common/program.h"

#include <stdarg.h>

#include <string>
#include <vector>

#include "tools/common/args.h"
#include "tools/common/output.h"

namespace vt {

int usage_error(const Program &program, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int status = vusage_error(program.name, program.usage, fmt, ap);
  va_end(ap);
  return status;
}

int parse_options(const Program &program, int argc, char **argv, const char *shortopts,
                  const struct option *longopts, PeerOptions *peer, const OptionHandler &take) {
  static const struct option kPeerOptions[] = {VT_PEER_LONGOPTS};
  static const struct option kHelpVersion[] = {{"help", no_argument, nullptr, 'h'},
                                               {"version", no_argument, nullptr, 'V'}};
  std::vector<struct option> all;
  for (const struct option *o = longopts; o && o->name; o++) all.push_back(*o);
  if (peer)
    all.insert(all.end(), std::begin(kPeerOptions), std::end(kPeerOptions));
  else
    all.insert(all.end(), std::begin(kHelpVersion), std::end(kHelpVersion));
  all.push_back({nullptr, 0, nullptr, 0});
  std::string shorts = std::string(shortopts) + (peer ? VT_PEER_SHORTOPTS : "hV");
  int c;
  while ((c = getopt_long(argc, argv, shorts.c_str(), all.data(), nullptr)) != -1) {
    if (c == 'h') {
      program.usage(stdout);
      return 0;
    }
    if (c == 'V') return print_version(program.name);
    int r = c == '?' ? kOptionUnknown : take(c, optarg);
    if (r == kOptionUnknown && peer && take_peer_option(c, optarg, *peer)) r = kOptionTaken;
    if (r == kOptionUnknown) return usage_error(program, nullptr);
    if (r != kOptionTaken) return r;
  }
  if (optind < argc)
    return usage_error(program, "unexpected argument \"%s\"", argv[optind]);
  return kOptionsParsed;
}

bool answer_help_or_version(const Program &program, int argc, char **argv, int *status) {
  if (argc < 2) return false;
  std::string first = argv[1];
  if (first == "--help" || first == "-h") {
    program.usage(stdout);
    *status = 0;
    return true;
  }
  if (first == "--version" || first == "-V") {
    *status = print_version(program.name);
    return true;
  }
  return false;
}

int run_peer(const PeerOptions &opt, Control &control, Loop &loop, const std::function<void()> &ready,
             const std::function<void()> &summary) {
  if (!start_peer(opt, control, loop)) return 1;
  ready();
  int sig = loop.run();
  if (sig) trace("signal %d", sig);
  summary();
  return 0;
}

}  // namespace vt
