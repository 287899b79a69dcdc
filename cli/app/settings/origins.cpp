// URL origins by the URL standard's parsing of scheme, authority and host, and the
// list of the central server's origins.
#include "cli/app/settings/origins.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>

#include <fmt/format.h>

namespace tovrin::app {

bool url_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

std::string url_input_cleaned(std::string_view in) {
  auto edge = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!in.empty() && edge(in.front())) in.remove_prefix(1);
  while (!in.empty() && edge(in.back())) in.remove_suffix(1);
  std::string out;
  for (char c : in)
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  return out;
}

namespace {

bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

int hex_value(char c) {
  if (digit(c)) return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool forbidden_host_char(char c) {
  static constexpr std::string_view kForbidden = std::string_view(" #/:<>?@[\\]^|\0", 14);
  return kForbidden.find(c) != std::string_view::npos;
}

bool forbidden_domain_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return forbidden_host_char(c) || u <= 0x1f || c == '%' || u == 0x7f;
}

std::optional<std::string> percent_decoded(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && hex_value(in[i + 1]) >= 0 && hex_value(in[i + 2]) >= 0) {
      out += char(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

// One IPv4 part: 0x… hexadecimal, a leading 0 octal, else decimal.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    int d = hex_value(c);
    if (d < 0 || unsigned(d) >= radix) return std::nullopt;
    v = v * radix + unsigned(d);
    if (v > 0xFFFFFFFFull * 256) return std::nullopt;  // far past any valid part
  }
  return v;
}

std::vector<std::string_view> dot_parts(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  return parts;
}

bool ends_in_number(std::string_view host) {
  auto parts = dot_parts(host);
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), digit)) return true;
  return ipv4_number(last).has_value();
}

std::optional<std::string> ipv4_host(std::string_view host) {
  auto parts = dot_parts(host);
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (address >> 24) & 255, (address >> 16) & 255, (address >> 8) & 255, address & 255);
}

// The URL standard's IPv6 parser: eight 16-bit pieces, "::" once, an IPv4 tail.
std::optional<std::array<std::uint16_t, 8>> ipv6_pieces(std::string_view in) {
  std::array<std::uint16_t, 8> a{};
  std::size_t piece = 0, p = 0;
  std::optional<std::size_t> compress;
  auto at = [&](std::size_t i) { return i < in.size() ? in[i] : '\0'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (p < in.size()) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0, length = 0;
    while (length < 4 && hex_value(at(p)) >= 0) {
      value = value * 16 + unsigned(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0 || piece > 6) return std::nullopt;
      p -= length;
      int seen = 0;
      while (p < in.size()) {
        if (seen > 0) {
          if (at(p) != '.' || seen >= 4) return std::nullopt;
          ++p;
        }
        if (!digit(at(p))) return std::nullopt;
        int v = -1;
        while (digit(at(p))) {
          if (v == 0) return std::nullopt;
          v = (v < 0 ? 0 : v * 10) + (at(p) - '0');
          if (v > 255) return std::nullopt;
          ++p;
        }
        a[piece] = std::uint16_t(a[piece] * 0x100 + v);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (p >= in.size()) return std::nullopt;
    } else if (p < in.size()) {
      return std::nullopt;
    }
    a[piece++] = std::uint16_t(value);
  }
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[piece], a[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return a;
}

std::string ipv6_text(const std::array<std::uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces is written "::".
  std::size_t best = 8, best_len = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best_len) best = i, best_len = j - i;
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best) {
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    out += fmt::format("{:x}", a[i]);
    if (i != 7) out += ':';
  }
  return out + "]";
}

std::optional<std::string> special_host(std::string_view in) {
  if (in.empty()) return std::nullopt;
  if (in.front() == '[') {
    if (in.back() != ']') return std::nullopt;
    auto pieces = ipv6_pieces(in.substr(1, in.size() - 2));
    if (!pieces) return std::nullopt;
    return ipv6_text(*pieces);
  }
  auto decoded = percent_decoded(in);
  std::string domain;
  for (char c : *decoded) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    domain += lower(c);
  }
  if (domain.empty() || std::any_of(domain.begin(), domain.end(), forbidden_domain_char)) return std::nullopt;
  if (ends_in_number(domain)) return ipv4_host(domain);
  return domain;
}

