// Start-up of the channels from the gateway's settings.
#ifndef VOK_APP_CHANNELS_H
#define VOK_APP_CHANNELS_H

struct app_option;

// The service's option table: "timeout" (-t), the monitor period in seconds;
// "log-time", "syslog", "status-socket" and "status-group" (status.h).
extern const struct app_option vok_options[];

// Reads "TELPORT", "VOK_SVR", "VOK_ID", "VOK_KEY" and "RMSIM" and creates
// one channel per line.  0, or -1 when the server or the key is missing, or
// the key is too long for the digest (logged without showing it).
int create_channels(void);
// Creates the channel of line: serial link on port unless mode is 2 (or the
// port cannot be opened), then its cli.  0 when the cli was created, else -1.
int channel_create(int mode, int line, int port, const char *server, int id, const char *key);

#endif
