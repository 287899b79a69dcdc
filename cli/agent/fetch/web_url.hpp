// Web addresses as the web-page tool reads and writes them: parsed with
// libcurl's URL parser, resolved against a base, written back in one form.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovrin::agent::fetch {

/// An absolute address taken apart. `host` is lower-cased, an IPv6 address
/// without its brackets; `port` is the address's own, none when it names the
/// scheme's default or none.
struct WebUrl {
  std::string scheme, host, path, query, fragment;
  std::optional<unsigned> port;
  bool has_fragment = false;
  /// Whether the address has a "?", an empty query too ("/a?" stays "/a?").
  bool has_query = false;
  /// Whether the parser read a user name or a password (an empty one too) before the host.
  bool has_user = false;
  /// The address written whole: `address_without_fragment`, then "#" and the
  /// fragment when it has one.
  std::string text() const;
  /// The port a connection uses: its own, else 80 for http and 443 otherwise.
  unsigned port_or_default() const;
};

/// `reference` read against `base` (an absolute address; empty for none): an
/// absolute reference stands alone, a relative one is resolved. Tabs and line
/// feeds are dropped and bytes outside visible ASCII (a space, a byte of a
/// UTF-8 character) are percent-encoded first, as browsers do. None when the
/// result is no address. Pure; any thread.
std::optional<WebUrl> url_resolve(std::string_view base, std::string_view reference);

/// `url_resolve` of an absolute address alone.
std::optional<WebUrl> url_parse(std::string_view text);

/// A parsed address written without its fragment: scheme, "://", host (IPv6
/// in brackets), the port when it has one, the path, "?" and the query.
std::string address_without_fragment(const WebUrl& address);
/// The same of an address's text (read with `url_parse`); the text up to its
/// "#" when it isn't an address.
std::string address_without_fragment(std::string_view text);

/// An address parsed as a URL of any scheme, written back in the parser's own
/// text form without its password and its query (its user name, host, port,
/// path and fragment kept); none when it doesn't parse as one. Pure; any thread.
std::optional<std::string> address_without_password_and_query(std::string_view text);

/// Bytes outside visible ASCII written as %XX (upper-case hex), every other
/// byte kept; tabs, carriage returns and line feeds dropped.
std::string url_percent_encode_raw(std::string_view text);

}  // namespace tovrin::agent::fetch
