#include "cli/agent/sandbox/site_names.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "base/text.hpp"

namespace tovrin::agent {
namespace ip = boost::asio::ip;
namespace {

bool ipv4_is_local(std::uint32_t v) {
  unsigned a = v >> 24, b = (v >> 16) & 0xFF, c = (v >> 8) & 0xFF;
  return a == 0 || a == 10 || a == 127 || (a == 100 && b >= 64 && b <= 127) || (a == 169 && b == 254) ||
         (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 0 && (c == 0 || c == 2)) || (a == 192 && b == 168) ||
         (a == 192 && b == 88 && c == 99) || (a == 198 && (b == 18 || b == 19)) || (a == 198 && b == 51 && c == 100) ||
         (a == 203 && b == 0 && c == 113) || a >= 224;
}

std::uint32_t ipv4_at(const ip::address_v6::bytes_type& b, std::size_t at) {
  return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 | std::uint32_t(b[at + 2]) << 8 | b[at + 3];
}

bool ipv6_is_local(const ip::address_v6& address) {
  auto b = address.to_bytes();
  auto group = [&b](std::size_t i) { return unsigned(b[2 * i]) << 8 | b[2 * i + 1]; };
  bool first96_zero = true;
  for (std::size_t i = 0; i < 12; ++i) first96_zero = first96_zero && b[i] == 0;
  if (first96_zero) return true;
  bool mapped = group(0) == 0 && group(1) == 0 && group(2) == 0 && group(3) == 0 && group(4) == 0 && group(5) == 0xFFFF;
  if (mapped) return ipv4_is_local(ipv4_at(b, 12));
  unsigned g0 = group(0), g1 = group(1);
  if (g0 == 0x64 && g1 == 0xff9b) {
    if (group(2) == 0 && group(3) == 0 && group(4) == 0 && group(5) == 0) return ipv4_is_local(ipv4_at(b, 12));
    return group(2) == 1;
  }
  if (g0 == 0x100 && g1 == 0 && group(2) == 0 && group(3) == 0) return true;
  if (g0 == 0x2001) return g1 < 0x200 || g1 == 0xdb8;
  if (g0 == 0x2002) return ipv4_is_local(ipv4_at(b, 2));
  if (g0 == 0x3fff && g1 <= 0x0fff) return true;
  return (g0 & 0xfe00) == 0xfc00 || (g0 >= 0xfe80 && g0 <= 0xfeff) || (g0 & 0xff00) == 0xff00;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A web address's port: empty, or decimal digits naming 0 to 65535.
bool web_address_port_ok(std::string_view port) {
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return false;
  unsigned v = 0;
  for (char c : port) v = v * 10 + unsigned(c - '0');
  return v <= 65535;
}

// The host of an http:// or https:// address: after "//", before the path, the
// user info and the port; nothing for any other text, an address whose port is
// no port or whose host is missing (nothing there, or a "[" never closed) among them.
std::optional<std::string_view> web_address_host(std::string_view text) {
  std::size_t colon = text.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view scheme = text.substr(0, colon);
  if (!ascii_iequals(scheme, "http") && !ascii_iequals(scheme, "https")) return std::nullopt;
  std::string_view rest = text.substr(colon + 3);
  rest = rest.substr(0, rest.find_first_of("/?#\\"));
  if (std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (rest.starts_with('[')) {
    std::size_t close = rest.find(']');
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    const std::string_view after = rest.substr(close + 1);
    if (!after.empty() && (after.front() != ':' || !web_address_port_ok(after.substr(1)))) return std::nullopt;
    return rest.substr(0, close + 1);
  }
  if (std::size_t port = rest.rfind(':'); port != std::string_view::npos) {
    if (!web_address_port_ok(rest.substr(port + 1))) return std::nullopt;
    rest = rest.substr(0, port);
  }
  if (rest.empty()) return std::nullopt;
  return rest;
}

bool label_is_good(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  for (char c : label)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

bool only_digits_and_dots(std::string_view name) {
  for (char c : name)
    if (!((c >= '0' && c <= '9') || c == '.')) return false;
  return true;
}

}  // namespace

std::expected<std::string, std::string> permission_site_parse(std::string_view text, bool packages_allowed) {
  std::string_view trimmed = trim_white_space(text);
  if (packages_allowed && ascii_iequals(trimmed, "packages")) return std::string("packages");
  std::string name = normalize_host_name(web_address_host(trimmed).value_or(trimmed));
  const bool pattern = name.starts_with("*.");
  if (pattern) name.erase(0, 2);
  auto refused = [&name] {
    return std::unexpected(name + " isn't a site's name: give one as example.com, or *.example.com for every "
                                  "name under it");
  };
  if (name.empty() || only_digits_and_dots(name)) return refused();
  for (std::size_t start = 0;;) {
    std::size_t dot = name.find('.', start);
    if (!label_is_good(std::string_view(name).substr(start, dot - start))) return refused();
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  // A single word is no site's name, whatever the network calls it; localhost
  // is said for what it is.
  if (name.find('.') != std::string::npos || name == "localhost")
    if (auto local = fetch_host_is_local(name)) return std::unexpected(name + " " + *local + ", which tovrin never lets anything reach");
  if (name.find('.') == std::string::npos) return refused();
  return pattern ? "*." + name : name;
}

std::optional<std::uint16_t> port_from_text(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + unsigned(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

std::string normalize_host_name(std::string_view host) {
  std::string_view s = trim_white_space(host);
  while (s.ends_with('.')) s.remove_suffix(1);
  while (s.starts_with('[')) s.remove_prefix(1);
  while (s.ends_with(']')) s.remove_suffix(1);
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

std::optional<ip::address> ip_literal(std::string_view host) {
  std::string n = normalize_host_name(host);
  boost::system::error_code ec;
  ip::address a = ip::make_address(n, ec);
  if (ec || n.find('%') != std::string::npos) return std::nullopt;
  return a;
}

bool ip_is_local(const ip::address& address) {
  if (address.is_v4()) return ipv4_is_local(address.to_v4().to_uint());
  return ipv6_is_local(address.to_v6());
}

std::optional<std::string> fetch_host_is_local(std::string_view host) {
  std::string n = normalize_host_name(host);
  if (n == "localhost" || n.ends_with(".localhost")) return "leads to this computer or its own network";
  for (std::string_view suffix : {".local", ".internal", ".intranet", ".home.arpa", ".lan", ".corp", ".localdomain"})
    if (n.ends_with(suffix)) return "leads to this computer or its own network";
  if (n.find('.') == std::string::npos && !ip_literal(n)) return "is a name only this computer's own network knows";
  return std::nullopt;
}

std::optional<std::string> host_refusal_before_lookup(const std::string& host) {
  if (std::optional<boost::asio::ip::address> literal = ip_literal(host)) {
    if (ip_is_local(*literal))
      return host + " is an address on this computer or its own network, which tovrin never reaches";
    return std::nullopt;
  }
  if (std::optional<std::string> why = fetch_host_is_local(host)) return host + " " + *why + ", which tovrin never reaches";
  return std::nullopt;
}

std::variant<std::vector<boost::asio::ip::address>, std::string> host_addresses_checked(
    const std::string& host, const std::vector<boost::asio::ip::address>& found) {
  for (const boost::asio::ip::address& a : found)
    if (ip_is_local(a))
      return host + " leads to " + a.to_string() +
             ", an address on this computer or its own network, which tovrin never reaches";
  if (found.empty()) return host + " couldn't be found";
  return found;
}

Result<std::vector<boost::asio::ip::address>> system_resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) return fail(rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc));
  std::vector<boost::asio::ip::address> out;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    boost::asio::ip::address address;
    if (a->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      address = boost::asio::ip::address_v4(ntohl(sin->sin_addr.s_addr));
    } else if (a->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      boost::asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), sin6->sin6_addr.s6_addr, 16);
      address = boost::asio::ip::address_v6(b);
    } else {
      continue;
    }
    if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
  }
  ::freeaddrinfo(found);
  return out;
}

bool site_name_matches(std::string_view rule, std::string_view host) {
  std::string r = normalize_host_name(rule);
  std::string h = normalize_host_name(host);
  if (r.starts_with("*.")) {
    std::string_view rest = std::string_view(r).substr(1);  // ".NAME"
    return h.size() > rest.size() && h.ends_with(rest);
  }
  return r == h;
}

bool is_package_site(std::string_view host) {
  static constexpr std::array<std::string_view, 8> kSites = {
      "crates.io",      "index.crates.io", "static.crates.io",  "registry.npmjs.org",
      "pypi.org",       "files.pythonhosted.org", "proxy.golang.org", "sum.golang.org"};
  for (std::string_view s : kSites)
    if (host == s) return true;
  return false;
}

bool site_rule_matches(std::string_view rule, std::string_view site) {
  if (rule == "packages") return is_package_site(normalize_host_name(site));
  return site_name_matches(rule, site);
}

}  // namespace tovrin::agent
