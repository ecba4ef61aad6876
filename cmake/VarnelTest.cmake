# varnel_add_test(<folder> <name> SOURCES ... LIBS ...)
# Builds one GoogleTest program and registers its cases as "<folder>.<Suite>.<Case>", so a
# folder's tests run alone with `ctest -R '^<folder>'`.
function(varnel_add_test folder name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} test_common GTest::gtest GTest::gtest_main
    Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    VARNEL_PYTHON="${VARNEL_PYTHON}" VARNEL_KDIG="${VARNEL_KDIG}"
    VARNEL_BIN_DIR="${VARNEL_PROGRAM_DIR}" VARNEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name} TEST_PREFIX "${folder}." DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT})
endfunction()
