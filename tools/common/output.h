// Output of the simulated peers: a readable trace (one line per event, with
// wall-clock time and the program's tag) and, in events mode, one
// parseable line per event on standard output:
//   <kind> key=value key=value ... [text=<rest of the line>]
// Values hold no blanks, except that a final text= field takes the rest of
// the line.  In events mode the readable trace goes to standard error.
#ifndef VOK_TOOLS_OUTPUT_H
#define VOK_TOOLS_OUTPUT_H

#include <stdarg.h>

namespace vt {

// Sets the tag shown in trace lines and whether events are printed.
void output_init(const char *tag, bool events, bool quiet_trace);
// One trace line (a line feed is added).
void trace(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// One event line (a line feed is added); nothing unless events mode is on.
void event(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
bool events_on();
// The arrow of the readable trace between a command and its answer: "→"
// where the locale's character set is UTF-8 (LC_ALL, else LC_CTYPE, else
// LANG, as the C library resolves them), "->" anywhere else, so that the
// output stays plain text for grep and for terminals that show ASCII.
const char *arrow();

}  // namespace vt

#endif
