#include "cli/agent/mcp/add.hpp"

#include <gtest/gtest.h>

namespace tovrin::agent::mcp {
namespace {

using json::Json;

McpAddArgs program(std::string name, std::vector<std::string> words) {
  McpAddArgs a;
  a.name = std::move(name);
  a.command = words.front();
  a.args.assign(words.begin() + 1, words.end());
  return a;
}

McpAddArgs address(std::string name, std::string url) {
  McpAddArgs a;
  a.name = std::move(name);
  a.url = std::move(url);
  return a;
}

std::string refusal(const McpAddArgs& a) {
  auto r = mcp_add_args_parse(a);
  return r.index() == 1 ? std::get<std::string>(r) : std::string("(accepted)");
}

TEST(McpAdd, RefusalsInTheirWords) {
  auto with = [](McpAddArgs a, auto f) {
    f(a);
    return a;
  };
  struct Case {
    McpAddArgs args;
    std::string words;
  };
  const std::vector<Case> cases = {
      {program("bad name", {"x"}), "\u201c" "bad name\u201d can't name a server: letters, digits, -, _ and . only"},
      {program(std::string(65, 'a'), {"x"}), "\u201c" + std::string(65, 'a') + "\u201d can't name a server: letters, digits, -, _ and . only"},
      {program("s", {"   "}), "s needs a command to run: tovrin mcp add s -- COMMAND ARGS"},
      {address("h", "ftp://h/mcp"), "ftp://h/mcp isn't an address: http://\u2026 or https://\u2026"},
      {address("h", "not a url"), "not a url isn't an address: http://\u2026 or https://\u2026"},
      {with(program("s", {"x"}), [](McpAddArgs& a) { a.env = {"1X=2"}; }),
       "--env 1X=2: a variable's name is letters, digits and _, as GITHUB_TOKEN"},
      {with(program("s", {"x"}), [](McpAddArgs& a) { a.env = {"tovrin_home=x"}; }),
       "--env tovrin_home: tovrin's own variables are never handed to a server"},
      {with(address("s", "https://h"), [](McpAddArgs& a) { a.header = {"no colon"}; }),
       "--header no colon: a header is \u201cName: value\u201d"},
      {with(address("s", "https://h"), [](McpAddArgs& a) { a.header = {"Bad Name: v"}; }),
       "--header Bad Name: v: Bad Name isn't a header's name"},
      {with(program("s", {"x"}), [](McpAddArgs& a) { a.header = {"A: b"}; }),
       "--header is for a server over HTTP; s runs as a program: give it --env"},
      {with(program("s", {"x"}), [](McpAddArgs& a) { a.client_id = "abc"; }),
       "--client-id and --callback-port are for signing in to a server over HTTP; s runs as a program"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.args), c.words);
  EXPECT_EQ(refusal(program(std::string(64, 'a'), {"x"})), "(accepted)");
  EXPECT_EQ(refusal(address("h", "HTTP://HOST/")), "(accepted)");
}

TEST(McpAdd, TheObjectWrittenAndTheSecretNotes) {
  McpAddArgs a = program("gh", {"npx", "-y", "pkg", "abcdefghij0123456789abcdefghij0123456789"});
  a.env = {"GITHUB_TOKEN", "DEBUG=1", "API_KEY=short", "DB_PASSWORD=longenough", "AUTH_URL=https://host/login",
           "DATABASE_URL=postgres://u:pw@db/x", "GITHUB_TOKEN="};
  auto r = mcp_add_args_parse(a);
  ASSERT_EQ(r.index(), 0u) << std::get<std::string>(r);
  const McpAddBuilt& b = std::get<McpAddBuilt>(r);
  EXPECT_EQ(b.server, Json::parse(R"({"command":"npx","args":["-y","pkg","abcdefghij0123456789abcdefghij0123456789"],
      "env":{"GITHUB_TOKEN":"","DEBUG":"1","API_KEY":"short","DB_PASSWORD":"longenough","AUTH_URL":"https://host/login",
      "DATABASE_URL":"postgres://u:pw@db/x"}})"));
  std::vector<std::string> places;
  for (const McpAddNote& n : b.notes) places.push_back(n.place);
  EXPECT_EQ(places, (std::vector<std::string>{"its argument 3", "DB_PASSWORD", "DATABASE_URL"}));
  EXPECT_EQ(b.notes[0].hint, "pass it by name: write ${GH_KEY} in its place, with the value in your environment");

  McpAddArgs h = address("docs", "https://h.test/mcp");
  h.header = {"Authorization: Bearer abcdefghijk", "X-Api-Key: abcd1234"};
  h.client_id = "abc";
  auto hr = mcp_add_args_parse(h);
  ASSERT_EQ(hr.index(), 0u);
  const McpAddBuilt& hb = std::get<McpAddBuilt>(hr);
  EXPECT_EQ(hb.server["oauth"], Json::parse(R"({"clientId":"abc"})"));
  ASSERT_EQ(hb.notes.size(), 2u);
  EXPECT_EQ(hb.notes[0].place, "the Authorization header");
  EXPECT_EQ(hb.notes[0].hint,
            "pass it by name: --header \"Authorization: Bearer ${DOCS_KEY}\", with DOCS_KEY set in your environment");
  EXPECT_EQ(hb.notes[1].hint, "pass it by name: --header \"X-Api-Key: ${DOCS_KEY}\", with DOCS_KEY set in your environment");
}

TEST(McpAdd, SecretsByFormAndByName) {
  struct Case {
    std::string value;
    bool secret;
  };
  for (const Case& c : std::vector<Case>{{"${GITHUB_TOKEN}", false},
                                         {"/usr/local/share/some/long/path/to/a/file/x", false},
                                         {std::string(40, 'a'), false},
                                         {"Bearer x", false},
                                         {"Token abcdefgh", true},
                                         {"eyJhbGciOi.eyJzdWIi.c2ln", true},
                                         {"ghp_" + std::string(20, 'a'), true},
                                         {"ghp_" + std::string(19, 'a'), false},
                                         {"https://u:p@host/", true},
                                         {"https://u@host/", false},
                                         {"abc123" + std::string(26, 'x'), true}})
    EXPECT_EQ(looks_like_secret(c.value), c.secret) << c.value;
  EXPECT_TRUE(query_has_secret("https://h/mcp?api_key=abcde12345"));
  EXPECT_FALSE(query_has_secret("https://h/mcp?page=2"));
  // A "?" in the fragment starts no query.
  EXPECT_FALSE(query_has_secret("https://h/mcp#top?api_key=abcde12345"));
  // A setting named as a secret whose value is an address: secret when the address carries a
  // password or a query; an empty password is none, and the fragment holds no query.
  struct Named {
    std::string name, value;
    bool secret;
  };
  for (const Named& c : std::vector<Named>{{"AUTH_URL", "https://host/login", false},
                                           {"AUTH_URL", "https://u:pw@host/login", true},
                                           {"AUTH_URL", "https://u:@host/login", false},
                                           {"AUTH_URL", "https://host/login?next=1", true},
                                           {"AUTH_URL", "https://host/login#a?b=c", false},
                                           {"AUTH_URL", "ftp://host/login", true}})
    EXPECT_EQ(is_secret_setting(c.name, c.value), c.secret) << c.name << "=" << c.value;
  EXPECT_EQ(secret_env_name("my-server.beta"), "MY_SERVER_BETA_KEY");
  EXPECT_EQ(secret_env_name("github"), "GITHUB_KEY");
}

}  // namespace
}  // namespace tovrin::agent::mcp
