// How a failed libcurl exchange is classified and named in errors.
#include <curl/curl.h>

#include <cerrno>

#include "base/http_client.hpp"

namespace tovrin::http {

namespace {
constexpr std::string_view kBodyLimitWords = "the answer's body passed its limit";
}  // namespace

NetFailure net_failure_for(int curl_code, int os_errno) {
  switch (curl_code) {
    case CURLE_OPERATION_TIMEDOUT:
      return NetFailure::TimedOut;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return NetFailure::NameNotFound;
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return NetFailure::Closed;
    case CURLE_COULDNT_CONNECT:
      switch (os_errno) {
        case ECONNREFUSED:
        case ENOENT:  // a Unix-domain socket path with no socket behind it
          return NetFailure::NothingListening;
        case ETIMEDOUT:
          return NetFailure::TimedOut;
        case ECONNRESET:
        case ECONNABORTED:
        case EPIPE:
          return NetFailure::Closed;
        default:
          return NetFailure::Other;
      }
    default:
      return NetFailure::Other;
  }
}

HttpFailure http_failure_for(int curl_code, int os_errno, bool connected, std::string_view url,
                             std::string detail) {
  HttpFailure f;
  f.kind = net_failure_for(curl_code, os_errno);
  f.url = url_for_errors(url);
  f.detail = std::move(detail);
  f.timed_out = f.kind == NetFailure::TimedOut;
  // Failing to connect means the resolving, connecting or TLS handshake went wrong; a request
  // libcurl refused to start (a malformed URL, an unknown scheme) is not such a failure.
  bool connect_phase = f.kind != NetFailure::Other || curl_code == CURLE_COULDNT_CONNECT ||
                       curl_code == CURLE_SSL_CONNECT_ERROR || curl_code == CURLE_PEER_FAILED_VERIFICATION;
  f.connect_failed = f.kind == NetFailure::NothingListening || f.kind == NetFailure::NameNotFound ||
                     (!connected && connect_phase);
  return f;
}

std::string url_for_errors(std::string_view url) {
  size_t cut = url.find_first_of("?#");
  if (cut != std::string_view::npos) url = url.substr(0, cut);
  size_t scheme = url.find("://");
  size_t auth_from = scheme == std::string_view::npos ? 0 : scheme + 3;
  size_t auth_end = url.find('/', auth_from);
  std::string_view authority =
      url.substr(auth_from, auth_end == std::string_view::npos ? std::string_view::npos : auth_end - auth_from);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, auth_from));
  out.append(url.substr(auth_from + at + 1));
  return out;
}

HttpFailure body_limit_failure(std::string_view url, std::uint64_t limit) {
  HttpFailure f;
  f.url = url_for_errors(url);
  f.detail = std::string(kBodyLimitWords) + " of " + std::to_string(limit) + " bytes";
  return f;
}

}  // namespace tovrin::http
