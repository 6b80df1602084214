# The sources of the library and of the service (all but main()), relative
# to the top of the tree.  Every build of them takes the lists from here:
# the main build (CMakeLists.txt) and the clang build of the fuzz targets
# (fuzz/CMakeLists.txt), so that a new source cannot be missed by one.
set(VOK_LIB_SOURCES
  lib/app/app.cpp
  lib/app/app_init.cpp
  lib/app/options.cpp
  lib/app/scheduler.cpp
  lib/app/signal_event.cpp
  lib/app/timer.cpp
  lib/log/btrace.cpp
  lib/log/bugreport.cpp
  lib/log/log.cpp
  lib/log/log_sink.cpp
  lib/net/gateway.cpp
  lib/net/net.cpp
  lib/net/net_utils.cpp
  lib/net/netif.cpp
  lib/net/sockaddr.cpp
  lib/net/unix_bind.cpp
  lib/syscfg/syscfg.cpp
  lib/syscfg/syscfg_link.cpp
  lib/syscfg/syscfg_query.cpp
  lib/util/datalist.cpp
  lib/util/md5.cpp
  lib/util/queue.cpp
  lib/util/utils.cpp)

set(VOK_SERVICE_SOURCES
  app/callback.cpp
  app/channels.cpp
  app/check_identity.cpp
  app/clean_stop.cpp
  app/defaults_file.cpp
  app/hangup.cpp
  app/instance_lock.cpp
  app/line_stats.cpp
  app/mmon.cpp
  app/proto.cpp
  app/relay.cpp
  app/resolver.cpp
  app/server_guard.cpp
  app/server_lookup.cpp
  app/session.cpp
  app/status.cpp
  app/status_report.cpp
  app/uart.cpp
  app/usage.cpp)
