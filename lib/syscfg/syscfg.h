// Client of the gateway's configuration server ("/tmp/.syscfg-server", Unix
// datagrams).  Reading and writing fall back to the environment when the
// server cannot be reached.  Synchronous; one process-wide client socket.
#ifndef VOK_SYSCFG_SYSCFG_H
#define VOK_SYSCFG_SYSCFG_H

// The value of a setting (valid until the next call of this client), or null.
const char *getsyscfg(const char *name);
const char *get_syscfg(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int setsyscfg(const char *name, const char *value);
typedef int (*syscfg_enum_cb)(void *user, const char *name, const char *value);
int syscfg_enum(syscfg_enum_cb callback, void *user);
int syscfg_apply(void);
int syscfg_save(void);
int syscfg_reset(void);
int syscfg_reload(void);

#endif
