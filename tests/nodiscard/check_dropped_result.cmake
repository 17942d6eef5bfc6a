# cmake -DCXX=... -DFLAGS="..." -DINCLUDES="a|b" [-DIMPLICIT="c|d"] -DSOURCE=...
#       -DCASES="A|B" -P check_dropped_result.cmake
#
# Compiles SOURCE with the tree's flags, once as written (it must compile) and
# once per case with -D<case> (it must fail, and only because a Result was
# dropped), so the check cannot pass on a file that is broken some other way.
# Plain ASCII quotes in the diagnostics.
set(ENV{LC_ALL} C)
separate_arguments(flags UNIX_COMMAND "${FLAGS}")
string(REPLACE "|" ";" includes "${INCLUDES}")
# The compiler's own directories stay out of -I, as in the tree's builds.
string(REPLACE "|" ";" implicit "${IMPLICIT}")
if(implicit)
  list(REMOVE_ITEM includes ${implicit})
endif()
string(REPLACE "|" ";" cases "${CASES}")
foreach(dir IN LISTS includes)
  list(APPEND flags "-I${dir}")
endforeach()
list(APPEND flags -fsyntax-only -fdiagnostics-plain-output "${SOURCE}")

execute_process(COMMAND ${CXX} ${flags}
                RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the file with every Result handled does not compile:\n${out}${err}")
endif()
message(STATUS "handled: compiles")

foreach(c IN LISTS cases)
  execute_process(COMMAND ${CXX} -D${c} ${flags}
                  RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_VARIABLE out)
  if(rc EQUAL 0)
    message(FATAL_ERROR "${c}: a dropped Result compiled")
  endif()
  string(REGEX MATCHALL "error: [^\n]*" errors "${err}")
  list(LENGTH errors n)
  if(n EQUAL 0)
    message(FATAL_ERROR "${c}: failed without a compile error:\n${err}")
  endif()
  foreach(e IN LISTS errors)
    if(NOT e MATCHES "ignoring returned value of type 'mirelo::(Result<|Status)"
       OR NOT e MATCHES "-Werror=unused-result")
      message(FATAL_ERROR "${c}: failed for another reason:\n${err}")
    endif()
  endforeach()
  message(STATUS "${c}: refused (${errors})")
endforeach()
