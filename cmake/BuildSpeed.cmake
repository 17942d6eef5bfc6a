# What keeps a cold build of the whole tree short on a two-core machine:
# a faster linker, precompiled headers of the heavy outside headers (one
# shared by the server's libraries and programs, one by the test binaries),
# unity batches for the tests, and line tables instead of full debug info.
#
# mirelo_library_flags(target) and mirelo_test_flags(target) apply them;
# mirelo_package() calls both, hand-written targets call them directly.

option(QUARVEL_PCH "Precompile the heavy outside headers" ON)
option(QUARVEL_UNITY_TESTS "Compile each test binary's files in batches" ON)
option(QUARVEL_UNITY_LIBS "Compile each server library's files in batches" ON)
set(QUARVEL_UNITY_BATCH 8 CACHE STRING
    "Files per unity batch (0: the whole target in one file)")
set(QUARVEL_TEST_DEBUG -g1 CACHE STRING
    "Debug info of test objects; line tables keep backtraces readable")
set(QUARVEL_TEST_OPT -Og CACHE STRING
    "Optimization of test objects (the server's libraries keep the build type's)")
set(QUARVEL_SERVER_DEBUG -g1 CACHE STRING
    "Debug info of the server's objects (empty: the build type's)")
set(QUARVEL_LINKER auto CACHE STRING
    "Linker for every binary: mold, lld, bfd, or auto (the fastest installed)")

include(CheckLinkerFlag)
set(quarvel_linker ${QUARVEL_LINKER})
if(quarvel_linker STREQUAL "auto")
  set(quarvel_linker bfd)
  foreach(candidate mold lld)
    check_linker_flag(CXX -fuse-ld=${candidate} QUARVEL_HAVE_LD_${candidate})
    if(QUARVEL_HAVE_LD_${candidate})
      set(quarvel_linker ${candidate})
      break()
    endif()
  endforeach()
endif()
if(NOT quarvel_linker STREQUAL "bfd")
  add_link_options(-fuse-ld=${quarvel_linker})
endif()
message(STATUS "Linker: ${quarvel_linker}")

# GCC 12 raises false -Warray-bounds, -Wstringop-* and -Wrestrict on
# std::string concatenation once a precompiled header comes first (GCC bug
# 105329); -Werror would make them fatal. The sanitizer build
# (scripts/test-sanitize) checks the real bounds at run time.
set(mirelo_warnings -Wall -Wextra -Werror -Wno-array-bounds
    -Wno-stringop-overflow -Wno-stringop-overread -Wno-restrict)
# -pthread (it defines _REENTRANT) comes with several outside packages; it
# is set on every target so that all compile alike and share their header.
set(mirelo_test_common_flags ${mirelo_warnings} -pthread)

# Outside headers only: they change with the system packages, so the
# precompiled header is rebuilt by a package upgrade, not by our edits.
set(mirelo_pch_std_headers
  <algorithm> <chrono> <cstdint> <expected> <filesystem> <functional>
  <map> <memory> <mutex> <optional> <set> <string> <string_view>
  <unordered_map> <utility> <variant> <vector>)
set(mirelo_test_pch_headers ${mirelo_pch_std_headers} <fstream> <sstream>
    <thread> <nlohmann/json.hpp> <gtest/gtest.h>)

