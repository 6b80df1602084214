// Option table, value store, command line, configuration files, environment.
#include "lib/app/options.h"

#include <ctype.h>
#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/log/log.h"

struct app_optval *app_optvals = nullptr;

namespace {

constexpr int kListStep = 4;         // lists grow by this many entries
constexpr size_t kMaxIntElement = 19;  // longest number text in an int list
constexpr size_t kPathSize = 128;

bool takes_value(int kind) { return (kind & 0x7f) != 0; }
bool is_list(int kind) { return (kind & OPT_MULTI) != 0; }

// Exact, case-sensitive match of the first `len` characters of `name`.
const struct app_option *row_by_name(const struct app_option *table, const char *name, size_t len) {
  for (const struct app_option *row = table; row->name != nullptr; ++row) {
    if (strlen(row->name) == len && memcmp(row->name, name, len) == 0) return row;
  }
  return nullptr;
}

const struct app_option *row_by_letter(const struct app_option *table, char letter) {
  for (const struct app_option *row = table; row->name != nullptr; ++row) {
    if (row->letter != 0 && row->letter == letter) return row;
  }
  return nullptr;
}

const struct app_option *last_row(const struct app_option *table) {
  const struct app_option *row = table;
  while (row->name != nullptr) ++row;
  return row;
}

struct app_optval *find_record(const char *name) {
  for (struct app_optval *rec = app_optvals; rec != nullptr; rec = rec->next) {
    if (rec->name == nullptr || name == nullptr) {
      if (rec->name == name) return rec;
    } else if (strcmp(rec->name, name) == 0) {
      return rec;
    }
  }
  return nullptr;
}

struct app_optval *record_for(const struct app_option *row) {
  struct app_optval *rec = find_record(row->name);
  if (rec != nullptr) return rec;
  rec = (struct app_optval *)calloc(1, sizeof *rec);
  if (rec == nullptr) return nullptr;
  if (row->name != nullptr && (rec->name = strdup(row->name)) == nullptr) {
    free(rec);
    return nullptr;
  }
  rec->kind = row->kind;
  rec->next = app_optvals;
  app_optvals = rec;
  return rec;
}

// Room for `used` entries, rounded up to whole steps.
size_t capacity_for(size_t used) { return (used + kListStep - 1) / kListStep * kListStep; }

// strtol(base 0) of the whole text into an int.
bool parse_int(const char *text, int *out) {
  char *end;
  errno = 0;
  long v = strtol(text, &end, 0);
  if (end == text || *end != '\0') return false;
  if (errno == ERANGE || v != (long)(int)v) return false;
  *out = (int)v;
  return true;
}

bool replace_text(struct app_optval *rec, const char *value) {
  char *copy = strdup(value);
  if (copy == nullptr) return false;
  free(rec->text);
  rec->text = copy;
  return true;
}

// Appends a copy of text[0..len) to the null-terminated text list.
bool append_text(struct app_optval *rec, const char *text, size_t len) {
  char **list = (char **)rec->text;
  size_t n = 0;
  while (list != nullptr && list[n] != nullptr) ++n;
  if (list == nullptr || n + 2 > capacity_for(n + 1)) {
    char **grown = (char **)realloc(list, capacity_for(n + 2) * sizeof *list);
    if (grown == nullptr) return false;
    list = grown;
    rec->text = list;
    if (rec->kind != (OPT_MULTI | OPT_INT)) rec->values = list;  // text lists double as values
  }
  char *copy = strndup(text, len);
  if (copy == nullptr) return false;
  list[n] = copy;
  list[n + 1] = nullptr;
  return true;
}

// Appends to the int list whose element 0 is the count.
bool append_int(struct app_optval *rec, int value) {
  int *ints = (int *)rec->values;
  size_t count = ints != nullptr ? (size_t)ints[0] : 0;
  if (ints == nullptr || count + 2 > capacity_for(count + 1)) {
    int *grown = (int *)realloc(ints, capacity_for(count + 2) * sizeof *ints);
    if (grown == nullptr) return false;
    ints = grown;
    rec->values = ints;
  }
  ints[count + 1] = value;
  ints[0] = (int)count + 1;
  return true;
}

// One element of a 0x82 list: its text as given, then its number.
bool store_int_element(struct app_optval *rec, const char *elem, size_t len) {
  if (!append_text(rec, elem, len)) return false;
  while (len > 0 && isspace((unsigned char)*elem)) ++elem, --len;
  while (len > 0 && isspace((unsigned char)elem[len - 1])) --len;
  if (len == 0 || len > kMaxIntElement) return false;
  char number[kMaxIntElement + 1];
  memcpy(number, elem, len);
  number[len] = '\0';
  int v;
  return parse_int(number, &v) && append_int(rec, v);
}

// Splits at ',' and stores each element.  Empty elements ("a,,b", ",a",
// "a,") are skipped: they carry no value.
int store_list(struct app_optval *rec, const char *value) {
  bool ints = (rec->kind & 0x7f) == OPT_INT;
  for (const char *p = value; *p != '\0';) {
    const char *comma = strchr(p, ',');
    size_t len = comma != nullptr ? (size_t)(comma - p) : strlen(p);
    if (len > 0) {
      bool ok = ints ? store_int_element(rec, p, len) : append_text(rec, p, len);
      if (!ok) return -1;
    }
    if (comma == nullptr) break;
    p = comma + 1;
  }
  return 0;
}

int store_count(struct app_optval *rec) {
  if (rec->values == nullptr && (rec->values = calloc(1, sizeof(int))) == nullptr) return -1;
  ++*(int *)rec->values;
  return 0;
}

int store_int(struct app_optval *rec, const char *value) {
  int v;
  if (!parse_int(value, &v)) return -1;
  if (rec->values == nullptr && (rec->values = calloc(1, sizeof(int))) == nullptr) return -1;
  if (!replace_text(rec, value)) return -1;
  *(int *)rec->values = v;
  return 0;
}

// A flag's value: 1 for on (1, yes, true, on), 0 for off (0, no, false,
// off), in any letter case; -1 for anything else.
int flag_value(const char *text) {
  static const char *const kOn[] = {"1", "yes", "true", "on"};
  static const char *const kOff[] = {"0", "no", "false", "off"};
  for (const char *w : kOn)
    if (strcasecmp(text, w) == 0) return 1;
  for (const char *w : kOff)
    if (strcasecmp(text, w) == 0) return 0;
  return -1;
}

// A flag turned off: its record exists (so that no later file sets it) but
// holds no text, which is what app_getopt() gives for a flag not given.
int store_flag_off(const struct app_option *row) {
  struct app_optval *rec = record_for(row);
  if (rec == nullptr) return -1;
  free(rec->text);
  rec->text = nullptr;
  return 0;
}

// Stores a flag given with a value (a file line "name=value", or
// "--name=value"): on or off by the value.  -1, nothing stored, when the
// value is not one of those words.
int store_flag_value(const struct app_option *row, const char *value) {
  int on = flag_value(value);
  if (on < 0) return -1;
  return on ? opt_store(row, nullptr) : store_flag_off(row);
}

// Writes text for a message with its control characters as \xHH, so that
// a file's bytes cannot shape what the message looks like.
void put_shown(FILE *out, const char *text) {
  for (const unsigned char *p = (const unsigned char *)text; *p; ++p) {
    if (*p < 0x20 || *p == 0x7f)
      fprintf(out, "\\x%02x", *p);
    else
      fputc(*p, out);
  }
}

// Stores a positional argument, with the warning of a table that takes none.
void store_positional(const struct app_option *table, const char *arg) {
  const struct app_option *last = last_row(table);
  if (last->kind == OPT_FLAG) fputs("Warning: no argument needed!\n", stderr);
  opt_store(last, arg);
}

// "--name" or "--name=value" at argv[*i].  Returns 0 to go on, -1 on an
// error, or 1 when the name is unknown.
int long_option(int argc, char **argv, int *i, const struct app_option *table) {
  const char *arg = argv[*i];
  const char *name = arg + 2;
  const char *eq = strchr(name, '=');
  size_t len = eq != nullptr ? (size_t)(eq - name) : strlen(name);
  const struct app_option *row = row_by_name(table, name, len);
  if (row == nullptr) return 1;
  if (!takes_value(row->kind)) {
    // "--flag=no" turns it off, "--flag=yes" on; any other value is refused.
    if (row->kind == OPT_FLAG && eq != nullptr && eq[1] != '\0') {
      if (store_flag_value(row, eq + 1) == 0) return 0;
      fprintf(stderr, "Warning: option \"--%s\" should not have an argument\n", row->name);
      return -1;
    }
    if (eq != nullptr && eq[1] != '\0')
      fprintf(stderr, "Warning: option \"--%s\" should not have an argument\n", row->name);
    return opt_store(row, nullptr) < 0 ? -1 : 0;
  }
  const char *value;
  if (eq != nullptr) {
    value = eq + 1;
  } else {
    const char *next = *i + 1 < argc ? argv[*i + 1] : nullptr;
    if (next == nullptr || (next[0] == '-' && next[1] != '\0')) {
      fprintf(stderr, "option \"%s\" require an argument\n", arg);
      return -1;
    }
    value = next;
    ++*i;
  }
  return opt_store(row, value) < 0 ? -1 : 0;
}

// "-abc" at argv[*i]; same results as long_option(), and the unknown
// letter in *unknown.
int short_options(int argc, char **argv, int *i, const struct app_option *table, char *unknown) {
  for (const char *p = argv[*i] + 1; *p != '\0'; ++p) {
    const struct app_option *row = row_by_letter(table, *p);
    if (row == nullptr) {
      *unknown = *p;
      return 1;
    }
    if (!takes_value(row->kind)) {
      if (opt_store(row, "") < 0) return -1;
      continue;
    }
    if (p[1] != '\0' || *i + 1 >= argc) {
      fprintf(stderr, "option \"-%c\" require an argument\n", *p);
      return -1;
    }
    ++*i;
    return opt_store(row, argv[*i]) < 0 ? -1 : 0;
  }
  return 0;
}

// 0 when the file was read or is not there, -1 when it is not trusted
// (said on standard error).  The owner and mode are those of the file
// opened, so that nothing can be swapped in between.
int read_config_path(const struct app_option *table, const char *path, const char *progname) {
  FILE *f = fopen(path, "re");
  if (f == nullptr) return 0;
  char why[96];
  if (app_file_untrusted(fileno(f), why, sizeof why)) {
    fprintf(stderr, "%s: ", progname ? progname : "options");
    put_shown(stderr, path);
    fprintf(stderr, " %s: an options file is read only when it belongs to root or to uid %u "
                    "and no group or other user may write it; refused\n",
            why, (unsigned)geteuid());
    fclose(f);
    return -1;
  }
  read_config_file(table, f, path);
  fclose(f);
  return 0;
}

void free_record(struct app_optval *rec) {
  if (is_list(rec->kind) && rec->text != nullptr) {
    char **list = (char **)rec->text;
    for (size_t i = 0; list[i] != nullptr; ++i) free(list[i]);
  }
  if (rec->values != rec->text) free(rec->values);
  free(rec->text);
  free(rec->name);
  free(rec);
}

}  // namespace

