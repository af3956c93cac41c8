# kes_add_test(<module> [LIBS ...] [LABELS ...])
# Builds tests/<module>_test.cpp into the executable <module>_test and registers its cases with CTest.
include(GoogleTest)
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
  target_link_libraries(${exe} PRIVATE ${arg_LIBS} GTest::gtest_main GTest::gmock kes_warnings)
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
