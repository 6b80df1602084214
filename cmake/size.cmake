# The size of the MinSizeRel build, the one for the gateway's flash (armel:
# under 128 KB stripped, the C library its only dependency).  Only the size
# flags live here; hardening and other flags of a build are set elsewhere.
#
# - Section garbage collection: each function and object in a section of
#   its own, and the linker drops what nothing uses (16 KB on armel).
# - Link-time optimisation: unused code across units goes as well, and
#   small functions are inlined where that is smaller (another 8 KB).
# - What the symbol sizes showed: no table of pointers where offsets do
#   (each pointer is a relocation in a position-independent program), and
#   in size builds MD5's rounds in one loop (lib/util/md5.cpp).
if(NOT CMAKE_BUILD_TYPE STREQUAL "MinSizeRel")
  return()
endif()

add_compile_options(-ffunction-sections -fdata-sections)
add_link_options(-Wl,--gc-sections)

include(CheckIPOSupported)
check_ipo_supported(RESULT vok_ipo OUTPUT vok_ipo_why LANGUAGES C CXX)
if(vok_ipo)
  set(CMAKE_INTERPROCEDURAL_OPTIMIZATION ON)
  # The whole program in one partition: the optimiser sees every caller of a
  # function at once (330 bytes less on armel; the program is small enough
  # for one link job).
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_link_options(-flto-partition=one)
  endif()
else()
  message(STATUS "MinSizeRel without link-time optimisation: ${vok_ipo_why}")
endif()

# The service without the C++ runtime's exception code, checked at each link
# of the program (size_check.cmake says what brings it in).  Deferred to the
# end of the top directory, where vok_module is made.
# The gateway's program (armel, dynamic, with the hardening flags, as the
# package has it) is also held to its flash budget, stripped: VOK_SIZE_LIMIT
# bytes (0: no limit).  It is above it still: a warning names the excess
# until it is under; then VOK_SIZE_LIMIT_STRICT is to become the default.
set(VOK_SIZE_LIMIT 131072 CACHE STRING "largest stripped armel vok_module (bytes; 0: none)")
function(vok_size_check)
  if(TARGET vok_module AND CMAKE_NM)
    set(limit 0)
    if(CMAKE_CROSSCOMPILING AND VOK_CROSS_TRIPLET MATCHES "gnueabi$" AND VOK_HARDENING
       AND NOT VOK_STATIC AND CMAKE_STRIP)
      set(limit ${VOK_SIZE_LIMIT})
    endif()
    add_custom_command(TARGET vok_module POST_BUILD
      COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DBIN=$<TARGET_FILE:vok_module>
              -DSTRIP=${CMAKE_STRIP} -DLIMIT=${limit} -DLIMIT_STRICT=${VOK_SIZE_LIMIT_STRICT}
              -P ${PROJECT_SOURCE_DIR}/cmake/size_check.cmake
      VERBATIM)
  endif()
endfunction()
option(VOK_SIZE_LIMIT_STRICT "a program above VOK_SIZE_LIMIT fails the build (not only a warning)" OFF)
cmake_language(DEFER CALL vok_size_check)
