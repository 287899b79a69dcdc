// The kept sign-in: its store name, its record read back, and a record of
// another address or a damaged one counting as nothing kept.
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "base/json.hpp"
#include "base/runtime.hpp"
#include "cli/agent/mcp/signins.hpp"

namespace tovrin::agent::mcp {
namespace {

McpSignin sample() {
  McpSignin s;
  s.url = "https://mcp.example/v1";
  s.metadata.issuer = "https://auth.example";
  s.metadata.authorization_endpoint = "https://auth.example/authorize";
  s.metadata.token_endpoint = "https://auth.example/token";
  s.metadata.challenge_methods = {"S256"};
  McpCredentials& c = s.credentials.emplace();
  c.client_id = "client-1";
  McpTokenResponse& t = c.token_response.emplace();
  t.access_token = "at-1";
  t.refresh_token = "rt-1";
  c.token_received_at = 1000;
  t.expires_at_ms = 4'600'000;
  return s;
}

TEST(McpSignins, StoreNameHashesTheTrimmedAddress) {
  const std::string a = mcp_signin_store_name("docs", "https://mcp.example/v1");
  EXPECT_TRUE(a.starts_with("mcp-docs-"));
  EXPECT_EQ(a.size(), std::string("mcp-docs-").size() + 16);
  EXPECT_EQ(a.find("example"), std::string::npos);
  EXPECT_EQ(mcp_signin_store_name("docs", "  https://mcp.example/v1\n"), a);
  EXPECT_NE(mcp_signin_store_name("docs", "https://mcp.example/v1/"), a);
  EXPECT_NE(mcp_signin_store_name("Docs", "https://mcp.example/v1"), a);
}

TEST(McpSignins, TheRecordReadsBackWhole) {
  const std::string text = mcp_signin_json(sample());
  EXPECT_NE(text.find(R"("registration_endpoint":null)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("token_type":"bearer","expires_in":3600)"), std::string::npos) << text;
  const Result<McpSignin> back = read_kept_signin(text + " \n");
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->url, "https://mcp.example/v1");
  ASSERT_TRUE(back->credentials && back->credentials->token_response);
  EXPECT_EQ(back->credentials->client_id, "client-1");
  EXPECT_EQ(back->credentials->token_response->access_token, "at-1");
  EXPECT_EQ(back->credentials->token_response->refresh_token, "rt-1");
  EXPECT_EQ(back->credentials->token_response->expires_at_ms, 4'600'000);
  EXPECT_EQ(back->metadata.challenge_methods, std::vector<std::string>{"S256"});
}

// A sign-in kept without the time its token came writes null and reads back
// without a time; a time is kept as written.
TEST(McpSignins, TheTokensTimeIsNullWhenNotKnown) {
  McpSignin s = sample();
  s.credentials->token_received_at.reset();
  s.credentials->token_response->expires_at_ms.reset();
  const std::string text = mcp_signin_json(s);
  const json::Json record = json::Json::parse(text);
  ASSERT_TRUE(record["credentials"].contains("token_received_at")) << text;
  EXPECT_TRUE(record["credentials"]["token_received_at"].is_null()) << text;
  const Result<McpSignin> back = read_kept_signin(text);
  ASSERT_TRUE(back && back->credentials);
  EXPECT_EQ(back->credentials->token_received_at, std::nullopt);
  EXPECT_EQ(mcp_signin_json(*back), text);
  const Result<McpSignin> timed = read_kept_signin(mcp_signin_json(sample()));
  ASSERT_TRUE(timed && timed->credentials);
  EXPECT_EQ(timed->credentials->token_received_at, 1000);
}

// What the server published and answered beyond the keys the sign-in uses
// survives a save and a read back: metadata it doesn't know, its lists, a
// token of another type and the scopes granted.
TEST(McpSignins, TheServersOwnFieldsAreKept) {
  const json::Json metadata = json::Json::parse(
      R"({"issuer":"https://auth.example","authorization_endpoint":"https://auth.example/a","token_endpoint":"https://auth.example/t",)"
      R"("jwks_uri":"https://auth.example/keys","scopes_supported":["read","write"],"response_types_supported":["code"],)"
      R"("code_challenge_methods_supported":[],"revocation_endpoint":"https://auth.example/r"})");
  McpSignin s = sample();
  s.metadata = *oauth_metadata_read(metadata);
  s.credentials->token_response =
      oauth_tokens_read(json::Json::parse(R"({"access_token":"at-2","token_type":"MAC","scope":"read write","id_token":"i"})"));
  s.credentials->granted_scopes = *s.credentials->token_response->scope;
  const std::string text = mcp_signin_json(s);
  EXPECT_NE(text.find(R"("jwks_uri":"https://auth.example/keys","scopes_supported":["read","write"],)"
                      R"("response_types_supported":["code"],"code_challenge_methods_supported":[],)"
                      R"("revocation_endpoint":"https://auth.example/r")"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("token_response":{"access_token":"at-2","token_type":"mac","scope":"read write","id_token":"i"},)"
                      R"("granted_scopes":["read","write"])"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("expires_in"), std::string::npos) << "none given, none written";
  const Result<McpSignin> back = read_kept_signin(text);
  ASSERT_TRUE(back && back->credentials && back->credentials->token_response);
  EXPECT_EQ(mcp_signin_json(*back), text);
  EXPECT_EQ(back->credentials->token_response->token_type, "mac");
  EXPECT_EQ(back->credentials->granted_scopes, (std::vector<std::string>{"read", "write"}));
  EXPECT_EQ(back->metadata.scopes_supported, (std::vector<std::string>{"read", "write"}));
  // An empty list the server gave stays a list; only a missing one is none.
  EXPECT_EQ(back->metadata.challenge_methods, std::vector<std::string>{});

  // Without the lists and keys, null is written for each, and read back as none.
  const std::string plain = mcp_signin_json(sample());
  EXPECT_NE(plain.find(R"("jwks_uri":null,"scopes_supported":null,"response_types_supported":null)"), std::string::npos)
      << plain;
  EXPECT_NE(plain.find(R"("granted_scopes":[])"), std::string::npos) << plain;
  EXPECT_FALSE(read_kept_signin(plain)->metadata.jwks_uri);

  // An issuer is kept as the server wrote it, an empty one too; only a missing
  // or null one is written as null.
  McpSignin empty_issuer = sample();
  empty_issuer.metadata = *oauth_metadata_read(json::Json::parse(
      R"({"issuer":"","authorization_endpoint":"https://auth.example/a","token_endpoint":"https://auth.example/t"})"));
  const std::string with_empty = mcp_signin_json(empty_issuer);
  EXPECT_NE(with_empty.find(R"("registration_endpoint":null,"issuer":"",)"), std::string::npos) << with_empty;
  EXPECT_EQ(mcp_signin_json(*read_kept_signin(with_empty)), with_empty);
  McpSignin no_issuer = sample();
  no_issuer.metadata.issuer.reset();
  EXPECT_NE(mcp_signin_json(no_issuer).find(R"("registration_endpoint":null,"issuer":null,)"), std::string::npos);
}

TEST(McpSignins, TheRegistrationAsksForTheScopes) {
  const std::string none = registration_body("tovrin code", "http://127.0.0.1:9/cb", {});
  EXPECT_EQ(none.find("scope"), std::string::npos) << none;
  // Compact, and the keys in their fixed order.
  EXPECT_EQ(registration_body("tovrin code", "http://127.0.0.1:9/cb", {"read", "write"}),
            R"({"client_name":"tovrin code","redirect_uris":["http://127.0.0.1:9/cb"],)"
            R"("grant_types":["authorization_code","refresh_token"],"token_endpoint_auth_method":"none",)"
            R"("response_types":["code"],"scope":"read write"})");
}

// Kept texts in memory, as the sealed store would give them back.
struct MemoryKeeping {
  std::map<std::string, std::string> files;
  std::optional<std::string> refusal;  // what `keep` answers instead of keeping
  bool load_throws = false;
  std::shared_ptr<const SigninKeeping> keeping() {
    auto k = std::make_shared<SigninKeeping>();
    k->load = [this](std::string_view name) -> std::optional<std::string> {
      if (load_throws) throw std::runtime_error("the store broke");
      auto it = files.find(std::string(name));
      if (it == files.end()) return std::nullopt;
      return it->second;
    };
    k->keep = [this](std::string_view name, std::string_view text) -> Status {
      if (refusal) return fail(*refusal);
      files[std::string(name)] = std::string(text);
      return {};
    };
    k->forget = [this](std::string_view name) -> Result<bool> { return files.erase(std::string(name)) > 0; };
    k->describe = "here";
    return k;
  }
};

template <class T>
T on_runtime(Task<T> task) {
  auto rt = std::move(*Runtime::create({1, 1}));
  return rt->block_on(std::move(task));
}

SigninCredentialStore docs_store(std::shared_ptr<const SigninKeeping> keeping, std::string url = "https://mcp.example/v1") {
  const std::string name = mcp_signin_store_name("docs", url);
  return SigninCredentialStore(name, std::move(url), sample().metadata, std::move(keeping));
}

TEST(McpSignins, WhatCountsAsNothingKept) {
  const std::string good = mcp_signin_json(sample());
  const std::string meta = R"("metadata":{"authorization_endpoint":"a","token_endpoint":"t"})";
  const std::string url = R"("url":"https://mcp.example/v1")";
  const struct {
    const char* what;
    std::string text;
    bool readable;
  } cases[] = {
      {"text after the object", good + " x", false},
      {"not JSON", "~sealed", false},
      {"credentials null", "{" + url + "," + meta + R"(,"credentials":null})", true},
      {"no credentials key", "{" + url + "," + meta + "}", true},
      {"no metadata", "{" + url + R"(,"credentials":{"client_id":"c"}})", false},
      {"no token endpoint", "{" + url + R"(,"metadata":{"authorization_endpoint":"a"},"credentials":{"client_id":"c","token_response":{"access_token":"x","token_type":"bearer"}}})", false},
      {"no client id", "{" + url + "," + meta + R"(,"credentials":{"token_response":{"access_token":"x","token_type":"bearer"}}})", false},
      {"a token without its type", "{" + url + "," + meta + R"(,"credentials":{"client_id":"c","token_response":{"access_token":"x"}}})", false},
  };
  MemoryKeeping memory;
  auto keeping = memory.keeping();
  const SigninCredentialStore store = docs_store(keeping);
  for (const auto& c : cases) {
    EXPECT_EQ(read_kept_signin(c.text).has_value(), c.readable) << c.what;
    memory.files[store.store_name()] = c.text;
    EXPECT_FALSE(mcp_signin_load(*keeping, "docs", "https://mcp.example/v1")) << c.what;
    Result<std::optional<McpCredentials>> loaded = on_runtime(store.load());
    ASSERT_TRUE(loaded) << c.what;
    EXPECT_FALSE(*loaded) << c.what;
  }

  ASSERT_TRUE(on_runtime(store.save(*sample().credentials)));
  EXPECT_TRUE(mcp_signin_load(*keeping, "docs", "https://mcp.example/v1"));
  // Another spelling of the address is another store name; the same name
  // holding another address's record is not used either, by the lister or by
  // a connection's credential store.
  EXPECT_FALSE(mcp_signin_load(*keeping, "docs", "https://mcp.example/v1/"));
  EXPECT_FALSE(*on_runtime(docs_store(keeping, "https://mcp.example/v1/").load()));
  memory.files[mcp_signin_store_name("docs", " https://mcp.example/v1 ")] = good;
  EXPECT_FALSE(mcp_signin_load(*keeping, "docs", " https://mcp.example/v1 "));
  EXPECT_FALSE(*on_runtime(docs_store(keeping, " https://mcp.example/v1 ").load()));
}

// The credential store keeps the credentials with its own address and
// metadata, gives them back, forgets them, and passes the store's failures on
// in their own words.
TEST(McpSignins, TheCredentialStoreSavesLoadsAndClears) {
  MemoryKeeping memory;
  auto keeping = memory.keeping();
  const SigninCredentialStore store = docs_store(keeping);
  McpCredentials c = *sample().credentials;
  c.issuer = "https://auth.example";
  ASSERT_TRUE(on_runtime(store.save(c)));
  const std::string& text = memory.files.at(store.store_name());
  EXPECT_TRUE(text.starts_with(R"({"url":"https://mcp.example/v1","metadata":{"authorization_endpoint":"https://auth.example/authorize",)"))
      << text;
  EXPECT_NE(text.find(R"("token_received_at":1000,"issuer":"https://auth.example"})"), std::string::npos) << text;
  Result<std::optional<McpCredentials>> back = on_runtime(store.load());
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->client_id, "client-1");
  ASSERT_TRUE((*back)->token_response);
  EXPECT_EQ((*back)->token_response->refresh_token, "rt-1");
  EXPECT_EQ((*back)->issuer, "https://auth.example");

  // Credentials without a token answer are kept with null and come back without one.
  McpCredentials bare;
  bare.client_id = "client-2";
  ASSERT_TRUE(on_runtime(store.save(bare)));
  EXPECT_NE(memory.files.at(store.store_name())
                .find(R"("credentials":{"client_id":"client-2","token_response":null,"granted_scopes":[],)"
                      R"("token_received_at":null,"issuer":null})"),
            std::string::npos)
      << memory.files.at(store.store_name());
  back = on_runtime(store.load());
  ASSERT_TRUE(back && *back);
  EXPECT_FALSE((*back)->token_response);

  ASSERT_TRUE(on_runtime(store.clear()));
  EXPECT_TRUE(memory.files.empty());
  EXPECT_FALSE(*on_runtime(store.load()));

  memory.refusal = "there's no key to keep a sign-in with";
  Status refused = on_runtime(store.save(c));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "there's no key to keep a sign-in with");
  EXPECT_TRUE(memory.files.empty()) << "nothing is kept when the store refuses";
  memory.load_throws = true;
  Result<std::optional<McpCredentials>> broken = on_runtime(store.load());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text(), "the store broke");
}

}  // namespace
}  // namespace tovrin::agent::mcp
