# The headers every test program precompiles. One target makes them once and the suites reuse
# it: a header of its own for each of the fifty suites took a tenth of a clean build.
set(NYX_TEST_PCH_HEADERS <gtest/gtest.h> <string> <vector> <memory>)

# A suite whose own compile definitions or options could make the shared header differ from
# what it was made with (the compilers refuse it then) makes its own. Called once the whole
# project is read, when every suite has its final settings.
function(_nyx_test_pch name)
  foreach(property COMPILE_DEFINITIONS COMPILE_OPTIONS)
    get_target_property(mine ${name} ${property})
    get_target_property(shared nyx_test_pch ${property})
    if(NOT mine)
      set(mine "")
    endif()
    if(NOT shared)
      set(shared "")
    endif()
    if(NOT "${mine}" STREQUAL "${shared}")
      target_precompile_headers(${name} PRIVATE ${NYX_TEST_PCH_HEADERS})
      return()
    endif()
  endforeach()
  target_precompile_headers(${name} REUSE_FROM nyx_test_pch)
endfunction()

# nyx_test(NAME SOURCES... [LIBS target...] [LABELS label...])
# One GoogleTest executable; every test in it becomes a CTest test. Label "threaded" marks the
# suites that the ThreadSanitizer build runs.
function(nyx_test name)
  if(NOT TARGET nyx_test_pch)
    add_executable(nyx_test_pch EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/cmake/TestPch.cpp)
    target_link_libraries(nyx_test_pch PRIVATE GTest::gtest GTest::gmock GTest::gtest_main)
    target_precompile_headers(nyx_test_pch PRIVATE ${NYX_TEST_PCH_HEADERS})
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  # A deferred call reads its arguments when it runs: EVAL fixes the name now.
  cmake_language(EVAL CODE
    "cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]] CALL _nyx_test_pch [[${name}]])")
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
