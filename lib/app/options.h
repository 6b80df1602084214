// Options from the command line, configuration files and the environment.
//
// A program describes its options once in a static table of app_option
// rows ended by a row whose name is null; that last row's kind says how
// positional arguments are stored.  app_init() fills a process-wide store
// from, in order of precedence, the command line, the configuration files
// and the environment; any module can then look values up by name.
//
// Single-threaded: the store is filled before the event loop starts and
// only read afterwards.  Parse messages go straight to standard error, not
// to the log.
#ifndef VOK_APP_OPTIONS_H
#define VOK_APP_OPTIONS_H

#include <stdio.h>

// Option kinds.  Whether an option takes a value is decided by the kind
// without its OPT_MULTI bit: zero means no value.
enum {
  OPT_FLAG = 0,        // no value; stored as the text ""
  OPT_STRING = 1,      // text; a later store replaces it
  OPT_INT = 2,         // text plus one int parsed with strtol(base 0)
  OPT_CONFFILE = 0x7f, // text naming the one configuration file to read
  // Any other kind below 0x80 is stored like OPT_STRING.
  OPT_MULTI = 0x80,    // alone: a count of occurrences, no value.
  // OPT_MULTI + OPT_INT (0x82): comma-separated list of texts and ints.
  // OPT_MULTI + any other value: comma-separated list of texts.
};

struct app_option {
  const char *name;   // long name ("--name") and file key; null ends the table
  char letter;        // short letter ("-x"), 0 for none
  const char *env;    // environment variable that can supply a value, or null
  int kind;
  const char *label;  // not read by the library
};

// One record per option stored at least once (name null: the positional
// arguments).  Records are put at the front and never removed.
struct app_optval {
  char *name;      // copy of the row's name, or null
  int kind;        // copy of the row's kind
  int reserved;    // always 0; read by app_getopt() flag 2
  int unusable;    // 1: a configuration file gave a value it cannot take
  // char * for single-valued kinds; for the list kinds a null-terminated
  // char ** array.  Null until a text is stored.
  void *text;
  // OPT_INT: one int.  OPT_MULTI alone: the count (one int).  0x82: an int
  // array, element 0 the number of integers, 1..n the integers.  Other list
  // kinds: the same array as text.  Otherwise null.
  void *values;
  struct app_optval *next;
};

// Head of the store; null until something is stored.
extern struct app_optval *app_optvals;

// The value of option `name` (exact, case-sensitive), or null when it has
// no record.  flags 0: the text value (for list kinds the char ** array, cast).
// flags 1: the next argument is an int index: for list kinds the list
// element at that index (null past the end), otherwise the text for index 0
// and null for any other index.  flags 2: the next argument (after the index
// when flag 1 is also given) is an int * that receives the record's
// `reserved` word (0 without a record).  The texts belong to the store.
const char *app_getopt(const char *name, int flags, ...);
// The record's `values` pointer (see struct app_optval), or null.
void *app_getoptv(const char *name);
// 1 when the option's text is "true" in any case, or a number other than 0
// by strtol(base 0) with at least one digit parsed (so "7abc" counts);
// otherwise 0.  For list kinds the first element is looked at.  Logs
// "<name> is set" or "<name> not set".
int app_opt_isset(const char *name);

// Stores argv[1..argc-1] by the table.  Returns 0 when all arguments were
// taken; -1 on an error (missing value, unusable value; the messages are
// written to standard error); the index of the first unknown option, which
// ends the parse (what precedes it is kept).  "--flag=VALUE" of an
// OPT_FLAG turns it on or off as a file line does; any other value is an
// error ("Warning: option "--flag" should not have an argument").
int parse_cmdline(int argc, char **argv, const struct app_option *table);
// What parse_cmdline_strict() refused.
struct cmdline_refusal {
  int index;        // argv index of the refused argument
  const char *arg;  // that argument, as given
  char letter;      // the unknown letter of a short-option group ("-Vx": 'x'), else 0
  int positional;   // 1: an argument that is no option, which the table takes none of
};

// As parse_cmdline(), for a program that must not start on a mistyped
// command line: an unknown option, and a positional argument when the last
// row's kind is OPT_FLAG (the table takes none; "--" does not change that),
// stop the parse with 1 and *refusal filled.  Nothing is written for them:
// the program says it in its own words.  0 and -1 as parse_cmdline().
// Options before the refused argument are stored.
int parse_cmdline_strict(int argc, char **argv, const struct app_option *table,
                         struct cmdline_refusal *refusal);
// Reads the file named by the table's first OPT_CONFFILE option when that
// has a value; otherwise "$HOME/.<progname>rc" and then
// "/etc/<progname>.conf".  A file already holding a value for an option
// does not let a later line or file change it.  Files that cannot be
// opened are skipped; so is the user's file when HOME is unset or empty,
// and a path that does not fit 128 bytes.  A file that is there but not
// trusted (app_file_untrusted()) is not read: one line on standard error
// names it, its owner and its mode ("<progname>: /etc/x.conf belongs to uid
// 65534 and has mode 0666: ... refused"), and the result is -1, for the
// caller to refuse the start; otherwise 0.
int read_config_files(const struct app_option *table, const char *progname);
// Null when the open file fd may steer the program: it belongs to root or
// to the effective uid, and neither its group nor others may write it (as
// sshd judges its keys).  Otherwise what is wrong with it, in why ("belongs
// to uid 65534 and has mode 0666"), which is returned.
const char *app_file_untrusted(int fd, char *why, size_t size);
// 1 when a configuration file gave the option a value it cannot take (a
// flag's "maybe"; the line is refused and the option reads as not given,
// unless a later line gives it).  A program refuses to start on it for
// options it dare not guess (security switches).
int app_opt_unusable(const char *name);
// Reads "key=value" lines of one opened file (the stream stays open); name
// is the file's name for messages, or null.  Lines of any length are read
// whole.  Blank lines and lines whose first non-blank character is '#' are
// skipped; blanks around the key and around the value are not part of
// them.  A flag (OPT_FLAG) given as a bare key is on; with a value it is on
// for 1, yes, true or on and off for 0, no, false or off (any letter case),
// and an off flag is not turned on by a later file.  A line is refused,
// with "invalid line <n> in <name>: <why>" on standard error naming the
// option, when its key is no option, when an option that needs a value has
// none, and when a flag's value is none of those words.
void read_config_file(const struct app_option *table, FILE *stream, const char *name);
// Stores the variables named by the rows' `env` fields for options that
// nothing has given a text value yet; a flag only when nothing has given
// it at all, by the value as in a file (anything else is ignored).
void read_environment(const struct app_option *table);
// Stores `value` (may be null for kinds that take none) for `row`, creating
// its record first.  Returns 0, or -1 when the value is unusable (missing,
// not a number for OPT_INT or 0x82, out of the int range) or memory runs out.
int opt_store(const struct app_option *row, const char *value);

// Frees the whole store and empties it.  Nothing in a program needs it; it
// lets a test or a re-parse start from nothing.
void app_optvals_free(void);

#endif
