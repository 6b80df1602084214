# Run by cpack (CPACK_PROJECT_CONFIG_FILE) for a cross build: each package's
# Depends: is the C library at the highest GLIBC_ symbol version that any
# of its programs (vok_programs_GATEWAY, vok_programs_TOOLS) needs, read with
# vok_objdump -T.  A fully static program needs none.  A Depends: given
# by hand (VOK_DEB_DEPENDS, VOK_DEB_TOOLS_DEPENDS) stays.
foreach(component GATEWAY TOOLS)
  if(CPACK_DEBIAN_${component}_PACKAGE_DEPENDS)
    continue()
  endif()
  set(vok_floor "")
  foreach(program ${vok_programs_${component}})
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
    set(CPACK_DEBIAN_${component}_PACKAGE_DEPENDS "libc6 (>= ${vok_floor})")
  endif()
endforeach()
