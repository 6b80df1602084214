// The start-up scripts' settings file, read into the environment.
#include "app/defaults_file.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <unistd.h>

#include "lib/app/options.h"
#include "lib/log/log.h"

namespace {

enum { LINE_MAX_SIZE = 512, NAME_MAX_SIZE = 64, GAVE_MAX = 16 };

const char *const kSettings[] = {"TELPORT", "VOK_SVR", "VOK_ID", "VOK_KEY", "RMSIM"};

char g_path[256];
bool g_loaded = false;
char g_gave[GAVE_MAX][NAME_MAX_SIZE];
int g_gave_count = 0;

// The settings the service reads: the table above and LINE<n>_GSM_STATUS.
bool wanted(const char *name) {
  for (const char *s : kSettings)
    if (strcmp(name, s) == 0) return true;
  const char *p = name;
  if (strncmp(p, "LINE", 4) != 0) return false;
  p += 4;
  if (!isdigit((unsigned char)*p)) return false;
  while (isdigit((unsigned char)*p)) p++;
  return strcmp(p, "_GSM_STATUS") == 0;
}

// Parses the value that starts at p into out (at most size - 1 bytes).
// False when it is not one the scripts' shell would read the same way
// (an unclosed quote, something after the value other than a comment).
bool parse_value(const char *p, char *out, size_t size) {
  size_t n = 0;
  auto add = [&](char c) {
    if (n + 1 >= size) return false;
    out[n++] = c;
    return true;
  };
  while (*p && *p != ' ' && *p != '\t') {
    if (*p == '\'') {
      const char *end = strchr(p + 1, '\'');
      if (!end) return false;
      for (const char *q = p + 1; q < end; q++)
        if (!add(*q)) return false;
      p = end + 1;
    } else if (*p == '"') {
      p++;
      while (*p && *p != '"') {
        if (*p == '\\' && p[1] && strchr("\"\\$`", p[1])) p++;
        else if (*p == '$' || *p == '`') return false;  // an expansion: not read here
        if (!add(*p++)) return false;
      }
      if (*p != '"') return false;
      p++;
    } else if (*p == '\\' && p[1]) {
      if (!add(p[1])) return false;
      p += 2;
    } else if (strchr("$`;&|<>()", *p)) {
      return false;
    } else {
      if (!add(*p++)) return false;
    }
  }
  while (*p == ' ' || *p == '\t') p++;
  out[n] = 0;
  return *p == 0 || *p == '#';
}

// The assignment of a line without its line end: 1 with its name and
// value, 0 for a blank line or a comment, -1 for a line that is no
// NAME=value.
int assignment(const char *line, char (&name)[NAME_MAX_SIZE], char *value, size_t size) {
  const char *p = line;
  while (*p == ' ' || *p == '\t') p++;
  if (*p == 0 || *p == '#') return 0;
  if (strncmp(p, "export ", 7) == 0) p += 7;
  size_t n = 0;
  while ((isalnum((unsigned char)p[n]) || p[n] == '_') && n + 1 < sizeof name) {
    name[n] = p[n];
    n++;
  }
  name[n] = 0;
  if (n == 0 || isdigit((unsigned char)name[0]) || p[n] != '=' ||
      !parse_value(p + n + 1, value, size))
    return -1;
  return 1;
}

}  // namespace

int defaults_file_value(const char *path, const char *wanted_name, char *out, size_t size) {
  FILE *f = fopen(path, "re");
  if (!f) return -1;
  char why[96];
  if (app_file_untrusted(fileno(f), why, sizeof why)) {
    fclose(f);
    return -1;
  }
  // The last assignment wins, as when the scripts' shell reads the file.
  int found = 0;
  char line[LINE_MAX_SIZE];
  while (fgets(line, sizeof line, f)) {
    if (!strchr(line, '\n') && !feof(f)) {
      int c;
      while ((c = fgetc(f)) != EOF && c != '\n') {
      }
      continue;
    }
    line[strcspn(line, "\r\n")] = 0;
    char name[NAME_MAX_SIZE];
    char value[LINE_MAX_SIZE];
    if (assignment(line, name, value, sizeof value) > 0 && strcmp(name, wanted_name) == 0) {
      snprintf(out, size, "%s", value);
      found = 1;
    }
    explicit_bzero(value, sizeof value);
  }
  explicit_bzero(line, sizeof line);
  fclose(f);
  return found;
}

int defaults_file_load(const char *path) {
  snprintf(g_path, sizeof g_path, "%s", path);
  g_loaded = true;
  g_gave_count = 0;
  FILE *f = fopen(path, "re");
  if (!f) {
    DLOG("defaults file %s: %m; not read", path);
    return -1;
  }
  // It steers a root start (it holds the key and the server): only a file
  // that no other user can have written.
  char why[96];
  if (app_file_untrusted(fileno(f), why, sizeof why)) {
    DLOG_SEV(LOG_SEV_ERR,
             "defaults file %s %s: it is read only when it belongs to root or to uid %u and no "
             "group or other user may write it; refused", path, why, (unsigned)geteuid());
    fclose(f);
    return DEFAULTS_FILE_REFUSED;
  }
  char line[LINE_MAX_SIZE];
  int number = 0, taken = 0;
  while (fgets(line, sizeof line, f)) {
    number++;
    size_t len = strlen(line);
    bool whole = len > 0 && line[len - 1] == '\n';
    while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r')) line[--len] = 0;
    if (!whole && !feof(f)) {
      DLOG("defaults file %s: line %d is longer than %d characters, skipped", path, number,
           LINE_MAX_SIZE - 2);
      int c;
      while ((c = fgetc(f)) != EOF && c != '\n') {
      }
      continue;
    }
    char name[NAME_MAX_SIZE];
    char value[LINE_MAX_SIZE];
    int got = assignment(line, name, value, sizeof value);
    if (got == 0) continue;
    if (got < 0) {
      // The line itself may hold the key: only its place is told.
      DLOG("defaults file %s: line %d is not NAME=value, skipped", path, number);
      continue;
    }
    if (!wanted(name) || getenv(name)) continue;
    if (setenv(name, value, 0) != 0) {
      LOGSYSERR();
      continue;
    }
    explicit_bzero(value, sizeof value);
    if (g_gave_count < GAVE_MAX) snprintf(g_gave[g_gave_count++], NAME_MAX_SIZE, "%s", name);
    taken++;
  }
  explicit_bzero(line, sizeof line);
  fclose(f);
  return taken;
}

bool defaults_file_gave(const char *name) {
  for (int i = 0; i < g_gave_count; i++)
    if (strcmp(g_gave[i], name) == 0) return true;
  return false;
}

const char *defaults_file_path(void) { return g_loaded ? g_path : nullptr; }
