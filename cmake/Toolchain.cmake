# Compiler launcher, linker and warning flags shared by every target.
include(CheckLinkerFlag)

find_program(TOVRIN_CCACHE ccache)
if(TOVRIN_CCACHE)
  # PCH builds are only cacheable with these sloppiness settings.
  set(CMAKE_CXX_COMPILER_LAUNCHER
      ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      ${TOVRIN_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${CMAKE_CXX_COMPILER_LAUNCHER})
endif()

check_linker_flag(CXX "-fuse-ld=mold" TOVRIN_HAVE_MOLD)
if(TOVRIN_HAVE_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

# Every unit is compiled with -pthread (which defines _REENTRANT): RE2's flags bring it
# into the agent's units, and a precompiled header is only used by units whose defines
# match the ones it was made with.
add_compile_options(-pthread)

# Each function of a release build is its own section, so that the program's link can
# put the ones a short command runs together (cli/app/CMakeLists.txt).
add_compile_options($<$<CONFIG:Release>:-ffunction-sections>)

# Designated initialisers leave the rest of a declared record at its defaults on purpose.
add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 warns falsely on coroutine frames.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-mismatched-new-delete>)
  if(TOVRIN_CCACHE)
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fpch-preprocess>)
  endif()
endif()

option(TOVRIN_SANITIZE "Build with ASan and UBSan" OFF)
if(TOVRIN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
