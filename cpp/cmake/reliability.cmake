# Reliability builds: the libFuzzer target, the replay of its seed corpus and
# the allocation-failure injection driver. Included at the end of the
# top-level CMakeLists.txt, so ORVIK_SOURCES and the orvik target exist.
#
#   ORVIK_BUILD_FUZZERS  clang only: cpp/fuzz/fuzz_orvik, a libFuzzer
#                        program over the library sources compiled with
#                        coverage instrumentation (-fsanitize=fuzzer-no-link),
#                        plus the ctest "fuzz_seed_corpus" that runs every
#                        seed once.
#   ORVIK_FUZZ_REPLAY    any compiler, for sanitizer builds:
#                        cpp/fuzz/fuzz_orvik_replay, the same target with a
#                        plain main() that runs files given on its command
#                        line; registers "fuzz_seed_corpus_replay" so the gcc
#                        ASan and the TSan builds replay the corpus too.
#   ORVIK_FAILALLOC      cpp/failalloc/failalloc_driver: the library sources
#                        linked statically with every malloc, calloc, realloc
#                        and operator new routed (ld --wrap) through an
#                        allocator that fails the N-th allocation; registered
#                        as ctest "failalloc_omp<T>". Meant for an ASan build
#                        (LeakSanitizer proves that no failure path leaks).
#
# The library sources keep their own flags: fp-contract off, no fast math.

option(ORVIK_BUILD_FUZZERS "Build the libFuzzer target (clang)" OFF)
option(ORVIK_FUZZ_REPLAY "Build the fuzz target with a replay main() and test the seed corpus" OFF)
option(ORVIK_FAILALLOC "Build the allocation-failure injection driver" OFF)

set(ORVIK_FUZZ_DIR ${CMAKE_CURRENT_SOURCE_DIR}/cpp/fuzz)
set(ORVIK_FAILALLOC_DIR ${CMAKE_CURRENT_SOURCE_DIR}/cpp/failalloc)

# A static copy of the library for programs that instrument or wrap it.
function(orvik_add_static_copy name)
  add_library(${name} STATIC ${ORVIK_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE -ffp-contract=off -fno-fast-math ${ARGN})
  if(ORVIK_HAVE_OPENMP)
    target_link_libraries(${name} PUBLIC OpenMP::OpenMP_CXX)
  endif()
endfunction()

if(ORVIK_BUILD_FUZZERS OR ORVIK_FUZZ_REPLAY OR ORVIK_FAILALLOC)
  enable_testing()
endif()

# ------------------------------------------------------------------ fuzzing
if(ORVIK_BUILD_FUZZERS)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ORVIK_BUILD_FUZZERS needs clang (libFuzzer)")
  endif()
  # Edge coverage only inside the library: comparison tracing in the fit's
  # sorting and merging loops costs two thirds of the run time and guides
  # nothing the harness's own (traced) decoding does not.
  orvik_add_static_copy(orvik_fuzzlib -fsanitize=fuzzer-no-link
                        -fno-sanitize-coverage=trace-cmp)
  add_executable(fuzz_orvik ${ORVIK_FUZZ_DIR}/fuzz_orvik.cpp)
  target_compile_options(fuzz_orvik PRIVATE -ffp-contract=off -fsanitize=fuzzer)
  target_link_options(fuzz_orvik PRIVATE -fsanitize=fuzzer)
  target_link_libraries(fuzz_orvik PRIVATE orvik_fuzzlib)
  add_test(NAME fuzz_seed_corpus
    COMMAND fuzz_orvik -runs=0 ${ORVIK_FUZZ_DIR}/corpus)
  set_tests_properties(fuzz_seed_corpus PROPERTIES
    ENVIRONMENT "ASAN_OPTIONS=allocator_may_return_null=1:max_allocation_size_mb=512;OMP_NUM_THREADS=3;OMP_WAIT_POLICY=passive")
endif()

if(ORVIK_FUZZ_REPLAY)
  # The target reaches the lane fit's target choice, so it links the
  # library's sources, as the libFuzzer program does.
  orvik_add_static_copy(orvik_replaylib)
  add_executable(fuzz_orvik_replay ${ORVIK_FUZZ_DIR}/fuzz_orvik.cpp
                 ${ORVIK_FUZZ_DIR}/replay_main.cpp)
  target_compile_options(fuzz_orvik_replay PRIVATE -ffp-contract=off)
  target_link_libraries(fuzz_orvik_replay PRIVATE orvik_replaylib)
  if(ORVIK_HAVE_OPENMP)
    target_link_libraries(fuzz_orvik_replay PRIVATE OpenMP::OpenMP_CXX)
  endif()
  # The seeds with huge vertex counts need an allocator that refuses them
  # (a sanitizer's, capped here); a plain build would commit gigabytes.
  add_test(NAME fuzz_seed_corpus_replay
    COMMAND fuzz_orvik_replay ${ORVIK_FUZZ_DIR}/corpus ${ORVIK_FUZZ_DIR}/regress)
  set_tests_properties(fuzz_seed_corpus_replay PROPERTIES
    ENVIRONMENT "ASAN_OPTIONS=allocator_may_return_null=1:max_allocation_size_mb=512:detect_leaks=1;TSAN_OPTIONS=ignore_noninstrumented_modules=1:halt_on_error=1:allocator_may_return_null=1:max_allocation_size_mb=512;OMP_NUM_THREADS=3;OMP_WAIT_POLICY=passive")
endif()

# ------------------------------------------------ allocation-failure driver
if(ORVIK_FAILALLOC)
  orvik_add_static_copy(orvik_failalloc_lib)
  add_executable(failalloc_driver ${ORVIK_FAILALLOC_DIR}/failalloc.cpp
                 ${ORVIK_FAILALLOC_DIR}/failalloc_driver.cpp)
  target_include_directories(failalloc_driver PRIVATE ${ORVIK_FAILALLOC_DIR}
                             ${CMAKE_CURRENT_SOURCE_DIR}/cpp/tests)
  target_compile_options(failalloc_driver PRIVATE -ffp-contract=off)
  # Every allocation made from the library's objects (and the driver's)
  # goes through __wrap_<name>; the runtime's own allocations (libstdc++,
  # the OpenMP runtime, the sanitizer) are untouched.
  set(_wrapped malloc calloc realloc aligned_alloc posix_memalign
      _Znwm _Znam _ZnwmRKSt9nothrow_t _ZnamRKSt9nothrow_t
      _ZnwmSt11align_val_t _ZnamSt11align_val_t
      _ZnwmSt11align_val_tRKSt9nothrow_t _ZnamSt11align_val_tRKSt9nothrow_t)
  set(_wrap_flags "")
  foreach(sym ${_wrapped})
    list(APPEND _wrap_flags "LINKER:--wrap=${sym}")
  endforeach()
  target_link_options(failalloc_driver PRIVATE ${_wrap_flags})
  target_link_libraries(failalloc_driver PRIVATE orvik_failalloc_lib)
  if(ORVIK_HAVE_OPENMP)
    target_link_libraries(failalloc_driver PRIVATE OpenMP::OpenMP_CXX)
  endif()
  foreach(t 1 2 3)
    add_test(NAME failalloc_omp${t} COMMAND failalloc_driver)
    set_tests_properties(failalloc_omp${t} PROPERTIES
      ENVIRONMENT "OMP_NUM_THREADS=${t};OMP_WAIT_POLICY=passive;ASAN_OPTIONS=detect_leaks=1")
  endforeach()
endif()
