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
  message(STATUS "Sanitizers: ${QUARVEL_SANITIZE}")
endif()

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
