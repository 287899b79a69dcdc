// The rows of the trust question: a skill's files in one row with their
// count and the state of the least trusted, scripts right after the file whose
// commands run them, and the rest by kind.
#include <gtest/gtest.h>

#include "cli/agent/mcp/client.hpp"
#include "cli/agent/start/open.hpp"
#include "cli/agent/turn/record.hpp"
#include "base/runtime.hpp"
#include "cli/session/worker/trust.hpp"
#include "testing/run.hpp"

namespace tovrin::tui::rozadu {
namespace {

using agent::TrustEntry;
using agent::TrustKind;
using agent::TrustState;

TrustEntry trust_entry(TrustKind kind, std::string path, TrustState state = TrustState::pinned,
                       std::optional<std::string> skill = {}, std::optional<std::string> server = {}) {
  TrustEntry e;
  e.kind = kind;
  e.path = std::move(path);
  e.state = state;
  e.skill = std::move(skill);
  e.server = std::move(server);
  return e;
}

std::vector<std::string> row_words(const std::vector<TrustRow>& rows) {
  std::vector<std::string> out;
  for (const TrustRow& r : rows)
    out.push_back(std::to_string(r.kind) + " " + r.text + " x" + std::to_string(r.count) + " s" +
                  std::to_string(r.state));
  return out;
}

// An MCP server of the project whose program changed since the yes says so on
// its /mcp line; the person's own and one over HTTP never do.
TEST(McpStartReason, AChangedProgramWaitsForTrustOrCantStart) {
  namespace mcp = agent::mcp;
  std::optional<mcp::ScriptsHeld> held;
  mcp::McpClientSet set;
  set.scripts_check = [&held](const mcp::StdioTransport&) { return held; };
  mcp::McpServerEntry project;
  project.name = "tools";
  project.transport = mcp::StdioTransport{"python3", {"server.py"}, {}};
  mcp::McpServerEntry yours = project;
  yours.name = "mine";
  yours.personal = true;
  mcp::McpServerEntry http = project;
  http.name = "far";
  http.transport = mcp::HttpTransport{"https://mcp.example/v1", {}};
  const struct {
    std::optional<mcp::ScriptsHeld> held;
    const mcp::McpServerEntry* entry;
    std::optional<std::string> reason;
  } cases[] = {
      {std::nullopt, &project, std::nullopt},
      {mcp::ScriptsHeld{"server.py changed since your yes", false}, &project,
       "waiting for /trust: server.py changed since your yes"},
      {mcp::ScriptsHeld{"it runs $(make), more than tovrin code pins", true}, &project,
       "can't start: it runs $(make), more than tovrin code pins"},
      {mcp::ScriptsHeld{"server.py changed since your yes", false}, &yours, std::nullopt},
      {mcp::ScriptsHeld{"server.py changed since your yes", false}, &http, std::nullopt},
  };
  for (const auto& c : cases) {
    held = c.held;
    EXPECT_EQ(mcp_server_start_reason(set, *c.entry), c.reason) << c.entry->name;
  }
  // Without pins kept for the folder there is nothing to check.
  held = mcp::ScriptsHeld{"server.py changed since your yes", false};
  set.scripts_check = nullptr;
  EXPECT_EQ(mcp_server_start_reason(set, project), std::nullopt);
}

TEST(TrustRows, SkillsGroupScriptsFollowTheirFileAndTheRestGoesByKind) {
  const std::vector<TrustEntry> entries = {
      trust_entry(TrustKind::script, "scripts/h.sh", TrustState::pinned),
      trust_entry(TrustKind::skill, ".agents/skills/d/SKILL.md", TrustState::pinned, "d"),
      trust_entry(TrustKind::skill, ".agents/skills/d/run.sh", TrustState::changed, "d"),
      trust_entry(TrustKind::skill, ".agents/skills/d/notes.md", TrustState::pinned, "d"),
      trust_entry(TrustKind::hooks, ".tovrin/hooks.json", TrustState::fresh),
      trust_entry(TrustKind::script, "scripts/h.sh", TrustState::fresh),
      trust_entry(TrustKind::script, "db.sh", TrustState::pinned, {}, "db"),
      trust_entry(TrustKind::rules, "AGENTS.md", TrustState::pinned),
  };
  EXPECT_EQ(row_words(trust_rows_of(entries)),
            (std::vector<std::string>{"0 AGENTS.md x1 s2", "2 d x3 s1", "4 .tovrin/hooks.json x1 s0",
                                      "7 scripts/h.sh x2 s0", "7 db.sh x1 s2"}));
  // Without the hooks and MCP files' own rows their scripts come last, the hooks' first.
  EXPECT_EQ(row_words(trust_rows_of({entries[6], entries[0], entries[7]})),
            (std::vector<std::string>{"0 AGENTS.md x1 s2", "7 scripts/h.sh x1 s2", "7 db.sh x1 s2"}));
  EXPECT_TRUE(trust_rows_of({}).empty());
}

// A script that several commands run is one row counting them, in a real
// folder: two hooks and an MCP server all run tools/check.sh.
TEST(TrustRows, AScriptRunByManyCommandsIsOneRowCountingThem) {
  tovrin::testing::TempDir dir;
  tovrin::testing::ScopedEnv env;
  env.set("HOME", (dir.path() / "person").string());
  std::filesystem::create_directories(dir.path() / "person");
  std::filesystem::create_directories(dir.path() / "r" / ".git");
  const std::filesystem::path root = std::filesystem::canonical(dir.path() / "r");
  dir.write("r/.tovrin/hooks.json",
            R"({"hooks":{"PreToolUse":[{"hooks":[{"type":"command","command":"./tools/check.sh pre"}]}],)"
            R"("PostToolUse":[{"hooks":[{"type":"command","command":"./tools/check.sh post"}]}]}})");
  dir.write("r/tools/check.sh", "echo checked");
  dir.write("r/.mcp.json", R"({"mcpServers":{"db":{"command":"./tools/check.sh","args":["serve"]}}})");
  const agent::FolderTrust trust = agent::load_folder_trust(root, dir.path() / "home");
  EXPECT_EQ(row_words(trust_rows_of(trust.entries)),
            (std::vector<std::string>{"4 .tovrin/hooks.json x1 s0", "7 tools/check.sh x3 s0", "5 .mcp.json x1 s0"}));
}

// Plugins in the rows: the question names each one that waits with whose it
// is; what the task goes by names every plugin with a yes to keep or to wait
// for, the pinned ones too; a plugin that can't be pinned is in neither.
TEST(TrustRows, PluginsAreNamedWithWhoseTheyAre) {
  tovrin::testing::TempDir dir;
  auto opened = agent::turn_open_project(dir.path(), "stub", agent::TaskOptions{}, [](agent::Event) {});
  ASSERT_TRUE(opened) << opened.error().text();
  agent::TurnState& task = *opened;
  auto plugin = [](std::string name, bool yours, agent::PluginTrust trust) {
    agent::TaskPlugin p;
    p.plugin.name = std::move(name);
    p.plugin.yours = yours;
    p.state.trust = trust;
    return p;
  };
  task.plugins.plugins = {plugin("lint", false, agent::PluginTrust::fresh),
                          plugin("deploy", true, agent::PluginTrust::changed),
                          plugin("notes", true, agent::PluginTrust::pinned),
                          plugin("broken", false, agent::PluginTrust::problem)};
  task.trust.entries = {trust_entry(TrustKind::rules, "AGENTS.md", TrustState::pinned)};
  task.project_trust = true;
  EXPECT_EQ(row_words(trust_waiting_rows(task)),
            (std::vector<std::string>{"6 lint (this project's) x0 s0", "6 deploy (yours) x0 s1"}));
  EXPECT_EQ(row_words(trust_trusted_rows(task)),
            (std::vector<std::string>{"0 AGENTS.md x1 s2", "6 lint (this project's) x0 s0", "6 deploy (yours) x0 s1",
                                      "6 notes (yours) x0 s2"}));
}

// The /mcp line of a server a plugin brought says whose it is, and doesn't wait
// for the project file's yes (the plugin keeps a yes of its own).
TEST(McpServersSummary, APluginsServerIsShownAsThePlugins) {
  namespace mcp = agent::mcp;
  tovrin::testing::TempDir dir;
  auto opened = agent::turn_open_project(dir.path(), "stub", agent::TaskOptions{}, [](agent::Event) {});
  ASSERT_TRUE(opened) << opened.error().text();
  agent::TurnState& task = *opened;
  auto set = std::make_shared<mcp::McpClientSet>();
  mcp::McpServerEntry lint;
  lint.name = "lint";
  lint.transport = mcp::StdioTransport{"node", {"lint.js"}, {}};
  lint.personal = true;  // as the plugin's servers are held
  mcp::McpServerEntry mine = lint;
  mine.name = "mine";
  mcp::McpServerEntry tools = lint;
  tools.name = "tools";
  tools.personal = false;
  set->entries = {lint, mine, tools};
  set->plugin_servers.push_back(mcp::McpPluginServer{"lint", "checks", dir.path(), {}});
  task.mcp_clients = set;
  auto runtime = Runtime::create().value();
  auto asked = runtime->block_on([&]() -> Task<Result<std::optional<std::string>>> {
    co_return co_await mcp_servers_summary(task);
  }());
  ASSERT_TRUE(asked) << asked.error().text();
  const std::optional<std::string>& summary = *asked;
  ASSERT_TRUE(summary);
  EXPECT_EQ(*summary,
            "MCP servers, which run as you, outside the sandbox: "
            "lint (a plugin's, runs node lint.js): not started; it starts when first used \u00b7 "
            "mine (yours, runs node lint.js): not started; it starts when first used \u00b7 "
            "tools (this project's, runs node lint.js): waiting for your yes");
}

// The yes to the project's hooks file and to its .mcp.json: a kept yes writes
// its pin, its folder made on the way, and one record line with the count; a
// refusal writes neither.
TEST(TrustYes, AKeptYesIsRecordedWithItsCountAndARefusalIsNot) {
  tovrin::testing::TempDir dir;
  auto opened = agent::turn_open_project(dir.path(), "stub", agent::TaskOptions{}, [](agent::Event) {});
  ASSERT_TRUE(opened) << opened.error().text();
  agent::TurnState& task = *opened;
  task.record_file.emplace(agent::record_file_create(dir.path(), "t1").value());
  task.hooks.project.reset();
  EXPECT_EQ(std::get<std::string>(hooks_yes(task)), "this project has no .tovrin/hooks.json");
  task.mcp_project = agent::ProjectMcp{};
  EXPECT_EQ(std::get<std::string>(mcp_yes(task)), "this project has no .mcp.json");

  const std::filesystem::path keep = dir.path() / "home" / "code";
  namespace hooks = agent::hooks;
  task.hooks.project = hooks::ProjectHooks{std::string(64, 'a'), {hooks::Hook{}, hooks::Hook{}, hooks::Hook{}}, false, false};
  task.hooks.pin_path = keep / "hooks" / "project.json";
  task.mcp_project =
      agent::ProjectMcp{dir.path() / ".mcp.json", std::string(64, 'b'), keep / "mcp" / "project.json", 2, false};
  EXPECT_EQ(std::get<std::uint64_t>(hooks_yes(task)), 3u);
  EXPECT_EQ(std::get<std::uint64_t>(mcp_yes(task)), 2u);
  EXPECT_TRUE(task.hooks.project->trusted);
  EXPECT_TRUE(task.mcp_project.allowed);
  EXPECT_TRUE(std::filesystem::is_regular_file(keep / "hooks" / "project.json"));
  EXPECT_TRUE(std::filesystem::is_regular_file(keep / "mcp" / "project.json"));

  std::vector<std::string> allowed;
  const std::vector<json::Json> records = agent::read_file_lines(task.record_file->path()).value();
  for (const json::Json& r : records) {
    const std::string kind = r.value("record", "");
    if (kind == "hooks_allowed" || kind == "mcp_allowed") allowed.push_back(kind + " " + r["count"].dump());
  }
  EXPECT_EQ(allowed, (std::vector<std::string>{"hooks_allowed 3", "mcp_allowed 2"}));
}

}  // namespace
}  // namespace tovrin::tui::rozadu
