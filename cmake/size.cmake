# The size of the MinSizeRel build, the one for the gateway's flash (armel:
# under 128 KB stripped, the C library its only dependency).  Only the size
# flags live here; hardening and other flags of a build are set elsewhere.
#
# - Section garbage collection: each function and object in a section of
#   its own, and the linker drops what nothing uses (16 KB on armel).
# - Link-time optimisation: unused code across units goes as well, and
#   small functions are inlined where that is smaller (another 8 KB).
if(NOT CMAKE_BUILD_TYPE STREQUAL "MinSizeRel")
  return()
endif()

add_compile_options(-ffunction-sections -fdata-sections)
add_link_options(-Wl,--gc-sections)

include(CheckIPOSupported)
check_ipo_supported(RESULT vok_ipo OUTPUT vok_ipo_why LANGUAGES C CXX)
if(vok_ipo)
  set(CMAKE_INTERPROCEDURAL_OPTIMIZATION ON)
else()
  message(STATUS "MinSizeRel without link-time optimisation: ${vok_ipo_why}")
endif()
