// Start-up of the channels from the gateway's settings.
#ifndef VOK_APP_CHANNELS_H
#define VOK_APP_CHANNELS_H

struct app_option;

enum {
  CHANNELS_DEFAULT_LINES = 4,  // without a "TELPORT" setting
  CHANNELS_MAX_LINES = 256,    // largest "TELPORT" accepted
  CHANNELS_LINE_MODE = 2,      // "RMSIM" of line mode
  CHANNELS_PORT_OFFSET = 4,    // line n uses serial port n + 4
  CHANNELS_STOPPED = -2,       // read_settings(): a stop came during the reads
  SETTINGS_REASON_SIZE = 128,  // settings_take_server()'s reason
};

// The service's option table: "timeout" (-t), the monitor period in
// seconds; "help" (-h), "version" (-V) and "check", which main() takes from
// the command line only; "log-time", "syslog", "status-socket" and
// "status-group" (status.h); "command-window", "machine-reboot-window",
// "refuse-machine-reboot" and "verify-server-digest" (server_guard.h);
// "lock-file" (instance_lock.h); "telephony-user" (callback.h); "defaults",
// the start-up scripts' settings file (defaults_file.h).
extern const struct app_option vok_options[];

// The settings of a start, in the order they are read.
enum {
  VOK_SETTING_TELPORT,
  VOK_SETTING_SVR,
  VOK_SETTING_ID,
  VOK_SETTING_KEY,
  VOK_SETTING_RMSIM,
  VOK_SETTINGS_COUNT,
};
extern const char *const vok_setting_names[VOK_SETTINGS_COUNT];

// The settings of one start, parsed once: every later step (the channels,
// their sessions, --check) reads this record and parses nothing again.
struct vok_settings {
  int lines;     // 1 .. CHANNELS_MAX_LINES
  char *server;  // "VOK_SVR" as given, owned: what the log and --check show
  char *host;    // its host part, owned: a name or a dotted IPv4 address
  int port;      // its port, 1 to 65535 (CLI_DEFAULT_SERVER_PORT without one)
  int id;        // "VOK_ID", gateway id
  char *key;     // "VOK_KEY", owned, wiped when freed; never logged
  int mode;      // "RMSIM"
  // Where each came from (enum syscfg_source of syscfg.h), and whether a
  // value came at all: for the report of --check.
  int source[VOK_SETTINGS_COUNT];
  bool found[VOK_SETTINGS_COUNT];
};

// Reads "TELPORT", "VOK_SVR", "VOK_ID", "VOK_KEY" and "RMSIM" in this
// order into *s.  Logs one line for every setting that refuses the start:
// "TELPORT" not a number or outside 1 to CHANNELS_MAX_LINES, "VOK_SVR" or
// "VOK_KEY" not set or empty, a "VOK_SVR" that settings_take_server()
// refuses, a key too long for the digest (its length only).  0 when the
// settings are usable, else -1; CHANNELS_STOPPED, with nothing logged, when
// a stop signal ended the reads (syscfg_set_break()).  Free *s with
// settings_free() in every case.
int read_settings(struct vok_settings *s);
// Takes text ("host" or "host:port") as the server of *s: server, host and
// port.  The port is decimal digits alone (no sign, blank, prefix or
// leading zero), from 1 to 65535; the host is not empty, and a host that
// reads as a number is a dotted address of four parts (not "3" or "10.1",
// which the C library would take as 0.0.0.3 and 10.0.0.1) and not the
// broadcast or the unspecified address.  0, or -1 with the reason in why
// ("port \"0x50\" is not a number from 1 to 65535"), for the line that
// names the setting ("VOK_SVR %s, refused").
int settings_take_server(struct vok_settings *s, const char *text,
                         char why[SETTINGS_REASON_SIZE]);
// A record as read_settings() makes it, from values at hand (the tests and
// the fuzzers): one line, the server taken as settings_take_server() takes
// it, the key copied.  0, or -1 (logged) when the server is refused or
// memory ran out.  Free *s with settings_free() in every case.
int settings_make(struct vok_settings *s, const char *server, int id, const char *key, int mode);
// Frees what read_settings() or settings_make() took (the key wiped first).
void settings_free(struct vok_settings *s);

// The values of one line that follow from the settings: its id on the
// wire (line + 100 * gateway id, wrapping like the 32-bit field) and its
// serial port (n of "/dev/ttyS%d").
int settings_line_id(const struct vok_settings &s, int line);
inline int settings_serial_port(int line) { return line + CHANNELS_PORT_OFFSET; }

// read_settings(), then "svr=%s id=%d" and one channel per line.  0, or -1
// when the settings refuse the start (each reason logged), or
// CHANNELS_STOPPED when a stop signal came during the reads.
int create_channels(void);
// Creates the channel of line: serial link on settings_serial_port(line)
// unless the mode is 2 (or the port cannot be opened), then its cli.  0
// when the cli was created, else -1.
int channel_create(const struct vok_settings &s, int line);

// Destroys every channel (cli_destroy(): sockets closed, the files of the
// telephony links' sockets removed, serial ports closed, timers gone,
// nothing sent).  For the stop of the service.
void channels_destroy(void);

#endif
