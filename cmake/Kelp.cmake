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
# Writes the test files `ARGN` into batches of eight, each a file that includes its tests by their
# path below the source folder; sets `out` to the batch files. A batch is rewritten only when its
# list changes, so an unchanged tree rebuilds nothing.
function(kelp_test_batches out name)
  set(batches "")
  set(batch "")
  set(count 0)
  set(index 0)
  foreach(f ${ARGN})
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${f})
    string(APPEND batch "#include \"${rel}\"\n")
    math(EXPR count "${count} + 1")
    if(count EQUAL 8)
      set(file ${CMAKE_CURRENT_BINARY_DIR}/${name}_batch_${index}.cc)
      file(CONFIGURE OUTPUT ${file} CONTENT "// Generated: test files compiled together.\n${batch}" @ONLY)
      list(APPEND batches ${file})
      set(batch "")
      set(count 0)
      math(EXPR index "${index} + 1")
    endif()
  endforeach()
  if(count GREATER 0)
    set(file ${CMAKE_CURRENT_BINARY_DIR}/${name}_batch_${index}.cc)
    file(CONFIGURE OUTPUT ${file} CONTENT "// Generated: test files compiled together.\n${batch}" @ONLY)
    list(APPEND batches ${file})
  endif()
  set(${out} ${batches} PARENT_SCOPE)
endfunction()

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
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  # A sub-folder with a CMakeLists.txt of its own is another library.
  file(GLOB_RECURSE nested CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  foreach(n ${nested})
    get_filename_component(n ${n} DIRECTORY)
    list(FILTER all EXCLUDE REGEX "^${n}/")
    list(FILTER headers EXCLUDE REGEX "^${n}/")
  endforeach()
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

  kelp_check_includes(${lib} "${all};${headers}" "${K_DEPS}" "${K_PRIVATE_DEPS}" "${K_TEST_DEPS}")

  if(tests AND NOT KELP_FUZZ)
    if(KELP_UNITY)
      # Test files spend most of their compile time on the same headers (GoogleTest, Boost.JSON,
      # Asio): compiled a few at a time, each header is read once per batch. The batches name
      # their files relative to the source folder (CMake's own unity build writes absolute
      # paths), so a fresh clone elsewhere finds them in the compiler cache.
      kelp_test_batches(test_sources ${lib}_tests ${tests})
    else()
      set(test_sources ${tests})
    endif()
    add_executable(${lib}_tests ${test_sources})
    target_link_libraries(${lib}_tests PRIVATE ${lib} ${K_PRIVATE_DEPS} ${K_TEST_DEPS} kelp_testing GTest::gmock GTest::gtest_main)
    add_dependencies(${lib}_tests ${lib}_includes)
    if(KELP_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      # A fixture in a test file's anonymous namespace is one of the batch's: no fault.
      target_compile_options(${lib}_tests PRIVATE -Wno-subobject-linkage)
    endif()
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

# The folders a library's files may include from: its own, and those of the libraries it names,
# followed through what each of those shows in its headers (their DEPS). Recorded per library for
# the libraries above it; checked on every build by cmake/check_includes.cmake.
function(kelp_reach out)
  set(reach "")
  foreach(dep ${ARGN})
    if(dep MATCHES "^kelp_testing")
      list(APPEND reach testing)
    endif()
    get_property(dep_reach GLOBAL PROPERTY KELP_REACH_${dep})
    list(APPEND reach ${dep_reach})
  endforeach()
  list(REMOVE_DUPLICATES reach)
  set(${out} "${reach}" PARENT_SCOPE)
endfunction()

function(kelp_check_includes lib sources deps private_deps test_deps)
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  kelp_reach(public ${deps})
  list(PREPEND public ${folder})
  kelp_reach(private ${private_deps})
  list(PREPEND private ${public})
  kelp_reach(test ${test_deps} kelp_testing)
  list(PREPEND test ${private})
  set_property(GLOBAL PROPERTY KELP_REACH_${lib} ${public})
  set_property(GLOBAL APPEND PROPERTY KELP_LIBRARY_FOLDERS ${folder})

  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${lib}_includes.stamp)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DLIBRARY=${lib} -DFOLDERS_FILE=${PROJECT_BINARY_DIR}/kelp_library_folders.txt
            "-DPUBLIC_REACH=${public}" "-DPRIVATE_REACH=${private}" "-DTEST_REACH=${test}"
            "-DSOURCES=${sources}" -DSTAMP=${stamp} -P ${PROJECT_SOURCE_DIR}/cmake/check_includes.cmake
    DEPENDS ${sources} ${PROJECT_SOURCE_DIR}/cmake/check_includes.cmake ${PROJECT_BINARY_DIR}/kelp_library_folders.txt
    COMMENT "Checking what ${lib} includes" VERBATIM)
  add_custom_target(${lib}_includes DEPENDS ${stamp})
  add_dependencies(${lib} ${lib}_includes)
endfunction()

# Written once every library is known: the folders check_includes.cmake assigns headers to.
function(kelp_write_library_folders)
  get_property(folders GLOBAL PROPERTY KELP_LIBRARY_FOLDERS)
  list(APPEND folders testing)
  list(JOIN folders "\n" text)
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/kelp_library_folders.txt CONTENT "${text}\n")
endfunction()

# Suites that drive a browser or a desktop window. Each takes one of the few "display" slots that
# scripts/test.sh offers ctest, so a machine running many suites at once never has more than a
# couple of browsers competing for its cores (they time a page, a dialog, a window's close); and
# being the longest, they start first.
function(kelp_display_suite)
  set_tests_properties(${ARGN} PROPERTIES RESOURCE_GROUPS "display:1" COST 1000)
endfunction()
