# nyx_area(NAME [DEPS target...])
# Builds every .cpp below src/NAME into the static library nyx_NAME. Public headers live in
# include/nyx/NAME; private headers next to the sources (included as "NAME/File.h").
set(NYX_AREAS "" CACHE INTERNAL "")
function(nyx_area name)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(nyx_${name} STATIC ${srcs})
  target_include_directories(nyx_${name}
    PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
           $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/src>
           $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/generated>)
  target_link_libraries(nyx_${name} PUBLIC ${A_DEPS} Threads::Threads)
  set_property(TARGET nyx_${name} PROPERTY LINK_INTERFACE_MULTIPLICITY 4)
  # Boost.Log's headers dominate compile time; most sources log.
  target_precompile_headers(nyx_${name} PRIVATE
    <boost/log/sources/severity_logger.hpp> <boost/log/trivial.hpp> <string> <vector> <memory>
    <mutex> <deque>)
  set(NYX_AREAS ${NYX_AREAS} nyx_${name} CACHE INTERNAL "")
endfunction()

# nyx_test(NAME SOURCES... [LIBS target...] [LABELS label...])
# One GoogleTest executable; every test in it becomes a CTest test. Label "threaded" marks the
# suites that the ThreadSanitizer build runs.
function(nyx_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_precompile_headers(${name} PRIVATE <gtest/gtest.h> <string> <vector> <memory>)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS "${T_LABELS}")
endfunction()
