# What `cmake --install` puts on a gateway (DESTDIR and CMAKE_INSTALL_PREFIX
# are honoured): the service in sbin, the simulated peers and vok-ctl in
# bin, the man pages, and the files of /etc with the start-up scripts.
# Two components, one package each (package.cmake): "gateway" (vok-module:
# the service, vok-ctl, the dissector, their files) and "tools"
# (vok-sim-tools: the SIM server and the simulators, with the SIM server's
# unit).  A plain `cmake --install` installs both.
include(GNUInstallDirs)
# Debian's rule: the documents under the package's name (vok-module: no
# underscores in package names), whichever way the tree is installed.
set(VOK_DOCDIR "${CMAKE_INSTALL_DATAROOTDIR}/doc/vok-module")
set(VOK_TOOLS_DOCDIR "${CMAKE_INSTALL_DATAROOTDIR}/doc/vok-sim-tools")

# The service reads /etc/vok_module.conf by that fixed path, and the unit
# and init script name /etc/default/vok_module: these files go to /etc (under
# DESTDIR) whatever the prefix.
set(VOK_SYSCONFDIR "/etc" CACHE PATH "where the service's files of /etc go (absolute)")
set(VOK_SYSTEMD_UNITDIR "lib/systemd/system" CACHE PATH
    "where the systemd unit goes (relative: below the prefix)")

