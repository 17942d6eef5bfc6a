# mirelo_package(NAME [DEPS targets...] [TEST_DEPS targets...] [TEST_TIMEOUT seconds]
#                [TEST_LABELS labels...] [UNITY_EXCLUDE test files...]
#                [LIB_UNITY_EXCLUDE library files...])
#
# Declares the static library mirelo_<NAME> from every *.cc of the calling
# directory except *_test.cc, and one test binary <NAME>_test from the
# *_test.cc files, registered with CTest as a single test. Both are compiled
# in unity batches; UNITY_EXCLUDE and LIB_UNITY_EXCLUDE name the test and
# library files that cannot share a batch (see BuildSpeed.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/BuildSpeed.cmake)

function(mirelo_package name)
  cmake_parse_arguments(P "" "TEST_TIMEOUT" "DEPS;TEST_DEPS;TEST_LABELS;UNITY_EXCLUDE;LIB_UNITY_EXCLUDE" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  set(lib_srcs ${srcs})
  list(FILTER lib_srcs EXCLUDE REGEX "_test\\.cc$")
  set(test_srcs ${srcs})
  list(FILTER test_srcs INCLUDE REGEX "_test\\.cc$")
  list(FILTER test_srcs EXCLUDE REGEX "_testutil\\.cc$")
  if(lib_srcs)
    add_library(mirelo_${name} STATIC ${lib_srcs})
    target_include_directories(mirelo_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(mirelo_${name} PUBLIC ${P_DEPS})
    mirelo_library_flags(mirelo_${name} UNITY_EXCLUDE ${P_LIB_UNITY_EXCLUDE})
  else()
    add_library(mirelo_${name} INTERFACE)
    target_include_directories(mirelo_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(mirelo_${name} INTERFACE ${P_DEPS})
  endif()
  if(test_srcs)
    add_executable(${name}_test ${test_srcs})
    target_link_libraries(${name}_test PRIVATE mirelo_${name} ${P_TEST_DEPS}
                          GTest::gtest GTest::gtest_main)
    mirelo_test_flags(${name}_test UNITY_EXCLUDE ${P_UNITY_EXCLUDE})
    target_compile_definitions(${name}_test PRIVATE
      MIRELO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      MIRELO_BINARY_DIR="${PROJECT_BINARY_DIR}")
    add_test(NAME ${name}_test COMMAND ${name}_test)
    if(NOT P_TEST_TIMEOUT)
      set(P_TEST_TIMEOUT 600)
    endif()
    set_tests_properties(${name}_test PROPERTIES TIMEOUT ${P_TEST_TIMEOUT}
                         ENVIRONMENT "MIRELO_SOURCE_DIR=${PROJECT_SOURCE_DIR};MIRELO_BINARY_DIR=${PROJECT_BINARY_DIR}")
    if(P_TEST_LABELS)
      set_tests_properties(${name}_test PROPERTIES LABELS "${P_TEST_LABELS}")
    endif()
  endif()
endfunction()