# A precompiled header is only taken by a compilation with the same
# optimization, debug and code-generation flags, so it is made by an anchor
# target carrying the flags of the test targets that reuse it; GCC refuses a
# mismatch under -Winvalid-pch, which -Werror turns into a build error.
#
# ccache (see CMakeLists.txt) would hash the header image, which GCC never
# writes twice alike, so no object using it would be found again, in this
# build tree or another. It hashes <image>.sum instead: a digest of the
# compiler, the flags and the preprocessed headers, rewritten whenever one
# of those headers changes. The image itself is not cached (it is large and
# quick to make).
function(_mirelo_pch_anchor name)
  cmake_parse_arguments(A "" "" "HEADERS;LIBS;OPTIONS" ${ARGN})
  # OPTIONS are every compile option of the targets that reuse the header.
  set(dir ${CMAKE_BINARY_DIR}/pch)
  set(includes "")
  foreach(h IN LISTS A_HEADERS)
    string(APPEND includes "#include ${h}\n")
  endforeach()
  file(CONFIGURE OUTPUT ${dir}/${name}.cc CONTENT "// Anchors a shared precompiled header.\n")
  file(CONFIGURE OUTPUT ${dir}/${name}.hxx CONTENT "${includes}")
  add_library(${name} OBJECT ${dir}/${name}.cc)
  set_target_properties(${name} PROPERTIES CXX_COMPILER_LAUNCHER "")
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  target_compile_options(${name} PRIVATE ${A_OPTIONS})
  target_precompile_headers(${name} PRIVATE ${A_HEADERS})

  set(sum ${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${name}.dir/cmake_pch.hxx.gch.sum)
  string(TOUPPER "${CMAKE_BUILD_TYPE}" build_type)
  set(flags "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${build_type}}")
  separate_arguments(flags UNIX_COMMAND "${flags}")
  add_custom_command(OUTPUT ${sum}
    COMMAND ${CMAKE_COMMAND}
      -DCXX=${CMAKE_CXX_COMPILER} -DHEADER=${dir}/${name}.hxx -DOUT=${sum}
      "-DFLAGS=${flags};-std=c++${CMAKE_CXX_STANDARD};${A_OPTIONS}"
      -P ${PROJECT_SOURCE_DIR}/cmake/pch_sum.cmake
    DEPENDS ${dir}/${name}.hxx ${PROJECT_SOURCE_DIR}/cmake/pch_sum.cmake
    DEPFILE ${sum}.d
    VERBATIM)
  target_sources(${name} PRIVATE ${sum})
endfunction()

set(mirelo_server_flags ${mirelo_warnings} -pthread ${QUARVEL_SERVER_DEBUG})
set(mirelo_server_pch_headers ${mirelo_pch_std_headers} <nlohmann/json.hpp>)

if(QUARVEL_PCH)
  _mirelo_pch_anchor(mirelo_test_pch
    HEADERS ${mirelo_test_pch_headers}
    LIBS nlohmann_json::nlohmann_json GTest::gtest
    OPTIONS ${mirelo_test_common_flags} ${QUARVEL_TEST_OPT} ${QUARVEL_TEST_DEBUG})
  _mirelo_pch_anchor(mirelo_server_pch
    HEADERS ${mirelo_server_pch_headers}
    LIBS nlohmann_json::nlohmann_json
    OPTIONS ${mirelo_server_flags})
endif()

# Flags of a library or program of the server: its own precompiled header
# of the standard library and nlohmann/json (parsing them was about half of
# a typical file's compile time) and line tables for debug info.
#
# Unity batches: the files of a library share one parse of their headers and
# one copy of each template they instantiate (nlohmann/json's above all),
# which otherwise every file compiles and optimizes again. Files named in
# UNITY_EXCLUDE are compiled on their own (file-local names that clash).
function(mirelo_library_flags target)
  cmake_parse_arguments(L "" "" "UNITY_EXCLUDE" ${ARGN})
  target_compile_options(${target} PRIVATE ${mirelo_server_flags})
  if(QUARVEL_PCH)
    target_precompile_headers(${target} REUSE_FROM mirelo_server_pch)
  endif()
  _mirelo_unity(${target} ${QUARVEL_UNITY_LIBS} "${L_UNITY_EXCLUDE}")
endfunction()

function(_mirelo_unity target enabled excluded)
  if(NOT enabled)
    return()
  endif()
  set_target_properties(${target} PROPERTIES
    UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QUARVEL_UNITY_BATCH})
  foreach(f IN LISTS excluded)
    get_filename_component(f ${f} ABSOLUTE)
    set_source_files_properties(${f} TARGET_DIRECTORY ${target}
      PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
endfunction()

# Flags of a test binary (or a test's helper program): the test header,
# unity batches and lighter debug info. Files named in UNITY_EXCLUDE are
# compiled on their own (names clash with another file of the binary).
function(mirelo_test_flags target)
  cmake_parse_arguments(T "" "" "UNITY_EXCLUDE" ${ARGN})
  target_compile_options(${target} PRIVATE ${mirelo_test_common_flags} ${QUARVEL_TEST_OPT}
                         ${QUARVEL_TEST_DEBUG})
  mirelo_scale_test_timeouts()
  if(QUARVEL_PCH)
    target_precompile_headers(${target} REUSE_FROM mirelo_test_pch)
  endif()
  _mirelo_unity(${target} ${QUARVEL_UNITY_TESTS} "${T_UNITY_EXCLUDE}")
endfunction()
