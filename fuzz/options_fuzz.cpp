// The command line and the configuration files: parse_cmdline on an
// argument vector and read_config_file on a file, against a table of every
// option kind or the service's own table; then every value is looked up
// the ways a program does, and the store is freed for the next input.
//
// Input: a selector byte (bit 0: configuration file, else command line;
// bit 1: the service's table), then the file, or the arguments separated by
// NUL bytes.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "app/channels.h"
#include "fuzz/fuzz_support.h"
#include "lib/app/options.h"

namespace {

const struct app_option kAllKinds[] = {
    {"flag", 'f', nullptr, OPT_FLAG, "a flag"},
    {"name", 'n', nullptr, OPT_STRING, "a text"},
    {"count", 'c', nullptr, OPT_INT, "a number"},
    {"config", 'C', nullptr, OPT_CONFFILE, "the file"},
    {"verbose", 'v', nullptr, OPT_MULTI, "a counter"},
    {"ports", 'p', nullptr, OPT_MULTI | OPT_INT, "numbers"},
    {"hosts", 'H', nullptr, OPT_MULTI | OPT_STRING, "texts"},
    {"other", 0, nullptr, 5, "stored as a text"},
    {nullptr, 0, nullptr, OPT_MULTI | OPT_STRING, "positional"},
};

constexpr size_t kMaxArgs = 64;

void look_up(const struct app_option *table) {
  for (const struct app_option *row = table;; ++row) {
    const char *name = row->name;
    volatile size_t sink = 0;
    const char *t = app_getopt(name, 0);
    (void)t;
    for (int i = -1; i < 6; i++) {
      const char *e = app_getopt(name, 1, i);
      if (e) sink = sink + strlen(e);
    }
    int reserved = -1;
    app_getopt(name, 3, 0, &reserved);
    if (app_getoptv(name) && (row->kind & 0x7f) == OPT_INT) {
      const int *v = static_cast<const int *>(app_getoptv(name));
      sink = sink + (size_t)v[0];
    }
    if (name) app_opt_isset(name);
    if (!name) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::quiet_log();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Input in{data, size};
  const uint8_t sel = in.byte();
  const struct app_option *table = sel & 2 ? vok_options : kAllKinds;
  if (sel & 1) {
    FILE *f = fmemopen(const_cast<uint8_t *>(in.data), in.size, "r");
    if (!f) return 0;
    read_config_file(table, f, sel & 4 ? "fuzz.conf" : nullptr);
    fclose(f);
  } else {
    // argv[0], then each NUL-separated piece (the last one need not end).
    std::vector<char> text(in.data, in.data + in.size);
    text.push_back(0);
    std::vector<char *> argv = {const_cast<char *>("fuzz")};
    for (size_t at = 0; at < in.size && argv.size() < kMaxArgs; at += strlen(&text[at]) + 1)
      argv.push_back(&text[at]);
    argv.push_back(nullptr);
    parse_cmdline((int)argv.size() - 1, argv.data(), table);
  }
  look_up(table);
  app_optvals_free();
  return 0;
}
