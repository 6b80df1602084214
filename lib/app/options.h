// Options from the command line, configuration files and the environment.
#ifndef VOK_APP_OPTIONS_H
#define VOK_APP_OPTIONS_H

enum {
  OPT_FLAG = 0,
  OPT_STRING = 1,
  OPT_INT = 2,
  OPT_CONFFILE = 0x7f,
  OPT_MULTI = 0x80,
};

struct app_option {
  const char *name;   // long name and file key; null ends the table
  char letter;        // short letter, 0 for none
  const char *env;    // environment variable, or null
  int kind;
  const char *label;  // not read
};

struct app_optval {
  char *name;
  int kind;
  int reserved;
  void *text;    // char *, or char ** for list kinds
  void *values;
  struct app_optval *next;
};

extern struct app_optval *app_optvals;

// flags 1: third argument is an index; flags 2: third argument is an int *.
const char *app_getopt(const char *name, int flags, ...);
void *app_getoptv(const char *name);
int app_opt_isset(const char *name);

int parse_cmdline(int argc, char **argv, const struct app_option *table);
void read_config_files(const struct app_option *table, const char *progname);
void read_environment(const struct app_option *table);
int opt_store(const struct app_option *row, const char *value);

#endif
