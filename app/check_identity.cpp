// The identity and HOME of --check (see check_identity.h).
#include "app/check_identity.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/defaults_file.h"
#include "lib/app/options.h"

namespace {

const char kProgram[] = "vok_module";

// What the unit's ProtectHome=yes makes inaccessible to the service.
const char *const kHiddenByUnit[] = {"/root", "/home", "/run/user"};

// (strncmp, not string_view::starts_with, whose substr can throw.)
bool hidden_by_unit(const char *home) {
  for (const char *dir : kHiddenByUnit) {
    size_t n = strlen(dir);
    if (strncmp(home, dir, n) == 0 && (home[n] == 0 || home[n] == '/')) return true;
  }
  return false;
}

// A start on a machine that systemd runs is the unit's (sd_booted()'s test).
bool systemd_runs() {
  struct stat st;
  return lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

// A name, or a uid in digits.
struct passwd *user_entry(const char *name) {
  if (struct passwd *pw = getpwnam(name)) return pw;
  char *end = nullptr;
  errno = 0;
  unsigned long n = strtoul(name, &end, 10);
  if (*name && *end == 0 && errno == 0 && n < (uid_t)-1) return getpwuid((uid_t)n);
  return nullptr;
}

// "name (uid N)", or "uid N" for a uid without an entry.
void describe_caller(char *out, size_t size) {
  uid_t uid = geteuid();
  const struct passwd *pw = getpwuid(uid);
  if (pw)
    snprintf(out, size, "%s (uid %u)", pw->pw_name, (unsigned)uid);
  else
    snprintf(out, size, "uid %u", (unsigned)uid);
}

// The check runs as its caller, with the environment's HOME.
void as_caller(FILE *out, const char *why) {
  char who[300];
  describe_caller(who, sizeof who);
  const char *home = getenv("HOME");
  if (home && *home)
    fprintf(out, "checked as: %s, HOME %s from the environment: %s\n", who, home, why);
  else
    fprintf(out, "checked as: %s, HOME not set: %s\n", who, why);
}

int refuse(const char *source, const char *user, const char *why) {
  fprintf(stderr, "%s: %s names user %s: %s; refused\n", kProgram, source, user, why);
  return -1;
}

// Becomes pw's user: its groups first, while the process may still set them.
bool become(const struct passwd *pw) {
  return initgroups(pw->pw_name, pw->pw_gid) == 0 && setgid(pw->pw_gid) == 0 &&
         setuid(pw->pw_uid) == 0 && geteuid() == pw->pw_uid && getegid() == pw->pw_gid;
}

}  // namespace

int check_identity_take(FILE *out) {
  char source[300] = "--check-user";
  char from_file[256];
  const char *name = app_getopt("check-user", 0);
  if (name && !*name) name = nullptr;
  if (!name) {
    const char *defaults = app_getopt("defaults", 0);
    if (defaults && *defaults &&
        defaults_file_value(defaults, "VOK_MODULE_USER", from_file, sizeof from_file) > 0 &&
        from_file[0]) {
      name = from_file;
      snprintf(source, sizeof source, "VOK_MODULE_USER in %s", defaults);
    }
  }
  bool chosen = name != nullptr;
  if (!name) name = VOK_SERVICE_USER;
  const struct passwd *pw = user_entry(name);
  if (!pw) {
    if (chosen) return refuse(source, name, "there is no such user");
    as_caller(out, "there is no user " VOK_SERVICE_USER ", so not as the start-up scripts start it");
    return 0;
  }
  // The entry's fields are copied: the lookups of become() reuse the C
  // library's buffer.
  char user[256], home_dir[1024];
  snprintf(user, sizeof user, "%s", pw->pw_name);
  snprintf(home_dir, sizeof home_dir, "%s", pw->pw_dir ? pw->pw_dir : "");
  struct passwd entry = *pw;
  entry.pw_name = user;
  entry.pw_dir = home_dir;
  if (geteuid() != entry.pw_uid) {
    if (geteuid() != 0) {
      if (chosen) return refuse(source, name, "only root can check as another user");
      as_caller(out, "not root, so not as " VOK_SERVICE_USER
                     ", the user the start-up scripts start it as");
      return 0;
    }
    if (!become(&entry)) return refuse(source, user, strerror(errno));
  }
  bool unit = systemd_runs();
  const char *home = home_dir[0] ? home_dir : nullptr;
  const char *how = unit ? "as the unit starts it" : "as the init script starts it";
  char who[300];
  snprintf(who, sizeof who, "%s (uid %u)", user, (unsigned)entry.pw_uid);
  if (home && unit && hidden_by_unit(home)) {
    fprintf(out, "checked as: %s, HOME %s hidden by the unit's ProtectHome=yes, %s\n", who, home,
            how);
    unsetenv("HOME");
  } else if (home) {
    fprintf(out, "checked as: %s, HOME %s from its passwd entry, %s\n", who, home, how);
    setenv("HOME", home, 1);
  } else {
    fprintf(out, "checked as: %s, no HOME in its passwd entry, %s\n", who, how);
    unsetenv("HOME");
  }
  return 0;
}
