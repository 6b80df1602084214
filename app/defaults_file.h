// The settings file of the start-up scripts (/etc/default/vok_module), read
// by the service itself with --defaults FILE, so that a start and a
// --check see the same settings whoever starts them (the unit, the init
// script, an operator at a shell).
//
// The file holds shell-style assignments, one per line: NAME=value, the
// value bare (up to a blank), in single quotes (taken as it stands) or in
// double quotes (\" \\ \$ \` escaped); "export " before the name is allowed;
// blank lines and lines beginning with "#" are skipped.  Only the
// settings the service reads are taken (TELPORT, VOK_SVR, VOK_ID, VOK_KEY,
// RMSIM, LINE<n>_GSM_STATUS); other names (VOK_MODULE_OPTS) are the
// scripts' and are passed over.  A name already in the environment keeps
// its value there: the file fills in what is missing, as the environment
// fall-back of the configuration client then reads it.  Values are never
// logged.
#ifndef VOK_APP_DEFAULTS_FILE_H
#define VOK_APP_DEFAULTS_FILE_H

#include <stddef.h>

#define VOK_DEFAULTS_FILE "/etc/default/vok_module"

// What defaults_file_load() returns for a file that is not trusted.
enum { DEFAULTS_FILE_REFUSED = -2 };
// Reads path into the environment as above.  The count of settings taken,
// or -1 when the file cannot be read (logged; the start goes on with the
// environment as it is), or DEFAULTS_FILE_REFUSED (logged, naming its
// owner and mode; nothing taken) when it is not owned by root or the
// service's uid, or when its group or others may write it: the start is
// then refused.  A line that is no assignment is named (file and line
// number) and skipped.
int defaults_file_load(const char *path);
// Looks name up in the file without taking anything into the environment
// and without a line in the log (the script's VOK_MODULE_USER, say): 1 with
// its last value in out, 0 when the file does not set it, -1 when the file
// cannot be read or is not trusted (as defaults_file_load() judges it).  A
// line longer than the load reads is passed over, as the load does.
int defaults_file_value(const char *path, const char *name, char *out, size_t size);
// True when the last load set the variable name (it was not in the
// environment before).
bool defaults_file_gave(const char *name);
// The path of the last load, or null.
const char *defaults_file_path(void);

#endif
