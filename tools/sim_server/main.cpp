// vok-sim-server: a remote SIM server for gateway channels.
//
// Listens on UDP, checks the magic and digest of every datagram, keeps one
// card per channel id (the virtual SIM, or a real card in a PC/SC reader),
// answers SIM requests and keep-alives, tells a channel when its card goes
// and comes back, and sends server commands to a channel when told to.
// See tools/README.md.
#include "tools/common/output.h"
#include "tools/common/program.h"
#include "tools/sim_server/options.h"
#include "tools/sim_server/server.h"

int main(int argc, char **argv) {
  using namespace vt::simsrv;
  Options opt;
  int status = read_options(argc, argv, &opt);
  if (status != vt::kOptionsParsed) return status;
  vt::output_init("sim", opt.peer.events, opt.peer.quiet);
  Server server(std::move(opt));
  return server.run();
}
