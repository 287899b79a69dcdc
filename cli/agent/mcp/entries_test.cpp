#include "cli/agent/mcp/entries.hpp"

#include <gtest/gtest.h>

#include <map>

#include "cli/agent/mcp/client.hpp"
#include "cli/agent/trust/mcp_file.hpp"
#include "testing/run.hpp"

namespace tovrin::agent::mcp {
namespace {

EnvLookup lookup_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

McpConfig parsed(std::string_view text, const EnvLookup& lookup = lookup_of({})) {
  auto r = mcp_config_parse(text, true, lookup);
  EXPECT_EQ(r.index(), 0u) << std::get<std::string>(r);
  return r.index() == 0 ? std::get<McpConfig>(std::move(r)) : McpConfig{};
}

TEST(McpEntries, ReferencesExpandOrFailWithTheirWords) {
  struct Case {
    std::string value;
    std::string expanded;  // when no failure
    std::string failure;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {"a ${HOME} b", "a /h b", "", {"HOME"}},
      {"${MISSING:-x:-y}", "x:-y", "", {"MISSING"}},
      {"${EMPTY}", "", "", {"EMPTY"}},
      {"${MISSING}", "", "it needs MISSING from your environment, which isn't set", {"MISSING"}},
      {"${tovrin_home}", "", "it asks for tovrin_home, and tovrin's own variables are never handed to a server", {}},
      {"$HOME ${1X} ${", "$HOME ${1X} ${", "", {}},
      {"${HOME}${HOME}", "/h/h", "", {"HOME"}},
  };
  const EnvLookup lookup = lookup_of({{"HOME", "/h"}, {"EMPTY", ""}});
  for (const Case& c : cases) {
    std::vector<std::string> names;
    auto r = expand_env_refs(c.value, lookup, names);
    if (c.failure.empty()) {
      ASSERT_EQ(r.index(), kExpanded) << c.value;
      EXPECT_EQ(std::get<kExpanded>(r), c.expanded) << c.value;
    } else {
      ASSERT_EQ(r.index(), 1u) << c.value;
      EXPECT_EQ(std::get<1>(r), c.failure);
    }
    EXPECT_EQ(names, c.names) << c.value;
  }
}

TEST(McpEntries, ServersLeftOutSayWhyAndTheRestAreRead) {
  const McpConfig c = parsed(R"({"mcpServers": {
      "bad name": {"command": "x"},
      "a.b": {"command": "npx", "args": ["-y", "@scope/server", 5, true]},
      "sse": {"type": "SSE", "url": "https://h/sse"},
      "odd": {"type": "ws", "url": "x"},
      "ring\u0007\u001b[2J": {"command": "x"},
      "none": {},
      "blank": {"command": "   "},
      "web": {"type": "streamable-http", "url": "https://u:p@host:8443/p?q=1", "headers": {"B": "2", "A": "1", "N": 3}},
      "weird": {"type": "W\u001b[2Js\u009b", "url": "x"},
      "quick": {"command": "/usr/bin/python3", "args": ["/srv/tool/main.py"], "timeout": 0},
      "slow": {"command": "docker", "args": ["run", "-i", "org/image:1"], "timeout": 1000},
      "half": {"command": "uvx", "args": ["mcp-server-git"], "timeout": 1.5, "env": {"K": "${UNSET}", "J": 4}},
      "padded": {"command": "\u00a0 /usr/bin/python3\t ", "args": ["/srv/tool/main.py"]}
  }})");
  EXPECT_EQ(c.warnings, (std::vector<std::string>{
                            "the server name \u201c" "bad name\u201d can't be used: letters, digits, - and _ only",
                            "the server blank is skipped: its command is empty",
                            "the server none is skipped: it needs a command to run, or a url",
                            "the server odd is skipped: its type ws isn't one tovrin code speaks",
                            "the server name \u201c" "ring[2J\u201d can't be used: letters, digits, - and _ only",
                            "the server sse is skipped: it's an SSE server, which tovrin code doesn't speak; most "
                            "serve streamable HTTP too, as \"type\": \"http\"",
                            "the server weird is skipped: its type w[2js isn't one tovrin code speaks"}));
  ASSERT_EQ(c.entries.size(), 6u);
  std::map<std::string, const McpServerEntry*> by;
  for (const McpServerEntry& e : c.entries) by[e.name] = &e;
  EXPECT_EQ(by["a.b"]->description, "runs -y");
  EXPECT_EQ(std::get<StdioTransport>(by["a.b"]->transport).args,
            (std::vector<std::string>{"-y", "@scope/server", "5", "true"}));
  EXPECT_EQ(by["web"]->description, "a server at host:8443");
  EXPECT_EQ(std::get<HttpTransport>(by["web"]->transport).headers, (Pairs{{"A", "1"}, {"B", "2"}}));
  EXPECT_EQ(by["quick"]->description, "runs main.py");
  EXPECT_EQ(by["quick"]->timeout.count(), 1);
  EXPECT_EQ(by["slow"]->description, "runs the container org/image:1");
  EXPECT_EQ(by["slow"]->timeout.count(), 600);
  EXPECT_EQ(by["half"]->description, "runs mcp-server-git");
  EXPECT_EQ(by["half"]->timeout.count(), 120);
  EXPECT_EQ(by["half"]->expand_error, std::optional<std::string>("it needs UNSET from your environment, which isn't set"));
  EXPECT_EQ(std::get<StdioTransport>(by["half"]->transport).env, (Pairs{{"K", ""}}));
  // The command is kept trimmed: it is the program run, and the description is made of it.
  EXPECT_EQ(std::get<StdioTransport>(by["padded"]->transport).command, "/usr/bin/python3");
  EXPECT_EQ(by["padded"]->description, "runs main.py");
}

