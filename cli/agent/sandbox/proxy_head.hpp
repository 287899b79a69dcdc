// The network proxy's reading and writing of HTTP/1.x heads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovrin::agent {

/// One request head as the proxy parsed it.
struct ProxyRequestHead {
  std::string method;
  std::string target;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;  // trimmed, in order
};

/// A host (as a site key) and a port.
struct ProxyAuthority {
  std::string host;
  std::uint16_t port = 0;
};

/// An absolute http:// address as the proxy passes it on.
struct ProxyHttpUrl {
  std::string host;  // site key
  std::optional<std::uint16_t> port;
  std::string path_and_query;  // at least "/"; no fragment
};

/// The most head bytes read without finding its end.
inline constexpr std::size_t kProxyHeadLimit = 32768;

/// Where the head ends (just past its CR LF CR LF) in `buffer`, if it does.
std::optional<std::size_t> proxy_head_end(std::string_view buffer);

/// The request line and headers, or nothing for a head that isn't UTF-8 or whose
/// request line isn't "METHOD TARGET HTTP/1.x".
std::optional<ProxyRequestHead> internet_proxy_parse_head(std::string_view head);

/// The standard base64 of "tovrin:" and the key.
std::string proxy_expected_credentials(std::string_view key);

/// True when a Proxy-Authorization header carries Basic and the expected credentials.
bool internet_proxy_authorized(const ProxyRequestHead& head, std::string_view expected);

/// A CONNECT target "host:port" or "[v6]:port"; nothing when unreadable.
std::optional<ProxyAuthority> internet_proxy_parse_authority(std::string_view target);

/// An absolute http:// address; nothing for any other target.
std::optional<ProxyHttpUrl> proxy_parse_http_url(std::string_view target);

/// The head sent to the site for a plain request: origin-form request line, the
/// client's headers less the hop-by-hop and proxy ones, Host when missing, and
/// "Connection: close".
std::string proxy_forward_head(const ProxyRequestHead& head, const ProxyHttpUrl& url);

/// A complete plain-text answer.
std::string internet_proxy_response(unsigned status, std::string_view reason, std::string_view body,
                                    const std::vector<std::pair<std::string, std::string>>& extra);

/// The fixed answers.
std::string proxy_bad_request_answer();
std::string proxy_auth_required_answer();

}  // namespace tovrin::agent