int opt_store(const struct app_option *row, const char *value) {
  struct app_optval *rec = record_for(row);
  if (rec == nullptr) return -1;
  int kind = row->kind;
  if (kind == OPT_FLAG) return replace_text(rec, "") ? 0 : -1;
  if (kind == OPT_MULTI) return store_count(rec);
  if (value == nullptr) return -1;
  if (kind == OPT_INT) return store_int(rec, value);
  if (is_list(kind)) return store_list(rec, value);
  return replace_text(rec, value) ? 0 : -1;
}

namespace {

// The walk of both parses.  With a refusal record it is strict: what the
// lenient parse warns about or stops at silently is refused.
int walk_cmdline(int argc, char **argv, const struct app_option *table,
                 struct cmdline_refusal *refusal) {
  if (table == nullptr) return 0;
  bool strict_positional = refusal != nullptr && last_row(table)->kind == OPT_FLAG;
  auto refuse = [&](int i, char letter, bool positional) {
    *refusal = {i, argv[i], letter, positional ? 1 : 0};
    return 1;
  };
  for (int i = 1; i < argc; ++i) {
    const char *arg = argv[i];
    if (arg[0] != '-' || arg[1] == '\0') {
      if (strict_positional) return refuse(i, 0, true);
      store_positional(table, arg);
      continue;
    }
    if (arg[1] == '-' && arg[2] == '\0') {
      if (i + 1 >= argc) return 0;
      if (strict_positional) return refuse(i + 1, 0, true);
      store_positional(table, argv[++i]);
      continue;
    }
    char letter = 0;
    int r = arg[1] == '-' ? long_option(argc, argv, &i, table)
                          : short_options(argc, argv, &i, table, &letter);
    if (r < 0) return -1;
    if (r > 0) return refusal != nullptr ? refuse(i, letter, false) : i;
  }
  return 0;
}

}  // namespace

