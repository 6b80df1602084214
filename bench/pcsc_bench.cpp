// Time of a SIM exchange at the SIM server, from the gateway's send of a
// SIM-data datagram to its receipt of the answer, for two lines in the same
// run, their exchanges interleaved:
//   - line 101: a card in a PC/SC reader, through pcscd (its virtual
//     reader, with vok-card-sim as the card, answering at once);
//   - line 102: the server's own virtual SIM.
// The commands are those of a module's boot reads (SELECT, GET RESPONSE,
// READ BINARY, STATUS, RUN GSM ALGORITHM), over and over.  Runs in private
// namespaces like the system tests (needs root, or user namespaces).
//
//   pcsc_bench [EXCHANGES_PER_LINE]   (default 2000)
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/system/sys_pcsc.h"
#include "tests/system/sys_proc.h"
#include "tests/system/sys_wire.h"

using namespace sys;

namespace {

const char *kKey = "bench-key-pcsc";

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = (size_t)(p / 100.0 * (v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

int fail(const std::string &what) {
  fprintf(stderr, "pcsc_bench: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  int rounds = argc > 1 ? atoi(argv[1]) : 2000;
  if (rounds <= 0) return fail("usage: pcsc_bench [EXCHANGES_PER_LINE]");
  if (!VOK_SIM_SERVER_PCSC) {
    printf("pcsc_bench: skipped, vok-sim-server was built without PC/SC (no libpcsclite)\n");
    return 0;
  }
  std::string missing = PcscRig::missing();
  if (!missing.empty()) {
    printf("pcsc_bench: skipped, pcscd and its virtual reader are needed: no %s\n",
           missing.c_str());
    return 0;
  }
  std::string why;
  if (!enter_sandbox(&why)) return fail(why);
  std::string tools = VOK_TOOLS_DIR;
  PcscRig rig(tools);
  if (!rig.start(&why)) return fail(why);
  // The card has the identity of line 102's virtual SIM: both lines answer alike.
  if (!rig.card(0, {"--id", "102"}, &why)) return fail(why);
  if (!write_text_file("/tmp/pcsc/key", std::string(kKey) + "\n")) return fail("key file");
  Process server;
  if (!server.run({tools + "/vok-sim-server", "--key-file", "/tmp/pcsc/key", "--card",
                   "101=pcsc:" + std::string(PcscRig::kReader0), "--no-stdin", "--events",
                   "--quiet"},
                  PcscRig::env()))
    return fail("cannot start vok-sim-server");
  if (server.wait_out("card id=101 state=ready", 10000) == std::string::npos)
    return fail("the server did not get the card: " + server.out() + server.err());

  GatewayLine pcsc(kKey, 101, 50001), virt(kKey, 102, 50002);
  if (!pcsc.ok() || !virt.ok()) return fail("gateway sockets");
  pcsc.send(T_LOGIN);
  virt.send(T_LOGIN);
  Bytes gsm = {0xA0, 0x88, 0x00, 0x00, 0x10};
  for (int i = 0; i < 16; i++) gsm.push_back((uint8_t)(0x11 * i));
  const std::vector<Bytes> boot = {
      {0xA0, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00}, {0xA0, 0xC0, 0x00, 0x00, 0x16},
      {0xA0, 0xA4, 0x00, 0x00, 0x02, 0x2F, 0xE2}, {0xA0, 0xC0, 0x00, 0x00, 0x0F},
      {0xA0, 0xB0, 0x00, 0x00, 0x0A},             {0xA0, 0xA4, 0x00, 0x00, 0x02, 0x7F, 0x20},
      {0xA0, 0xC0, 0x00, 0x00, 0x16},             {0xA0, 0xA4, 0x00, 0x00, 0x02, 0x6F, 0x07},
      {0xA0, 0xC0, 0x00, 0x00, 0x0F},             {0xA0, 0xB0, 0x00, 0x00, 0x09},
      {0xA0, 0xF2, 0x00, 0x00, 0x16},             gsm,
      {0xA0, 0xC0, 0x00, 0x00, 0x0C}};
  std::vector<double> t_pcsc, t_virt;
  const int warm = 50;
  for (int i = 0; i < rounds + warm; i++) {
    const Bytes &cmd = boot[(size_t)i % boot.size()];
    auto a = pcsc.exchange(cmd);
    auto b = virt.exchange(cmd);
    if (!a || !b) return fail("no answer to exchange " + std::to_string(i));
    if (a->first != b->first)
      return fail("the two cards answered " + hex_plain(cmd) + " apart: " + hex_plain(a->first) +
                  " and " + hex_plain(b->first));
    if (i < warm) continue;
    t_pcsc.push_back(a->second / 1000.0);
    t_virt.push_back(b->second / 1000.0);
  }
  printf("pcsc_bench: SIM exchanges at the SIM server, gateway to server and back, %d per line, "
         "interleaved, the commands of a module's boot reads\n", rounds);
  printf("  card in a PC/SC reader (pcscd, its virtual reader, vok-card-sim): median %.3f ms, "
         "p99 %.3f ms, max %.3f ms\n",
         percentile(t_pcsc, 50), percentile(t_pcsc, 99), percentile(t_pcsc, 100));
  printf("  the server's virtual SIM:                                        median %.3f ms, "
         "p99 %.3f ms, max %.3f ms\n",
         percentile(t_virt, 50), percentile(t_virt, 99), percentile(t_virt, 100));
  server.stop();
  rig.stop();
  return 0;
}
