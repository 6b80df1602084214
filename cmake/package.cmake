# Debian packages by CPack (`cpack -G DEB` in a build tree): amd64 from a
# native build, armel from the default ARM build, armhf from an ARM build
# with VOK_CROSS_PREFIX=arm-linux-gnueabihf-.  The version is the project's.
set(VOK_DEB_ARCH "" CACHE STRING "Debian architecture of the package (empty: from the compiler)")
if(NOT VOK_DEB_ARCH)
  if(CMAKE_CROSSCOMPILING)
    if(VOK_CROSS_TRIPLET MATCHES "hf$")
      set(VOK_DEB_ARCH armhf)
    else()
      set(VOK_DEB_ARCH armel)
    endif()
  else()
    execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE VOK_DEB_ARCH
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(NOT VOK_DEB_ARCH)
      set(VOK_DEB_ARCH amd64)
    endif()
  endif()
endif()

set(CPACK_GENERATOR DEB)
# Debian package names have no underscores.
set(CPACK_PACKAGE_NAME vok-module)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# VOK_DEB_MAINTAINER (install.cmake) names the people who answer for the
# package: set it to a real address for packages that leave the house.
set(CPACK_PACKAGE_CONTACT "${VOK_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VOK_DEB_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "remote-SIM channel service of a multi-line GSM gateway")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Relays the SIM traffic of the gateway's GSM modules to a remote SIM server
over UDP, one channel per telephone line.  With simulated peers (SIM server,
telephony process, configuration server) and vok-ctl.")
# The unit and the init script name the service by its installed path, so
# the package keeps the prefix the tree was configured with: configure a
# tree for packages with -DCMAKE_INSTALL_PREFIX=/usr.
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  message(STATUS "packages of this tree install below ${CMAKE_INSTALL_PREFIX} (Debian's is /usr)")
endif()
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${VOK_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

# What the binaries need at run time.  dpkg-shlibdeps knows the build
# machine's libraries only; the cross builds link the C++ runtime in and
# need the C library alone (the static build not even that), at the
# version measured on the build (README: "Run it on a gateway").
set(VOK_DEB_DEPENDS "" CACHE STRING "Depends: of the package (empty: worked out)")
if(VOK_DEB_DEPENDS)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${VOK_DEB_DEPENDS}")
elseif(NOT CMAKE_CROSSCOMPILING)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  # The C library at the highest symbol version that the built programs
  # ask for (the simulators link it dynamically even in a static build),
  # read when cpack runs, from the programs themselves.
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/packaging/cpack_config.cmake CONTENT
"set(vok_objdump \"${CMAKE_OBJDUMP}\")
set(vok_programs \"$<TARGET_FILE:vok_module>;$<TARGET_FILE:vok-sim-server>;$<TARGET_FILE:vok-tel-sim>;$<TARGET_FILE:vok-syscfg-server>;$<TARGET_FILE:vok-ctl>\")
include(\"${PROJECT_SOURCE_DIR}/cmake/package_libc_depends.cmake\")
")
  set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/packaging/cpack_config.cmake)
endif()

# The files of /etc are the administrator's once installed: dpkg asks
# before it replaces one that was changed.
set(vok_conffiles "")
foreach(f vok_module.conf default/vok_module init.d/vok_module)
  string(APPEND vok_conffiles "${VOK_SYSCONFDIR}/${f}\n")
endforeach()
file(WRITE ${PROJECT_BINARY_DIR}/packaging/conffiles "${vok_conffiles}")
# The maintainer scripts: the service is stopped before its removal,
# restarted after an upgrade, registered with the init system (started only
# once the settings file holds a key), and its runtime files go at a purge.
set(vok_control ${PROJECT_BINARY_DIR}/packaging/conffiles)
foreach(script postinst prerm postrm)
  configure_file(packaging/deb/${script}.in ${PROJECT_BINARY_DIR}/packaging/deb/${script} @ONLY)
  list(APPEND vok_control ${PROJECT_BINARY_DIR}/packaging/deb/${script})
endforeach()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${vok_control}")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
