# Run after each link of the MinSizeRel service (size.cmake): fails when the
# program holds the C++ runtime's exception machinery.  The service never
# throws, but a guarded function-local static or a std:: call that can throw
# (string_view::substr, vector::at) links libstdc++'s exception classes, the
# unwinder and the terminate handler's demangler in: 60 KB on armel.
#   cmake -DNM=nm -DBIN=program -P size_check.cmake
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
