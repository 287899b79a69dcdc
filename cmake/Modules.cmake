# One CMake library per source folder. Sources are globbed: every *.cpp in the
# folder (recursively) belongs to the library, every *_test.cpp to its test binary.
#
#   tovrin_module(NAME tovrin_base DEPS ... PCH <header> ... TEST_DEPS ... EXCLUDE main.cpp)
#
# Build speed: with TOVRIN_UNITY=ON (the default) each library and test binary
# compiles its sources in batches (unity builds), every library reuses
# tovrin_base's precompiled header and every test binary tovrin_testing's, so the
# heavy headers are parsed once per batch and compiled once per build. With OFF
# each source is its own unit and the PCH arguments below hold.
# A batch holds sources of one library or test binary, at most
# TOVRIN_UNITY_BATCH of them (TOVRIN_UNITY_TEST_BATCH in test binaries), in path
# order and split evenly, so most of a library's headers are parsed a few times
# per build rather than once per folder. Names local to a file (anonymous
# namespace, static, file-scope aliases) must differ from those of every other
# file of its library and from those the library's headers declare in the same
# namespace; nlohmann's type is `Json` (base/json.hpp), never `json`, which
# names the helpers' namespace.
option(TOVRIN_UNITY "compile each library and test binary in batches of sources" ON)
set(TOVRIN_UNITY_BATCH 32 CACHE STRING "most sources in one batch of a unity build")
set(TOVRIN_UNITY_TEST_BATCH 32 CACHE STRING "most sources in one batch of a test binary in a unity build")

# What the libraries' and the tests' precompiled headers hold: the standard and
# third-party headers most of the code includes, Asio's coroutine support among them,
# and nlohmann::json declared as compiled once in tovrin_base.
set(TOVRIN_LIBRARY_PCH
    <string> <string_view> <vector> <optional> <expected> <memory> <functional>
    <filesystem> <chrono> <map> <fmt/format.h> <nlohmann/json.hpp>
    ${PROJECT_SOURCE_DIR}/base/json_instances.hpp
    <boost/asio/awaitable.hpp> <boost/asio/any_io_executor.hpp> <boost/asio/co_spawn.hpp>
    <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp>)
set(TOVRIN_TEST_PCH ${TOVRIN_LIBRARY_PCH} <gtest/gtest.h> <gmock/gmock.h>)

# A test binary's precompiled header: tovrin_testing's in a unity build, else its own.
function(tovrin_test_pch target)
  if(TOVRIN_UNITY)
    target_precompile_headers(${target} REUSE_FROM tovrin_testing)
  else()
    target_precompile_headers(${target} PRIVATE ${ARGN})
  endif()
endfunction()

# Puts a target's C++ sources into unity batches of at most `size` sources.
function(tovrin_unity target size)
  if(NOT TOVRIN_UNITY)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  list(FILTER sources INCLUDE REGEX "\\.cpp$")
  list(SORT sources)
  list(LENGTH sources n)
  if(n EQUAL 0)
    return()
  endif()
  math(EXPR batches "(${n} + ${size} - 1) / ${size}")
  set(i 0)
  foreach(f IN LISTS sources)
    math(EXPR batch "${i} * ${batches} / ${n}")
    set_source_files_properties(${f} PROPERTIES UNITY_GROUP "b${batch}")
    math(EXPR i "${i} + 1")
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # In a batch every source is an included file, so g++ takes a coroutine frame
    # holding a file-local type for a header's class and warns.
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
  endif()
endfunction()

function(tovrin_module)
  cmake_parse_arguments(M "" "NAME" "DEPS;PRIVATE_DEPS;PCH;TEST_DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(srcs)
  set(tests)
  foreach(f IN LISTS all)
    get_filename_component(base ${f} NAME)
    if(base IN_LIST M_EXCLUDE)
      continue()
    elseif(base MATCHES "_test\\.cpp$")
      list(APPEND tests ${f})
    else()
      list(APPEND srcs ${f})
    endif()
  endforeach()

  if(srcs)
    add_library(${M_NAME} STATIC ${srcs})
    target_include_directories(${M_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${M_NAME} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
    if(TOVRIN_UNITY AND M_NAME STREQUAL "tovrin_base")
      target_precompile_headers(${M_NAME} PRIVATE ${TOVRIN_LIBRARY_PCH})
    elseif(TOVRIN_UNITY)
      target_precompile_headers(${M_NAME} REUSE_FROM tovrin_base)
    elseif(M_PCH)
      target_precompile_headers(${M_NAME} PRIVATE ${M_PCH})
    endif()
    tovrin_unity(${M_NAME} ${TOVRIN_UNITY_BATCH})
  else()
    add_library(${M_NAME} INTERFACE)
    target_include_directories(${M_NAME} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${M_NAME} INTERFACE ${M_DEPS})
  endif()

  if(tests)
    set(t ${M_NAME}_tests)
    add_executable(${t} ${tests})
    target_link_libraries(${t} PRIVATE ${M_NAME} ${M_PRIVATE_DEPS} ${M_TEST_DEPS}
                          tovrin_testing GTest::gmock GTest::gtest_main)
    tovrin_test_pch(${t} <gtest/gtest.h> <gmock/gmock.h> <string> <vector>)
    tovrin_unity(${t} ${TOVRIN_UNITY_TEST_BATCH})
    gtest_discover_tests(${t} DISCOVERY_MODE PRE_TEST
                         PROPERTIES ENVIRONMENT "TOVRIN_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  endif()
endfunction()

# The test tree's helper programs (stand-ins the tests start, second copies of
# the program) link nearly the whole program each; they are linked without
# their symbol tables in Debug, which keeps the test tree about half a gigabyte
# smaller. A sanitizer build keeps them for its reports.
function(tovrin_strip_test_program target)
  if(NOT TOVRIN_SANITIZE)
    target_link_options(${target} PRIVATE $<$<CONFIG:Debug>:-s>)
  endif()
endfunction()
