// Web addresses through libcurl's URL parser (CURLU), written back in one form.
#include "cli/agent/fetch/web_url.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>

#include "base/text.hpp"

namespace tovrin::agent::fetch {
namespace {

struct UrlHandleFree {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlHandleFree>;

// One part of a parsed address; none when the address has no such part.
std::optional<std::string> web_url_part(CURLU* h, CURLUPart part) {
  char* out = nullptr;
  if (curl_url_get(h, part, &out, 0) != CURLUE_OK || !out) return std::nullopt;
  std::string text(out);
  curl_free(out);
  return text;
}

std::optional<WebUrl> web_url_from_handle(CURLU* h) {
  std::optional<std::string> scheme = web_url_part(h, CURLUPART_SCHEME);
  std::optional<std::string> host = web_url_part(h, CURLUPART_HOST);
  if (!scheme) return std::nullopt;
  WebUrl u;
  u.scheme = ascii_lower(*scheme);
  std::string name = host.value_or("");
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  u.host = ascii_lower(name);
  u.path = web_url_part(h, CURLUPART_PATH).value_or("/");
  if (u.path.empty()) u.path = "/";
  if (auto q = web_url_part(h, CURLUPART_QUERY)) {
    u.query = *q;
    u.has_query = true;
  }
  if (auto f = web_url_part(h, CURLUPART_FRAGMENT)) {
    u.fragment = *f;
    u.has_fragment = true;
  }
  u.has_user = web_url_part(h, CURLUPART_USER).has_value() || web_url_part(h, CURLUPART_PASSWORD).has_value();
  if (auto p = web_url_part(h, CURLUPART_PORT)) {
    const unsigned n = unsigned(std::stoul(*p));
    const bool is_default = (u.scheme == "http" && n == 80) || (u.scheme == "https" && n == 443);
    if (!is_default) u.port = n;
  }
  return u;
}

}  // namespace

std::string address_without_fragment(const WebUrl& address) {
  std::string out = address.scheme + "://";
  if (address.host.find(':') != std::string::npos) out += "[" + address.host + "]";
  else out += address.host;
  if (address.port) out += fmt::format(":{}", *address.port);
  out += address.path;
  if (address.has_query) out += "?" + address.query;
  return out;
}

std::string WebUrl::text() const {
  std::string out = address_without_fragment(*this);
  if (has_fragment) out += "#" + fragment;
  return out;
}

unsigned WebUrl::port_or_default() const {
  if (port) return *port;
  return scheme == "http" ? 80u : 443u;
}

std::string url_percent_encode_raw(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (c <= 0x20 || c >= 0x7f) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += char(c);
    }
  }
  return out;
}

std::optional<WebUrl> url_resolve(std::string_view base, std::string_view reference) {
  UrlHandle h(curl_url());
  if (!h) return std::nullopt;
  const unsigned flags = CURLU_NON_SUPPORT_SCHEME;
  if (!base.empty()) {
    const std::string b = url_percent_encode_raw(trim_white_space(base));
    if (curl_url_set(h.get(), CURLUPART_URL, b.c_str(), flags) != CURLUE_OK) return std::nullopt;
  }
  std::string r = url_percent_encode_raw(trim_white_space(reference));
  // Browsers read backslashes in a web address as slashes.
  for (char& c : r) {
    if (c == '?' || c == '#') break;
    if (c == '\\') c = '/';
  }
  if (r.empty()) {
    if (base.empty()) return std::nullopt;
    return web_url_from_handle(h.get());
  }
  if (curl_url_set(h.get(), CURLUPART_URL, r.c_str(), flags) != CURLUE_OK) return std::nullopt;
  return web_url_from_handle(h.get());
}

std::optional<WebUrl> url_parse(std::string_view text) { return url_resolve("", text); }

std::optional<std::string> address_without_password_and_query(std::string_view text) {
  UrlHandle h(curl_url());
  if (!h) return std::nullopt;
  const std::string typed(text);
  if (curl_url_set(h.get(), CURLUPART_URL, typed.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  if (curl_url_set(h.get(), CURLUPART_PASSWORD, nullptr, 0) != CURLUE_OK ||
      curl_url_set(h.get(), CURLUPART_QUERY, nullptr, 0) != CURLUE_OK)
    return std::nullopt;
  return web_url_part(h.get(), CURLUPART_URL);
}

std::string address_without_fragment(std::string_view text) {
  if (std::optional<WebUrl> u = url_parse(text)) return address_without_fragment(*u);
  return std::string(text.substr(0, text.find('#')));
}

}  // namespace tovrin::agent::fetch
