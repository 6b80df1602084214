// The command line of vok-sim-server: its own options, usage text, key.
#include "tools/sim_server/options.h"

#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tools/common/args.h"
#include "tools/common/program.h"
#include "tools/sim_server/cards.h"

namespace vt::simsrv {

namespace {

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

const Program kProgram = {"vok-sim-server", usage};

// What the options leave for after the command line: whether a key was
// given and whether the readers are only to be listed.
struct Given {
  bool key = false;
  bool readers = false;
};

// One option of vok-sim-server's own (vt::parse_options()).
int take_option(Options &opt, Given &given, int c, const char *arg) {
  std::string why;
  switch (c) {
    case 'b': opt.bind_addr = arg; return kOptionTaken;
    case 'p': {
      auto v = parse_int(arg);
      if (!v || *v <= 0 || *v > 65535) return usage_error(kProgram, "bad port %s", arg);
      opt.port = (int)*v;
      return kOptionTaken;
    }
    case 'k': opt.key = arg; given.key = true; return kOptionTaken;
    case 'K': {
      auto k = read_first_line(arg);
      if (!k) return usage_error(kProgram, "cannot read key file %s", arg);
      opt.key = *k;
      given.key = true;
      return kOptionTaken;
    }
    case 'm':
      if (!strcmp(arg, "line")) opt.mode = Mode::kLine;
      else if (!strcmp(arg, "serial")) opt.mode = Mode::kSerial;
      else return usage_error(kProgram, "bad --mode %s", arg);
      return kOptionTaken;
    case 'C': opt.show_copies = false; return kOptionTaken;
    case 'a':
      if (!add_card_entry(arg, opt.cards, &why)) return usage_error(kProgram, "--card: %s", why.c_str());
      return kOptionTaken;
    case 'A':
      if (!read_card_file(arg, opt.cards, &why)) return usage_error(kProgram, "--cards: %s", why.c_str());
      return kOptionTaken;
    case 'L': given.readers = true; return kOptionTaken;
    case 'G':
      if (!opt.gateways.read(arg, &why)) return usage_error(kProgram, "--gateways: %s", why.c_str());
      return kOptionTaken;
    case 'M': {
      auto v = parse_int(arg);
      if (!v || *v < 0 || *v > 86400 * 365) return usage_error(kProgram, "bad --move-after %s", arg);
      opt.move_after_s = (int)*v;
      return kOptionTaken;
    }
    case 'R': {
      auto r = parse_rate(arg);
      if (!r) return usage_error(kProgram, "bad --auth-rate %s (N/M: N times in M s)", arg);
      opt.auth_rate = *r;
      return kOptionTaken;
    }
    case 'T': opt.trace_bad = true; return kOptionTaken;
    case 'P': {
      auto v = parse_int(arg);
      if (!v || *v < 10 || *v > 60000)
        return usage_error(kProgram, "bad --presence-ms %s (10 to 60000)", arg);
      opt.presence_ms = (int)*v;
      return kOptionTaken;
    }
    default: return kOptionUnknown;
  }
}

}  // namespace

int read_options(int argc, char **argv, Options *out) {
  Options &opt = *out;
  static const struct option longopts[] = {
      {"bind", required_argument, nullptr, 'b'},    {"port", required_argument, nullptr, 'p'},
      {"key", required_argument, nullptr, 'k'},     {"key-file", required_argument, nullptr, 'K'},
      {"mode", required_argument, nullptr, 'm'},    {"no-copies", no_argument, nullptr, 'C'},
      {"card", required_argument, nullptr, 'a'},    {"cards", required_argument, nullptr, 'A'},
      {"list-readers", no_argument, nullptr, 'L'},  {"gateways", required_argument, nullptr, 'G'},
      {"move-after", required_argument, nullptr, 'M'}, {"auth-rate", required_argument, nullptr, 'R'},
      {"trace-bad", no_argument, nullptr, 'T'},     {"presence-ms", required_argument, nullptr, 'P'},
      {nullptr, 0, nullptr, 0}};
  Given given;
  int status = parse_options(kProgram, argc, argv, "b:p:k:K:m:C", longopts, &opt.peer,
                             [&](int c, const char *arg) { return take_option(opt, given, c, arg); });
  if (status != kOptionsParsed) return status;
  if (given.readers) return list_readers();
  if (!given.key && opt.gateways.empty() && getenv("VOK_KEY")) {
    opt.key = getenv("VOK_KEY");
    given.key = true;
  }
  if (!opt.gateways.empty() && given.key)
    return usage_error(kProgram, "--gateways gives the keys: no --key or --key-file with it");
  if (opt.gateways.empty() && (!given.key || opt.key.empty()))
    return usage_error(kProgram, "no key (give --key, --key-file or VOK_KEY, or --gateways)");
  auto check_length = [](const std::string &key) {
    if (key.size() > kMaxKeyLength)
      fprintf(stderr, "vok-sim-server: warning: a key of %zu characters is longer than a gateway "
              "can put into its %zu-character digest text\n", key.size(), kMaxKeyLength + 19);
  };
  check_length(opt.key);
  for (const Gateway &g : opt.gateways.rows()) check_length(g.key);
  return kOptionsParsed;
}

}  // namespace vt::simsrv
