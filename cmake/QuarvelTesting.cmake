find_package(GTest REQUIRED)
include(GoogleTest)

set(QUARVEL_FAKE_ENGINE_DIR ${CMAKE_BINARY_DIR}/tests/fake_engine/lib)

# The environment of every test: tests read log lines, so an operator's log
# settings must not change them; the sanitizer configurations add their
# runtime options.
set(QUARVEL_TEST_ENVIRONMENT
  QUARVEL_LOG_LEVEL=info QUARVEL_LOG_FORMAT=text
  ${QUARVEL_SANITIZER_TEST_ENVIRONMENT})

# quarvel_add_test(NAME SOURCES ... [LIBS ...] [FAKE_ENGINE] [TIMEOUT s]
#                  [LABELS ...] [RESOURCE_LOCK name])
# Builds a GoogleTest binary into build/tests/bin and registers its tests with
# ctest. FAKE_ENGINE links the fake engine library and puts its folder first
# on the run path, ahead of the real engine of the same soname. LABELS go on
# each of its tests (ctest -L selects them): "concurrency" marks the tests of
# locks, shutdown and signals that the ThreadSanitizer build runs.
# RESOURCE_LOCK keeps its tests from running beside other tests that name the
# same lock (ctest's property of that name).
function(quarvel_add_test name)
  cmake_parse_arguments(ARG "FAKE_ENGINE" "TIMEOUT;RESOURCE_LOCK" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock
                        GTest::gtest_main Threads::Threads)
  set(runpath "${CMAKE_BINARY_DIR}/lib")
  if(ARG_FAKE_ENGINE)
    target_link_libraries(${name} PRIVATE quarvel_fake_inference)
    set(runpath "${QUARVEL_FAKE_ENGINE_DIR};${runpath}")
  endif()
  set_target_properties(${name} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/bin
    INSTALL_RPATH "${runpath}")
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  # Every parameterised suite names its cases; NO_PRETTY_VALUES keeps the
  # printed parameter (often a dump of a struct's bytes) out of the names.
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    PROPERTIES TIMEOUT ${ARG_TIMEOUT}
    DISCOVERY_TIMEOUT 60
    NO_PRETTY_VALUES)
  # gtest_discover_tests flattens list-valued PROPERTIES, so an ENVIRONMENT
  # given there keeps only its first variable. Instead a ctest include file,
  # read after the one that defines the discovered tests, sets the lists on
  # ${name}_TESTS, the names that discovery recorded.
  set(properties_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake)
  file(WRITE ${properties_file}
    "if(DEFINED ${name}_TESTS)\n"
    "  set_tests_properties(\${${name}_TESTS} PROPERTIES\n"
    "    ENVIRONMENT [==[${QUARVEL_TEST_ENVIRONMENT}]==]\n"
    "    LABELS [==[${ARG_LABELS}]==]\n"
    "    RESOURCE_LOCK [==[${ARG_RESOURCE_LOCK}]==])\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${properties_file})
endfunction()
