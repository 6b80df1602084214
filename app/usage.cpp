// The usage text, the refusal of a mistyped argument and the report of
// --check.
#include "usage.h"

#include <string_view>

#include "channels.h"
#include "cli.h"
#include "app/instance_lock.h"
#include "lib/app/options.h"
#include "mmon.h"
#include "proto.h"
#include "status_proto.h"

namespace {

const char kProgram[] = "vok_module";

// The Files section names both by their place in the runtime directory.
static_assert(std::string_view(INSTANCE_LOCK_PATH).starts_with(VOK_RUNTIME_DIR "/"));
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
          "                         run (never the key), and exit\n"
          "      --log-time         UTC time stamps and severities on the log lines\n"
          "      --syslog           to the system log (facility daemon), not stderr\n"
          "      --status-socket=PATH  the status socket (default %s;\n"
          "                         empty: none; %s where there is no /run)\n"
          "      --status-group=GROUP  a group that may read the status socket too\n"
          "      --lock-file=PATH   the instance lock (default %s;\n"
          "                         %s where there is no /run)\n"
          "  -h, --help             print this text and exit\n"
          "  -V, --version          print the version and exit\n"
          "An unknown option or any other argument is refused.  Options other than\n"
          "--help, --version and --check may also be set in ~/.%src and then\n"
          "/etc/%s.conf, one \"name=value\" per line (\"timeout=30\"); the command\n"
          "line wins over both files, the first file over the second.\n"
          "\n",
          MMON_DEFAULT_MS / 1000, VOK_STATUS_SOCKET_DEFAULT, VOK_STATUS_SOCKET_TMP,
          INSTANCE_LOCK_PATH, INSTANCE_LOCK_PATH_TMP, kProgram, kProgram);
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
          "                   is sent, the exit status is %d\n"
          "  SIGUSR1          write the status table to the log\n"
          "\n",
          kProgram, kProgram, CHANNELS_PORT_OFFSET, VOK_RUNTIME_DIR "/",
          INSTANCE_LOCK_PATH + sizeof VOK_RUNTIME_DIR, VOK_STATUS_SOCKET_DEFAULT + sizeof VOK_RUNTIME_DIR,
          VOK_EXIT_OK);
  fprintf(out,
          "Exit status:\n"
          "  %-3d  --help, --version, a --check that passed, a stop by a signal\n"
          "  %-3d  a line could not open its new local port; a supervisor restarts it\n"
          "  %-3d  the command line, the settings or a running instance refused the start\n",
          VOK_EXIT_OK, VOK_EXIT_PORT_LOST, VOK_EXIT_REFUSED);
}

void usage_refuse(const struct cmdline_refusal *refusal) {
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

int usage_check(FILE *out) {
  struct vok_settings s;
  int period = mmon_period();
  // A period the monitor refuses refuses the start as well.
  if (read_settings(&s) < 0 || period < 0) {
    settings_free(&s);
    return -1;
  }
  fprintf(out, "lines: %d\n", s.lines);
  if (s.mode == CHANNELS_LINE_MODE)
    fprintf(out, "mode: line (RMSIM %d)\n", s.mode);
  else
    fprintf(out, "mode: serial link (RMSIM %d), /dev/ttyS%d to /dev/ttyS%d\n", s.mode,
            1 + CHANNELS_PORT_OFFSET, s.lines + CHANNELS_PORT_OFFSET);
  fprintf(out, "server: %s\n", s.server);
  fprintf(out, "id: %d\n", s.id);
  fprintf(out, "key: set, not shown\n");
  fprintf(out, "monitor: every %d ms\n", period);
  settings_free(&s);
  return 0;
}
