// Origins of addresses, read the way browsers read URLs, and the process-wide
// list of the central server's origins that network-failure words name.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin::app {

/// The parts of an address that make its origin, as the URL standard reads it:
/// the scheme in lower case, the serialized host (IPv6 in brackets) and the
/// port when one is named and differs from the scheme's default.
struct UrlParts {
  std::string scheme;
  std::string host;
  std::optional<unsigned> port;
};

/// Parses `address` as an absolute URL by the URL standard's rules for the
/// scheme, authority and host (IPv4 forms such as "127.1", IPv6 compression,
/// percent-decoded domains, forbidden code points). Nothing when it does not
/// parse or has no host. Domains with characters outside ASCII are not
/// converted and give nothing. Pure.
std::optional<UrlParts> url_parts(std::string_view address);

/// The URL standard's special schemes: http, https, ws, wss, ftp and file. Pure.
bool url_special_scheme(std::string_view scheme);

/// The URL standard's first cleaning of an input: C0 controls and spaces go
/// from both ends, tabs and line breaks from everywhere. Pure.
std::string url_input_cleaned(std::string_view in);

/// The scheme's default port: http and ws 80, https and wss 443, ftp 21. Pure.
std::optional<unsigned> default_port(std::string_view scheme);

/// "{scheme}://{host}:{port}" with the URL's port or the scheme's default; nothing
/// when the address does not parse, has no host, or has no port either way. Pure.
std::optional<std::string> address_origin(std::string_view address);

/// Enters the address's origin in the process-wide list of central-server origins
/// once (nothing when it has none), so failures to reach it are named as the
/// server's. Safe from any thread.
void service_origin_note(std::string_view address);

/// The list, in the order the origins were entered. Safe from any thread.
std::vector<std::string> service_origins();

/// Whether the host names this computer: "localhost", an IPv4 address in
/// 127.0.0.0/8 or [::1]. Takes a host as `url_parts` gives it. Pure.
bool loopback_host(std::string_view host);

}  // namespace tovrin::app
