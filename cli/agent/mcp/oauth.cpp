// OAuth 2.0 with PKCE for MCP servers: discovery, registration, the sign-in
// page's address, the code exchange and renewal, each request sent without
// following redirects.
#include "cli/agent/mcp/oauth.hpp"

#include <sodium.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>

#include "base/encodings.hpp"
#include "base/json.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"

namespace tovrin::agent::mcp {
namespace {

using json::Json;
using namespace std::chrono_literals;

constexpr std::uint64_t kMostBody = 1 << 20;

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string percent_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (unreserved(c)) out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string form_value_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The scheme and authority of an address: "https://h:1" of "https://h:1/a?b".
std::string origin_of(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const std::size_t end = url.find_first_of("/?#", scheme + 3);
  return std::string(url.substr(0, end));
}

// The path of an address without a trailing "/" ("" for none).
std::string path_of(std::string_view url) {
  const std::string origin = origin_of(url);
  std::string_view rest = url.substr(origin.size());
  rest = rest.substr(0, rest.find_first_of("?#"));
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  return std::string(rest);
}

http::Request request_to(std::string method, std::string url) {
  http::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.follow_redirects = false;
  r.total_limit = 30'000ms;
  r.body_limit = kMostBody;
  r.headers.push_back({"Accept", "application/json"});
  return r;
}

// A JSON object from a 2xx answer; none for a 404 (nothing published there).
Task<Result<std::optional<Json>>> json_at(SigninHttpClient& client, std::string url) {
  Result<http::Response> got = co_await client.send(request_to("GET", url));
  if (!got) co_return std::unexpected(std::move(got).error().context(fmt::format("asking {}", outside_line(url))));
  if (got->status == 404 || got->status == 405) co_return std::optional<Json>();
  if (got->status < 200 || got->status >= 300)
    co_return fail(fmt::format("{} answered HTTP {}", outside_line(url), got->status));
  Result<Json> parsed = json::parse_strict(got->body);
  if (!parsed || !parsed->is_object()) co_return fail(fmt::format("{} didn't answer with a JSON object", outside_line(url)));
  co_return std::optional<Json>(std::move(*parsed));
}

// The strings of an array member; none when it isn't an array.
std::optional<std::vector<std::string>> strings_at(const Json& m, std::string_view key) {
  const Json* list = json::member_at(m, key);
  if (!list || !list->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const Json& v : *list)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

std::optional<std::string> text_at(const Json& m, std::string_view key) {
  if (const std::string* s = json::string_at(m, key)) return *s;
  return std::nullopt;
}

json::OrderedJson kept_or_null(const auto& value) {
  return value ? json::OrderedJson(*value) : json::OrderedJson(nullptr);
}

// The members of `m` not named in `known`.
Json others_of(const Json& m, const std::vector<std::string_view>& known) {
  Json out = Json::object();
  for (const auto& [key, value] : m.items())
    if (std::find(known.begin(), known.end(), key) == known.end()) out[key] = value;
  return out;
}

const std::vector<std::string_view> kMetadataKeys = {
    "authorization_endpoint", "token_endpoint", "registration_endpoint", "issuer", "jwks_uri",
    "scopes_supported", "response_types_supported", "code_challenge_methods_supported"};

Task<Result<McpTokenResponse>> token_request(SigninHttpClient& client, const OAuthServerMetadata& metadata,
                                        std::vector<std::pair<std::string, std::string>> form, std::int64_t now_ms) {
  http::Request r = request_to("POST", metadata.token_endpoint);
  r.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  r.body = form_encode(form);
  Result<http::Response> got = co_await client.send(std::move(r));
  if (!got) co_return std::unexpected(std::move(got).error().context("asking for the sign-in's tokens"));
  Result<Json> parsed = json::parse_strict(got->body);
  if (got->status < 200 || got->status >= 300) {
    // The error words of RFC 6749 section 5.2, never the body itself.
    const std::string* error = parsed && parsed->is_object() ? json::string_at(*parsed, "error") : nullptr;
    co_return fail(error ? fmt::format("the sign-in exchange said {}", outside_line(*error))
                         : fmt::format("the sign-in exchange answered HTTP {}", got->status));
  }
  if (!parsed || !parsed->is_object()) co_return fail("the sign-in exchange didn't answer with a JSON object");
  const std::string* access = json::string_at(*parsed, "access_token");
  if (!access || access->empty()) co_return fail("the sign-in exchange gave no access token");
  McpTokenResponse t = oauth_tokens_read(*parsed);
  if (const Json* in = json::member_at(*parsed, "expires_in"); in && in->is_number_integer() && in->get<std::int64_t>() > 0)
    t.expires_at_ms = now_ms + std::min<std::int64_t>(in->get<std::int64_t>(), 10LL * 365 * 86400) * 1000;
  co_return t;
}

}  // namespace

// A public client's registration (RFC 7591): no secret, the code and refresh grants.
std::string registration_body(const std::string& client_name, const std::string& redirect,
                              const std::vector<std::string>& scopes) {
  // The keys go in the order the registration lists them.
  json::OrderedJson body;
  body["client_name"] = client_name;
  body["redirect_uris"] = json::OrderedJson::array({redirect});
  body["grant_types"] = json::OrderedJson::array({"authorization_code", "refresh_token"});
  body["token_endpoint_auth_method"] = "none";
  body["response_types"] = json::OrderedJson::array({"code"});
  if (!scopes.empty()) body["scope"] = fmt::format("{}", fmt::join(scopes, " "));
  return json::dump_compact(body);
}

std::optional<OAuthServerMetadata> oauth_metadata_read(const Json& m) {
  const std::string* authorize = json::string_at(m, "authorization_endpoint");
  const std::string* token = json::string_at(m, "token_endpoint");
  if (!authorize || !token) return std::nullopt;
  OAuthServerMetadata out;
  out.issuer = text_at(m, "issuer");
  out.authorization_endpoint = *authorize;
  out.token_endpoint = *token;
  out.registration_endpoint = text_at(m, "registration_endpoint");
  out.challenge_methods = strings_at(m, "code_challenge_methods_supported");
  out.jwks_uri = text_at(m, "jwks_uri");
  out.scopes_supported = strings_at(m, "scopes_supported");
  out.response_types_supported = strings_at(m, "response_types_supported");
  out.others = others_of(m, kMetadataKeys);
  return out;
}

json::OrderedJson oauth_metadata_json(const OAuthServerMetadata& m) {
  json::OrderedJson out;
  out["authorization_endpoint"] = m.authorization_endpoint;
  out["token_endpoint"] = m.token_endpoint;
  out["registration_endpoint"] = kept_or_null(m.registration_endpoint);
  out["issuer"] = kept_or_null(m.issuer);
  out["jwks_uri"] = kept_or_null(m.jwks_uri);
  out["scopes_supported"] = kept_or_null(m.scopes_supported);
  out["response_types_supported"] = kept_or_null(m.response_types_supported);
  out["code_challenge_methods_supported"] = kept_or_null(m.challenge_methods);
  for (const auto& [key, value] : m.others.items())
    if (!out.contains(key)) out[key] = json::OrderedJson::parse(value.dump());
  return out;
}

McpTokenResponse oauth_tokens_read(const Json& answer) {
  McpTokenResponse t;
  t.access_token = text_at(answer, "access_token").value_or("");
  t.refresh_token = text_at(answer, "refresh_token");
  if (std::optional<std::string> type = text_at(answer, "token_type")) t.token_type = ascii_lower(*type);
  if (std::optional<std::string> scope = text_at(answer, "scope")) {
    std::vector<std::string> names;
    for (std::size_t at = 0;;) {
      const std::size_t blank = scope->find(' ', at);
      names.push_back(scope->substr(at, blank - at));
      if (blank == std::string::npos) break;
      at = blank + 1;
    }
    t.scope = std::move(names);
  }
  t.others = others_of(answer, {"access_token", "token_type", "expires_in", "refresh_token", "scope"});
  return t;
}

std::string oauth_random_text() {
  std::array<std::uint8_t, 32> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  std::string text = base64_encode(bytes, Base64::UrlSafeUnpadded);
  sodium_memzero(bytes.data(), bytes.size());
  return text;
}

std::string pkce_s256_challenge(std::string_view verifier) {
  const Sha256Digest digest = sha256_of(verifier);
  return base64_encode(digest, Base64::UrlSafeUnpadded);
}

PkcePair pkce_s256_new() {
  PkcePair p;
  p.verifier = oauth_random_text();
  p.challenge = pkce_s256_challenge(p.verifier);
  return p;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += percent_encode(k) + "=" + percent_encode(v);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> form_decode(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    out.emplace_back(form_value_decode(pair.substr(0, eq)),
                     eq == std::string_view::npos ? std::string() : form_value_decode(pair.substr(eq + 1)));
  }
  return out;
}

std::optional<std::string> sign_in_page_param(std::string_view address, std::string_view name) {
  const std::size_t q = address.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = address.substr(q + 1);
  query = query.substr(0, query.find('#'));
  for (auto& [k, v] : form_decode(query))
    if (k == name) return std::move(v);
  return std::nullopt;
}

Task<Result<std::optional<OAuthServerMetadata>>> oauth_discover(SigninHttpClient& client, std::string server_url) {
  const std::string origin = origin_of(server_url);
  std::string authority = origin;
  // The protected resource names its authorization server (RFC 9728).
  const std::array<std::string, 2> resource_places{origin + "/.well-known/oauth-protected-resource" + path_of(server_url),
                                                  origin + "/.well-known/oauth-protected-resource"};
  for (const std::string& at : resource_places) {
    Result<std::optional<Json>> resource = co_await json_at(client, at);
    if (!resource) co_return std::unexpected(std::move(resource).error());
    if (!*resource) continue;
    if (const Json* servers = json::member_at(**resource, "authorization_servers");
        servers && servers->is_array() && !servers->empty() && servers->front().is_string())
      authority = servers->front().get<std::string>();
    break;
  }
  const std::string as_origin = origin_of(authority), as_path = path_of(authority);
  const std::array<std::string, 3> metadata_places{as_origin + "/.well-known/oauth-authorization-server" + as_path,
                                                   as_origin + "/.well-known/openid-configuration" + as_path,
                                                   as_origin + as_path + "/.well-known/openid-configuration"};
  for (const std::string& at : metadata_places) {
    Result<std::optional<Json>> m = co_await json_at(client, at);
    if (!m) co_return std::unexpected(std::move(m).error());
    if (!*m) continue;
    std::optional<OAuthServerMetadata> read = oauth_metadata_read(**m);
    if (!read) co_return fail(fmt::format("{} names no sign-in page or exchange", outside_line(at)));
    co_return read;
  }
  co_return std::optional<OAuthServerMetadata>();
}

Task<Result<std::string>> oauth_register(SigninHttpClient& client, const OAuthServerMetadata& metadata,
                                         std::string redirect, std::string client_name, std::vector<std::string> scopes) {
  if (!metadata.registration_endpoint) co_return fail("it takes no registration, and no client id is set up for it");
  http::Request r = request_to("POST", *metadata.registration_endpoint);
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = registration_body(client_name, redirect, scopes);
  Result<http::Response> got = co_await client.send(std::move(r));
  if (!got) co_return std::unexpected(std::move(got).error().context("registering tovrin code"));
  if (got->status < 200 || got->status >= 300) co_return fail(fmt::format("its registration answered HTTP {}", got->status));
  Result<Json> parsed = json::parse_strict(got->body);
  const std::string* id = parsed && parsed->is_object() ? json::string_at(*parsed, "client_id") : nullptr;
  if (!id || id->empty()) co_return fail("its registration gave no client id");
  co_return *id;
}

std::string oauth_authorize_address(const OAuthServerMetadata& metadata, std::string_view client_id,
                                    std::string_view redirect, std::string_view challenge, std::string_view state,
                                    const std::vector<std::string>& scopes) {
  std::vector<std::pair<std::string, std::string>> q{{"response_type", "code"},
                                                      {"client_id", std::string(client_id)},
                                                      {"redirect_uri", std::string(redirect)},
                                                      {"code_challenge", std::string(challenge)},
                                                      {"code_challenge_method", "S256"},
                                                      {"state", std::string(state)}};
  if (!scopes.empty()) {
    std::string joined;
    for (const std::string& s : scopes) joined += (joined.empty() ? "" : " ") + s;
    q.emplace_back("scope", joined);
  }
  const char joiner = metadata.authorization_endpoint.find('?') == std::string::npos ? '?' : '&';
  return metadata.authorization_endpoint + joiner + form_encode(q);
}

Task<Result<McpTokenResponse>> oauth_code_exchange(SigninHttpClient& client, const OAuthServerMetadata& metadata,
                                              std::string client_id, std::string code, std::string verifier,
                                              std::string redirect, std::int64_t now_ms) {
  std::vector<std::pair<std::string, std::string>> form;
  form.emplace_back("grant_type", "authorization_code");
  form.emplace_back("code", std::move(code));
  form.emplace_back("code_verifier", std::move(verifier));
  form.emplace_back("redirect_uri", std::move(redirect));
  form.emplace_back("client_id", std::move(client_id));
  co_return co_await token_request(client, metadata, std::move(form), now_ms);
}

Task<Result<McpTokenResponse>> oauth_refresh(SigninHttpClient& client, const OAuthServerMetadata& metadata,
                                             std::string client_id, std::string refresh_token, std::int64_t now_ms) {
  std::string kept = refresh_token;
  std::vector<std::pair<std::string, std::string>> form;
  form.emplace_back("grant_type", "refresh_token");
  form.emplace_back("refresh_token", std::move(refresh_token));
  form.emplace_back("client_id", std::move(client_id));
  Result<McpTokenResponse> t = co_await token_request(client, metadata, std::move(form), now_ms);
  if (t && !t->refresh_token) t->refresh_token = std::move(kept);
  co_return t;
}

}  // namespace tovrin::agent::mcp
