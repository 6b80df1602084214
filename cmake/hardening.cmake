# Hardening of every build: what Debian's dpkg-buildflags gives with
# DEB_BUILD_MAINT_OPTIONS=hardening=+all, for every target (the service, the
# library, the tools, the tests and GoogleTest) and every build type, native
# and ARM alike.  Included before any target is made.  This is the one place
# for these flags: size flags (MinSizeRel section GC and the like) live apart.
#
#   -fstack-protector-strong   a canary in every function with a local array
#                              or an address taken
#   -fstack-clash-protection   large stack allocations probed page by page
#   -D_FORTIFY_SOURCE=2        checked memcpy/snprintf/read...: only where the
#                              compiler optimizes (at -O0 glibc warns and does
#                              nothing), and not with the sanitizers, which
#                              check the same calls themselves
#   -Wformat -Werror=format-security   no printf with a variable format alone
#   PIE, -Wl,-z,relro,-z,now   relocations read-only after start-up, all
#                              symbols bound at load time
# A fully static program (VOK_STATIC) is not PIE: g++ 12 links -static as a
# fixed-address executable.  The fuzz build (clang, VOK_FUZZ) takes the same
# flags but the fortification.
option(VOK_HARDENING "Debian's hardening flags (hardening=+all) for every target" ON)
if(NOT VOK_HARDENING)
  return()
endif()

add_compile_options(-fstack-protector-strong -fstack-clash-protection -Wformat
                    -Werror=format-security)
if(NOT VOK_SANITIZE)
  # Optimized build types only; the generator expression sees the type of a
  # multi-config generator too.
  add_compile_options("$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
endif()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
include(CheckPIESupported)
check_pie_supported(LANGUAGES C CXX)
add_link_options(-Wl,-z,relro -Wl,-z,now)
