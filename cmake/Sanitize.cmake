# Sanitizer and fuzzing builds, both off by default.
#
# -DQUARVEL_SANITIZE=address,undefined builds every library, program and test
# of the tree with GCC's sanitizers. A report stops the process at once (no
# recovery), so a test that trips one fails instead of printing and passing.
#
# -DQUARVEL_FUZZ=ON (with clang-16 as the compiler) adds the libFuzzer
# targets of fuzz/; build them with the target "fuzz", which builds only
# the packages they link.
set(QUARVEL_SANITIZE "" CACHE STRING
    "Comma-separated sanitizers for the whole tree (e.g. address,undefined)")
option(QUARVEL_FUZZ "Build the libFuzzer targets of fuzz/ (clang only)" OFF)

if(QUARVEL_SANITIZE AND NOT QUARVEL_FUZZ)
  # -O1 with line tables: reports keep their file and line, and the whole
  # tree compiles in far less time than at -O2 with full debug information.
  set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG")
  set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG")
  set(mirelo_sanitize_flags
      -fsanitize=${QUARVEL_SANITIZE} -fno-sanitize-recover=all
      -fno-omit-frame-pointer)
  # GCC 12 warns of maybe-uninitialized members inside std::regex and
  # std::function once the sanitizers' checks are inlined; -Werror would
  # stop the build on these false alarms.
  add_compile_options(${mirelo_sanitize_flags} -Wno-maybe-uninitialized)
  add_link_options(${mirelo_sanitize_flags})
  # GCC links the shared libasan and libubsan side by side, and the shared
  # libubsan then writes its reports to standard error whatever log_path
  # says: a report of a server whose output a test throws away would be
  # lost. Linked statically it honours log_path.
  if(QUARVEL_SANITIZE MATCHES "undefined")
    add_link_options(-static-libubsan)
  endif()
  message(STATUS "Sanitizers: ${QUARVEL_SANITIZE}")
endif()

# Sanitized code runs two to three times slower, so the time limits the
# tests declare for the normal build are stretched in this build only.
if(QUARVEL_SANITIZE AND NOT QUARVEL_FUZZ)
  set(mirelo_timeout_factor_default 3)
else()
  set(mirelo_timeout_factor_default 1)
endif()
set(QUARVEL_TEST_TIMEOUT_FACTOR ${mirelo_timeout_factor_default} CACHE STRING
    "Multiplier of every test's TIMEOUT (3 in a sanitizer build)")

# Scales the TIMEOUT of every test of the calling directory once that
# directory is fully read, so tests added after the call count too. Test
# properties can only be read and set from their own directory, hence one
# deferred call per directory (mirelo_test_flags() makes it).
function(mirelo_scale_test_timeouts)
  if(QUARVEL_TEST_TIMEOUT_FACTOR EQUAL 1)
    return()
  endif()
  get_directory_property(queued MIRELO_TIMEOUTS_SCALED)
  if(queued)
    return()
  endif()
  set_directory_properties(PROPERTIES MIRELO_TIMEOUTS_SCALED ON)
  cmake_language(DEFER CALL _mirelo_scale_test_timeouts_now)
endfunction()

function(_mirelo_scale_test_timeouts_now)
  get_directory_property(tests TESTS)
  foreach(t IN LISTS tests)
    get_test_property(${t} TIMEOUT timeout)
    if(timeout)
      math(EXPR timeout "${timeout} * ${QUARVEL_TEST_TIMEOUT_FACTOR}")
      set_tests_properties(${t} PROPERTIES TIMEOUT ${timeout})
    endif()
  endforeach()
endfunction()

if(QUARVEL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QUARVEL_FUZZ needs clang (CXX=clang++-16)")
  endif()
  # Asserts kept, and line tables enough for symbolised reports. -O1 for
  # long runs; the CI smoke builds at -O0, which compiles three times faster.
  set(QUARVEL_FUZZ_OPT "-O1" CACHE STRING "Optimisation of the fuzz build")
  set(CMAKE_C_FLAGS_RELWITHDEBINFO "${QUARVEL_FUZZ_OPT} -gline-tables-only")
  set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "${QUARVEL_FUZZ_OPT} -gline-tables-only")
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined
                      -fno-sanitize-recover=all -fno-omit-frame-pointer)
  # libstdc++ 12 guards <expected> behind __cpp_concepts >= 202002, which
  # clang 16 does not report although it implements what the header needs.
  add_compile_options(
    $<$<COMPILE_LANGUAGE:CXX>:-U__cpp_concepts>
    $<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>
    -Wno-builtin-macro-redefined)
  add_subdirectory(${PROJECT_SOURCE_DIR}/fuzz ${PROJECT_BINARY_DIR}/fuzz-bin)
endif()
