// Functions of a library the program loads on first use (dlopen) rather than at
// start, looked up by name.
#pragma once

#include <dlfcn.h>

namespace tovrin {

/// Sets `fn` to the loaded library's function `name`; false when it has none.
template <class F>
bool library_symbol(void* library, F& fn, const char* name) {
  fn = reinterpret_cast<F>(::dlsym(library, name));
  return fn != nullptr;
}

}  // namespace tovrin