std::optional<std::string> opaque_host(std::string_view in) {
  if (!in.empty() && in.front() == '[') {
    if (in.back() != ']') return std::nullopt;
    auto pieces = ipv6_pieces(in.substr(1, in.size() - 2));
    if (!pieces) return std::nullopt;
    return ipv6_text(*pieces);
  }
  if (std::any_of(in.begin(), in.end(), forbidden_host_char)) return std::nullopt;
  std::string out;
  for (char c : in) {
    const auto u = static_cast<unsigned char>(c);
    out += (u <= 0x1f || u >= 0x7f) ? fmt::format("%{:02X}", u) : std::string(1, c);
  }
  return out;
}

std::optional<unsigned> port_of(std::string_view text, std::string_view scheme, bool& ok) {
  ok = true;
  if (text.empty()) return std::nullopt;
  unsigned v = 0;
  for (char c : text) {
    if (!digit(c)) return ok = false, std::nullopt;
    v = v * 10 + unsigned(c - '0');
    if (v > 65535) return ok = false, std::nullopt;
  }
  if (default_port(scheme) == v) return std::nullopt;
  return v;
}

std::mutex g_origins_lock;
std::vector<std::string> g_origins;

}  // namespace

std::optional<unsigned> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80u;
  if (scheme == "https" || scheme == "wss") return 443u;
  if (scheme == "ftp") return 21u;
  return std::nullopt;
}

std::optional<UrlParts> url_parts(std::string_view address) {
  const std::string input = url_input_cleaned(address);
  std::string_view in = input;
  if (in.empty() || !alpha(in.front())) return std::nullopt;
  std::size_t colon = 0;
  while (colon < in.size() && (alpha(in[colon]) || digit(in[colon]) || in[colon] == '+' || in[colon] == '-' ||
                               in[colon] == '.'))
    ++colon;
  if (colon >= in.size() || in[colon] != ':') return std::nullopt;
  UrlParts parts;
  for (char c : in.substr(0, colon)) parts.scheme += lower(c);
  in.remove_prefix(colon + 1);
  const bool is_special = url_special_scheme(parts.scheme);
  if (parts.scheme == "file") return std::nullopt;  // a file URL's origin is opaque
  if (is_special) {
    while (!in.empty() && (in.front() == '/' || in.front() == '\\')) in.remove_prefix(1);
  } else {
    if (!in.starts_with("//")) return std::nullopt;
    in.remove_prefix(2);
  }
  const std::string_view ends = is_special ? "/\\?#" : "/?#";
  std::string_view authority = in.substr(0, in.find_first_of(ends));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  // The port's colon is the last one outside brackets.
  std::size_t port_colon = std::string_view::npos;
  bool inside = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') inside = true;
    else if (authority[i] == ']') inside = false;
    else if (authority[i] == ':' && !inside) {
      port_colon = i;
      break;
    }
  }
  std::string_view host_text = authority.substr(0, port_colon);
  if (port_colon != std::string_view::npos) {
    bool ok = true;
    parts.port = port_of(authority.substr(port_colon + 1), parts.scheme, ok);
    if (!ok) return std::nullopt;
  }
  auto host = is_special ? special_host(host_text) : opaque_host(host_text);
  if (!host || host->empty()) return std::nullopt;
  parts.host = std::move(*host);
  return parts;
}

std::optional<std::string> address_origin(std::string_view address) {
  auto parts = url_parts(address);
  if (!parts) return std::nullopt;
  auto port = parts->port ? parts->port : default_port(parts->scheme);
  if (!port) return std::nullopt;
  return fmt::format("{}://{}:{}", parts->scheme, parts->host, *port);
}

void service_origin_note(std::string_view address) {
  auto origin = address_origin(address);
  if (!origin) return;
  std::lock_guard lock(g_origins_lock);
  if (std::find(g_origins.begin(), g_origins.end(), *origin) == g_origins.end()) g_origins.push_back(*origin);
}

std::vector<std::string> service_origins() {
  std::lock_guard lock(g_origins_lock);
  return g_origins;
}

bool loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  if (!host.starts_with("127.")) return false;
  return std::all_of(host.begin(), host.end(), [](char c) { return digit(c) || c == '.'; });
}

}  // namespace tovrin::app
