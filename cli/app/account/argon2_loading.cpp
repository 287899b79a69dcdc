// libargon2 loaded when the first passphrase key is derived rather than at start.
// It stays a shared library (its archive and libsodium's define the same internal
// functions); the two functions the program calls are defined here and forwarded
// to it. When it can't be loaded, deriving fails with an error code of our own,
// which `argon2_error_message` names.
#include <argon2.h>
#include <dlfcn.h>

#include "base/library_symbols.hpp"

namespace {

constexpr const char* kArgon2Library = "libargon2.so.1";
// Below every code of the library's own (they end at -35).
constexpr int kArgon2NotLoaded = -1000;

struct Argon2 {
  decltype(&argon2_hash) hash = nullptr;
  decltype(&argon2_error_message) error_message = nullptr;
  bool ok = false;
};

// Loaded once, by the first caller; the others wait for it. Never closed: the
// library lives as long as the process.
const Argon2& argon2_library() {
  static const Argon2 loaded = [] {
    Argon2 a;
    void* lib = ::dlopen(kArgon2Library, RTLD_NOW | RTLD_LOCAL);
    if (!lib) return a;
    a.ok = tovrin::library_symbol(lib, a.hash, "argon2_hash") &&
           tovrin::library_symbol(lib, a.error_message, "argon2_error_message");
    return a;
  }();
  return loaded;
}

}  // namespace

extern "C" {

int argon2_hash(const uint32_t t_cost, const uint32_t m_cost, const uint32_t parallelism, const void* pwd,
                const size_t pwdlen, const void* salt, const size_t saltlen, void* hash, const size_t hashlen,
                char* encoded, const size_t encodedlen, argon2_type type, const uint32_t version) {
  if (!argon2_library().ok) return kArgon2NotLoaded;
  return argon2_library().hash(t_cost, m_cost, parallelism, pwd, pwdlen, salt, saltlen, hash, hashlen, encoded,
                               encodedlen, type, version);
}

const char* argon2_error_message(int error_code) {
  if (error_code == kArgon2NotLoaded || !argon2_library().ok)
    return "The Argon2 library (libargon2.so.1) can't be loaded";
  return argon2_library().error_message(error_code);
}

}  // extern "C"
