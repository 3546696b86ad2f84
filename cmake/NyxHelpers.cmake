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
  # The ThreadSanitizer build makes only these (cmake --build ... --target nyx_threaded_suites).
  if("threaded" IN_LIST T_LABELS)
    if(NOT TARGET nyx_threaded_suites)
      add_custom_target(nyx_threaded_suites)
    endif()
    add_dependencies(nyx_threaded_suites ${name})
  endif()
endfunction()
