# What keeps a cold build of the whole tree short on a two-core machine:
# a faster linker, one precompiled header of the heavy outside headers shared
# by the test binaries, unity batches for them, and line tables instead of
# full debug info on test objects. The server's own objects keep the build
# type's flags and no precompiled header: measured, it saved nothing there
# (their time goes to optimizing and debug info, not to parsing), and with
# the header included first GCC 12 raised a false -Warray-bounds in
# gdal/tools.cc, which -Werror makes fatal.
#
# mirelo_library_flags(target) and mirelo_test_flags(target) apply them;
# mirelo_package() calls both, hand-written targets call them directly.

option(QUARVEL_PCH "Precompile the heavy outside headers" ON)
option(QUARVEL_UNITY_TESTS "Compile each test binary's files in batches" ON)
set(QUARVEL_UNITY_BATCH 8 CACHE STRING
    "Test files per unity batch (0: the whole binary in one file)")
set(QUARVEL_TEST_DEBUG -g1 CACHE STRING
    "Debug info of test objects; line tables keep backtraces readable")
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

set(mirelo_warnings -Wall -Wextra -Werror)
# -pthread (it defines _REENTRANT) comes with several outside packages; it
# is set on every test target so that all compile alike and share one header.
# GCC 12 raises false -Warray-bounds, -Wstringop-* and -Wrestrict on
# std::string concatenation inlined into test bodies once the shared header
# comes first (GCC bug 105329); the server's objects keep these warnings.
set(mirelo_test_common_flags ${mirelo_warnings} -pthread -Wno-array-bounds
    -Wno-stringop-overflow -Wno-stringop-overread -Wno-restrict)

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
  target_compile_options(${name} PRIVATE ${mirelo_test_common_flags} ${A_OPTIONS})
  target_precompile_headers(${name} PRIVATE ${A_HEADERS})

  set(sum ${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${name}.dir/cmake_pch.hxx.gch.sum)
  set(flags "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${CMAKE_BUILD_TYPE}}")
  separate_arguments(flags UNIX_COMMAND "${flags}")
  add_custom_command(OUTPUT ${sum}
    COMMAND ${CMAKE_COMMAND}
      -DCXX=${CMAKE_CXX_COMPILER} -DHEADER=${dir}/${name}.hxx -DOUT=${sum}
      "-DFLAGS=${flags};-std=c++${CMAKE_CXX_STANDARD};${mirelo_test_common_flags};${A_OPTIONS}"
      -P ${PROJECT_SOURCE_DIR}/cmake/pch_sum.cmake
    DEPENDS ${dir}/${name}.hxx ${PROJECT_SOURCE_DIR}/cmake/pch_sum.cmake
    DEPFILE ${sum}.d
    VERBATIM)
  target_sources(${name} PRIVATE ${sum})
endfunction()

if(QUARVEL_PCH)
  _mirelo_pch_anchor(mirelo_test_pch
    HEADERS ${mirelo_test_pch_headers}
    LIBS nlohmann_json::nlohmann_json GTest::gtest
    OPTIONS ${QUARVEL_TEST_DEBUG})
endif()

# Flags of a library or program of the server.
function(mirelo_library_flags target)
  target_compile_options(${target} PRIVATE ${mirelo_warnings})
endfunction()

# Flags of a test binary (or a test's helper program): the test header,
# unity batches and lighter debug info. Files named in UNITY_EXCLUDE are
# compiled on their own (names clash with another file of the binary).
function(mirelo_test_flags target)
  cmake_parse_arguments(T "" "" "UNITY_EXCLUDE" ${ARGN})
  target_compile_options(${target} PRIVATE ${mirelo_test_common_flags} ${QUARVEL_TEST_DEBUG})
  mirelo_scale_test_timeouts()
  if(QUARVEL_PCH)
    target_precompile_headers(${target} REUSE_FROM mirelo_test_pch)
  endif()
  if(QUARVEL_UNITY_TESTS)
    set_target_properties(${target} PROPERTIES
      UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QUARVEL_UNITY_BATCH})
    foreach(f IN LISTS T_UNITY_EXCLUDE)
      get_filename_component(f ${f} ABSOLUTE)
      set_source_files_properties(${f} TARGET_DIRECTORY ${target}
        PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endforeach()
  endif()
endfunction()
