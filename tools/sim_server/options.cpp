// The command line of vok-sim-server: options, usage text, key.
#include "tools/sim_server/options.h"

#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tools/common/args.h"
#include "tools/sim_server/cards.h"

namespace vt::simsrv {

namespace {

const char kProgram[] = "vok-sim-server";

void usage(FILE *out) {
  fprintf(out,
          "usage: vok-sim-server [options]\n"
          "  --bind ADDR        IPv4 address to listen on (127.0.0.1)\n"
          "  --port N           UDP port (56011)\n"
          "  --key KEY          shared digest key (or --key-file FILE, or $VOK_KEY)\n"
          "  --key-file FILE    read the key from the first line of FILE\n"
          "  --gateways FILE    each gateway's lines, key and networks (instead of a key)\n"
          "  --move-after S     a login from another address moves a line silent for S s\n"
          "                     (60; 0: never)\n"
          "  --auth-rate N/M    RUN GSM ALGORITHM at most N times in M s per card (10/60)\n"
          "  --trace-bad        trace every refused datagram instead of summing them up\n"
          "  --mode line|serial what SIM-data payloads carry: whole APDUs (line, default)\n"
          "                     or raw T=0 bytes of a serial link (serial)\n"
          "  --card ID=CARD     the card of line ID (as in the datagrams): virtual, or\n"
          "                     pcsc:READER, the card in the PC/SC reader whose name\n"
          "                     holds READER; the other lines get the virtual SIM\n"
          "  --cards FILE       ID=CARD lines (# comments), as --card\n"
          "  --list-readers     print the PC/SC readers and their cards, and exit\n"
          "  --presence-ms MS   look at an idle reader's card every MS ms (200)\n"
          "  --no-copies        leave the second copies of datagrams out of the trace\n"
          VT_PEER_USAGE);
}

}  // namespace

int parse_options(int argc, char **argv, Options *out) {
  Options &opt = *out;
  static const struct option longopts[] = {
      {"bind", required_argument, nullptr, 'b'},    {"port", required_argument, nullptr, 'p'},
      {"key", required_argument, nullptr, 'k'},     {"key-file", required_argument, nullptr, 'K'},
      {"mode", required_argument, nullptr, 'm'},    {"no-copies", no_argument, nullptr, 'C'},
      {"card", required_argument, nullptr, 'a'},    {"cards", required_argument, nullptr, 'A'},
      {"list-readers", no_argument, nullptr, 'L'},  {"gateways", required_argument, nullptr, 'G'},
      {"move-after", required_argument, nullptr, 'M'}, {"auth-rate", required_argument, nullptr, 'R'},
      {"trace-bad", no_argument, nullptr, 'T'},     {"presence-ms", required_argument, nullptr, 'P'},     VT_PEER_LONGOPTS,
      {nullptr, 0, nullptr, 0}};
  bool have_key = false;
  bool readers = false;
  std::string why;
  int c;
  while ((c = getopt_long(argc, argv, "b:p:k:K:m:C" VT_PEER_SHORTOPTS, longopts, nullptr)) != -1) {
    switch (c) {
      case 'b': opt.bind_addr = optarg; break;
      case 'p': {
        auto v = parse_int(optarg);
        if (!v || *v <= 0 || *v > 65535) return usage_error(kProgram, usage, "bad port %s", optarg);
        opt.port = (int)*v;
        break;
      }
      case 'k': opt.key = optarg; have_key = true; break;
      case 'K': {
        auto k = read_first_line(optarg);
        if (!k) return usage_error(kProgram, usage, "cannot read key file %s", optarg);
        opt.key = *k;
        have_key = true;
        break;
      }
      case 'm':
        if (!strcmp(optarg, "line")) opt.mode = Mode::kLine;
        else if (!strcmp(optarg, "serial")) opt.mode = Mode::kSerial;
        else return usage_error(kProgram, usage, "bad --mode %s", optarg);
        break;
      case 'C': opt.show_copies = false; break;
      case 'a':
        if (!add_card_entry(optarg, opt.cards, &why)) {
          return usage_error(kProgram, usage, "--card: %s", why.c_str());
        }
        break;
      case 'A':
        if (!read_card_file(optarg, opt.cards, &why)) {
          return usage_error(kProgram, usage, "--cards: %s", why.c_str());
        }
        break;
      case 'L': readers = true; break;
      case 'G':
        if (!opt.gateways.read(optarg, &why))
          return usage_error(kProgram, usage, "--gateways: %s", why.c_str());
        break;
      case 'M': {
        auto v = parse_int(optarg);
        if (!v || *v < 0 || *v > 86400 * 365)
          return usage_error(kProgram, usage, "bad --move-after %s", optarg);
        opt.move_after_s = (int)*v;
        break;
      }
      case 'R': {
        auto r = parse_rate(optarg);
        if (!r) return usage_error(kProgram, usage, "bad --auth-rate %s (N/M: N times in M s)", optarg);
        opt.auth_rate = *r;
        break;
      }
      case 'T': opt.trace_bad = true; break;
      case 'P': {
        auto v = parse_int(optarg);
        if (!v || *v < 10 || *v > 60000)
          return usage_error(kProgram, usage, "bad --presence-ms %s (10 to 60000)", optarg);
        opt.presence_ms = (int)*v;
        break;
      }
      case 'h': usage(stdout); return 0;
      case 'V': return print_version(kProgram);
      default:
        if (!take_peer_option(c, optarg, opt.peer)) return usage_error(kProgram, usage, nullptr);
    }
  }
  if (readers) return list_readers();
  if (!have_key && opt.gateways.empty() && getenv("VOK_KEY")) {
    opt.key = getenv("VOK_KEY");
    have_key = true;
  }
  if (!opt.gateways.empty() && have_key)
    return usage_error(kProgram, usage, "--gateways gives the keys: no --key or --key-file "
                       "with it");
  if (opt.gateways.empty() && (!have_key || opt.key.empty()))
    return usage_error(kProgram, usage,
                       "no key (give --key, --key-file or VOK_KEY, or --gateways)");
  if (optind < argc) return usage_error(kProgram, usage, "unexpected argument \"%s\"", argv[optind]);
  auto check_length = [](const std::string &key) {
    if (key.size() > kMaxKeyLength)
      fprintf(stderr, "vok-sim-server: warning: a key of %zu characters is longer than a gateway "
              "can put into its %zu-character digest text\n", key.size(), kMaxKeyLength + 19);
  };
  check_length(opt.key);
  for (const Gateway &g : opt.gateways.rows()) check_length(g.key);
  return -1;
}

}  // namespace vt::simsrv
