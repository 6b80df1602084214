// The command-line options that the simulated peers share.
#include "tools/common/peer_options.h"

#include <stdlib.h>

namespace vt {

// Parses the shared options into PeerOptions, then applies them to a peer's command sources and
// loop; parsing itself opens nothing.
bool take_peer_option(int c, const char *arg, PeerOptions &opt) {
  switch (c) {
    case 'c': opt.control = arg; return true;
    case 'n': opt.use_stdin = false; return true;
    case 'e': opt.events = true; return true;
    case 'q': opt.quiet = true; return true;
    case 'd': opt.duration_s = atoi(arg); return true;
    default: return false;
  }
}

bool start_peer(const PeerOptions &opt, Control &control, Loop &loop) {
  if (!opt.control.empty() && !control.open_socket(opt.control)) return false;
  if (opt.use_stdin) control.use_stdin();
  // Multiplying as long long keeps a duration such as 3000000 s from overflowing int.
  if (opt.duration_s > 0) loop.after(opt.duration_s * 1000LL, [&loop] { loop.stop(); });
  return true;
}

}  // namespace vt
