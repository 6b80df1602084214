// vok_module: relays the SIM traffic of the gateway's GSM modules to the
// remote SIM server, one channel per telephone line.
#include <signal.h>
#include <stdlib.h>

#include "channels.h"
#include "lib/app/app.h"
#include "lib/app/app_init.h"
#include "lib/log/log.h"

int main(int argc, char **argv) {
  signal(SIGCHLD, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  app_init(argc, argv, vok_options, "vok_module");
  if (create_channels() < 0) {
    DLOG("create channels failed!");
    exit(255);
  }
  app_run();
  return 0;
}
