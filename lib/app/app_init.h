// Start-up of a program built on the library, and its process hooks.
#ifndef VOK_APP_APP_INIT_H
#define VOK_APP_APP_INIT_H

struct app_option;

// Options (command line, files, environment), the scheduler, the SIGPIPE
// handler and the exit handler.  Returns 0; ends the process with exit(-1)
// on a command-line error.
int app_init(int argc, char **argv, const struct app_option *table, const char *name);
void sigio_handler(int sig);
void app_atexit(void);
int send_debug_message(const void *data, int len);

#endif
