# Shared build settings and helpers for every component.

set(CORVANE_WARNINGS -Wall -Wextra -Wpedantic -Wnon-virtual-dtor
    -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND CORVANE_WARNINGS -Wshadow=local)
endif()
if(CORVANE_WERROR)
  list(APPEND CORVANE_WARNINGS -Werror)
endif()

if(CORVANE_SANITIZE)
  add_compile_options(-fsanitize=${CORVANE_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${CORVANE_SANITIZE})
  # With sanitizer instrumentation GCC 12 inlines the aligned_alloc of Asio's coroutine frames
  # into many more callers and pairs it with their sized delete: a false mismatch report in
  # every coroutine user. AddressSanitizer checks real mismatches at run time.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    list(APPEND CORVANE_WARNINGS -Wno-mismatched-new-delete)
  endif()
endif()

# Asio and Beast are compiled once, in src/rt/asio_impl.cpp.
add_compile_definitions(BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION
                        BOOST_ASIO_NO_DEPRECATED BOOST_JSON_NO_LIB BOOST_URL_NO_LIB)

# Adds every immediate subdirectory of DIR that has a CMakeLists.txt.
function(corvane_add_subdirectories dir)
  file(GLOB children LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/${dir}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# Compiles TARGET's files as one unit per batch of files (CMake's unity build): files that
# share most of their headers and template instances (codecs, coroutines, pybind11, GoogleTest)
# then parse and instantiate them once per unit, not once per file. The files are included by
# the generated unit, so GCC would take their anonymous-namespace types for a header's.
function(corvane_unity_build target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# corvane_library(<name> SOURCES ... [DEPS ...]): one static library per component.
# Headers are included as "<component>/<file>.hpp" relative to src/.
function(corvane_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${CORVANE_WARNINGS})
  # The fuzz targets' coverage reaches into the libraries; test sources need none of it.
  if(CORVANE_FUZZ)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  corvane_unity_build(${name})
endfunction()

# The test binaries that need no simulator, network or threads of their own: CI runs them
# under the sanitizers (`ctest -L fast`, built by the target `corvane_fast_tests`).
set(CORVANE_FAST_TESTS wire_tests schema_tests requests_tests responses_tests shared_tests
    recipe_dto_tests external_models_tests images_tests model_ops_tests shared_tracing_tests
    kestrali_h2_tests)
if(CORVANE_TESTS AND NOT TARGET corvane_fast_tests)
  add_custom_target(corvane_fast_tests)
endif()

# Test code is compiled at -O1 in optimised builds (the libraries it tests keep the preset's
# flags): far less compile time than -O2 for code whose speed matters little.
function(corvane_test_optimization target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:-O1>)
  # GCC 12 at -O1 reports two false positives in inlined library code: the aligned_alloc of
  # Asio's coroutine frames paired with their sized delete (as in the sanitizer builds), and
  # an overflow in std::vector's range insert of a 4-byte value.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE
      "$<$<CONFIG:RelWithDebInfo,Release>:-Wno-mismatched-new-delete;-Wno-stringop-overflow>")
  endif()
endfunction()

# corvane_test(<name> SOURCES ... [DEPS ...] [NO_UNITY]): one GoogleTest binary, registered with
# CTest.
function(corvane_test name)
  cmake_parse_arguments(ARG "NO_UNITY" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${CORVANE_WARNINGS})
  target_compile_definitions(${name} PRIVATE CORVANE_TEST_DATA_DIR="${CMAKE_SOURCE_DIR}/tests/data")
  # Shared helpers: #include "support/<file>.hpp".
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  corvane_test_optimization(${name})
  if(NOT ARG_NO_UNITY)
    corvane_unity_build(${name})
  endif()
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
  if(name IN_LIST CORVANE_FAST_TESTS)
    set_tests_properties(${name} PROPERTIES LABELS fast)
    add_dependencies(corvane_fast_tests ${name})
  endif()
endfunction()

# corvane_fuzzer(<name> SOURCES ... [DEPS ...]): a libFuzzer target (clang only). The target
# corvane_fuzzers builds them all and only what they link: this clang cannot compile the
# coroutine sources with fuzzing instrumentation.
if(CORVANE_FUZZ AND NOT TARGET corvane_fuzzers)
  add_custom_target(corvane_fuzzers)
endif()
function(corvane_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  add_dependencies(corvane_fuzzers ${name})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
endfunction()
