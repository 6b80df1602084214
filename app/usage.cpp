// The usage text, the refusal of a mistyped argument and the report of
// --check.
#include "app/usage.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string_view>

#include "app/channels.h"
#include "app/check_identity.h"
#include "app/cli.h"
#include "app/defaults_file.h"
#include "app/instance_lock.h"
#include "app/mmon.h"
#include "app/proto.h"
#include "app/server_guard.h"
#include "app/status_proto.h"
#include "lib/syscfg/syscfg.h"
#include "lib/app/options.h"
#include "lib/log/log.h"

namespace {

// Words the help text, the refusal of an argument and the --check report. The help text takes its
// numbers and paths from the constants of the other modules, so it follows them when they change.
// The --check path loads the defaults file, reads the settings and configures the server guard,
// then prints the resulting values, the source of each setting, the lock holder and a trial
// opening of the serial ports. Its order matters: the defaults must be in place before the
// settings are read, and the lock holder must be known before a port is touched. A refusal goes to
// standard error, the other texts to the caller's stream.
const char kProgram[] = "vok_module";

// The Files section names both by their place in the runtime directory.
static_assert(std::string_view(INSTANCE_LOCK_PATH).starts_with(VOK_RUNTIME_DIR "/"));
// usage_print cuts both paths at a fixed index just past the directory, so a path moved elsewhere
// has to stop the build instead of printing a wrong tail.
static_assert(std::string_view(VOK_STATUS_SOCKET_DEFAULT).starts_with(VOK_RUNTIME_DIR "/"));

}  // namespace

