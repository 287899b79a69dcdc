# The shared libraries every start would map and resolve, `tovrin --version`
# included, though most commands never call them:
# - {fmt} and toml++ are compiled into the program from the headers Debian
#   installs (base/fmt_compiled.cpp, cli/agent/toml_compiled.cpp); their
#   shared libraries are not linked.
# - md4c, libqrencode and libargon2 are loaded with dlopen on first use
#   (cli/tui/markdown/md4c_loading.cpp, cli/app/terminal/qrencode_loading.cpp,
#   cli/app/account/argon2_loading.cpp), as libcurl, GnuTLS and ngtcp2 are;
#   their targets give the headers only.
# Debian ships no static archive of fmt, toml++, md4c or libqrencode, and
# libargon2's clashes with libsodium's.

# {fmt}'s headers with the definitions its package gives them. FMT_SHARED only
# marks the declarations' visibility (the default here anyway); it is kept so
# that every unit compiles exactly as it did when the shared library was linked.
add_library(tovrin_fmt INTERFACE)
target_include_directories(tovrin_fmt SYSTEM INTERFACE $<TARGET_PROPERTY:fmt::fmt,INTERFACE_INCLUDE_DIRECTORIES>)
target_compile_definitions(tovrin_fmt INTERFACE $<TARGET_PROPERTY:fmt::fmt,INTERFACE_COMPILE_DEFINITIONS>)

foreach(prefix TOMLPP MD4C QRENCODE ARGON2)
  set_property(TARGET PkgConfig::${prefix} PROPERTY INTERFACE_LINK_LIBRARIES ${CMAKE_DL_LIBS})
  set_property(TARGET PkgConfig::${prefix} PROPERTY INTERFACE_LINK_OPTIONS "")
endforeach()

# The program links libstdc++ and libgcc into itself: resolving the few thousand
# C++ runtime symbols it uses was most of the loader's work at every start. No
# second C++ runtime can enter the process: what it links and loads besides is C
# (libcurl, GnuTLS, ngtcp2, md4c, libqrencode, libargon2 and what they need).
# The sanitizer and fuzz builds keep the shared runtime their own runtimes expect.
if(NOT TOVRIN_SANITIZE AND NOT TOVRIN_FUZZ)
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR}
                 CALL target_link_options tovrin PRIVATE -static-libstdc++ -static-libgcc)
endif()
