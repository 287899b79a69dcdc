// The kept sign-in: its store name, its record read back, and a record of
// another address or a damaged one counting as nothing kept.
#include <gtest/gtest.h>

#include <map>

#include "base/json.hpp"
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
  s.client_id = "client-1";
  s.tokens.access_token = "at-1";
  s.tokens.refresh_token = "rt-1";
  s.received_at_s = 1000;
  s.tokens.expires_at_ms = 4'600'000;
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
  const std::optional<McpSignin> back = read_kept_signin(text + " \n");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->url, "https://mcp.example/v1");
  EXPECT_EQ(back->client_id, "client-1");
  EXPECT_EQ(back->tokens.access_token, "at-1");
  EXPECT_EQ(back->tokens.refresh_token, "rt-1");
  EXPECT_EQ(back->tokens.expires_at_ms, 4'600'000);
  EXPECT_EQ(back->metadata.challenge_methods, std::vector<std::string>{"S256"});
}

// A sign-in kept without the time its token came writes null and reads back
// without a time; a time is kept as written.
TEST(McpSignins, TheTokensTimeIsNullWhenNotKnown) {
  McpSignin s = sample();
  s.received_at_s.reset();
  s.tokens.expires_at_ms.reset();
  const std::string text = mcp_signin_json(s);
  const json::Json record = json::Json::parse(text);
  ASSERT_TRUE(record["credentials"].contains("token_received_at")) << text;
  EXPECT_TRUE(record["credentials"]["token_received_at"].is_null()) << text;
  const std::optional<McpSignin> back = read_kept_signin(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->received_at_s, std::nullopt);
  EXPECT_EQ(mcp_signin_json(*back), text);
  const std::optional<McpSignin> timed = read_kept_signin(mcp_signin_json(sample()));
  ASSERT_TRUE(timed);
  EXPECT_EQ(timed->received_at_s, 1000);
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
  s.tokens = oauth_tokens_read(json::Json::parse(R"({"access_token":"at-2","token_type":"MAC","scope":"read write","id_token":"i"})"));
  s.granted_scopes = *s.tokens.scope;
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
  const std::optional<McpSignin> back = read_kept_signin(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(mcp_signin_json(*back), text);
  EXPECT_EQ(back->tokens.token_type, "mac");
  EXPECT_EQ(back->granted_scopes, (std::vector<std::string>{"read", "write"}));
  EXPECT_EQ(back->metadata.scopes_supported, (std::vector<std::string>{"read", "write"}));
  // An empty list the server gave stays a list; only a missing one is none.
  EXPECT_EQ(back->metadata.challenge_methods, std::vector<std::string>{});

  // Without the lists and keys, null is written for each, and read back as none.
  const std::string plain = mcp_signin_json(sample());
  EXPECT_NE(plain.find(R"("jwks_uri":null,"scopes_supported":null,"response_types_supported":null)"), std::string::npos)
      << plain;
  EXPECT_NE(plain.find(R"("granted_scopes":[])"), std::string::npos) << plain;
  EXPECT_FALSE(read_kept_signin(plain)->metadata.jwks_uri);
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

TEST(McpSignins, WhatCountsAsNothingKept) {
  const std::string good = mcp_signin_json(sample());
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"text after the object", good + " x"},
      {"not JSON", "~sealed"},
      {"no credentials", R"({"url":"https://mcp.example/v1","metadata":{"authorization_endpoint":"a","token_endpoint":"t"},"credentials":null})"},
      {"no token endpoint", R"({"url":"https://mcp.example/v1","metadata":{"authorization_endpoint":"a"},"credentials":{"client_id":"c","token_response":{"access_token":"x","token_type":"bearer"}}})"},
      {"no client id", R"({"url":"https://mcp.example/v1","metadata":{"authorization_endpoint":"a","token_endpoint":"t"},"credentials":{"token_response":{"access_token":"x","token_type":"bearer"}}})"},
  };
  for (const auto& c : cases) EXPECT_FALSE(read_kept_signin(c.text)) << c.what;

  std::map<std::string, std::string> files;
  SigninKeeping store{
      [&](std::string_view name) -> std::optional<std::string> {
        auto it = files.find(std::string(name));
        if (it == files.end()) return std::nullopt;
        return it->second;
      },
      [&](std::string_view name, std::string_view text) -> Status {
        files[std::string(name)] = std::string(text);
        return {};
      },
      [&](std::string_view name) -> Result<bool> { return files.erase(std::string(name)) > 0; },
      "here",
  };
  ASSERT_TRUE(mcp_signin_save(store, "docs", sample()));
  EXPECT_TRUE(mcp_signin_load(store, "docs", "https://mcp.example/v1"));
  // Another spelling of the address is another store name; the same name
  // holding another address's record is not used either.
  EXPECT_FALSE(mcp_signin_load(store, "docs", "https://mcp.example/v1/"));
  files[mcp_signin_store_name("docs", " https://mcp.example/v1 ")] = good;
  EXPECT_FALSE(mcp_signin_load(store, "docs", " https://mcp.example/v1 "));
}

}  // namespace
}  // namespace tovrin::agent::mcp
