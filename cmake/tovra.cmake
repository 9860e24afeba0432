# A test suite named "<Name>InNetns" runs only inside the fresh network
# namespace that its outer test makes (internal/forwardproxy/testing/
# netns_suite.h); elsewhere its tests skip. Its tests are registered through
# that outer test alone, never as tests of their own.
set(TOVRA_INSIDE_NETNS_TESTS "*InNetns.*")

# tovra_package(<name> [SOURCES ...] [DEPS ...] [TESTS ...] [TEST_DEPS ...])
# Builds the library tovra_<name> (alias tovra::<name>) from the package folder
# and, when there are tests, one test program <name>_test registered with CTest.
# Without SOURCES and TESTS the folder is globbed: *_test.cc are the tests,
# every other *.cc is a source.
function(tovra_package name)
  cmake_parse_arguments(PKG "" "" "SOURCES;DEPS;TESTS;TEST_DEPS" ${ARGN})
  if(NOT PKG_SOURCES AND NOT PKG_TESTS)
    file(GLOB all_cc CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
    foreach(f ${all_cc})
      if(f MATCHES "_test\\.cc$")
        list(APPEND PKG_TESTS ${f})
      elseif(NOT f MATCHES "_fuzz\\.cc$")
        list(APPEND PKG_SOURCES ${f})
      endif()
    endforeach()
  endif()
  set(target tovra_${name})
  if(PKG_SOURCES)
    add_library(${target} STATIC ${PKG_SOURCES})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${PKG_DEPS})
    tovra_reuse_precompiled(${target} tovra_pch_std)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${PKG_DEPS})
  endif()
  add_library(tovra::${name} ALIAS ${target})
  if(TOVRA_BUILD_TESTS AND PKG_TESTS)
    add_executable(${name}_test ${PKG_TESTS})
    target_link_libraries(${name}_test PRIVATE ${target} ${PKG_TEST_DEPS} tovra::testutil GTest::gmock GTest::gtest_main)
    tovra_reuse_precompiled(${name}_test tovra_pch_test)
    gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 60 TEST_FILTER "-${TOVRA_INSIDE_NETNS_TESTS}"
                         PROPERTIES TIMEOUT 120)
  endif()
endfunction()

# Precompiled headers. Parsing the standard library's headers is most of the
# compile time of a package's source file, and GoogleTest's and GoogleMock's
# add to each test file's: both sets are compiled once (tovra_pch_std, and
# tovra_pch_test with the test frameworks) and every package library and
# test program reuses them. The compiler takes a precompiled header only for
# a file compiled with the same options and the same definitions of the
# macros the headers read: the two carry the tree's options and no
# definitions of their own (no libfmt, whose shared-library macro only some
# targets define); a file they do not fit parses the headers as before, with
# a -Winvalid-pch warning. TOVRA_PCH=OFF builds without them.
option(TOVRA_PCH "Reuse precompiled standard and test framework headers across the package targets" ON)
set(tovra_pch_std_headers
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstddef> <cstdint> <cstdlib> <cstring>
  <deque> <expected> <filesystem> <functional> <map> <memory> <mutex> <optional> <set> <span> <string>
  <string_view> <thread> <unordered_map> <utility> <vector>)

function(tovra_precompiled_headers)
  if(NOT TOVRA_PCH)
    return()
  endif()
  set(anchor ${CMAKE_BINARY_DIR}/tovra_pch_anchor.cc)
  if(NOT EXISTS ${anchor})
    file(WRITE ${anchor} "// The translation unit that carries the precompiled headers' targets.\n")
  endif()
  add_library(tovra_pch_std STATIC ${anchor})
  target_precompile_headers(tovra_pch_std PRIVATE ${tovra_pch_std_headers})
  if(TOVRA_BUILD_TESTS)
    add_library(tovra_pch_test STATIC ${anchor})
    target_link_libraries(tovra_pch_test PRIVATE GTest::gmock GTest::gtest)
    target_precompile_headers(tovra_pch_test PRIVATE ${tovra_pch_std_headers} <gmock/gmock.h> <gtest/gtest.h>)
  endif()
endfunction()

# target compiles with the precompiled headers of pch (when they are built).
function(tovra_reuse_precompiled target pch)
  if(TARGET ${pch})
    target_precompile_headers(${target} REUSE_FROM ${pch})
  endif()
endfunction()
