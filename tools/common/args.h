// Small helpers for the command lines of the simulated peers.
#ifndef VOK_TOOLS_ARGS_H
#define VOK_TOOLS_ARGS_H

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>

#include <optional>
#include <string>

namespace vt {

// The command lines of the tools (vok-sim-server, vok-tel-sim,
// vok-syscfg-server, vok-ctl) answer alike: --help prints the usage on
// standard output and exits 0; --version prints "<program> <version>" (the
// project's) and exits 0; a usage error prints one line naming it and then
// the usage on standard error, and exits kUsageError.
constexpr int kUsageError = 2;
// Prints "<program> <version>"; returns 0, the exit status.
int print_version(const char *program);
// Prints "<program>: <reason>" (reason from fmt; none when fmt is null)
// and the usage, both to standard error; returns kUsageError.
int usage_error(const char *program, void (*usage)(FILE *out), const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
// The same with the reason's arguments in ap.
int vusage_error(const char *program, void (*usage)(FILE *out), const char *fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));

// Whole-text integer in decimal (or 0x hexadecimal); nullopt otherwise.
std::optional<long long> parse_int(const std::string &text);
// Reads the first line of a file (without its line end); nullopt when the
// file cannot be read.
std::optional<std::string> read_first_line(const std::string &path);

}  // namespace vt

#endif
