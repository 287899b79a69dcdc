// libqrencode loaded when the first QR symbol is made rather than at start. The
// functions the program calls are defined here and forwarded to the loaded
// library; when it can't be loaded, making a symbol fails as the library's own
// functions fail (no symbol, errno set), and the callers already say so.
#include <dlfcn.h>
#include <qrencode.h>

#include <cerrno>

#include "base/library_symbols.hpp"

namespace {

constexpr const char* kQrencodeLibrary = "libqrencode.so.4";

struct Qrencode {
  decltype(&QRinput_new2) input_new2 = nullptr;
  decltype(&QRinput_free) input_free = nullptr;
  decltype(&QRcode_encodeInput) encode_input = nullptr;
  decltype(&QRcode_encodeString) encode_string = nullptr;
  decltype(&QRcode_encodeData) encode_data = nullptr;
  decltype(&QRcode_free) code_free = nullptr;
  bool ok = false;
};

// Loaded once, by the first caller; the others wait for it. Never closed: the
// library lives as long as the process.
const Qrencode& qrencode() {
  static const Qrencode loaded = [] {
    Qrencode q;
    void* lib = ::dlopen(kQrencodeLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!lib) return q;
    q.ok = tovrin::library_symbol(lib, q.input_new2, "QRinput_new2") && tovrin::library_symbol(lib, q.input_free, "QRinput_free") &&
           tovrin::library_symbol(lib, q.encode_input, "QRcode_encodeInput") &&
           tovrin::library_symbol(lib, q.encode_string, "QRcode_encodeString") &&
           tovrin::library_symbol(lib, q.encode_data, "QRcode_encodeData") && tovrin::library_symbol(lib, q.code_free, "QRcode_free");
    return q;
  }();
  return loaded;
}

}  // namespace

extern "C" {

QRinput* QRinput_new2(int version, QRecLevel level) {
  if (!qrencode().ok) return errno = ENOSYS, nullptr;
  return qrencode().input_new2(version, level);
}

void QRinput_free(QRinput* input) {
  // An input exists only when the library made it.
  if (input) qrencode().input_free(input);
}

QRcode* QRcode_encodeInput(QRinput* input) {
  if (!qrencode().ok) return errno = ENOSYS, nullptr;
  return qrencode().encode_input(input);
}

QRcode* QRcode_encodeString(const char* string, int version, QRecLevel level, QRencodeMode hint, int casesensitive) {
  if (!qrencode().ok) return errno = ENOSYS, nullptr;
  return qrencode().encode_string(string, version, level, hint, casesensitive);
}

QRcode* QRcode_encodeData(int size, const unsigned char* data, int version, QRecLevel level) {
  if (!qrencode().ok) return errno = ENOSYS, nullptr;
  return qrencode().encode_data(size, data, version, level);
}

void QRcode_free(QRcode* qrcode) {
  if (qrcode) qrencode().code_free(qrcode);
}

}  // extern "C"
