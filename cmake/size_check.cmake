# Run after each link of the MinSizeRel service (size.cmake): fails when the
# program holds the C++ runtime's exception machinery.  The service never
# throws, but a guarded function-local static or a std:: call that can throw
# (string_view::substr, vector::at) links libstdc++'s exception classes, the
# unwinder and the terminate handler's demangler in: 60 KB on armel.
# With LIMIT (bytes, 0: none) and STRIP, also the stripped program's size
# against it: above it a warning, or with LIMIT_STRICT a failure.
#   cmake -DNM=nm -DBIN=program [-DSTRIP=strip -DLIMIT=bytes [-DLIMIT_STRICT=ON]] -P size_check.cmake
execute_process(COMMAND ${NM} ${BIN} OUTPUT_VARIABLE syms RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${NM} ${BIN} failed")
endif()
string(REGEX MATCHALL "[ \t](__cxa_throw|__cxa_guard_acquire|__gxx_personality_v0|__cxa_demangle)\n"
       found "${syms}")
if(found)
  string(REPLACE "\n" "" found "${found}")
  message(FATAL_ERROR "${BIN} links the C++ runtime's exception code (${found}): look for a "
          "function-local static with a constructor or a std:: call that can throw")
endif()

if(LIMIT AND STRIP)
  set(stripped "${BIN}.size-check")
  execute_process(COMMAND ${STRIP} -o ${stripped} ${BIN} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${STRIP} ${BIN} failed")
  endif()
  file(SIZE ${stripped} size)
  file(REMOVE ${stripped})
  if(size GREATER LIMIT)
    math(EXPR over "${size} - ${LIMIT}")
    if(LIMIT_STRICT)
      set(kind FATAL_ERROR)
    else()
      set(kind WARNING)
    endif()
    message(${kind} "${BIN} is ${size} bytes stripped, ${over} over the limit of ${LIMIT}")
  endif()
endif()