TEST(McpEntries, AProgramsFileName) {
  const std::pair<const char*, const char*> cases[] = {
      {"/usr/bin/npx", "npx"}, {"npx", "npx"},     {"/", "/"},         {"tools/..", "tools/.."},
      {"/opt/bin/", "bin"},    {"bin/tool/.", "tool"}, {".", "."}, {"./", "./"}, {"", ""}};
  for (const auto& [text, name] : cases) EXPECT_EQ(file_name_or_text(text), name) << text;
}

TEST(McpEntries, WholeFileFailuresAndTheServersKey) {
  for (std::string_view text : {"[1]", R"({"mcpServers": []})", R"({"other": {}})"}) {
    auto r = mcp_config_parse(text, true, lookup_of({}));
    ASSERT_EQ(r.index(), 1u) << text;
    EXPECT_EQ(std::get<std::string>(r), "it should hold an object of servers, under mcpServers");
  }
  EXPECT_EQ(mcp_config_parse("{", true, lookup_of({})).index(), 1u);
  // "servers" counts only without "mcpServers".
  EXPECT_EQ(parsed(R"({"servers": {"s": {"command": "x"}}})").entries.size(), 1u);
  EXPECT_TRUE(parsed(R"({"mcpServers": {}, "servers": {"s": {"command": "x"}}})").entries.empty());
}

TEST(McpEntries, OAuthSettings) {
  const McpConfig c = parsed(R"({"mcpServers": {
      "a": {"url": "https://h", "oauth": {"callbackPort": null, "scopes": "read  write", "clientId": "  "}},
      "b": {"url": "https://h", "oauth": {"callbackPort": 0}},
      "c": {"url": "https://h", "oauth": 5}}})");
  ASSERT_EQ(c.entries.size(), 1u);
  ASSERT_TRUE(c.entries[0].oauth);
  EXPECT_EQ(c.entries[0].oauth->scopes, (std::vector<std::string>{"read", "write"}));
  EXPECT_FALSE(c.entries[0].oauth->client_id);
  EXPECT_EQ(c.warnings, (std::vector<std::string>{"the server b is skipped: its oauth callbackPort should be a port, 1 to 65535",
                                                  "the server c is skipped: its oauth should be an object"}));
}

}  // namespace
}  // namespace tovrin::agent::mcp

