#include "cli/app/terminal/net_words.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <fmt/format.h>

#include "cli/app/settings/origins.hpp"
#include "cli/app/settings/site.hpp"

namespace tovrin::app {
namespace {

struct Address {
  std::string scheme, host, port;  // host without brackets; port "" when not named
};

Address parse_address(const std::string& a) {
  Address out;
  auto sep = a.find("://");
  if (sep == std::string::npos) return out;
  out.scheme = a.substr(0, sep);
  std::transform(out.scheme.begin(), out.scheme.end(), out.scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string rest = a.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest[0] == '[') {
    auto close = rest.find(']');
    if (close == std::string::npos) return out;
    out.host = rest.substr(1, close - 1);
    if (close + 1 < rest.size() && rest[close + 1] == ':') out.port = rest.substr(close + 2);
  } else if (auto colon = rest.rfind(':'); colon != std::string::npos) {
    out.host = rest.substr(0, colon);
    out.port = rest.substr(colon + 1);
  } else {
    out.host = rest;
  }
  std::transform(out.host.begin(), out.host.end(), out.host.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string default_port(const std::string& scheme) {
  if (scheme == "https") return "443";
  if (scheme == "http") return "80";
  return "";
}

bool is_central_server(const std::string& origin) {
  if (origin.empty()) return false;
  if (origin == url_origin(central_server_address())) return true;
  const auto origins = service_origins();
  return std::find(origins.begin(), origins.end(), origin) != origins.end();
}

// localhost, the IPv6 address ::1 however it is written, or an IPv4 address
// whose first byte is 127 in any of its forms ("127.1" too; a name such as
// 127.example.org is somewhere else): the host read as the URL standard reads
// it, or, for an address it refuses, as written.
bool is_loopback_address(const std::string& address, const std::string& host) {
  if (const std::optional<UrlParts> parts = url_parts(address)) return loopback_host(parts->host);
  if (host == "localhost" || host == "::1") return true;
  in_addr v4{};
  return host.starts_with("127.") && ::inet_pton(AF_INET, host.c_str(), &v4) == 1;
}

// The words for a request that could not connect or timed out.
std::string unreachable_words(const HttpFailure& f, std::vector<std::string>& lines) {
  const Address a = parse_address(f.url);
  const std::string origin = url_origin(f.url);
  // An IPv6 host keeps its brackets, so that its port stands apart from it.
  std::string h = a.host.empty() ? "the server" : a.host.find(':') != std::string::npos ? "[" + a.host + "]" : a.host;
  if (!a.port.empty()) h += ":" + a.port;
  const std::string w = direct_connect_error_words(f);
  if (is_central_server(origin)) {
    network_failure_words(f.kind, f.detail, fmt::format("tovrin's server ({})", h), lines);
    return {};
  }
  if (!origin.empty() && origin == url_origin(releases_address())) {
    network_failure_words(f.kind, f.detail, h, lines);
    return {};
  }
  if (f.url.starts_with("http://this-computer/v1"))
    return fmt::format("this computer's tovrin host didn't answer ({}); is it running? tovrin host --status says", w);
  if (is_loopback_address(f.url, a.host)) {
    std::string port = a.port.empty() ? default_port(a.scheme) : a.port;
    if (f.kind == NetFailure::NothingListening) return fmt::format("nothing answered on this computer at port {}; is it running?", port);
    return fmt::format("this computer's port {}: {}", port, w);
  }
  return fmt::format("{}: {}", h, w);
}

}  // namespace

std::string url_origin(const std::string& address) { return address_origin(address).value_or(""); }

void network_failure_words(NetFailure kind, const std::string& detail, std::string place,
                           std::vector<std::string>& lines) {
  std::string words;
  switch (kind) {
    case NetFailure::TimedOut: words = "didn't answer in time"; break;
    case NetFailure::NothingListening: words = "couldn't be reached (nothing answered there)"; break;
    case NetFailure::Closed: words = "closed the connection"; break;
    case NetFailure::NameNotFound: words = "couldn't be found by its name, so this computer may be offline"; break;
    case NetFailure::Other: words = "couldn't be reached (" + detail + ")"; break;
  }
  std::erase_if(lines, [](const std::string& l) { return l.starts_with("reaching "); });
  lines.push_back(std::move(place) + " " + words);
  lines.push_back("check this computer's connection and try again in a minute; tovrin doctor says more");
}

std::string direct_connect_error_words(const HttpFailure& f) {
  switch (f.kind) {
    case NetFailure::NothingListening: return "nothing is listening there (connection refused); is it running?";
    case NetFailure::Closed: return "it closed the connection";
    case NetFailure::NameNotFound: return "its name couldn't be found; check the address";
    case NetFailure::TimedOut: return "it didn't answer in time";
    case NetFailure::Other: break;
  }
  return f.detail;
}

std::string network_error_text(const Error& error) {
  std::vector<std::string> parts;
  for (const auto& cause : error.causes()) {
    if (!cause.http) {
      parts.push_back(cause.message);
      continue;
    }
    const HttpFailure& f = *cause.http;
    if (!f.timed_out && !f.connect_failed) return error.text();
    if (f.url.empty()) parts.push_back(direct_connect_error_words(f));
    else if (std::string w = unreachable_words(f, parts); !w.empty()) parts.push_back(std::move(w));
    return fmt::format("{}", fmt::join(parts, ": "));
  }
  return error.text();
}

}  // namespace tovrin::app
