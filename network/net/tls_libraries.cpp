#include "network/net/tls_libraries.hpp"

#include <dlfcn.h>

namespace tovrin::net {
namespace {

template <class F>
bool tls_resolve(void* const (&libraries)[3], F& fn, const char* name) {
  for (void* library : libraries) {
    if (!library) continue;
    if (void* found = ::dlsym(library, name)) {
      fn = reinterpret_cast<F>(found);
      return true;
    }
  }
  return false;
}

TlsLibraries tls_load() {
  TlsLibraries t;
  // Never closed: they live as long as the process. RTLD_GLOBAL lets ngtcp2's
  // GnuTLS half find GnuTLS's symbols.
  void* const libraries[3] = {::dlopen("libgnutls.so.30", RTLD_NOW | RTLD_GLOBAL),
                              ::dlopen("libngtcp2.so.9", RTLD_NOW | RTLD_GLOBAL),
                              ::dlopen("libngtcp2_crypto_gnutls.so.2", RTLD_NOW | RTLD_GLOBAL)};
  if (!libraries[0] || !libraries[1] || !libraries[2]) return t;
  bool ok = true;
#define TOVRIN_NET_TLS_RESOLVE(name) ok = tls_resolve(libraries, t.name, #name) && ok;
  TOVRIN_NET_TLS_FUNCTIONS(TOVRIN_NET_TLS_RESOLVE)
#undef TOVRIN_NET_TLS_RESOLVE
  gnutls_free_function* deallocator = nullptr;
  ok = tls_resolve(libraries, deallocator, "gnutls_free") && ok;
  if (deallocator) t.gnutls_free = *deallocator;
  t.loaded = ok && t.gnutls_free;
  return t;
}

}  // namespace

const TlsLibraries& tls_lib() {
  static const TlsLibraries loaded = tls_load();
  return loaded;
}

}  // namespace tovrin::net
