# Project-wide compile settings and small helpers for tests, benchmarks and fuzz targets.

set(NIVRA_WARNINGS -Wall -Wextra -Wpedantic -Werror -Wshadow -Wnon-virtual-dtor -Wcast-align
    -Wimplicit-fallthrough)

if(NIVRA_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(NIVRA_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT NIVRA_SANITIZE STREQUAL "")
  message(FATAL_ERROR "NIVRA_SANITIZE must be empty, address or thread")
endif()
if(NIVRA_FUZZ)
  # Instrument every library for coverage; the fuzz executables add the libFuzzer driver.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# The repository root is the include root: #include "remote/signal.h".
include_directories(${PROJECT_SOURCE_DIR})

# nivra_library(NAME SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
function(nivra_library name)
  cmake_parse_arguments(A "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${NIVRA_WARNINGS})
  target_link_libraries(${name} PUBLIC ${A_PUBLIC_LIBS} PRIVATE ${A_PRIVATE_LIBS})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
endfunction()

# nivra_links_alone(LIBRARY): a program of every object of LIBRARY and nothing more than the
# libraries LIBRARY declares, built with everything else: the build fails when the library
# calls into one it does not declare (which a program using only part of it would not show).
function(nivra_links_alone library)
  add_executable(${library}_links_alone ${PROJECT_SOURCE_DIR}/cmake/links_alone.cpp)
  target_link_libraries(${library}_links_alone PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${library}>")
endfunction()

# nivra_test(NAME SOURCES ... LIBS ... [NO_BACKENDS] [LABELS ...] [TIMEOUT s] [ENV ...])
# One GoogleTest executable, registered with CTest as one test. Label "tsan" marks tests
# that share state between threads (they also run in the ThreadSanitizer build); "x11"
# needs a display; "e2e" drives the browser viewer. NO_BACKENDS: the platform factories have
# no default backend (the test puts its doubles in place), and no backend is linked.
function(nivra_test name)
  cmake_parse_arguments(A "NO_BACKENDS" "TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  if(A_NO_BACKENDS)
    set_target_properties(${name} PROPERTIES NIVRA_NO_BACKENDS ON)
  endif()
  target_compile_options(${name} PRIVATE ${NIVRA_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "${A_LABELS}"
                       ENVIRONMENT "NIVRA_SOURCE_DIR=${PROJECT_SOURCE_DIR};NIVRA_BUILD_DIR=${PROJECT_BINARY_DIR};${A_ENV}")
endfunction()

# nivra_bench(NAME SOURCES ... LIBS ...): a program that prints performance figures.
function(nivra_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT NIVRA_BENCH)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${NIVRA_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
endfunction()

# nivra_fuzz(NAME SOURCES ... LIBS ...): a libFuzzer target, built only with NIVRA_FUZZ.
function(nivra_fuzz name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT NIVRA_FUZZ)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${NIVRA_WARNINGS} -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  # Each target runs for a short, bounded time as a CTest test of the fuzz build, from its
  # seeds (<name>-seeds beside its source) and what earlier runs found (<name>-corpus, where
  # new inputs go); an input that fails is kept in <name>-artifacts.
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus)
  set(artifacts ${CMAKE_CURRENT_BINARY_DIR}/${name}-artifacts)
  file(MAKE_DIRECTORY ${corpus} ${artifacts})
  set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/${name}-seeds)
  if(NOT EXISTS ${seeds})
    set(seeds)
  endif()
  add_test(NAME ${name} COMMAND ${name} -max_total_time=${NIVRA_FUZZ_SECONDS} -timeout=10
           -rss_limit_mb=4096 -artifact_prefix=${artifacts}/ ${corpus} ${seeds})
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 600)
endfunction()
