# Cross build for the gateway: 32-bit ARM Linux, built in ARM mode with
# APCS frame records so that the back-trace can walk the stack.
#
# By default Debian's cross compiler for armel (ARMv5TE, soft float):
#   cmake -DCMAKE_TOOLCHAIN_FILE=$PWD/cmake/arm-linux-gnueabi.cmake ...
# Debian's armhf compiler (ARMv7-A, hard float):
#   ... -DVOK_CROSS_PREFIX=arm-linux-gnueabihf-
# A vendor SDK: its compiler prefix (a path, or a name on PATH) and its sysroot:
#   ... -DVOK_CROSS_PREFIX=/opt/sdk/bin/arm-vendor-linux-gnueabi- -DVOK_SYSROOT=/opt/sdk/sysroot
#
#   VOK_CROSS_PREFIX  prefix of gcc and g++ (default arm-linux-gnueabi-)
#   VOK_SYSROOT       the target's root: passed to the compiler as --sysroot
#                     and searched for libraries; empty for Debian's cross
#                     compilers, which know their own /usr/<triplet>
#   VOK_QEMU_CPU      CPU that qemu-arm emulates for the tests (default
#                     arm926, ARMv5 without hardware divide like the gateway;
#                     cortex-a7 for a hard-float prefix)
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(VOK_CROSS_PREFIX "arm-linux-gnueabi-" CACHE STRING "prefix of the cross compiler (gcc, g++)")
set(VOK_SYSROOT "" CACHE PATH "the target's root (a vendor SDK's sysroot); empty for Debian's cross compilers")
# The toolchain file is read again for every try_compile project.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VOK_CROSS_PREFIX VOK_SYSROOT VOK_QEMU_CPU)

get_filename_component(VOK_CROSS_TRIPLET "${VOK_CROSS_PREFIX}" NAME)
string(REGEX REPLACE "-$" "" VOK_CROSS_TRIPLET "${VOK_CROSS_TRIPLET}")
if(VOK_CROSS_TRIPLET MATCHES "hf$")
  set(vok_default_cpu cortex-a7)
else()
  set(vok_default_cpu arm926)
endif()
set(VOK_QEMU_CPU "${vok_default_cpu}" CACHE STRING "CPU that qemu-arm emulates for the tests")

set(CMAKE_C_COMPILER ${VOK_CROSS_PREFIX}gcc)
set(CMAKE_CXX_COMPILER ${VOK_CROSS_PREFIX}g++)

if(VOK_SYSROOT)
  set(CMAKE_SYSROOT "${VOK_SYSROOT}")
  set(vok_target_root "${VOK_SYSROOT}")
else()
  set(vok_target_root "/usr/${VOK_CROSS_TRIPLET}")
endif()
set(CMAKE_FIND_ROOT_PATH "${vok_target_root}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -Wno-psabi: g++ otherwise floods the build with notes that parameter
# passing changed in GCC 7.1, which concerns no interface of ours.
set(CMAKE_C_FLAGS_INIT "-marm -mapcs-frame -fno-omit-frame-pointer -Wno-psabi")
set(CMAKE_CXX_FLAGS_INIT "-marm -mapcs-frame -fno-omit-frame-pointer -Wno-psabi")

# The unit tests run under qemu-arm with the target's root as the loader's.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-arm -cpu ${VOK_QEMU_CPU} -L ${vok_target_root})
