# Run by cpack (CPACK_PROJECT_CONFIG_FILE) for a cross build: the package's
# Depends: is the C library at the highest GLIBC_ symbol version that any
# of vok_programs needs, read with vok_objdump -T.  A fully static program
# needs none.
set(vok_floor "")
foreach(program ${vok_programs})
  execute_process(COMMAND ${vok_objdump} -T ${program} OUTPUT_VARIABLE dynsyms
                  ERROR_QUIET RESULT_VARIABLE failed)
  if(failed)
    continue()    # not dynamic: no symbol table to read
  endif()
  string(REGEX MATCHALL "GLIBC_[0-9.]+" versions "${dynsyms}")
  foreach(v ${versions})
    string(REPLACE "GLIBC_" "" v ${v})
    if(vok_floor STREQUAL "" OR v VERSION_GREATER vok_floor)
      set(vok_floor ${v})
    endif()
  endforeach()
endforeach()
if(vok_floor)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= ${vok_floor})")
endif()