install(TARGETS vok_module RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT gateway)
install(TARGETS vok-ctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT gateway)
install(TARGETS vok-sim-server vok-tel-sim vok-syscfg-server
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
# The gateway's package needs the C library alone: its programs take the
# C++ runtime in, natively too, as every program of a cross build does
# (CMakeLists.txt).  The sanitizers need the shared runtime.
if(NOT VOK_SANITIZE)
  foreach(program vok_module vok-ctl)
    target_link_options(${program} PRIVATE -static-libstdc++ -static-libgcc)
  endforeach()
endif()

# The pages carry the project's version; installed compressed (gzip -9n:
# no name or time inside, so that the same page gives the same bytes).
set(vok_man_gz "")
foreach(page vok_module.8 vok-sim-server.1 vok-tel-sim.1 vok-syscfg-server.1 vok-ctl.1)
  configure_file(man/${page}.in ${PROJECT_BINARY_DIR}/man/${page} @ONLY)
  string(REGEX MATCH "[0-9]$" section ${page})
  set(gz ${PROJECT_BINARY_DIR}/man/${page}.gz)
  add_custom_command(OUTPUT ${gz}
    COMMAND sh -c "gzip -9n < '${PROJECT_BINARY_DIR}/man/${page}' > '${gz}'"
    DEPENDS ${PROJECT_BINARY_DIR}/man/${page} VERBATIM)
  list(APPEND vok_man_gz ${gz})
  set(component tools)
  if(page MATCHES "^(vok_module|vok-ctl)[.]")
    set(component gateway)
  endif()
  install(FILES ${gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
endforeach()

# The package's documents: copyright, and the changelog in Debian's form
# (changelog.gz, from CHANGELOG.md).
set(VOK_DEB_MAINTAINER "vok_module maintainers <vok-module@example.org>" CACHE STRING
    "maintainer of the packages, \"Name <address>\" (Maintainer:, copyright, changelog)")
string(TIMESTAMP vok_year "%Y" UTC)
set(VOK_DEB_COPYRIGHT "${vok_year} the vok_module authors" CACHE STRING
    "copyright years and holder (copyright file)")
set(VOK_DEB_LICENSE "proprietary" CACHE STRING "licence name (copyright file)")
set(VOK_DEB_LICENSE_TEXT " All rights reserved by the copyright holder." CACHE STRING
    "licence text of the copyright file (each line begins with a blank)")
configure_file(packaging/deb/copyright.in ${PROJECT_BINARY_DIR}/packaging/copyright @ONLY)
set(vok_changelogs "")
foreach(package vok-module vok-sim-tools)
  set(gz ${PROJECT_BINARY_DIR}/packaging/${package}/changelog.gz)
  add_custom_command(OUTPUT ${gz}
    COMMAND ${CMAKE_COMMAND} -DIN=${PROJECT_SOURCE_DIR}/CHANGELOG.md -DOUT=${gz}
            -DPACKAGE=${package} "-DMAINTAINER=${VOK_DEB_MAINTAINER}"
            -P ${PROJECT_SOURCE_DIR}/cmake/deb_changelog.cmake
    DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_SOURCE_DIR}/cmake/deb_changelog.cmake VERBATIM)
  list(APPEND vok_changelogs ${gz})
endforeach()
set(vok_changelog ${PROJECT_BINARY_DIR}/packaging/vok-module/changelog.gz)
add_custom_target(vok_docs ALL DEPENDS ${vok_man_gz} ${vok_changelogs})

# The unit, the init script and the inittab line name the installed
# service: written when installing, so that --prefix at install time counts.
set(vok_pkg_out ${PROJECT_BINARY_DIR}/packaging)
foreach(component gateway tools)
  set(files vok_module.service vok_module.init inittab)
  if(component STREQUAL tools)
    set(files vok-sim-server.service)
  endif()
  install(CODE "
    set(VOK_SBINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}\")
    set(VOK_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    set(VOK_SYSCONFDIR \"${VOK_SYSCONFDIR}\")
    foreach(f ${files})
      configure_file(\"${PROJECT_SOURCE_DIR}/packaging/\${f}.in\" \"${vok_pkg_out}/\${f}\" @ONLY)
    endforeach()" COMPONENT ${component})
endforeach()

install(FILES packaging/vok_module.conf DESTINATION ${VOK_SYSCONFDIR} COMPONENT gateway)
# Holds the key of the datagram digests: root only (the package's postinst
# gives the service's group read access).
install(FILES packaging/vok_module.default DESTINATION ${VOK_SYSCONFDIR}/default
        RENAME vok_module PERMISSIONS OWNER_READ OWNER_WRITE COMPONENT gateway)
install(PROGRAMS ${vok_pkg_out}/vok_module.init DESTINATION ${VOK_SYSCONFDIR}/init.d
        RENAME vok_module COMPONENT gateway)
# The init script's log file (the service's standard error).
install(FILES packaging/vok_module.logrotate DESTINATION ${VOK_SYSCONFDIR}/logrotate.d
        RENAME vok_module COMPONENT gateway)
install(FILES ${vok_pkg_out}/vok_module.service DESTINATION ${VOK_SYSTEMD_UNITDIR} COMPONENT gateway)
install(FILES ${vok_pkg_out}/inittab README.md CHANGELOG.md ${PROJECT_BINARY_DIR}/packaging/copyright
        ${vok_changelog} DESTINATION ${VOK_DOCDIR} COMPONENT gateway)
install(FILES packaging/examples/wireguard-gateway.conf packaging/examples/wireguard-server.conf
        packaging/examples/vok-module.nft DESTINATION ${VOK_DOCDIR}/examples COMPONENT gateway)
# What lintian is to accept as meant (the reasons are in the file).
install(FILES packaging/deb/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
        RENAME vok-module COMPONENT gateway)

# The SIM server as a service of a test bench (not started by the package).
install(FILES ${vok_pkg_out}/vok-sim-server.service DESTINATION ${VOK_SYSTEMD_UNITDIR} COMPONENT tools)
install(FILES packaging/vok-sim-server.default DESTINATION ${VOK_SYSCONFDIR}/default
        RENAME vok-sim-server PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ COMPONENT tools)
install(FILES packaging/deb/tools-lintian-overrides DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
        RENAME vok-sim-tools COMPONENT tools)
install(FILES tools/README.md ${PROJECT_BINARY_DIR}/packaging/copyright
        ${PROJECT_BINARY_DIR}/packaging/vok-sim-tools/changelog.gz DESTINATION ${VOK_TOOLS_DOCDIR}
        COMPONENT tools)
