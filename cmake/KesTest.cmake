# kes_add_test(<module> [LIBS ...] [LABELS ...])
# Builds tests/<module>_test.cpp into the executable <module>_test and registers its cases with CTest.
# Every test program starts in private user folders under the build tree (tests/support/test_main.cpp):
# each case CTest runs gets its own HOME, XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME and
# XDG_RUNTIME_DIR, emptied when it starts, so cases of one program may run side by side.
include(GoogleTest)

add_library(kes_test_main STATIC ${CMAKE_SOURCE_DIR}/tests/support/test_main.cpp
            ${CMAKE_SOURCE_DIR}/tests/support/private_home.cpp)
target_compile_definitions(kes_test_main PRIVATE KES_BINARY_DIR="${CMAKE_BINARY_DIR}")
target_link_libraries(kes_test_main PUBLIC GTest::gtest PRIVATE kes_util kes_warnings)

# The same folders for a test that CTest runs as a script: put `kes-test-env <test name>` before
# the command (add_test(NAME x COMMAND kes-test-env x python3 ...)).
add_executable(kes-test-env ${CMAKE_SOURCE_DIR}/tests/support/private_home_run.cpp
               ${CMAKE_SOURCE_DIR}/tests/support/private_home.cpp)
target_compile_definitions(kes-test-env PRIVATE KES_BINARY_DIR="${CMAKE_BINARY_DIR}")
target_link_libraries(kes-test-env PRIVATE kes_warnings)

function(kes_add_test module)
  cmake_parse_arguments(arg "" "" "LIBS;LABELS;SOURCES" ${ARGN})
  set(exe ${module}_test)
  set(source ${CMAKE_SOURCE_DIR}/tests/${module}_test.cpp)
  if(NOT EXISTS ${source})
    message(WARNING "kes_add_test(${module}): ${source} does not exist (yet); skipped")
    return()
  endif()
  add_executable(${exe} ${source} ${arg_SOURCES})
  set_target_properties(${exe} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${exe} PRIVATE ${arg_LIBS} kes_test_main GTest::gmock kes_warnings)
  target_compile_definitions(${exe} PRIVATE
    KES_SOURCE_DIR="${CMAKE_SOURCE_DIR}" KES_BINARY_DIR="${CMAKE_BINARY_DIR}")
  set(props)
  if(arg_LABELS)
    # One label per module test set; gtest_discover_tests splits lists, so only one is taken.
    list(GET arg_LABELS 0 label)
    set(props PROPERTIES LABELS ${label})
    # A program under a real X server that stops answering fails within a quarter of an hour
    # instead of holding the suite for CTest's default 25 minutes.
    if(label STREQUAL "gui")
      list(APPEND props TIMEOUT 900)
    endif()
  endif()
  gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60 ${props})
endfunction()