int parse_cmdline(int argc, char **argv, const struct app_option *table) {
  return walk_cmdline(argc, argv, table, nullptr);
}

int parse_cmdline_strict(int argc, char **argv, const struct app_option *table,
                         struct cmdline_refusal *refusal) {
  *refusal = {0, nullptr, 0, 0};
  return walk_cmdline(argc, argv, table, refusal);
}

namespace {

bool is_blank(char c) { return isspace((unsigned char)c) != 0; }

// "invalid line <n>" with the file and what is wrong with the line.
void invalid_line(int number, const char *name, const char *fmt, const char *what,
                  const char *value = nullptr) {
  fprintf(stderr, "invalid line %d", number);
  if (name != nullptr) {
    fputs(" in ", stderr);
    put_shown(stderr, name);
  }
  fputs(": ", stderr);
  // fmt holds at most two %s: the option, then the value.
  for (const char *p = fmt; *p; ++p) {
    if (p[0] == '%' && p[1] == 's') {
      put_shown(stderr, what);
      what = value != nullptr ? value : "";
      ++p;
    } else {
      fputc(*p, stderr);
    }
  }
  fputc('\n', stderr);
}

}  // namespace

void read_config_file(const struct app_option *table, FILE *stream, const char *name) {
  // Lines of any length are read whole.
  char *line = nullptr;
  size_t cap = 0;
  int number = 0;
  while (getline(&line, &cap, stream) >= 0) {
    ++number;
    char *p = line;
    while (is_blank(*p)) ++p;
    if (*p == '\0' || *p == '#') continue;
    char *end = p + strlen(p);
    while (end > p && is_blank(end[-1])) --end;
    *end = '\0';
    char *value = strchr(p, '=');
    if (value != nullptr) {
      char *key_end = value;
      *value++ = '\0';
      while (key_end > p && is_blank(key_end[-1])) --key_end;
      *key_end = '\0';
      while (is_blank(*value)) ++value;  // "key = value" means "value"
    }
    const struct app_option *row = row_by_name(table, p, strlen(p));
    if (row == nullptr) {
      invalid_line(number, name, *p ? "no option \"%s\"" : "no option name before \"=\"", p);
      continue;
    }
    // A record that holds only the mark of an unusable value does not keep
    // a later line from giving one.
    if (const struct app_optval *have = find_record(row->name);
        have != nullptr && !(have->unusable && have->text == nullptr))
      continue;
    // A bare key of an option that needs a value would only create an
    // unusable record that hides the value of a later file: report it.
    if (value == nullptr && takes_value(row->kind)) {
      invalid_line(number, name, "option \"%s\" needs a value", row->name);
      continue;
    }
    if (row->kind == OPT_FLAG && value != nullptr) {
      if (store_flag_value(row, value) < 0) {
        invalid_line(number, name,
                     "option \"%s\" is on or off (1, yes, true, on or 0, no, false, off), not \"%s\"",
                     row->name, value);
        // Marked (app_opt_unusable()); the option stays as not given.
        if (struct app_optval *rec = record_for(row)) rec->unusable = 1;
      }
      continue;
    }
    opt_store(row, value);
  }
  free(line);
}

