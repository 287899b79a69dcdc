# Libraries the program may link from their static archives: each shared library
# the loader maps costs every start, `tovrin --version` included. libargon2 stays
# shared: its archive and libsodium's both define Argon2's internal functions.
# Each imported target of pkg_check_modules is pointed at lib<name>.a where one
# is installed, with what the archive itself needs (the threads, libm).
set(TOVRIN_STATIC_ARCHIVES SODIUM UTF8PROC PCRE2 RE2 STB WEBP TREE_SITTER SECCOMP GUMBO)
foreach(prefix IN LISTS TOVRIN_STATIC_ARCHIVES)
  set(archives "")
  foreach(name IN LISTS ${prefix}_LIBRARIES)
    find_library(TOVRIN_ARCHIVE_${prefix}_${name} NAMES lib${name}.a HINTS ${${prefix}_LIBRARY_DIRS} NO_CACHE)
    if(NOT TOVRIN_ARCHIVE_${prefix}_${name})
      set(archives "")
      break()
    endif()
    list(APPEND archives ${TOVRIN_ARCHIVE_${prefix}_${name}})
  endforeach()
  if(archives)
    set_property(TARGET PkgConfig::${prefix} PROPERTY INTERFACE_LINK_LIBRARIES ${archives} Threads::Threads m)
  endif()
endforeach()
