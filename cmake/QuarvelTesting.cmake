find_package(GTest REQUIRED)
include(GoogleTest)

set(QUARVEL_FAKE_ENGINE_DIR ${CMAKE_BINARY_DIR}/tests/fake_engine/lib)

# quarvel_add_test(NAME SOURCES ... [LIBS ...] [FAKE_ENGINE] [TIMEOUT s])
# Builds a GoogleTest binary into build/tests/bin and registers its tests with
# ctest. FAKE_ENGINE links the fake engine library and puts its folder first
# on the run path, ahead of the real engine of the same soname.
function(quarvel_add_test name)
  cmake_parse_arguments(ARG "FAKE_ENGINE" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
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
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    # Tests read log lines; an operator's settings must not change them.
    PROPERTIES TIMEOUT ${ARG_TIMEOUT}
      ENVIRONMENT "QUARVEL_LOG_LEVEL=info;QUARVEL_LOG_FORMAT=text"
    DISCOVERY_TIMEOUT 60)
endfunction()