int read_config_files(const struct app_option *table, const char *progname) {
  if (table == nullptr) return 0;
  int result = 0;
  for (const struct app_option *row = table; row->name != nullptr; ++row) {
    if (row->kind != OPT_CONFFILE) continue;
    if (app_getopt(row->name, 1, 0) == nullptr) break;
    const char *path;
    for (int i = 0; (path = app_getopt(row->name, 1, i)) != nullptr; ++i)
      if (read_config_path(table, path, progname) < 0) result = -1;
    return result;
  }
  if (progname == nullptr) return 0;
  char path[kPathSize];
  // A cut path would name some other file: such a file is skipped.
  const char *home = getenv("HOME");
  if (home != nullptr && home[0] != '\0' &&
      (size_t)snprintf(path, sizeof path, "%s/.%src", home, progname) < sizeof path &&
      read_config_path(table, path, progname) < 0)
    result = -1;
  if ((size_t)snprintf(path, sizeof path, "/etc/%s.conf", progname) < sizeof path &&
      read_config_path(table, path, progname) < 0)
    result = -1;
  return result;
}

const char *app_file_untrusted(int fd, char *why, size_t size) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    snprintf(why, size, "cannot be looked at (%s)", strerror(errno));
    return why;
  }
  bool owner_ok = st.st_uid == 0 || st.st_uid == geteuid();
  if (owner_ok && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return nullptr;
  snprintf(why, size, "belongs to uid %u and has mode %04o", (unsigned)st.st_uid,
           (unsigned)(st.st_mode & 07777));
  return why;
}

