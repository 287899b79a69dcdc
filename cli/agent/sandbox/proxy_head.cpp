#include "cli/agent/sandbox/proxy_head.hpp"

#include "base/encodings.hpp"
#include "base/text.hpp"
#include "cli/agent/sandbox/site_names.hpp"

namespace tovrin::agent {
namespace {

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A port of a request's address: decimal, "+" allowed before it and any zeros in
// front of it, as long as it fits 16 bits; 0 is none.
std::optional<std::uint16_t> parse_port(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  const std::size_t first = s.find_first_not_of('0');
  if (first == std::string_view::npos) return std::nullopt;
  std::optional<std::uint16_t> port = port_from_text(s.substr(first));
  if (port == 0) return std::nullopt;
  return port;
}

std::string proxy_host_header(const ProxyHttpUrl& url) {
  return url.port ? url.host + ":" + std::to_string(*url.port) : url.host;
}

}  // namespace

std::optional<std::size_t> proxy_head_end(std::string_view buffer) {
  std::size_t at = buffer.find("\r\n\r\n");
  if (at == std::string_view::npos) return std::nullopt;
  return at + 4;
}

std::optional<ProxyRequestHead> internet_proxy_parse_head(std::string_view head) {
  if (to_valid_utf8(head) != head) return std::nullopt;
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    std::size_t at = head.find("\r\n", start);
    lines.push_back(head.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 2;
  }
  std::vector<std::string_view> parts;
  std::string_view line = lines.front();
  for (std::size_t start = 0;;) {
    std::size_t at = line.find(' ', start);
    parts.push_back(line.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  if (parts.size() != 3 || parts[0].empty() || parts[2].size() < 7 || !parts[2].starts_with("HTTP/1."))
    return std::nullopt;
  ProxyRequestHead out{std::string(parts[0]), std::string(parts[1]), std::string(parts[2]), {}};
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    out.headers.emplace_back(std::string(trim_white_space(lines[i].substr(0, colon))),
                             std::string(trim_white_space(lines[i].substr(colon + 1))));
  }
  return out;
}

std::string proxy_expected_credentials(std::string_view key) {
  return base64_encode("tovrin:" + std::string(key), Base64::Standard);
}

bool internet_proxy_authorized(const ProxyRequestHead& head, std::string_view expected) {
  for (const auto& [name, value] : head.headers) {
    if (!equals_ascii_nocase(name, "proxy-authorization")) continue;
    std::size_t space = value.find(' ');
    if (space == std::string::npos) continue;
    if (!equals_ascii_nocase(std::string_view(value).substr(0, space), "basic")) continue;
    if (trim_white_space(std::string_view(value).substr(space + 1)) == expected) return true;
  }
  return false;
}

std::optional<ProxyAuthority> internet_proxy_parse_authority(std::string_view target) {
  std::string_view host, port;
  if (target.starts_with('[')) {
    std::size_t close = target.find(']');
    if (close == std::string_view::npos || close + 1 >= target.size() || target[close + 1] != ':') return std::nullopt;
    host = target.substr(1, close - 1);
    port = target.substr(close + 2);
  } else {
    std::size_t colon = target.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = target.substr(0, colon);
    port = target.substr(colon + 1);
  }
  auto p = parse_port(port);
  if (!p || host.empty()) return std::nullopt;
  std::string key = normalize_host_name(host);
  if (key.empty()) return std::nullopt;
  return ProxyAuthority{std::move(key), *p};
}

std::optional<ProxyHttpUrl> proxy_parse_http_url(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go, and tabs and newlines anywhere,
  // as browsers read addresses.
  std::string t;
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') t.push_back(c);
  std::string_view s = t;
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20) s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= 0x20) s.remove_suffix(1);
  if (s.size() < 5 || !equals_ascii_nocase(s.substr(0, 5), "http:")) return std::nullopt;
  s.remove_prefix(5);
  while (!s.empty() && (s.front() == '/' || s.front() == '\\')) s.remove_prefix(1);
  std::size_t end = s.find_first_of("/\\?#");
  std::string_view authority = s.substr(0, end);
  std::string_view rest = end == std::string_view::npos ? std::string_view() : s.substr(end);
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority, port;
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return std::nullopt;
    if (!after.empty()) port = after.substr(1);
  } else if (std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  ProxyHttpUrl url;
  url.host = normalize_host_name(host);
  if (url.host.empty() || url.host.find_first_of(" <>^|%") != std::string::npos) return std::nullopt;
  if (!port.empty()) {
    unsigned v = 0;
    for (char c : port) {
      if (c < '0' || c > '9' || v > 65535) return std::nullopt;
      v = v * 10 + unsigned(c - '0');
    }
    if (v > 65535) return std::nullopt;
    if (v != 80) url.port = std::uint16_t(v);  // the scheme's own port is no explicit port
  }
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  std::string path(rest);
  for (char& c : path)
    if (c == '\\') c = '/';
  if (path.empty() || path.front() == '?') path.insert(0, "/");
  url.path_and_query = std::move(path);
  return url;
}

std::string proxy_forward_head(const ProxyRequestHead& head, const ProxyHttpUrl& url) {
  std::string out = head.method + " " + url.path_and_query + " " + head.version + "\r\n";
  // The site named in the address is the one decided on and connected to, so the
  // Host header says that site, whatever the client's own Host header claimed.
  bool host_written = false;
  for (const auto& [name, value] : head.headers) {
    if (equals_ascii_nocase(name, "connection") || equals_ascii_nocase(name, "keep-alive") ||
        equals_ascii_nocase(name, "proxy-connection") || equals_ascii_nocase(name, "proxy-authorization"))
      continue;
    if (equals_ascii_nocase(name, "host")) {
      if (!host_written) out += "Host: " + proxy_host_header(url) + "\r\n";
      host_written = true;
      continue;
    }
    out += name + ": " + value + "\r\n";
  }
  if (!host_written) out += "Host: " + proxy_host_header(url) + "\r\n";
  out += "Connection: close\r\n\r\n";
  return out;
}

std::string internet_proxy_response(unsigned status, std::string_view reason, std::string_view body,
                                    const std::vector<std::pair<std::string, std::string>>& extra) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  out += "Content-Type: text/plain; charset=utf-8\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Connection: close\r\n";
  for (const auto& [name, value] : extra) out += name + ": " + value + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

std::string proxy_bad_request_answer() {
  return internet_proxy_response(400, "Bad Request",
                                 "tovrin' proxy takes CONNECT host:443, or a request for an http:// address\n", {});
}

std::string proxy_auth_required_answer() {
  return internet_proxy_response(
      407, "Proxy Authentication Required",
      "tovrin' proxy takes requests only from the commands of the task it runs for, whose proxy address carries its key\n",
      {{"Proxy-Authenticate", "Basic realm=\"tovrin\""}});
}

}  // namespace tovrin::agent
