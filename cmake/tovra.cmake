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
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${PKG_DEPS})
  endif()
  add_library(tovra::${name} ALIAS ${target})
  if(TOVRA_BUILD_TESTS AND PKG_TESTS)
    add_executable(${name}_test ${PKG_TESTS})
    target_link_libraries(${name}_test PRIVATE ${target} ${PKG_TEST_DEPS} tovra::testutil GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 60 TEST_FILTER "-${TOVRA_INSIDE_NETNS_TESTS}"
                         PROPERTIES TIMEOUT 120)
  endif()
endfunction()