void read_environment(const struct app_option *table) {
  if (table == nullptr) return;
  for (const struct app_option *row = table; row->name != nullptr; ++row) {
    if (row->env == nullptr) continue;
    const char *value = getenv(row->env);
    if (value == nullptr) continue;
    struct app_optval *rec = find_record(row->name);
    if (row->kind == OPT_FLAG) {
      // A flag's record without text is a flag turned off: it stays off.
      if (rec == nullptr) store_flag_value(row, value);
      continue;
    }
    if (rec == nullptr || rec->text == nullptr) opt_store(row, value);
  }
}

const char *app_getopt(const char *name, int flags, ...) {
  int index = 0;
  int *reserved = nullptr;
  va_list ap;
  va_start(ap, flags);
  if (flags & 1) index = va_arg(ap, int);
  if (flags & 2) reserved = va_arg(ap, int *);
  va_end(ap);
  struct app_optval *rec = find_record(name);
  if (reserved != nullptr) *reserved = rec != nullptr ? rec->reserved : 0;
  if (rec == nullptr) return nullptr;
  if (!(flags & 1)) return (const char *)rec->text;
  if (!is_list(rec->kind)) return index == 0 ? (const char *)rec->text : nullptr;
  char **list = (char **)rec->text;
  if (list == nullptr || index < 0) return nullptr;
  for (int i = 0; i < index; ++i) {
    if (list[i] == nullptr) return nullptr;
  }
  return list[index];
}

int app_opt_unusable(const char *name) {
  struct app_optval *rec = find_record(name);
  return rec != nullptr && rec->unusable ? 1 : 0;
}

void *app_getoptv(const char *name) {
  struct app_optval *rec = find_record(name);
  return rec != nullptr ? rec->values : nullptr;
}

int app_opt_isset(const char *name) {
  const char *shown = name != nullptr ? name : "(null)";
  struct app_optval *rec = find_record(name);
  // A list keeps an array of texts, not a text: judge its first element.
  const char *text = rec != nullptr && is_list(rec->kind) ? app_getopt(name, 1, 0) : app_getopt(name, 0);
  if (text == nullptr) {
    DLOG("%s not set", shown);
    return 0;
  }
  if (strcasecmp(text, "true") == 0) {
    DLOG("%s is set", shown);
    return 1;
  }
  char *end;
  long v = strtol(text, &end, 0);
  if (v != 0 && end != text) {
    DLOG("%s is set", shown);
    return 1;
  }
  DLOG("%s not set", shown);
  return 0;
}

void app_optvals_free(void) {
  while (app_optvals != nullptr) {
    struct app_optval *next = app_optvals->next;
    free_record(app_optvals);
    app_optvals = next;
  }
}
