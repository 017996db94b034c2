# Build settings shared by every library, and the one function that lays out a subsystem.

find_program(CCACHE ccache)
if(CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE})
endif()

find_program(MOLD mold)
if(MOLD)
  add_link_options(-fuse-ld=mold)
endif()

add_compile_options(-Wall -Wextra -Wno-unused-parameter)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # Boost headers trip these on g++ 12 without a real fault behind them.
  add_compile_options(-Wno-maybe-uninitialized -Wno-array-bounds -Wno-stringop-overflow -Wno-mismatched-new-delete)
endif()

if(KELP_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(KELP_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KELP_FUZZ needs clang")
  endif()
  # clang 14's function-type check cannot compile C++20 coroutines together with fuzzer coverage
  # ("Cannot represent a difference across sections").
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

set_property(GLOBAL PROPERTY KELP_BENCH_SOURCES "")
set_property(GLOBAL PROPERTY KELP_BENCH_LIBS "")

# kelp_library(<role> DEPS <libs...> [PRIVATE_DEPS <libs...>] [TEST_DEPS <libs...>])
# Sources: every *.cc below the folder; *_test.cc go into kelp_<role>_tests, *_fuzz.cc each
# become a libFuzzer target (fuzz builds only), *_bench.cc join the kelp_bench program, and each
# <name>_main.cc is a program named <name> with "_" written "-" (kelp_headless_main.cc:
# kelp-headless), linked to the library.
# DEPS are what the library's headers show (their include paths reach every user); PRIVATE_DEPS
# are used by its .cc files only: a static library still passes them on to the link, but their
# headers stay out of reach above it. The library's own tests, fuzzers and benchmarks see both.
function(kelp_library role)
  cmake_parse_arguments(K "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  set(srcs ${all})
  list(FILTER srcs EXCLUDE REGEX "_(test|fuzz|bench|main)\\.cc$")
  set(tests ${all})
  list(FILTER tests INCLUDE REGEX "_test\\.cc$")
  set(fuzzers ${all})
  list(FILTER fuzzers INCLUDE REGEX "_fuzz\\.cc$")
  set(benches ${all})
  list(FILTER benches INCLUDE REGEX "_bench\\.cc$")
  set(mains ${all})
  list(FILTER mains INCLUDE REGEX "_main\\.cc$")

  set(lib kelp_${role})
  if(srcs)
    add_library(${lib} STATIC ${srcs})
    target_include_directories(${lib} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${lib} PUBLIC ${K_DEPS})
    target_link_libraries(${lib} PRIVATE ${K_PRIVATE_DEPS})
  else()
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${lib} INTERFACE ${K_DEPS})
  endif()

  if(tests AND NOT KELP_FUZZ)
    add_executable(${lib}_tests ${tests})
    target_link_libraries(${lib}_tests PRIVATE ${lib} ${K_PRIVATE_DEPS} ${K_TEST_DEPS} kelp_testing GTest::gmock GTest::gtest_main)
    add_test(NAME ${role} COMMAND ${lib}_tests --gtest_brief=1)
    set_tests_properties(${role} PROPERTIES ENVIRONMENT "KELP_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  endif()

  if(KELP_FUZZ)
    foreach(f ${fuzzers})
      get_filename_component(name ${f} NAME_WE)
      add_executable(${name} ${f})
      target_link_libraries(${name} PRIVATE ${lib} ${K_PRIVATE_DEPS} ${K_TEST_DEPS})
      target_link_options(${name} PRIVATE -fsanitize=fuzzer)
      set_property(GLOBAL APPEND PROPERTY KELP_FUZZ_TARGETS ${name})
    endforeach()
  endif()

  if(NOT KELP_FUZZ)
    foreach(m ${mains})
      get_filename_component(name ${m} NAME_WE)
      string(REGEX REPLACE "_main$" "" name ${name})
      string(REPLACE "_" "-" name ${name})
      add_executable(${name} ${m})
      target_link_libraries(${name} PRIVATE ${lib} ${K_PRIVATE_DEPS})
    endforeach()
  endif()

  if(benches)
    set_property(GLOBAL APPEND PROPERTY KELP_BENCH_SOURCES ${benches})
    set_property(GLOBAL APPEND PROPERTY KELP_BENCH_LIBS ${lib} ${K_PRIVATE_DEPS} ${K_TEST_DEPS})
  endif()
endfunction()
