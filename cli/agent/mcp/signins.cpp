// The kept sign-in record and its store name.
#include "cli/agent/mcp/signins.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/hex_prefix.hpp"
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
  return fmt::format("mcp-{}-{}", name, hex_lower_first_bytes(digest, 8));
}

Result<bool> mcp_signin_forget(const SigninKeeping& store, std::string_view name, std::string_view url) {
  return store.forget(mcp_signin_store_name(name, url));
}

namespace {

json::OrderedJson token_json(const McpTokenResponse& t, std::optional<std::int64_t> received_at_s) {
  json::OrderedJson token;
  token["access_token"] = t.access_token;
  token["token_type"] = t.token_type;
  if (t.expires_at_ms) token["expires_in"] = std::max<std::int64_t>(0, *t.expires_at_ms / 1000 - received_at_s.value_or(0));
  if (t.refresh_token) token["refresh_token"] = *t.refresh_token;
  if (t.scope) token["scope"] = fmt::format("{}", fmt::join(*t.scope, " "));
  for (const auto& [key, value] : t.others.items())
    if (!token.contains(key)) token[key] = json::OrderedJson::parse(value.dump());
  return token;
}

json::OrderedJson credentials_json(const McpCredentials& c) {
  json::OrderedJson out;
  out["client_id"] = c.client_id;
  out["token_response"] = c.token_response ? token_json(*c.token_response, c.token_received_at) : json::OrderedJson();
  out["granted_scopes"] = c.granted_scopes;
  out["token_received_at"] = c.token_received_at ? json::OrderedJson(*c.token_received_at) : json::OrderedJson();
  out["issuer"] = c.issuer ? json::OrderedJson(*c.issuer) : json::OrderedJson();
  return out;
}

// A member that is absent or null counts as not given.
const Json* given_at(const Json& object, std::string_view key) {
  const Json* v = json::member_at(object, key);
  return v && !v->is_null() ? v : nullptr;
}

Result<McpCredentials> credentials_read(const Json& c) {
  if (!c.is_object()) return fail("its credentials aren't an object");
  McpCredentials out;
  auto client = kept_text(c, "client_id");
  if (!client) return fail("its credentials have no client id");
  out.client_id = *client;
  if (const Json* token = given_at(c, "token_response")) {
    if (!token->is_object() || !json::string_at(*token, "access_token") || !json::string_at(*token, "token_type"))
      return fail("its token answer has no token or no token type");
    out.token_response = oauth_tokens_read(*token);
  }
  if (const Json* granted = json::member_at(c, "granted_scopes"); granted && granted->is_array())
    for (const Json& v : *granted)
      if (v.is_string()) out.granted_scopes.push_back(v.get<std::string>());
  out.token_received_at = kept_number(c, "token_received_at");
  out.issuer = kept_text(c, "issuer");
  if (out.token_response)
    if (const Json* token = json::member_at(c, "token_response"); auto in = kept_number(*token, "expires_in"))
      out.token_response->expires_at_ms = (out.token_received_at.value_or(0) + *in) * 1000;
  return out;
}

}  // namespace

std::string mcp_signin_json(const McpSignin& s) {
  json::OrderedJson record;
  record["url"] = s.url;
  record["metadata"] = oauth_metadata_json(s.metadata);
  record["credentials"] = s.credentials ? credentials_json(*s.credentials) : json::OrderedJson();
  return json::dump_compact(record);
}

Result<McpSignin> read_kept_signin(std::string_view text) {
  Result<Json> parsed = json::parse_strict(text);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  if (!parsed->is_object()) return fail("a kept sign-in is a JSON object");
  const Json& record = *parsed;
  McpSignin s;
  auto url = kept_text(record, "url");
  if (!url) return fail("the kept sign-in has no address");
  s.url = *url;
  const Json* metadata = json::member_at(record, "metadata");
  std::optional<OAuthServerMetadata> details =
      metadata && metadata->is_object() ? oauth_metadata_read(*metadata) : std::nullopt;
  if (!details) return fail("the kept sign-in names no sign-in page or exchange");
  s.metadata = std::move(*details);
  if (const Json* credentials = given_at(record, "credentials")) {
    Result<McpCredentials> read = credentials_read(*credentials);
    if (!read) return std::unexpected(std::move(read).error());
    s.credentials = std::move(*read);
  }
  return s;
}

bool mcp_signin_kept(const SigninKeeping& store, std::string_view name, std::string_view url) {
  return mcp_signin_load(store, name, url).has_value();
}

std::optional<McpSignin> mcp_signin_load(const SigninKeeping& store, std::string_view name, std::string_view url) {
  if (!store.load) return std::nullopt;
  std::optional<std::string> text = store.load(mcp_signin_store_name(name, url));
  if (!text) return std::nullopt;
  Result<McpSignin> kept = read_kept_signin(*text);
  if (!kept || !kept->credentials || kept->url != url) return std::nullopt;
  return std::move(*kept);
}

SigninCredentialStore::SigninCredentialStore(std::string store_name, std::string url, OAuthServerMetadata metadata,
                                             std::shared_ptr<const SigninKeeping> store)
    : store_name_(std::move(store_name)), url_(std::move(url)), metadata_(std::move(metadata)), store_(std::move(store)) {}

Task<Result<std::optional<McpCredentials>>> SigninCredentialStore::load() const {
  std::shared_ptr<const SigninKeeping> store = store_;
  std::string name = store_name_;
  std::optional<std::string> text;
  try {
    text = co_await run_blocking([&store, &name]() -> std::optional<std::string> {
      if (!store || !store->load) return std::nullopt;
      return store->load(name);
    });
  } catch (const std::exception& e) {
    co_return fail(outside_line(e.what()));
  }
  if (!text) co_return std::optional<McpCredentials>();
  // What can't be read, another address's record and one without credentials
  // all mean a sign-in is needed again; the reason isn't shown.
  Result<McpSignin> kept = read_kept_signin(*text);
  if (!kept || kept->url != url_) co_return std::optional<McpCredentials>();
  co_return std::move(kept->credentials);
}

Task<Status> SigninCredentialStore::save(McpCredentials credentials) const {
  std::shared_ptr<const SigninKeeping> store = store_;
  std::string name = store_name_;
  std::string text;
  try {
    // The store's own metadata, not any read back: a later connection renews with it.
    text = mcp_signin_json(McpSignin{url_, metadata_, std::move(credentials)});
  } catch (const std::exception& e) {
    co_return fail(outside_line(e.what()));
  }
  try {
    co_return co_await run_blocking([&store, &name, &text]() -> Status {
      if (!store || !store->keep) return fail("there's nowhere to keep a sign-in for this task");
      return store->keep(name, text);
    });
  } catch (const std::exception& e) {
    co_return fail(outside_line(e.what()));
  }
}

Task<Status> SigninCredentialStore::clear() const {
  std::shared_ptr<const SigninKeeping> store = store_;
  std::string name = store_name_;
  try {
    co_return co_await run_blocking([&store, &name]() -> Status {
      if (!store || !store->forget) return fail("there's nowhere sign-ins are kept for this task");
      Result<bool> forgot = store->forget(name);
      if (!forgot) return std::unexpected(std::move(forgot).error());
      return Status{};
    });
  } catch (const std::exception& e) {
    co_return fail(outside_line(e.what()));
  }
}

}  // namespace tovrin::agent::mcp