void usage_print(FILE *out) {
  fprintf(out,
          "Usage: %s [OPTION]...\n"
          "Relays the SIM traffic of the gateway's GSM modules to the remote SIM server,\n"
          "one channel per telephone line.  Runs in the foreground and logs to standard\n"
          "error.\n"
          "\n",
          kProgram);
  fprintf(out,
          "Options:\n"
          "  -t, --timeout=SECONDS  period of the module monitor (default %d s)\n"
          "      --check            read the settings as a start would, print what would\n"
          "                         run (never the key), where each setting came from,\n"
          "                         whether an instance runs and whether the serial\n"
          "                         ports open, and exit; run by root, as the user and\n"
          "                         HOME a start by the start-up scripts has\n"
          "      --check-user=USER  the user --check checks as (default: VOK_MODULE_USER\n"
          "                         of the --defaults file, else %s where it exists)\n"
          "      --defaults=FILE    take the settings that the environment lacks from\n"
          "                         FILE (NAME=value lines; the start-up scripts pass\n"
          "                         %s)\n"
          "      --log-time         UTC time stamps and severities on the log lines\n"
          "      --syslog           to the system log (facility daemon), not stderr\n"
          "      --status-socket=PATH  the status socket (default %s;\n"
          "                         empty: none; %s where there is no /run)\n"
          "      --status-group=GROUP  a group that may read the status socket too\n"
          "      --command-window=SECONDS  at most one server command of a type per line\n"
          "                         so often (default %d; 0: no limit)\n"
          "      --machine-reboot-window=SECONDS  at most one machine reboot per gateway\n"
          "                         so often (default %d; 0: no limit)\n"
          "      --refuse-machine-reboot  never pass a machine reboot on\n"
          "      --verify-server-digest  drop server datagrams not signed with the key,\n"
          "                         and the commands that cannot be checked (43 set\n"
          "                         IMEI, 44 limits); 100 (network check) still\n"
          "                         echoes, within the reply budget.  It stops only a\n"
          "                         sender who has never seen a datagram of the line\n"
          "      --accept-unsigned=TYPE,...  with --verify-server-digest, let these of\n"
          "                         the types that cannot be checked act (43, 44)\n"
          "      --lock-file=PATH   the instance lock (default\n"
          "                         %s;\n"
          "                         %s where there is no /run)\n"
          "      --telephony-user=USER  the telephony process runs as USER (a name or\n"
          "                         uid): its lines alone are taken\n"
          "  -h, --help             print this text and exit\n"
          "  -V, --version          print the version and exit\n"
          "An unknown option or any other argument is refused.  Options other than\n"
          "--help, --version, --check and --check-user may also be set in ~/.%src\n"
          "and then /etc/%s.conf, one \"name=value\" per line (\"timeout=30\"); the\n"
          "command line wins over both files, the first file over the second.\n"
          "\n",
          MMON_DEFAULT_MS / 1000, VOK_SERVICE_USER, VOK_DEFAULTS_FILE, VOK_STATUS_SOCKET_DEFAULT,
          VOK_STATUS_SOCKET_TMP,
          GUARD_COMMAND_WINDOW_S, GUARD_MACHINE_REBOOT_WINDOW_S, INSTANCE_LOCK_PATH,
          INSTANCE_LOCK_PATH_TMP, kProgram, kProgram);
  fprintf(out,
          "Settings, read from the configuration server on /tmp/.syscfg-server, or from\n"
          "environment variables of the same names when it cannot be reached:\n"
          "  TELPORT   number of telephone lines, 1 to %d (default %d)\n"
          "  VOK_SVR   the SIM server, HOST or HOST:PORT (port %d by default); required\n"
          "  VOK_ID    gateway id, a part of each line's id (default 0)\n"
          "  VOK_KEY   the key of the datagram digests, at most %d characters; required;\n"
          "            never logged\n"
          "  RMSIM     %d: line mode, the SIM data come as text lines from the telephony\n"
          "            process; otherwise each line uses its module's serial port\n"
          "  LINE<n>_GSM_STATUS  read by the module monitor of line n\n"
          "\n",
          CHANNELS_MAX_LINES, CHANNELS_DEFAULT_LINES, CLI_DEFAULT_SERVER_PORT, PROTO_KEY_MAX,
          CHANNELS_LINE_MODE);
  fprintf(out,
          "Files:\n"
          "  ~/.%src, /etc/%s.conf  options, as above\n"
          "  /tmp/.vok_cli<n>     socket of line n, bound by the service\n"
          "  /tmp/.vok<n>         socket of the telephony process of line n\n"
          "  /dev/ttyS<n+%d>       serial port of the module of line n\n"
          "  %-18s the service's runtime directory, made 0755 when missing:\n"
          "    %-16s locked while the service runs, the holder's pid inside\n"
          "    %-16s the status socket (vok-ctl status)\n"
          "\n"
          "Signals:\n"
          "  SIGTERM, SIGINT  stop: the sockets of the lines are removed, nothing more\n"
          "                   is sent, the exit status is %d (so do SIGQUIT, SIGUSR2,\n"
          "                   SIGALRM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGPWR)\n"
          "  SIGHUP           reload: the options files read again, what can change\n"
          "                   taken up, what needs a restart named in the log\n"
          "  SIGUSR1          write the status table to the log\n"
          "\n",
          kProgram, kProgram, CHANNELS_PORT_OFFSET, VOK_RUNTIME_DIR "/",
          &INSTANCE_LOCK_PATH[sizeof VOK_RUNTIME_DIR], &VOK_STATUS_SOCKET_DEFAULT[sizeof VOK_RUNTIME_DIR],
          VOK_EXIT_OK);
  fprintf(out,
          "Exit status:\n"
          "  %-3d  --help, --version, a --check that passed, a stop by a signal\n"
          "  %-3d  a line could not open its new local port; a supervisor restarts it;\n"
          "       of --check: a start would run, but a serial port cannot be opened\n"
          "  %-3d  the command line, the settings or a running instance refused the start\n",
          VOK_EXIT_OK, VOK_EXIT_PORT_LOST, VOK_EXIT_REFUSED);
}

