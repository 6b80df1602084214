# What `cmake --install` puts on a gateway (DESTDIR and CMAKE_INSTALL_PREFIX
# are honoured): the service in sbin, the simulated peers and vok-ctl in
# bin, the man pages, and the files of /etc with the start-up scripts.
include(GNUInstallDirs)

# The service reads /etc/vok_module.conf by that fixed path, and the unit
# and init script name /etc/default/vok_module: these files go to /etc (under
# DESTDIR) whatever the prefix.
set(VOK_SYSCONFDIR "/etc" CACHE PATH "where the service's files of /etc go (absolute)")
set(VOK_SYSTEMD_UNITDIR "lib/systemd/system" CACHE PATH
    "where the systemd unit goes (relative: below the prefix)")

install(TARGETS vok_module RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(TARGETS vok-sim-server vok-tel-sim vok-syscfg-server vok-ctl
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The pages carry the project's version.
foreach(page vok_module.8 vok-sim-server.1 vok-tel-sim.1 vok-syscfg-server.1 vok-ctl.1)
  configure_file(man/${page}.in ${PROJECT_BINARY_DIR}/man/${page} @ONLY)
  string(REGEX MATCH "[0-9]$" section ${page})
  install(FILES ${PROJECT_BINARY_DIR}/man/${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()

# The unit, the init script and the inittab line name the installed
# service: written when installing, so that --prefix at install time counts.
set(vok_pkg_out ${PROJECT_BINARY_DIR}/packaging)
install(CODE "
  set(VOK_SBINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}\")
  set(VOK_SYSCONFDIR \"${VOK_SYSCONFDIR}\")
  foreach(f vok_module.service vok_module.init inittab)
    configure_file(\"${PROJECT_SOURCE_DIR}/packaging/\${f}.in\" \"${vok_pkg_out}/\${f}\" @ONLY)
  endforeach()")

install(FILES packaging/vok_module.conf DESTINATION ${VOK_SYSCONFDIR})
# Holds the key of the datagram digests: root only.
install(FILES packaging/vok_module.default DESTINATION ${VOK_SYSCONFDIR}/default
        RENAME vok_module PERMISSIONS OWNER_READ OWNER_WRITE)
install(PROGRAMS ${vok_pkg_out}/vok_module.init DESTINATION ${VOK_SYSCONFDIR}/init.d
        RENAME vok_module)
install(FILES ${vok_pkg_out}/vok_module.service DESTINATION ${VOK_SYSTEMD_UNITDIR})
install(FILES ${vok_pkg_out}/inittab README.md CHANGELOG.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
