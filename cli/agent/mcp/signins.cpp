// The kept sign-in record and its store name.
#include "cli/agent/mcp/signins.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/json.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"

namespace tovrin::agent::mcp {
namespace {

using json::Json;

std::optional<std::string> kept_text(const Json& object, std::string_view key) {
  if (const std::string* s = json::string_at(object, key)) return *s;
  return std::nullopt;
}

std::optional<std::int64_t> kept_number(const Json& object, std::string_view key) {
  const Json* v = json::member_at(object, key);
  if (!v || !v->is_number_integer()) return std::nullopt;
  return v->get<std::int64_t>();
}

}  // namespace

std::string mcp_signin_store_name(std::string_view name, std::string_view url) {
  const Sha256Digest digest = sha256_of(trim_white_space(url));
  std::string hex;
  for (std::size_t i = 0; i < 8; ++i) hex += fmt::format("{:02x}", digest[i]);
  return fmt::format("mcp-{}-{}", name, hex);
}

std::string mcp_signin_json(const McpSignin& s) {
  json::OrderedJson metadata = oauth_metadata_json(s.metadata);
  json::OrderedJson token;
  token["access_token"] = s.tokens.access_token;
  token["token_type"] = s.tokens.token_type;
  if (s.tokens.expires_at_ms)
    token["expires_in"] = std::max<std::int64_t>(0, *s.tokens.expires_at_ms / 1000 - s.received_at_s.value_or(0));
  if (s.tokens.refresh_token) token["refresh_token"] = *s.tokens.refresh_token;
  if (s.tokens.scope) token["scope"] = fmt::format("{}", fmt::join(*s.tokens.scope, " "));
  for (const auto& [key, value] : s.tokens.others.items())
    if (!token.contains(key)) token[key] = json::OrderedJson::parse(value.dump());
  json::OrderedJson credentials;
  credentials["client_id"] = s.client_id;
  credentials["token_response"] = token;
  credentials["granted_scopes"] = s.granted_scopes;
  credentials["token_received_at"] = s.received_at_s ? json::OrderedJson(*s.received_at_s) : json::OrderedJson();
  credentials["issuer"] = metadata["issuer"];
  json::OrderedJson record;
  record["url"] = s.url;
  record["metadata"] = metadata;
  record["credentials"] = credentials;
  return json::dump_compact(record);
}

std::optional<McpSignin> read_kept_signin(std::string_view text) {
  Result<Json> parsed = json::parse_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& record = *parsed;
  const Json* metadata = json::member_at(record, "metadata");
  const Json* credentials = json::member_at(record, "credentials");
  if (!metadata || !metadata->is_object() || !credentials || !credentials->is_object()) return std::nullopt;
  const Json* token = json::member_at(*credentials, "token_response");
  if (!token || !token->is_object()) return std::nullopt;
  McpSignin s;
  auto url = kept_text(record, "url");
  std::optional<OAuthMetadata> details = oauth_metadata_read(*metadata);
  auto client = kept_text(*credentials, "client_id");
  auto access = kept_text(*token, "access_token");
  if (!url || !details || !client || !access) return std::nullopt;
  s.url = *url;
  s.metadata = std::move(*details);
  s.client_id = *client;
  s.tokens = oauth_tokens_read(*token);
  if (const Json* granted = json::member_at(*credentials, "granted_scopes"); granted && granted->is_array())
    for (const Json& v : *granted)
      if (v.is_string()) s.granted_scopes.push_back(v.get<std::string>());
  s.received_at_s = kept_number(*credentials, "token_received_at");
  if (auto in = kept_number(*token, "expires_in")) s.tokens.expires_at_ms = (s.received_at_s.value_or(0) + *in) * 1000;
  return s;
}

bool mcp_signin_kept(const SigninKeeping& store, std::string_view name, std::string_view url) {
  return mcp_signin_load(store, name, url).has_value();
}

std::optional<McpSignin> mcp_signin_load(const SigninKeeping& store, std::string_view name, std::string_view url) {
  if (!store.load) return std::nullopt;
  std::optional<std::string> text = store.load(mcp_signin_store_name(name, url));
  if (!text) return std::nullopt;
  std::optional<McpSignin> kept = read_kept_signin(*text);
  if (!kept || kept->url != url) return std::nullopt;
  return kept;
}

Status mcp_signin_save(const SigninKeeping& store, std::string_view name, const McpSignin& signin) {
  if (!store.keep) return fail("there's nowhere to keep a sign-in for this task");
  return store.keep(mcp_signin_store_name(name, signin.url), mcp_signin_json(signin));
}

}  // namespace tovrin::agent::mcp