void usage_refuse(const struct cmdline_refusal *refusal) {
  // The order of the tests decides the wording. An argument that is no option is quoted whole, a
  // short option by its letter with the dash added here, and a zero letter leaves a long option,
  // whose arg already carries its dashes.
  if (refusal->positional)
    fprintf(stderr, "%s: unexpected argument \"%s\" (see %s --help)\n", kProgram, refusal->arg,
            kProgram);
  else if (refusal->letter)
    fprintf(stderr, "%s: unknown option \"-%c\" (see %s --help)\n", kProgram, refusal->letter,
            kProgram);
  else
    fprintf(stderr, "%s: unknown option \"%s\" (see %s --help)\n", kProgram, refusal->arg,
            kProgram);
}

namespace {

// Where a setting came from, in words.
void print_source(FILE *out, const struct vok_settings &s, int which) {
  // The same index selects the name, the source and the found flag, so the three arrays must keep
  // one order.
  const char *name = vok_setting_names[which];
  fprintf(out, "%s: ", name);
  switch (s.source[which]) {
    case SYSCFG_FROM_SERVER:
      fprintf(out, "from the configuration server\n");
      break;
    case SYSCFG_SERVER_LACKS:
      fprintf(out, "not in the configuration server, which answered (the environment is not read "
                   "then)\n");
      break;
    // This source covers three cases. The found flag is tested first, as an unset setting has no
    // origin to name; then defaults_file_gave separates a value taken from the defaults file from
    // one that was in the environment already.
    case SYSCFG_FROM_ENVIRONMENT:
      if (!s.found[which])
        fprintf(out, "not set (the configuration server cannot be reached, and the environment "
                     "has none)\n");
      else if (defaults_file_gave(name))
        fprintf(out, "from %s (the configuration server cannot be reached)\n",
                defaults_file_path());
      else
        fprintf(out, "from the environment (the configuration server cannot be reached)\n");
      break;
    default:
      fprintf(out, "no answer from the configuration server in time\n");
      break;
  }
}

// Whether each serial-link line's port opens (without setting it up, and
// only when no instance has them open): the count that do not.
int check_ports(FILE *out, const struct vok_settings &s, bool running) {
  if (s.mode == CHANNELS_LINE_MODE) return 0;
  if (running) {
    fprintf(out, "serial ports: in use by the running instance, not opened\n");
    return 0;
  }
  int failed = 0;
  for (int line = 1; line <= s.lines; line++) {
    char path[32];
    snprintf(path, sizeof path, "/dev/ttyS%d", settings_serial_port(line));
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      close(fd);
      fprintf(out, "line %d: %s opens\n", line, path);
      continue;
    }
    fprintf(out, "line %d: %s cannot be opened (%s): the line would run in line mode\n", line,
            path, strerror(errno));
    failed++;
  }
  return failed;
}

// True when the configuration server answered a read: the environment,
// and so the defaults file, is not used then.
bool server_answered(const struct vok_settings &s) {
  for (int i = 0; i < VOK_SETTINGS_COUNT; i++)
    if (s.source[i] == SYSCFG_FROM_SERVER || s.source[i] == SYSCFG_SERVER_LACKS) return true;
  return false;
}

// The options files a start with this environment reads.
void print_options_files(FILE *out) {
  const char *home = getenv("HOME");
  char user[256] = "";
  if (home && *home) snprintf(user, sizeof user, "%s/.%src", home, kProgram);
  const char *paths[] = {user, "/etc/vok_module.conf"};
  int shown = 0;
  fprintf(out, "options files:");
  for (const char *p : paths) {
    if (!*p || access(p, F_OK) != 0) continue;
    fprintf(out, "%s %s%s", shown++ ? "," : "", p,
            p == user ? " (from HOME: read by a start with the same HOME only)" : "");
  }
  fprintf(out, "%s\n", shown ? "" : " none");
}

}  // namespace

const char *usage_unusable_security_option(void) {
  static const char *const kSecurity[] = {"refuse-machine-reboot", "verify-server-digest"};
  for (const char *name : kSecurity) {
    if (!app_opt_unusable(name)) continue;
    DLOG_SEV(LOG_SEV_ERR,
             "option \"%s\" of an options file is neither on nor off (see the line before): a "
             "security switch is not guessed, refused", name);
    return name;
  }
  return nullptr;
}

