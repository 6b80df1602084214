// vok_module: relays the SIM traffic of the gateway's GSM modules to the
// remote SIM server, one channel per telephone line.
#include <signal.h>
#include <stdlib.h>

#include "app/app.h"
#include "app/app_init.h"
#include "channels.h"
#include "log/log.h"
#include "status.h"

int main(int argc, char **argv) {
  signal(SIGCHLD, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  app_init(argc, argv, vok_options, "vok_module");
  status_init();
  if (create_channels() < 0) {
    DLOG("create channels failed!");
    exit(255);
  }
  app_run();
  return 0;
}
