# Cross build for the gateway: 32-bit ARM (ARMv5TE, soft float, ARM mode).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabi-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++)
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabi)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# APCS frame records so that the back-trace can walk the stack.
set(CMAKE_C_FLAGS_INIT "-marm -mapcs-frame -fno-omit-frame-pointer -Wno-psabi")
set(CMAKE_CXX_FLAGS_INIT "-marm -mapcs-frame -fno-omit-frame-pointer -Wno-psabi")
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-arm -cpu arm926 -L /usr/arm-linux-gnueabi)
