// The command line of vok-sim-server.
#ifndef VOK_TOOLS_SIM_SERVER_OPTIONS_H
#define VOK_TOOLS_SIM_SERVER_OPTIONS_H

#include <stdint.h>

#include <map>
#include <string>

#include "tools/common/card_map.h"
#include "tools/common/card_port.h"
#include "tools/common/peer_options.h"
#include "tools/common/wire.h"
#include "tools/sim_server/gateways.h"
#include "tools/sim_server/rate.h"

namespace vt::simsrv {

enum class Mode { kLine, kSerial };

struct Options {
  std::string bind_addr = "127.0.0.1";
  int port = kDefaultServerPort;
  std::string key;
  Mode mode = Mode::kLine;
  PeerOptions peer;
  bool show_copies = true;
  std::map<int32_t, CardChoice> cards;  // lines that do not get the virtual SIM
  // A login from another IP address moves a channel only after this much
  // silence from its home (0: never).
  int move_after_s = 60;
  Rate auth_rate;          // RUN GSM ALGORITHM per card
  bool trace_bad = false;  // every refused datagram traced, not summed up
  int presence_ms = CardPort::kPresencePollMs;  // how often an idle reader is looked at
  GatewayTable gateways;   // empty: the one key, any source
};

// Reads the command line into `opt` (vt::parse_options() with the
// server's own options, then the key).  Returns kOptionsParsed when the
// server is to run, otherwise the exit status (after --help, --version,
// --list-readers or a usage error, whose message it has printed).
int read_options(int argc, char **argv, Options *opt);

}  // namespace vt::simsrv

#endif
