# Instrumented configurations, all off by default and all for clang:
#
#   -DQUARVEL_SANITIZER=address   AddressSanitizer (with LeakSanitizer) and
#                                 UndefinedBehaviorSanitizer; the first report
#                                 ends the process.
#   -DQUARVEL_SANITIZER=thread    ThreadSanitizer.
#   -DQUARVEL_BUILD_FUZZERS=ON    libFuzzer targets in fuzz/, everything built
#                                 with coverage, ASan and UBSan; with the
#                                 engine (libtorch cannot be instrumented)
#                                 with coverage alone.
#
# The sanitizers need -DQUARVEL_BUILD_ENGINE=OFF, which links the daemon to
# the fake engine.
# The flags go on everything this project compiles and links in that
# configuration. Debian's gRPC, protobuf and absl are not instrumented;
# tests/sanitizers/tsan.supp names only their frames.
#
# QUARVEL_SANITIZER_TEST_ENVIRONMENT holds the runtime settings every test
# gets through ctest; the daemons the tests start inherit them.

set(QUARVEL_SANITIZER "" CACHE STRING
  "Sanitizer build: empty, address (ASan + UBSan) or thread (TSan)")
set_property(CACHE QUARVEL_SANITIZER PROPERTY STRINGS "" address thread)
option(QUARVEL_BUILD_FUZZERS "Build the libFuzzer targets of fuzz/" OFF)

set(QUARVEL_SANITIZER_TEST_ENVIRONMENT "")
if(NOT QUARVEL_SANITIZER AND NOT QUARVEL_BUILD_FUZZERS)
  return()
endif()

if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "QUARVEL_SANITIZER and QUARVEL_BUILD_FUZZERS need clang "
    "(configure with CC=clang CXX=clang++)")
endif()
if(QUARVEL_SANITIZER AND QUARVEL_BUILD_FUZZERS)
  message(FATAL_ERROR "QUARVEL_BUILD_FUZZERS brings its own sanitizers; "
    "leave QUARVEL_SANITIZER empty")
endif()
if(QUARVEL_SANITIZER AND QUARVEL_BUILD_ENGINE)
  message(FATAL_ERROR "QUARVEL_SANITIZER needs -DQUARVEL_BUILD_ENGINE=OFF: "
    "the engine runs in libtorch, which is not instrumented")
endif()

# Without a symbolizer the reports show bare addresses.
find_program(QUARVEL_LLVM_SYMBOLIZER NAMES llvm-symbolizer llvm-symbolizer-14)
if(QUARVEL_LLVM_SYMBOLIZER)
  set(quarvel_symbolizer "external_symbolizer_path=${QUARVEL_LLVM_SYMBOLIZER}:")
endif()

# Frame pointers keep the stacks in reports (and LSan's allocation stacks)
# complete at -O2.
if(QUARVEL_BUILD_FUZZERS AND QUARVEL_BUILD_ENGINE)
  # The engine's target runs in libtorch: everything gets libFuzzer's
  # coverage alone, and a fault shows only as a crash, an abort or a failed
  # check. Only the fuzz targets link libFuzzer (fuzz/CMakeLists.txt).
  add_compile_options(-fsanitize=fuzzer-no-link -fno-omit-frame-pointer)
  return()
endif()

set(quarvel_common_flags -fno-omit-frame-pointer -fno-sanitize-recover=all)
if(QUARVEL_SANITIZER STREQUAL "address" OR QUARVEL_BUILD_FUZZERS)
  set(quarvel_sanitize address,undefined)
  # detect_leaks is LSan on exit; abort_on_error would lose the exit status
  # the tests read, so a report exits with ASan's default status 1. Neither
  # LSan nor UBSan needs a suppression: the daemon frees what it allocates
  # by the time it exits, and third-party code keeps nothing unreachable.
  set(QUARVEL_SANITIZER_TEST_ENVIRONMENT
    "ASAN_OPTIONS=${quarvel_symbolizer}detect_leaks=1:detect_stack_use_after_return=1:strict_init_order=1:check_initialization_order=1"
    "UBSAN_OPTIONS=${quarvel_symbolizer}print_stacktrace=1:halt_on_error=1")
elseif(QUARVEL_SANITIZER STREQUAL "thread")
  set(quarvel_sanitize thread)
  # second_deadlock_stack gives both stacks of a lock-order inversion;
  # ignore_noninstrumented_modules is explained in tsan.supp.
  set(QUARVEL_SANITIZER_TEST_ENVIRONMENT
    "TSAN_OPTIONS=${quarvel_symbolizer}halt_on_error=1:second_deadlock_stack=1:ignore_noninstrumented_modules=1:suppressions=${PROJECT_SOURCE_DIR}/tests/sanitizers/tsan.supp:print_suppressions=0")
else()
  message(FATAL_ERROR "QUARVEL_SANITIZER must be address or thread, "
    "not '${QUARVEL_SANITIZER}'")
endif()

if(QUARVEL_BUILD_FUZZERS)
  # Coverage instrumentation everywhere; only the fuzz targets link
  # libFuzzer's main (fuzz/CMakeLists.txt adds -fsanitize=fuzzer there).
  add_compile_options(-fsanitize=fuzzer-no-link,${quarvel_sanitize}
                      ${quarvel_common_flags})
else()
  add_compile_options(-fsanitize=${quarvel_sanitize} ${quarvel_common_flags})
endif()
add_link_options(-fsanitize=${quarvel_sanitize})
