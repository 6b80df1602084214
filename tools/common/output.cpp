// Trace and event lines of the simulated peers.
#include "tools/common/output.h"

#include <stdio.h>
#include <stdlib.h>
#include <strings.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

namespace vt {

namespace {
// Prints trace and event lines according to the settings that output_init() keeps here. With
// events on, they have standard output to themselves and the trace moves to standard error. Each
// line is flushed, so a program reading from a pipe gets it without delay.
const char *g_tag = "";
bool g_events = false;
bool g_quiet = false;
}  // namespace

void output_init(const char *tag, bool events, bool quiet_trace) {
  // Only the pointer is kept: the tag must outlive all tracing.
  g_tag = tag;
  g_events = events;
  g_quiet = quiet_trace;
}

bool events_on() { return g_events; }

const char *arrow() {
  static const char *const kNames[] = {"LC_ALL", "LC_CTYPE", "LANG"};
  const char *locale = nullptr;
  for (const char *name : kNames) {
    locale = getenv(name);
    // An empty variable counts as unset, so the next name is tried.
    if (locale && *locale) break;
  }
  const char *codeset = locale ? strchr(locale, '.') : nullptr;
  // Comparing just the prefix also accepts a modifier, as in "de_DE.UTF-8@euro".
  bool utf8 = codeset && (strncasecmp(codeset + 1, "utf-8", 5) == 0 ||
                          strncasecmp(codeset + 1, "utf8", 4) == 0);
  return utf8 ? "\u2192" : "->";
}

void trace(const char *fmt, ...) {
  if (g_quiet) return;
  FILE *out = g_events ? stderr : stdout;
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tm;
  time_t secs = tv.tv_sec;
  localtime_r(&secs, &tm);
  char line[2048];
  int n = snprintf(line, sizeof line, "%02d:%02d:%02d.%03d %-7s| ", tm.tm_hour, tm.tm_min,
                   tm.tm_sec, (int)(tv.tv_usec / 1000), g_tag);
  va_list ap;
  va_start(ap, fmt);
  // Text beyond the buffer is cut off; the time and tag use up part of its room.
  if (n > 0 && (size_t)n < sizeof line) vsnprintf(line + n, sizeof line - n, fmt, ap);
  va_end(ap);
  fprintf(out, "%s\n", line);
  fflush(out);
}

void event(const char *fmt, ...) {
  if (!g_events) return;
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stdout, fmt, ap);
  va_end(ap);
  fputc('\n', stdout);
  fflush(stdout);
}

}  // namespace vt
