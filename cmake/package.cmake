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
# Two packages, one per install component (install.cmake): vok-module, what
# a gateway runs (the service, vok-ctl, the dissector: the C library is all
# it needs), and vok-sim-tools, the SIM server and the simulated peers of a
# test bench (with PC/SC where the build has libpcsclite).  Debian package
# names have no underscores.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL gateway tools)
set(CPACK_PACKAGE_NAME vok-module)
set(CPACK_DEBIAN_GATEWAY_PACKAGE_NAME vok-module)
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME vok-sim-tools)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# VOK_DEB_MAINTAINER (install.cmake) names the people who answer for the
# package: set it to a real address for packages that leave the house.
set(CPACK_PACKAGE_CONTACT "${VOK_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VOK_DEB_MAINTAINER}")
# Each package's synopsis is the first line of its description.
set(CPACK_DEBIAN_GATEWAY_DESCRIPTION "remote-SIM channel service of a multi-line GSM gateway
Relays the SIM traffic of the gateway's GSM modules to a remote SIM server
over UDP, one channel per telephone line.  With vok-ctl (the status of the
lines) and a capture dissector.")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "SIM server and simulated peers for vok_module
A SIM server (virtual SIMs, or the cards of PC/SC readers), a telephony
process with modules on pseudo-terminals, and a configuration server: the
peers of the vok_module service on a test bench.")
# The simulators were in vok-module up to 1.1.0.
set(CPACK_DEBIAN_TOOLS_PACKAGE_BREAKS "vok-module (<< ${PROJECT_VERSION})")
set(CPACK_DEBIAN_TOOLS_PACKAGE_REPLACES "vok-module (<< ${PROJECT_VERSION})")
set(CPACK_DEBIAN_GATEWAY_PACKAGE_SUGGESTS "vok-sim-tools")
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
set(VOK_DEB_DEPENDS "" CACHE STRING "Depends: of vok-module (empty: worked out)")
set(VOK_DEB_TOOLS_DEPENDS "" CACHE STRING "Depends: of vok-sim-tools (empty: worked out)")
if(NOT CMAKE_CROSSCOMPILING)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  # The C library at the highest symbol version that the package's programs
  # ask for (the simulators link it dynamically even in a static build),
  # read when cpack runs, from the programs themselves.
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/packaging/cpack_config.cmake CONTENT
"set(vok_objdump \"${CMAKE_OBJDUMP}\")
set(vok_programs_GATEWAY \"$<TARGET_FILE:vok_module>;$<TARGET_FILE:vok-ctl>\")
set(vok_programs_TOOLS \"$<TARGET_FILE:vok-sim-server>;$<TARGET_FILE:vok-tel-sim>;$<TARGET_FILE:vok-syscfg-server>\")
include(\"${PROJECT_SOURCE_DIR}/cmake/package_libc_depends.cmake\")
")
  set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/packaging/cpack_config.cmake)
endif()
if(VOK_DEB_DEPENDS)
  set(CPACK_DEBIAN_GATEWAY_PACKAGE_DEPENDS "${VOK_DEB_DEPENDS}")
  set(CPACK_DEBIAN_GATEWAY_PACKAGE_SHLIBDEPS OFF)
endif()
if(VOK_DEB_TOOLS_DEPENDS)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${VOK_DEB_TOOLS_DEPENDS}")
  set(CPACK_DEBIAN_TOOLS_PACKAGE_SHLIBDEPS OFF)
endif()

# The files of /etc are the administrator's once installed: dpkg asks
# before it replaces one that was changed.  The maintainer scripts: the
# service is stopped before its removal, restarted after an upgrade,
# registered with the init system (started only once the settings file
# holds a key), runs as its own user, and its runtime files go at a purge;
# the SIM server's unit is registered, never started by the package.
set(vok_conffiles_GATEWAY vok_module.conf default/vok_module init.d/vok_module logrotate.d/vok_module)
set(vok_conffiles_TOOLS default/vok-sim-server)
set(vok_scripts_GATEWAY postinst prerm postrm)
set(vok_scripts_TOOLS tools-postinst tools-prerm tools-postrm)
foreach(component GATEWAY TOOLS)
  set(dir ${PROJECT_BINARY_DIR}/packaging/deb/${component})
  set(text "")
  foreach(f ${vok_conffiles_${component}})
    string(APPEND text "${VOK_SYSCONFDIR}/${f}\n")
  endforeach()
  file(WRITE ${dir}/conffiles "${text}")
  set(control ${dir}/conffiles)
  foreach(script ${vok_scripts_${component}})
    string(REGEX REPLACE "^tools-" "" name ${script})
    configure_file(packaging/deb/${script}.in ${dir}/${name} @ONLY)
    list(APPEND control ${dir}/${name})
  endforeach()
  set(CPACK_DEBIAN_${component}_PACKAGE_CONTROL_EXTRA "${control}")
endforeach()
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
