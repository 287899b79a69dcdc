// libcurl loaded when the HTTP client first uses it, not at start: libcurl and the
// libraries it needs are most of what the dynamic loader would otherwise map and
// resolve before every command, also those that never make a request. The functions
// the client calls are defined here and forwarded to the loaded library; when it can't
// be loaded they fail as libcurl itself fails (no handle, CURLE_FAILED_INIT).
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>

#include "base/library_symbols.hpp"

namespace {

constexpr const char* kLibrary = "libcurl.so.4";

struct Curl {
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_pause) easy_pause = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
  decltype(&curl_multi_init) multi_init = nullptr;
  decltype(&curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&curl_multi_setopt) multi_setopt = nullptr;
  decltype(&curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&curl_multi_socket_action) multi_socket_action = nullptr;
  decltype(&curl_multi_info_read) multi_info_read = nullptr;
  decltype(&curl_multi_strerror) multi_strerror = nullptr;
  decltype(&curl_url) url = nullptr;
  decltype(&curl_url_cleanup) url_cleanup = nullptr;
  decltype(&curl_url_set) url_set = nullptr;
  decltype(&curl_url_get) url_get = nullptr;
  decltype(&curl_free) free = nullptr;
  bool ok = false;
};

Curl load() {
  Curl c;
  // Never closed: the library lives as long as the process.
  void* lib = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!lib) return c;
  c.ok = tovrin::library_symbol(lib, c.global_init, "curl_global_init") && tovrin::library_symbol(lib, c.easy_init, "curl_easy_init") &&
         tovrin::library_symbol(lib, c.easy_cleanup, "curl_easy_cleanup") && tovrin::library_symbol(lib, c.easy_setopt, "curl_easy_setopt") &&
         tovrin::library_symbol(lib, c.easy_getinfo, "curl_easy_getinfo") && tovrin::library_symbol(lib, c.easy_pause, "curl_easy_pause") &&
         tovrin::library_symbol(lib, c.easy_strerror, "curl_easy_strerror") && tovrin::library_symbol(lib, c.slist_append, "curl_slist_append") &&
         tovrin::library_symbol(lib, c.slist_free_all, "curl_slist_free_all") && tovrin::library_symbol(lib, c.multi_init, "curl_multi_init") &&
         tovrin::library_symbol(lib, c.multi_cleanup, "curl_multi_cleanup") && tovrin::library_symbol(lib, c.multi_setopt, "curl_multi_setopt") &&
         tovrin::library_symbol(lib, c.multi_add_handle, "curl_multi_add_handle") &&
         tovrin::library_symbol(lib, c.multi_remove_handle, "curl_multi_remove_handle") &&
         tovrin::library_symbol(lib, c.multi_socket_action, "curl_multi_socket_action") &&
         tovrin::library_symbol(lib, c.multi_info_read, "curl_multi_info_read") &&
         tovrin::library_symbol(lib, c.multi_strerror, "curl_multi_strerror") && tovrin::library_symbol(lib, c.url, "curl_url") &&
         tovrin::library_symbol(lib, c.url_cleanup, "curl_url_cleanup") && tovrin::library_symbol(lib, c.url_set, "curl_url_set") &&
         tovrin::library_symbol(lib, c.url_get, "curl_url_get") && tovrin::library_symbol(lib, c.free, "curl_free");
  return c;
}

// Loaded once, by the first caller; the others wait for it.
const Curl& curl() {
  static const Curl loaded = load();
  return loaded;
}

// An option's one argument, read as the type its number says (curl's own rule:
// longs below 10000, then object pointers, function pointers, curl_off_t, blobs).
template <class Call>
auto with_option_argument(int option, va_list args, Call call) {
  if (option < CURLOPTTYPE_OBJECTPOINT) return call(va_arg(args, long));
  if (option < CURLOPTTYPE_FUNCTIONPOINT) return call(va_arg(args, void*));
  if (option < CURLOPTTYPE_OFF_T) return call(va_arg(args, void (*)()));
  if (option < CURLOPTTYPE_BLOB) return call(va_arg(args, curl_off_t));
  return call(va_arg(args, void*));
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) { return curl().ok ? curl().global_init(flags) : CURLE_FAILED_INIT; }

CURL* curl_easy_init() { return curl().ok ? curl().easy_init() : nullptr; }

void curl_easy_cleanup(CURL* easy) {
  if (curl().ok) curl().easy_cleanup(easy);
}

CURLcode curl_easy_setopt(CURL* easy, CURLoption option, ...) {
  if (!curl().ok) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  CURLcode code = with_option_argument(option, args, [&](auto value) { return curl().easy_setopt(easy, option, value); });
  va_end(args);
  return code;
}

CURLcode curl_easy_getinfo(CURL* easy, CURLINFO info, ...) {
  if (!curl().ok) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  void* out = va_arg(args, void*);  // every query writes through one pointer
  va_end(args);
  return curl().easy_getinfo(easy, info, out);
}

CURLcode curl_easy_pause(CURL* easy, int bitmask) { return curl().ok ? curl().easy_pause(easy, bitmask) : CURLE_FAILED_INIT; }

const char* curl_easy_strerror(CURLcode code) {
  return curl().ok ? curl().easy_strerror(code) : "libcurl (libcurl.so.4) can't be loaded";
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  return curl().ok ? curl().slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (curl().ok) curl().slist_free_all(list);
}

CURLU* curl_url() { return curl().ok ? curl().url() : nullptr; }

void curl_url_cleanup(CURLU* handle) {
  if (curl().ok) curl().url_cleanup(handle);
}

CURLUcode curl_url_set(CURLU* handle, CURLUPart part, const char* content, unsigned int flags) {
  return curl().ok ? curl().url_set(handle, part, content, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_get(CURLU* handle, CURLUPart part, char** content, unsigned int flags) {
  return curl().ok ? curl().url_get(handle, part, content, flags) : CURLUE_OUT_OF_MEMORY;
}

void curl_free(void* p) {
  if (curl().ok) curl().free(p);
}

CURLM* curl_multi_init() { return curl().ok ? curl().multi_init() : nullptr; }

CURLMcode curl_multi_cleanup(CURLM* multi) { return curl().ok ? curl().multi_cleanup(multi) : CURLM_BAD_HANDLE; }

CURLMcode curl_multi_setopt(CURLM* multi, CURLMoption option, ...) {
  if (!curl().ok) return CURLM_BAD_HANDLE;
  va_list args;
  va_start(args, option);
  CURLMcode code =
      with_option_argument(option, args, [&](auto value) { return curl().multi_setopt(multi, option, value); });
  va_end(args);
  return code;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* easy) {
  return curl().ok ? curl().multi_add_handle(multi, easy) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* easy) {
  return curl().ok ? curl().multi_remove_handle(multi, easy) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_socket_action(CURLM* multi, curl_socket_t s, int ev_bitmask, int* running_handles) {
  return curl().ok ? curl().multi_socket_action(multi, s, ev_bitmask, running_handles) : CURLM_BAD_HANDLE;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* msgs_in_queue) {
  return curl().ok ? curl().multi_info_read(multi, msgs_in_queue) : nullptr;
}

const char* curl_multi_strerror(CURLMcode code) {
  return curl().ok ? curl().multi_strerror(code) : "libcurl (libcurl.so.4) can't be loaded";
}

}  // extern "C"