int usage_check(FILE *out) {
  const char *defaults = app_getopt("defaults", 0);
  int taken = defaults && *defaults ? defaults_file_load(defaults) : 0;
  int load_errno = errno;
  struct vok_settings s;
  // A security switch that is not on or off, a period the monitor
  // refuses, or a window of the gate refuses the start as well; so does a
  // defaults file another user could have written.
  bool unusable = usage_unusable_security_option() != nullptr;
  int period = mmon_period();
  int guard = server_guard_configure();
  bool refused = read_settings(&s) < 0 || period < 0 || guard < 0 || unusable ||
                 taken == DEFAULTS_FILE_REFUSED;
  if (!refused) {
    fprintf(out, "lines: %d\n", s.lines);
    if (s.mode == CHANNELS_LINE_MODE)
      fprintf(out, "mode: line (RMSIM %d)\n", s.mode);
    else
      fprintf(out, "mode: serial link (RMSIM %d), /dev/ttyS%d to /dev/ttyS%d\n", s.mode,
              settings_serial_port(1), settings_serial_port(s.lines));
    char server[4 * 256 + 1];  // the setting's text, its control characters escaped
    log_escape(server, sizeof server, s.server);
    fprintf(out, "server: %s\n", server);
    fprintf(out, "id: %d\n", s.id);
    fprintf(out, "key: set, not shown\n");
    fprintf(out, "monitor: every %d ms\n", period);
    const struct guard_options *g = server_guard_options();
    fprintf(out,
            "server commands: one of a type per line every %d s, a machine reboot per gateway "
            "every %d s (0: no limit)\n",
            g->command_window_ms / 1000, g->machine_reboot_window_ms / 1000);
    fprintf(out, "machine reboots: %s\n", g->refuse_machine_reboot ? "refused" : "passed on");
    char accepted[64], dropped[64];
    server_guard_unsigned_text(g, true, accepted, sizeof accepted);
    server_guard_unsigned_text(g, false, dropped, sizeof dropped);
    if (!g->verify_digest)
      fprintf(out, "server digests: counted, not verified\n");
    else
      fprintf(out, "server digests: verified, unsigned datagrams dropped%s%s%s\n",
              dropped[0] ? ", types " : "", dropped, dropped[0] ? " too" : "");
    if (g->verify_digest && accepted[0])
      fprintf(out, "accepted unsigned: %s (accept-unsigned)\n", accepted);
  }
  // Where the settings came from, refused or not: what to fix where.
  if (!defaults || !*defaults)
    fprintf(out, "defaults: none read (--defaults %s reads the start-up scripts' file)\n",
            VOK_DEFAULTS_FILE);
  else if (taken == DEFAULTS_FILE_REFUSED)
    fprintf(out, "defaults: %s refused: another user could have written it\n", defaults);
  else if (taken < 0)
    fprintf(out, "defaults: %s cannot be read (%s)\n", defaults, strerror(load_errno));
  else if (server_answered(s))
    fprintf(out, "defaults: %s not used: the configuration server answers, and the "
                 "environment is read only when it cannot be reached\n", defaults);
  else
    fprintf(out, "defaults: %s, %d setting%s taken\n", defaults, taken, taken == 1 ? "" : "s");
  print_options_files(out);
  for (int i = 0; i < VOK_SETTINGS_COUNT; i++) print_source(out, s, i);
  pid_t holder = instance_holder(instance_lock_path());
  if (holder > 0)
    fprintf(out, "running: pid %d (holds %s)\n", (int)holder, instance_lock_path());
  else if (holder == 0)
    fprintf(out, "running: no\n");
  else
    fprintf(out, "running: cannot be told (%s)\n", strerror(errno));
  int failed = refused ? 0 : check_ports(out, s, holder > 0);
  settings_free(&s);
  if (refused) return USAGE_CHECK_REFUSED;
  return failed ? USAGE_CHECK_WARNED : USAGE_CHECK_PASSED;
}