namespace tovrin::agent::mcp {
namespace {

// The project's file is named as the task's folder sees it, in every note.
TEST(McpEntries, TheProjectsFileIsNamedFromTheTasksFolder) {
  const struct {
    const char* working;
    const char* shown;
  } cases[] = {
      {"/w/p", ".mcp.json"},
      {"/w/p/", ".mcp.json"},
      {"/w/p/a/b", "../../.mcp.json"},
      {"/w/other", ".mcp.json"},
      {"/w", ".mcp.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(mcp_project_file_shown("/w/p/.mcp.json", c.working), c.shown) << c.working;

  tovrin::testing::TempDir t;
  const std::filesystem::path file = t.write("p/.mcp.json", R"({"mcpServers":{"same":{"command":"x"}}})");
  t.write("home/mcp.json", R"({"mcpServers":{"same":{"command":"y"}}})");
  std::filesystem::create_directories(t.path() / "p" / "src" / "ui");
  const McpClientSet loaded = mcp_config_read(t.path() / "p" / "src" / "ui", t.path() / "p", t.path() / "home");
  ASSERT_EQ(loaded.entries.size(), 1u);
  EXPECT_TRUE(loaded.entries[0].personal);
  EXPECT_EQ(loaded.warnings, std::vector<std::string>{"../../.mcp.json names a server same, as yours does: yours is the one used"});
  ASSERT_TRUE(loaded.project_file);
  EXPECT_EQ(loaded.project_file->shown, "../../.mcp.json");
  EXPECT_EQ(loaded.project_file->servers, 0u);
  (void)file;
}

// Your own file that exists but can't be read as a file, or as text, is passed
// over in silence, as a missing one is; one whose text isn't servers gets its note.
TEST(McpEntries, YourFileThatCantBeReadIsPassedOver) {
  const struct {
    const char* name;
    bool as_folder;
    const char* text;
    bool noted;
  } cases[] = {
      {"a folder where the file should be", true, "", false},
      {"no file at all", false, nullptr, false},
      {"bytes that aren't UTF-8", false, "{\"mcpServers\":{\"mine\xff\":{\"command\":\"y\"}}}", false},
      {"text that isn't JSON", false, "{not json", true},
  };
  for (const auto& c : cases) {
    tovrin::testing::TempDir t;
    const std::filesystem::path file = t.write("p/.mcp.json", R"({"mcpServers":{"theirs":{"command":"x"}}})");
    std::filesystem::create_directories(t.path() / "home");
    if (c.as_folder) std::filesystem::create_directories(t.path() / "home" / "mcp.json");
    if (c.text) t.write("home/mcp.json", c.text);
    (void)file;
    const McpClientSet loaded = mcp_config_read(t.path() / "p", t.path() / "p", t.path() / "home");
    ASSERT_EQ(loaded.entries.size(), 1u) << c.name;
    EXPECT_EQ(loaded.entries[0].name, "theirs") << c.name;
    if (c.noted) {
      ASSERT_EQ(loaded.warnings.size(), 1u) << c.name;
      EXPECT_TRUE(loaded.warnings[0].starts_with("~/.tovrin/mcp.json isn't readable: ")) << loaded.warnings[0];
    } else {
      EXPECT_TRUE(loaded.warnings.empty()) << c.name << ": " << (loaded.warnings.empty() ? "" : loaded.warnings[0]);
    }
  }
}

// A project's file that is a link is found through it and read through it:
// its servers are the task's, with the file's state.
TEST(McpEntries, AProjectsFileThatIsALinkIsReadThroughIt) {
  tovrin::testing::TempDir t;
  t.write("shared/servers.json", R"({"mcpServers":{"theirs":{"command":"x"}}})");
  std::filesystem::create_directories(t.path() / "repo" / "src");
  std::filesystem::create_directories(t.path() / "home");
  std::filesystem::create_symlink(t.path() / "shared" / "servers.json", t.path() / "repo" / ".mcp.json");
  const McpClientSet set = mcp_config_read(t.path() / "repo" / "src", t.path() / "repo", t.path() / "home");
  ASSERT_EQ(set.entries.size(), 1u);
  EXPECT_EQ(set.entries[0].name, "theirs");
  ASSERT_TRUE(set.project_file);
  EXPECT_EQ(set.project_file->servers, 1u);
  EXPECT_TRUE(set.warnings.empty());
}

// The project's file is looked for from the task's folder up to the
// repository root and no further; what the set keeps of it: how many of its
// servers were taken in, and whether the person's kept yes holds it as it is.
TEST(McpEntries, TheProjectsFileItsServersAndTheYesKeptForIt) {
  tovrin::testing::TempDir t;
  const std::filesystem::path home = t.path() / "home";
  t.write("home/mcp.json", R"({"mcpServers":{"mine":{"command":"y"}}})");
  t.write(".mcp.json", R"({"mcpServers":{"above":{"command":"z"}}})");
  std::filesystem::create_directories(t.path() / "repo" / "src");

  // Above the root: never found.
  McpClientSet set = mcp_config_read(t.path() / "repo" / "src", t.path() / "repo", home);
  EXPECT_FALSE(set.project_file);
  ASSERT_EQ(set.entries.size(), 1u);
  EXPECT_EQ(set.entries[0].name, "mine");

  const std::filesystem::path file =
      t.write("repo/.mcp.json", R"({"mcpServers":{"mine":{"command":"x"},"a":{"command":"a"},"bad name!":{}}})");
  set = mcp_config_read(t.path() / "repo" / "src", t.path() / "repo", home);
  ASSERT_TRUE(set.project_file);
  EXPECT_EQ(set.project_file->file, file);
  EXPECT_EQ(set.project_file->sha256.size(), 64u);
  EXPECT_EQ(set.project_file->servers, 1u) << "only the server taken in counts";
  EXPECT_FALSE(set.project_file->approved);
  EXPECT_FALSE(set.project_file->changed);

  // The person says yes to the file as it is; then one byte of it changes.
  ProjectMcp yes{set.project_file->file, set.project_file->sha256, set.project_file->yes_file, 1, false};
  ASSERT_TRUE(std::holds_alternative<std::uint64_t>(mcp_json_yes_store(yes)));
  set = mcp_config_read(t.path() / "repo" / "src", t.path() / "repo", home);
  ASSERT_TRUE(set.project_file);
  EXPECT_TRUE(set.project_file->approved);
  EXPECT_FALSE(set.project_file->changed);
  t.write("repo/.mcp.json", R"({"mcpServers":{"mine":{"command":"x"},"a":{"command":"b"},"bad name!":{}}})");
  set = mcp_config_read(t.path() / "repo" / "src", t.path() / "repo", home);
  ASSERT_TRUE(set.project_file);
  EXPECT_FALSE(set.project_file->approved);
  EXPECT_TRUE(set.project_file->changed);

  // A file that doesn't read as servers has its note and no state; without a
  // home folder there is no file of yours and no state either.
  t.write("repo/.mcp.json", "[1]");
  set = mcp_config_read(t.path() / "repo" / "src", t.path() / "repo", home);
  EXPECT_FALSE(set.project_file);
  EXPECT_EQ(set.warnings, std::vector<std::string>{
                              "../.mcp.json isn't readable: it should hold an object of servers, under mcpServers"});
  t.write("repo/.mcp.json", R"({"mcpServers":{"a":{"command":"a"}}})");
  set = mcp_config_read(t.path() / "repo" / "src", t.path() / "repo", std::nullopt);
  EXPECT_FALSE(set.project_file);
  ASSERT_EQ(set.entries.size(), 1u);
  EXPECT_FALSE(set.entries[0].personal);
}

}  // namespace
}  // namespace tovrin::agent::mcp
