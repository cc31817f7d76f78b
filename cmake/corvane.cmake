# Build helpers shared by every module.
#
#   corvane_library(NAME SOURCES ... DEPS ...)      one static library per module directory;
#                                                   header-only when SOURCES is empty
#   corvane_test(NAME SOURCES ... DEPS ... [LABELS unit|e2e] [TIMEOUT s])
#                                                   a GoogleTest binary, every TEST a ctest entry
#   corvane_script_test(NAME COMMAND ... [LABELS e2e] [TIMEOUT s])
#                                                   a test driven by a script (kernel-peer tests)
#   corvane_benchmark(NAME SOURCES ... DEPS ...)    a Google Benchmark binary, never run by ctest
#   corvane_fuzzer(NAME SOURCES ... DEPS ...)       a libFuzzer target (fuzz preset only)

include(GoogleTest)

macro(corvane_find_dependencies)
  find_package(Threads REQUIRED)
  find_package(fmt REQUIRED)
  find_package(GTest REQUIRED)
  find_package(Boost 1.81 REQUIRED COMPONENTS json)
  find_package(Protobuf REQUIRED)
  find_package(OpenSSL REQUIRED)
  if(CORVANE_BENCH)
    find_package(benchmark REQUIRED)
  endif()
endmacro()

set(CORVANE_WARNINGS -Wall -Wextra)
# Warnings fail the build in the project's presets and CI only: a packager's plain build with
# another compiler release must not stop on a warning that release invents.
if(CORVANE_WERROR)
  list(APPEND CORVANE_WARNINGS -Werror)
endif()
# GCC 12 misreads Asio's coroutine frame allocator as a new/delete mismatch once it inlines it.
# (The tsan preset also turns off -Wtsan: GCC flags every std::atomic_thread_fence in Asio, which
# ThreadSanitizer does not model; the fences sit beside locks it does see.)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND CORVANE_WARNINGS -Wno-mismatched-new-delete)
endif()
# GCC 12 reports false maybe-uninitialized warnings inside libstdc++ (std::function, std::regex,
# std::optional) once sanitizers instrument the code; the release build keeps the warning.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_FLAGS MATCHES "-fsanitize")
  list(APPEND CORVANE_WARNINGS -Wno-maybe-uninitialized)
endif()

function(corvane_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(A_SOURCES)
    add_library(${name} STATIC ${A_SOURCES})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
    target_compile_options(${name} PRIVATE ${CORVANE_WARNINGS})
    target_link_libraries(${name} PUBLIC ${A_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
endfunction()

function(corvane_test name)
  if(CORVANE_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  target_compile_options(${name} PRIVATE ${CORVANE_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT}
    DISCOVERY_TIMEOUT 60)
endfunction()

function(corvane_script_test name)
  if(CORVANE_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "TIMEOUT" "COMMAND;LABELS" ${ARGN})
  if(NOT A_LABELS)
    set(A_LABELS e2e)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 600)
  endif()
  add_test(NAME ${name} COMMAND ${A_COMMAND} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "CORVANE_BUILD_DIR=${CMAKE_BINARY_DIR};CORVANE_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()

function(corvane_benchmark name)
  if(NOT CORVANE_BENCH OR CORVANE_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  target_compile_options(${name} PRIVATE ${CORVANE_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark Threads::Threads)
endfunction()

function(corvane_fuzzer name)
  if(NOT CORVANE_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  target_compile_options(${name} PRIVATE ${CORVANE_WARNINGS} -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${A_DEPS})
endfunction()
