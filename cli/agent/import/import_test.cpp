// Bringing another agent's setup: secrets kept out of server entries, the
// guarded reading of its files, each agent's setup gathered from a fixture
// home, the plan settled against what is there, and the writing of it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "base/json.hpp"
#include "cli/agent/import/plan.hpp"
#include "cli/agent/import/readers.hpp"
#include "cli/agent/permissions/file.hpp"
#include "testing/run.hpp"
#include "testing/sizeless_file.hpp"

namespace tovrin::agent::imports {
namespace {

namespace fs = std::filesystem;
using json::Json;
using tovrin::testing::TempDir;
using V = std::vector<std::string>;
namespace perm = tovrin::agent::permissions;

Json parsed(std::string_view text) { return *json::parse_strict(text); }

TEST(ImportSecrets, ServerEntriesLoseEverySecretAndSayWhichVariableToSet) {
  struct Case {
    std::string server, entry, want;
    V notes;
  };
  const std::string note_tail = " had a value, which wasn't copied; tovrin reads ${";
  const std::vector<Case> cases = {
      {"github", R"({"command":"npx","args":["-y","srv","--token","ghp_0123456789abcdefABCDEF0123456789abcd"]})",
       R"({"args":["-y","srv","--token","${GITHUB_TOKEN}"],"command":"npx"})",
       {"github: the argument after --token had a value, which wasn't copied; tovrin reads ${GITHUB_TOKEN} from your "
        "environment, so set GITHUB_TOKEN there before tovrin code starts"}},
      // A reference stays, a trailing flag gives nothing, flag=value is split.
      {"s", R"({"command":"x","args":["--token","$GH","--api-key=abc","--api-key=${MY_KEY}","--token"]})",
       R"({"args":["--token","$GH","--api-key=${S_API_KEY}","--api-key=${MY_KEY}","--token"],"command":"x"})",
       {"s: its --api-key argument"}},
      // A long letters-and-digits argument is a token; the same without a digit isn't.
      {"s", R"({"command":"x","args":["abcdefghijklmnopqrstuvwxyzABCDEFGHIJ1234","abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN"]})",
       R"({"args":["${S_TOKEN}","abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN"],"command":"x"})",
       {"s: an argument"}},
      {"s", R"({"command":"x","env":{"GITHUB_TOKEN":"literal","DEBUG":"1","tovrin_key":"v","PORT":8080},"args":[]})",
       R"({"command":"x","env":{"DEBUG":"1","GITHUB_TOKEN":"${GITHUB_TOKEN}","tovrin_key":"${S_TOVRIN_KEY}"}})",
       {"s: GITHUB_TOKEN", "s: tovrin_key"}},
      {"s", R"({"url":"https://u:p@h.example/x?api_key=zzz&page=2","command":"dropped"})",
       R"({"type":"http","url":"https://${S_CREDENTIALS}@h.example/x?api_key=${S_API_KEY}&page=2"})",
       {"s: its address's user and password", "s: its address's api_key"}},
      {"s", R"({"url":"https://h","headers":{"Authorization":"Token abcdef","X-Trace":"{file:/x}","Accept":"text/plain"}})",
       R"({"headers":{"Accept":"text/plain","Authorization":"Token ${S_TOKEN}","X-Trace":"${S_X_TRACE}"},"type":"http","url":"https://h"})",
       {"s: its Authorization header", "s: its X-Trace header"}},
  };
  for (const Case& c : cases) {
    SecretNotes notes{c.server, {}};
    auto out = mcp_entry_convert(parsed(c.entry), notes);
    ASSERT_TRUE(std::holds_alternative<Json>(out)) << c.entry;
    EXPECT_EQ(json::dump_compact(std::get<Json>(out)), c.want) << c.entry;
    ASSERT_EQ(notes.notes.size(), c.notes.size()) << c.entry;
    for (std::size_t i = 0; i < c.notes.size(); ++i) {
      EXPECT_TRUE(notes.notes[i].starts_with(c.notes[i])) << notes.notes[i];
      EXPECT_NE(notes.notes[i].find(note_tail), std::string::npos) << notes.notes[i];
    }
  }
  SecretNotes notes{"s", {}};
  EXPECT_EQ(std::get<std::string>(mcp_entry_convert(parsed(R"({"type":"SSE","url":"https://h"})"), notes)),
            "an SSE server, which tovrin code doesn't speak; most serve streamable HTTP too");
  EXPECT_EQ(std::get<std::string>(mcp_entry_convert(parsed(R"({"args":["a"]})"), notes)),
            "it has no command to run and no address");
  EXPECT_TRUE(notes.notes.empty());
}

TEST(ImportSecrets, NamesValuesAndVariableNames) {
  for (std::string_view name : {"PWD", "API_KEY", "X-Api-Key", "--password", "access_tokens", "GITHUBTOKEN", "MONKEY"})
    EXPECT_TRUE(name_looks_secret(name)) << name;
  for (std::string_view name : {"PATH", "AUTHOR", "DEBUG", "page"}) EXPECT_FALSE(name_looks_secret(name)) << name;
  EXPECT_TRUE(value_looks_like_token("Bearer sk-abcdefghijkl"));
  EXPECT_TRUE(value_looks_like_token("eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIx.abc"));
  EXPECT_FALSE(value_looks_like_token("ghp_short"));
  EXPECT_FALSE(value_looks_like_token("abcdefghijklmnopqrstuvwxyz12345"));  // 31 characters
  // Lengths are characters: 8 characters in 13 bytes, and a 30-character
  // JSON-Web-Token shape in 55 bytes, are both too short.
  EXPECT_FALSE(value_looks_like_token("sk-\u00e9\u00e9\u00e9\u00e9\u00e9"));
  std::string e12, e7, e6;
  for (int i = 0; i < 12; ++i) e12 += "\u00e9";
  for (int i = 0; i < 7; ++i) e7 += "\u00e9";
  for (int i = 0; i < 6; ++i) e6 += "\u00e9";
  EXPECT_FALSE(value_looks_like_token("eyJ" + e12 + "." + e7 + "." + e6));
  EXPECT_TRUE(value_looks_like_token("eyJ" + e12 + "." + e7 + "." + e6 + "x"));  // 31 characters
  EXPECT_TRUE(address_has_credentials("postgres://me:pw@db/x"));
  EXPECT_FALSE(address_has_credentials("postgres://me:${PW}@db/x"));
  EXPECT_FALSE(address_has_credentials("https://me@host/x"));
  EXPECT_EQ(env_reference_name("${A_B:-x}"), "A_B");
  EXPECT_EQ(env_reference_name("{env:TOKEN}"), "TOKEN");
  EXPECT_EQ(env_reference_name("$1abc"), std::nullopt);
  EXPECT_EQ(env_name_from_parts({"github", "TOKEN"}), "GITHUB_TOKEN");
  EXPECT_EQ(env_name_from_parts({"team-server.main", "--api-key"}), "TEAM_SERVER_MAIN_API_KEY");
  EXPECT_EQ(env_name_from_parts({"3d-tools", "TOKEN"}), "MCP_3D_TOOLS_TOKEN");
  EXPECT_EQ(env_name_from_parts({"tovrin-x", "TOKEN"}), "MCP_TOVRIN_X_TOKEN");
  EXPECT_EQ(env_name_from_parts({"--", ""}), "MCP_");
}

TEST(ImportFiles, CommentsGoAndAFaultIsToldByItsPlaceAlone) {
  EXPECT_EQ(jsonc_strip("{\"a\":\"//x\", /* c\n */ \"b\":[1,2,] // end\n}"), "{\"a\":\"//x\", \n \"b\":[1,2] \n}");
  EXPECT_EQ(jsonc_strip("{\"a\":1, /* c */}"), "{\"a\":1, }");  // the comma goes only right before the bracket
  TempDir dir;
  const fs::path bad = dir.write("settings.json", "{\n  \"apiKey\": \"sk-verysecretvalue1234\",\n  oops\n}");
  V left;
  EXPECT_EQ(import_read_jsonc(bad, "~/settings.json", left), std::nullopt);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0], "~/settings.json isn't JSON tovrin code can read (line 3, column 3), so nothing of it was brought");
  const fs::path repeated = dir.write("r.json", "{\"secret-key-name\":1,\n \"secret-key-name\":2}");
  left.clear();
  EXPECT_EQ(import_read_jsonc(repeated, "r.json", left), std::nullopt);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].find("secret-key-name"), std::string::npos) << left[0];
  EXPECT_NE(left[0].find("line 2, column"), std::string::npos) << left[0];
}

TEST(ImportFiles, LinksAreFollowedButNeverIntoACredentialsFile) {
  TempDir dir;
  const fs::path plain = dir.write("plain.json", "{}");
  const fs::path secret = dir.write(".env", "TOKEN=x");
  fs::create_symlink(plain, dir.path() / "ok.json");
  fs::create_symlink(secret, dir.path() / "settings.json");
  fs::create_directories(dir.path() / "folder.json");
  EXPECT_EQ(import_read_small_file(dir.path() / "ok.json"), "{}");
  EXPECT_EQ(import_read_small_file(dir.path() / "settings.json"), std::nullopt);
  EXPECT_EQ(import_read_small_file(secret), std::nullopt);
  EXPECT_EQ(import_read_small_file(dir.path() / "folder.json"), std::nullopt);
  EXPECT_EQ(import_read_small_file(dir.write("auth.json", "{}")), std::nullopt);
  EXPECT_EQ(import_read_small_file(dir.write("bad.md", "\xff\xfe")), std::nullopt);
  EXPECT_EQ(import_read_small_file(dir.write("edge.md", std::string(4194304, 'a')))->size(), 4194304u);
  EXPECT_EQ(import_read_small_file(dir.write("over.md", std::string(4194305, 'a'))), std::nullopt);
}

// A person's home with a Claude Code setup and a project with its own.
struct ClaudeHome {
  TempDir dir;
  fs::path home = dir.path() / "home";
  fs::path project = dir.path() / "home" / "proj";
  ImportPlaces places() const {
    return import_places_for(home, home / ".tovrin", project);
  }
  ClaudeHome() {
    dir.write("home/.claude.json", R"({"mcpServers":{"github":{"command":"npx","args":["-y","srv"]},
      "bad name":{"command":"x"}},"projects":{")" + fs::canonical(dir.path()).string() +
                                        R"(/home/proj":{"mcpServers":{"local":{"url":"http://localhost:9/mcp?q=1"}}}}})");
    dir.write("home/.claude/settings.json", R"J({
      // the person's own
      "permissions":{"allow":["Bash(npm test:*)","Read(src/**)"],"deny":["WebSearch"],"defaultMode":"x"},
      "hooks":{"Stop":[{"hooks":[{"type":"command","command":"notify-send done","timeout":30},
                                  {"type":"prompt","command":"x"}]}],"Bogus":[]},
      "env":{"A":"b"},"model":"opus",})J");
    dir.write("home/proj/.claude/settings.json",
              R"J({"permissions":{"allow":["Bash(git push:*)","Edit(docs/**)"]},
                  "hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[{"command":"./check.sh"}]}]}})J");
    dir.write("home/.claude/skills/review/SKILL.md", "---\nname: review\ndescription: reviews\n---\nLook.\n");
    dir.write("home/.claude/skills/review/notes/more.md", "more\n");
    dir.write("home/.claude/skills/review/.env", "TOKEN=x\n");
    dir.write("home/.claude/commands/review.md", "same name as the skill\n");
    dir.write("home/.claude/commands/fix-it.md", "\n## Fix   the\tbug\nDo it.\n");
    dir.write("home/.claude/commands/.hidden.md", "x\n");
    dir.write("home/.claude/agents/helper.md", "---\nname: helper\ndescription: helps\n---\nHelp.\n");
    dir.write("home/.claude/CLAUDE.md", "Be brief.\n");
    fs::create_directories(project);
  }
};

V whats(const ImportPlan& plan) {
  V out;
  for (const auto& c : plan.changes) out.push_back(c.what);
  return out;
}

TEST(ImportClaude, EveryKindIsGatheredSettledAndWrittenOnce) {
  ClaudeHome h;
  const ImportPlan plan = import_from_agent(h.places(), OtherAgent::claude);
  const V want = {
      "ask git push *, for this project, from .claude/settings.json",
      "the MCP server github (runs npx), from ~/.claude.json, into ~/.tovrin/mcp.json",
      "the MCP server local (at http://localhost:9/mcp), from ~/.claude.json, into ~/.tovrin/mcp.json",
  };
  const V got = whats(plan);
  for (const std::string& w : want) EXPECT_NE(std::find(got.begin(), got.end(), w), got.end()) << w;
  const auto count = [&](std::string_view part) {
    return std::count_if(got.begin(), got.end(), [&](const std::string& w) { return w.find(part) != std::string::npos; });
  };
  EXPECT_EQ(count("allow npm test *, for this project"), 1);
  EXPECT_EQ(count("a Stop hook: notify-send done, from ~/.claude/settings.json, into ~/.tovrin/hooks.json"), 1);
  EXPECT_EQ(count("a PreToolUse hook (Bash): ./check.sh, from .claude/settings.json, into .tovrin/hooks.json; it "
                  "runs only after the trust screen's yes"),
            1);
  EXPECT_EQ(count("the skill review, 2 files, from ~/.claude/skills/review, into ~/.tovrin/skills/review"), 1);
  EXPECT_EQ(count("the command review"), 0);  // the skill of that name came first
  EXPECT_EQ(count("the command fix-it, as the skill fix-it (/fix-it), from ~/.claude/commands/fix-it.md"), 1);
  EXPECT_EQ(count("the helper kind helper, from ~/.claude/agents/helper.md, into ~/.tovrin/agents/"), 1);
  EXPECT_EQ(count("~/.claude/CLAUDE.md, as your rules file ~/.tovrin/AGENTS.md"), 1);
  EXPECT_EQ(count("ask edit docs/**"), 1);
  const auto has = [](const V& list, std::string_view text) {
    return std::find(list.begin(), list.end(), text) != list.end();
  };
  EXPECT_TRUE(has(plan.already, "~/.claude/settings.json: allow Read(src/**): tovrin code reads and searches the "
                                "project without asking"));
  EXPECT_TRUE(has(plan.secrets, "~/.claude/skills/review/.env usually holds secrets, so it wasn't copied"));
  EXPECT_TRUE(has(plan.left, "~/.claude/settings.json: deny WebSearch: tovrin code searches the web through an MCP "
                             "server you add, which asks before it reaches outside"));
  EXPECT_TRUE(has(plan.left, "~/.claude/settings.json: permissions.defaultMode: tovrin code has no setting like it"));
  EXPECT_TRUE(has(plan.left, "~/.claude/settings.json: a Stop hook of the kind prompt: tovrin code runs commands only, "
                             "and makes no model call of a hook's"));
  EXPECT_TRUE(has(plan.left, "~/.claude/settings.json: hooks for Bogus: tovrin code has 13 of Claude Code's events, and "
                             "not this one"));
  EXPECT_TRUE(has(plan.left, "~/.claude.json: the MCP server bad name: tovrin code takes letters, digits, -, _ and . in "
                             "a server's name"));
  EXPECT_TRUE(has(plan.left, "~/.claude/commands/.hidden.md: a command's name tovrin code can't use"));
  EXPECT_TRUE(has(plan.left, "~/.claude.json: the MCP server local was this project's alone; tovrin keeps yours for "
                             "every project, so it's brought there"));
  EXPECT_FALSE(has(plan.left, "~/.claude.json: the MCP server github was this project's alone; tovrin keeps yours "
                              "for every project, so it's brought there"));
  // Keys in sorted order: env before model.
  const auto env_at = std::find_if(plan.left.begin(), plan.left.end(), [](auto& t) { return t.find(": its environment") != std::string::npos; });
  const auto model_at = std::find(plan.left.begin(), plan.left.end(), "~/.claude/settings.json: model: tovrin code has no setting like it");
  EXPECT_LT(env_at, model_at);

  const ImportOutcome outcome = import_write(plan, false);
  EXPECT_TRUE(outcome.failed.empty()) << outcome.failed.front();
  EXPECT_EQ(outcome.written.size(), plan.changes.size());
  const fs::path tovrin = h.home / ".tovrin";
  EXPECT_EQ(json_value_from_file(tovrin / "mcp.json")["mcpServers"]["github"],
            parsed(R"({"command":"npx","args":["-y","srv"]})"));
  // The server of the project's own list goes to the person's file, never into the project.
  EXPECT_TRUE(json_value_from_file(tovrin / "mcp.json")["mcpServers"].contains("local"));
  EXPECT_FALSE(fs::exists(h.project / ".mcp.json"));
  EXPECT_FALSE(fs::exists(tovrin / "skills" / "review" / ".env"));
  EXPECT_EQ(testing::read_file(tovrin / "skills" / "review" / "notes" / "more.md"), "more\n");
  EXPECT_EQ(testing::read_file(tovrin / "skills" / "fix-it" / "SKILL.md"),
            "---\nname: fix-it\ndescription: \"Fix the bug\"\n---\n## Fix   the\tbug\nDo it.\n");
  const Json hooks = json_value_from_file(h.project / ".tovrin" / "hooks.json");
  EXPECT_EQ(hooks["hooks"]["PreToolUse"], parsed(R"([{"matcher":"Bash","hooks":[{"type":"command","command":"./check.sh"}]}])"));
  struct stat st {};
  ASSERT_EQ(::stat((tovrin / "mcp.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second run finds everything there already.
  const ImportPlan again = import_from_agent(h.places(), OtherAgent::claude);
  EXPECT_TRUE(again.changes.empty()) << again.changes.front().what;
  EXPECT_TRUE(has(again.already, "the MCP server github (runs npx), from ~/.claude.json, into ~/.tovrin/mcp.json: tovrin "
                                 "has it already"));
}

TEST(ImportClaude, WithoutAProjectPermissionsAreOnlyNamed) {
  ClaudeHome h;
  const ImportPlan plan = import_from_agent(import_places_for(h.home, h.home / ".tovrin", h.home), OtherAgent::claude);
  EXPECT_FALSE(plan.places.project);
  for (const auto& c : plan.changes) EXPECT_FALSE(std::holds_alternative<PermissionChange>(c.change)) << c.what;
  EXPECT_NE(std::find(plan.left.begin(), plan.left.end(),
                      "~/.claude/settings.json: allow npm test *: tovrin code keeps permissions for each project, "
                      "so run the import in one"),
            plan.left.end());
  EXPECT_EQ(import_plan_lines(plan)[1],
            "       not in a project folder: a project's own files and permissions aren't part of this import");
}

TEST(ImportWrite, ATargetThatCantBeReadFailsItsChangeAndStaysWhole) {
  ClaudeHome h;
  const fs::path mcp = h.home / ".tovrin" / "mcp.json";
  testing::write_file(mcp, "{\"mcpServers\": {\"mine\": {\"command\": \"x\"}},\n oops}");
  const ImportPlan plan = import_from_agent(h.places(), OtherAgent::claude);
  const ImportOutcome outcome = import_write(plan, false);
  // Both servers go to that file, the project's own too: each change fails alone.
  const std::string why = ": mcp.json isn't JSON tovrin can read (line 2, column 2), so it was left as it is";
  EXPECT_EQ(outcome.failed,
            (V{"the MCP server github (runs npx), from ~/.claude.json, into ~/.tovrin/mcp.json" + why,
               "the MCP server local (at http://localhost:9/mcp), from ~/.claude.json, into ~/.tovrin/mcp.json" + why}));
  EXPECT_EQ(testing::read_file(mcp), "{\"mcpServers\": {\"mine\": {\"command\": \"x\"}},\n oops}");
  EXPECT_FALSE(outcome.written.empty());  // the other changes went on
}

TEST(ImportWrite, ASkillsFolderThatCantBeMadeIsToldInTheSystemsWords) {
  ClaudeHome h;
  // A file stands where the skill's folder notes/ would go.
  testing::write_file(h.home / ".tovrin" / "skills" / "review" / "notes", "mine\n");
  const ImportPlan plan = import_from_agent(h.places(), OtherAgent::claude);
  const ImportOutcome outcome = import_write(plan, true);
  ASSERT_EQ(outcome.failed.size(), 1u);
  std::error_code ec;
  fs::create_directories(h.home / ".tovrin" / "skills" / "review" / "notes", ec);
  ASSERT_TRUE(ec);
  EXPECT_EQ(outcome.failed[0],
            "the skill review, 2 files, from ~/.claude/skills/review, into ~/.tovrin/skills/review: " + ec.message());
  EXPECT_EQ(testing::read_file(h.home / ".tovrin" / "skills" / "review" / "notes"), "mine\n");

  // A file that can't be written is told by the system's words alone, not by the path.
  ImportPlan plan2;
  plan2.places = h.places();
  fs::create_directories(h.home / ".tovrin" / "agents" / "k.md");
  plan2.changes.push_back(PlannedChange{KindChange{"k", "t", "f", false}, std::nullopt, "k"});
  EXPECT_EQ(import_write(plan2, false).failed, V{"k: " + std::string(std::strerror(EISDIR))});
}

TEST(ImportWrite, ChangesThatReplaceYoursAreKeptUnlessAsked) {
  ClaudeHome h;
  testing::write_file(h.home / ".tovrin" / "mcp.json", R"({"mcpServers":{"github":{"command":"old"},"other":{"command":"o"}}})");
  const ImportPlan plan = import_from_agent(h.places(), OtherAgent::claude);
  auto it = std::find_if(plan.changes.begin(), plan.changes.end(), [](auto& c) { return c.replaces.has_value(); });
  ASSERT_NE(it, plan.changes.end());
  EXPECT_EQ(*it->replaces, "your MCP server github, in ~/.tovrin/mcp.json");
  EXPECT_EQ(import_items_count(plan.changes).second, 1u);
  // Shown under its header as the change it is, as the new ones are.
  const std::vector<std::string> lines = import_plan_lines(plan);
  const auto header = std::find(lines.begin(), lines.end(), "It would replace 1 thing of yours, only if you say so:");
  ASSERT_NE(header, lines.end());
  ASSERT_NE(header + 1, lines.end());
  EXPECT_EQ(*(header + 1), "  " + it->what);
  const ImportOutcome kept = import_write(plan, false);
  EXPECT_EQ(kept.kept, V{"kept as it is: your MCP server github, in ~/.tovrin/mcp.json"});
  EXPECT_EQ(json_value_from_file(h.home / ".tovrin" / "mcp.json")["mcpServers"]["github"]["command"], "old");
  const ImportOutcome replaced = import_write(plan, true);
  EXPECT_TRUE(replaced.kept.empty());
  const Json now = json_value_from_file(h.home / ".tovrin" / "mcp.json")["mcpServers"];
  EXPECT_EQ(now["github"]["command"], "npx");
  EXPECT_EQ(now["other"]["command"], "o");
}

// The plan's 1 MB is also the copy's cap: a skill file that holds more than its
// size said when planned (a kernel file says 0) is refused in the plan's words,
// and nothing of the skill is written.
TEST(ImportWrite, ASkillFileThatHoldsMoreThanItsSizeSaidIsNotCopied) {
  if (!tovrin::testing::sizeless_file_holding_more_than(1'048'576)) GTEST_SKIP() << "no /proc/kallsyms of that much here";
  TempDir dir;
  const fs::path home = dir.path() / "home";
  ImportPlan plan;
  fs::create_directories(home);
  plan.places = import_places_for(home, home / ".tovrin", home);
  plan.changes.push_back(PlannedChange{SkillChange{"kernel", "/proc", {"kallsyms"}, "f", false}, std::nullopt, "w"});
  const ImportOutcome out = import_write(plan, false);
  ASSERT_EQ(out.failed.size(), 1u);
  EXPECT_EQ(out.failed[0], "w: kallsyms: larger than 1 MB, so not copied");
  EXPECT_FALSE(fs::exists(home / ".tovrin" / "skills" / "kernel"));
}

TEST(ImportWrite, ExistingFilesKeepWhatTheyHold) {
  TempDir dir;
  const fs::path home = dir.path() / "home", project = dir.path() / "proj";
  fs::create_directories(project);
  ImportPlan plan;
  plan.places = import_places_for(home, home / ".tovrin", project);
  const fs::path tovrin = home / ".tovrin";
  // An older hooks file with its events at the top; a project kept by an older build.
  testing::write_file(tovrin / "hooks.json", R"({"PreToolUse":[{"hooks":[{"type":"command","command":"a"}]}]})");
  const fs::path skill = dir.path() / "src-skill";
  testing::write_file(skill / "SKILL.md", "s\n");
  auto add = [&](ImportChange c) { plan.changes.push_back(PlannedChange{std::move(c), std::nullopt, "w"}); };
  add(HookChange{std::nullopt, "PreToolUse", "b", "f", std::nullopt, false});
  add(HookChange{5, "Stop", "c", "f", std::string("x"), false});
  add(SkillChange{"gone", skill, {"SKILL.md", "missing.md"}, "f", false});
  add(PermissionChange{"allow", "npm test *", "f", std::nullopt});
  add(PermissionChange{"ask", "npm test *", "f", std::nullopt});
  add(PermissionChange{"maybe", "x", "f", std::nullopt});
  const ImportOutcome out = import_write(plan, false);
  ASSERT_EQ(out.failed.size(), 2u);
  EXPECT_EQ(out.failed[0], "w: missing.md: No such file or directory");
  EXPECT_EQ(out.failed[1], "w: not allow, ask or deny");
  EXPECT_FALSE(fs::exists(tovrin / "skills" / "gone"));  // nothing of the skill was half-copied
  EXPECT_EQ(json_value_from_file(tovrin / "hooks.json"),
            parsed(R"({"hooks":{"PreToolUse":[{"hooks":[{"type":"command","command":"a"}]},
                                              {"hooks":[{"type":"command","command":"b"}]}],
                                "Stop":[{"matcher":"x","hooks":[{"type":"command","command":"c","timeout":5}]}]}})"));
  fs::path rules;
  for (const auto& e : fs::directory_iterator(tovrin / "code" / "permissions"))
    if (e.path().extension() == ".json") rules = e.path();
  const Json stored = json_value_from_file(rules);
  EXPECT_EQ(stored.value("allow", Json::array()), Json::array());
  EXPECT_EQ(stored.value("ask", Json()), Json::array({"npm test *"}));

  // Without a project, permissions and a project's files have nowhere to go.
  ImportPlan homeless;
  homeless.places = import_places_for(home, tovrin, home);
  homeless.changes.push_back(PlannedChange{PermissionChange{"allow", "x", "f", std::nullopt}, std::nullopt, "p"});
  homeless.changes.push_back(PlannedChange{KindChange{"k", "t", "f", true}, std::nullopt, "k"});
  EXPECT_EQ(import_write(homeless, false).failed,
            (V{"p: there's no project to keep it for", "k: there's no project to write it in"}));
}

TEST(ImportGather, ACommandFilesDescription) {
  TempDir dir;
  const fs::path home = dir.path() / "home", commands = home / ".claude" / "commands";
  const ImportPlaces places = import_places_for(home, home / ".tovrin", home);
  struct Case {
    const char* text;
    const char* description;
  };
  const Case cases[] = {
      {"\n## Fix   the\tbuild\r\nThen run it.", "Fix the build"},
      {"---\ndescription: from  the\t front matter\n---\n# Heading", "from the front matter"},
      {"", "the command c"},
      {" \n\t\n", "the command c"},
      {"###\nwords after", ""},  // the first line that isn't blank, marks and all, is the description
  };
  for (const Case& c : cases) {
    testing::write_file(commands / "c.md", c.text);
    PlanDraft draft{places, OtherAgent::claude, {}, {}, {}, {}};
    import_commands_folder(draft, commands, false);
    ASSERT_EQ(draft.changes.size(), 1u) << c.text;
    const auto* prompt = std::get_if<PromptChange>(&draft.changes[0]);
    ASSERT_NE(prompt, nullptr);
    EXPECT_EQ(prompt->description, c.description) << c.text;
  }
}

// The limits are taken at their edges: a name of 64 characters, a skill of 50
// files, a file of exactly 1 MiB are brought; one more of each is not.
TEST(ImportGather, TheLimitsOfNamesFilesAndSkillsAtTheirEdges) {
  TempDir dir;
  const fs::path home = dir.path() / "home";
  const ImportPlaces places = import_places_for(home, home / ".tovrin", home);

  PlanDraft servers{places, OtherAgent::claude, {}, {}, {}, {}};
  const Json entry = parsed(R"({"command":"srv"})");
  for (const std::string& name : {std::string(64, 'a'), std::string(65, 'b'), std::string("two words"), std::string("a-b_c.d")})
    import_mcp_server_entry(servers, name, entry, "~/.claude.json", false);
  ASSERT_EQ(servers.changes.size(), 2u);
  EXPECT_EQ(std::get<ServerChange>(servers.changes[0]).name, std::string(64, 'a'));
  EXPECT_EQ(std::get<ServerChange>(servers.changes[1]).name, "a-b_c.d");
  const std::string why = ": tovrin code takes letters, digits, -, _ and . in a server's name";
  EXPECT_EQ(servers.left, (V{"~/.claude.json: the MCP server " + std::string(65, 'b') + why,
                             "~/.claude.json: the MCP server two words" + why}));

  const fs::path skills = home / ".claude" / "skills";
  for (int i = 0; i < 49; ++i) testing::write_file(skills / "fifty" / fmt::format("f{:02}.md", i), "x");
  for (int i = 0; i < 50; ++i) testing::write_file(skills / "more" / "deep" / fmt::format("f{:02}.md", i), "x");
  testing::write_file(skills / "fifty" / "SKILL.md", "s");
  testing::write_file(skills / "more" / "SKILL.md", "s");
  testing::write_file(skills / "sizes" / "SKILL.md", "s");
  testing::write_file(skills / "sizes" / "whole.bin", std::string(1048576, 'x'));
  testing::write_file(skills / "sizes" / "over.bin", std::string(1048577, 'x'));
  PlanDraft draft{places, OtherAgent::claude, {}, {}, {}, {}};
  import_skills_folder(draft, skills, false);
  ASSERT_EQ(draft.changes.size(), 2u);
  const auto& fifty = std::get<SkillChange>(draft.changes[0]);
  EXPECT_EQ(fifty.name, "fifty");
  EXPECT_EQ(fifty.files.size(), 50u);
  const auto& sizes = std::get<SkillChange>(draft.changes[1]);
  EXPECT_EQ(sizes.files, (V{"SKILL.md", "whole.bin"}));
  EXPECT_EQ(draft.left, (V{"~/.claude/skills/more: more than 50 files, so the skill wasn't copied",
                           "~/.claude/skills/sizes/over.bin: larger than 1 MB, so not copied"}));

  const fs::path commands = home / ".claude" / "commands";
  for (const char* name : {"two-words.md", "a.b.md", ".hidden.md", "under_score.md"})
    testing::write_file(commands / name, "Do it.");
  PlanDraft prompts{places, OtherAgent::claude, {}, {}, {}, {}};
  import_commands_folder(prompts, commands, false);
  ASSERT_EQ(prompts.changes.size(), 2u);
  EXPECT_EQ(std::get<PromptChange>(prompts.changes[0]).name, "two-words");
  EXPECT_EQ(std::get<PromptChange>(prompts.changes[1]).name, "under_score");
  EXPECT_EQ(prompts.left, (V{"~/.claude/commands/.hidden.md: a command's name tovrin code can't use",
                             "~/.claude/commands/a.b.md: a command's name tovrin code can't use"}));
}

// A rules file named without a folder takes its references from the root, not
// from wherever the program happens to be working.
TEST(ImportGather, ARulesFileWithoutAFolderReadsItsReferencesFromTheRoot) {
  TempDir dir;
  const fs::path home = dir.path() / "home";
  const ImportPlaces places = import_places_for(home, home / ".tovrin", home);
  testing::write_file(dir.path() / "AGENTS.md", "See @etc/passwd and @notes.md.\n");
  testing::write_file(dir.path() / "notes.md", "kept here\n");
  const fs::path was = fs::current_path();
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  PlanDraft draft{places, OtherAgent::codex, {}, {}, {}, {}};
  rules_import_file_item(draft, "AGENTS.md", home / ".tovrin" / "AGENTS.md");
  ASSERT_EQ(::chdir(was.c_str()), 0);
  ASSERT_EQ(draft.changes.size(), 1u);
  const auto* rules = std::get_if<RulesChange>(&draft.changes[0]);
  ASSERT_NE(rules, nullptr);
  EXPECT_EQ(rules->text, "See @/etc/passwd and @notes.md.\n");
}

TEST(ImportSettle, AProjectsPermissionsFileOfAnotherShapeHoldsNothing) {
  TempDir dir;
  const fs::path home = dir.path() / "home", project = dir.path() / "proj";
  fs::create_directories(project);
  const ImportPlaces places = import_places_for(home, home / ".tovrin", project);
  const fs::path file = *perm::permissions_file_path(places.tovrin_home, project);
  struct Case {
    std::string text;
    std::optional<std::string> replaces;
  };
  const std::vector<Case> cases = {
      {R"({"deny":["npm test *"]})", "your permission deny npm test *, which would become allow npm test *"},
      {R"({"deny":["npm test *"],"ask":"x"})", std::nullopt},
      {R"({"deny":["npm test *", 5]})", std::nullopt},
  };
  for (const Case& c : cases) {
    testing::write_file(file, c.text);
    PlanDraft draft{places, OtherAgent::claude, {PermissionChange{"allow", "npm test *", "f", std::nullopt}}, {}, {}, {}};
    ImportPlan plan;
    import_settle(draft, plan);
    ASSERT_EQ(plan.changes.size(), 1u) << c.text;
    EXPECT_EQ(plan.changes[0].replaces, c.replaces) << c.text;
  }
}

TEST(ImportSettle, HooksThatDifferAcrossALineFeedStayTwo) {
  TempDir dir;
  const fs::path home = dir.path() / "home", project = dir.path() / "proj";
  fs::create_directories(project);
  const ImportPlaces places = import_places_for(home, home / ".tovrin", project);
  PlanDraft draft{places,
                  OtherAgent::claude,
                  {HookChange{std::nullopt, "PreToolUse", "b\nc", "f", "a", false},
                   HookChange{std::nullopt, "PreToolUse", "c", "f", "a\nb", false}},
                  {},
                  {},
                  {}};
  ImportPlan plan;
  import_settle(draft, plan);
  EXPECT_EQ(plan.changes.size(), 2u);
}

// A project's change that reaches the settling without a project is new, never
// compared with the person's own files, and the writer refuses it.
TEST(ImportSettle, AProjectsChangeWithoutAProjectStaysNewAndIsRefused) {
  TempDir dir;
  const fs::path home = dir.path() / "home";
  fs::create_directories(home);
  const ImportPlaces places = import_places_for(home, home / ".tovrin", home);
  ASSERT_FALSE(places.project);
  const std::string hooks = R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"make"}]}]}})";
  testing::write_file(places.tovrin_home / "hooks.json", hooks);
  testing::write_file(places.tovrin_home / "agents" / "x.md", "kind text");
  PlanDraft draft{places,
                  OtherAgent::claude,
                  {HookChange{std::nullopt, "Stop", "make", "f", std::nullopt, true},
                   KindChange{"x", "kind text", "f", true}},
                  {},
                  {},
                  {}};
  ImportPlan plan;
  import_settle(draft, plan);
  plan.places = places;
  ASSERT_EQ(plan.changes.size(), 2u);
  EXPECT_TRUE(plan.already.empty());
  const ImportOutcome out = import_write(plan, true);
  EXPECT_TRUE(out.written.empty());
  ASSERT_EQ(out.failed.size(), 2u);
  for (const std::string& f : out.failed) EXPECT_TRUE(f.ends_with(": there's no project to write it in")) << f;
  EXPECT_EQ(testing::read_file(places.tovrin_home / "hooks.json"), hooks);
}

TEST(ImportWrite, AnOlderProjectsAllowedRulesComeAlong) {
  TempDir dir;
  const fs::path home = dir.path() / "home", project = dir.path() / "proj";
  fs::create_directories(project);
  ImportPlan plan;
  plan.places = import_places_for(home, home / ".tovrin", project);
  plan.changes.push_back(PlannedChange{PermissionChange{"deny", "rm *", "f", std::nullopt}, std::nullopt, "w"});
  // Where the older build kept them: the same file name in code/rules.
  ImportPlan probe = plan;
  ASSERT_TRUE(import_write(probe, false).failed.empty());
  fs::path made;
  for (const auto& e : fs::directory_iterator(home / ".tovrin" / "code" / "permissions"))
    if (e.path().extension() == ".json") made = e.path();
  const std::string name = made.filename().string();
  fs::remove(made);
  testing::write_file(home / ".tovrin" / "code" / "rules" / name,
                      R"({"folder":"x","allow":["git status"],"ask":["make"]})");
  ASSERT_TRUE(import_write(plan, false).failed.empty());
  const Json now = json_value_from_file(made);
  EXPECT_EQ(now.value("allow", Json()), Json::array({"git status"}));
  EXPECT_EQ(now.value("ask", Json::array()), Json::array());
  EXPECT_EQ(now.value("deny", Json()), Json::array({"rm *"}));
}

TEST(ImportCodexOpencode, TheirServersPermissionsAndNotes) {
  TempDir dir;
  const fs::path home = dir.path() / "home", project = home / "proj";
  dir.write("home/.codex/config.toml", R"(model = "o3"
notify = ["x"]
[mcp_servers.docs]
command = "docs-server"
env_vars = ["DOCS_KEY"]
tool_timeout_sec = 2.5
[mcp_servers.web]
url = "https://mcp.example/v1"
bearer_token_env_var = "WEB_TOKEN"
cwd = "/x"
[mcp_servers.off]
command = "x"
enabled = false
)");
  dir.write("home/.codex/prompts/plan.md", "---\ndescription: plans   things\n---\nPlan it.\n");
  dir.write("home/.codex/AGENTS.md", "See @notes.md.\n");
  dir.write("home/.codex/notes.md", "n\n");
  fs::create_directories(project);
  const ImportPlaces places = import_places_for(home, home / ".tovrin", project);
  const ImportPlan codex = import_from_agent(places, OtherAgent::codex);
  const Json as_json = import_plan_json(codex);
  EXPECT_EQ(as_json["from"], "codex");
  Json servers = Json::object();
  for (const Json& c : as_json["changes"])
    if (c["kind"] == "server") servers[c["name"].get<std::string>()] = c["config"];
  EXPECT_EQ(servers["docs"], parsed(R"({"command":"docs-server","env":{"DOCS_KEY":"${DOCS_KEY}"},"timeout":3})"));
  EXPECT_EQ(servers["web"],
            parsed(R"({"type":"http","url":"https://mcp.example/v1","headers":{"Authorization":"Bearer ${WEB_TOKEN}"}})"));
  EXPECT_FALSE(servers.contains("off"));
  // Keys in sorted order: mcp_servers, model, notify.
  ASSERT_GE(codex.left.size(), 3u);
  EXPECT_EQ(codex.left[1], "~/.codex/config.toml: model: tovrin code has no setting like it");
  EXPECT_TRUE(codex.left[2].starts_with("~/.codex/config.toml: notify runs a program")) << codex.left[2];
  EXPECT_NE(std::find(codex.left.begin(), codex.left.end(), "~/.codex/config.toml: the MCP server off: it's off in Codex"),
            codex.left.end());
  EXPECT_NE(std::find(codex.secrets.begin(), codex.secrets.end(),
                      "web: its folder (cwd) isn't kept: tovrin code starts servers in the project's"),
            codex.secrets.end());
  for (const auto& c : codex.changes) {
    if (auto* r = std::get_if<RulesChange>(&c.change)) {
      EXPECT_EQ(r->text, "See @" + (home / ".codex/notes.md").string() + ".\n");
    }
    if (auto* p = std::get_if<PromptChange>(&c.change)) {
      EXPECT_EQ(p->description, "plans things");
    }
  }

  dir.write("home/.config/opencode/opencode.jsonc", R"({"$schema":"x",
    "mcp":{"fs":{"type":"local","command":["fs-server","--root","."],"environment":{"N":"1"}},
           "gone":{"command":["x"],"enabled":false},"sse":{"type":"sse"}},
    "permission":{"bash":{"git status":"allow","rm *":"deny","x":3},"edit":"ask"},
    "provider":{}})");
  dir.write("home/proj/opencode.json", R"({"permission":{"bash":{"make *":"allow"},"edit":"allow"}})");
  const ImportPlan open = import_from_agent(places, OtherAgent::opencode);
  const V got = whats(open);
  for (std::string_view w : {"allow git status, for this project, from ~/.config/opencode/opencode.jsonc",
                             "deny rm *, for this project, from ~/.config/opencode/opencode.jsonc",
                             "ask make *, for this project, from opencode.json",
                             "ask edit *, for this project, from opencode.json",
                             "the MCP server fs (runs fs-server), from ~/.config/opencode/opencode.jsonc, into "
                             "~/.tovrin/mcp.json"})
    EXPECT_NE(std::find(got.begin(), got.end(), w), got.end()) << w;
  for (std::string_view l : {"~/.config/opencode/opencode.jsonc: the MCP server gone is off in opencode, so it wasn't brought",
                             "~/.config/opencode/opencode.jsonc: the MCP server sse: its type sse isn't one tovrin code speaks",
                             "~/.config/opencode/opencode.jsonc: bash x:  isn't allow, ask or deny"})
    EXPECT_NE(std::find(open.left.begin(), open.left.end(), l), open.left.end()) << l;
  EXPECT_NE(std::find(open.already.begin(), open.already.end(),
                      "~/.config/opencode/opencode.jsonc: edit asks: ask first asks before each edit already"),
            open.already.end());
}

// A Codex address's headers: a later one replaces an earlier one of the same
// name however the two spell it, so the server is sent one of each.
TEST(ImportCodexOpencode, AnAddressHeaderReplacesAnEarlierOneWhateverItsCase) {
  TempDir dir;
  const fs::path home = dir.path() / "home";
  const ImportPlaces places = import_places_for(home, home / ".tovrin", home);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"bearer_token_env_var":"WEB_TOKEN","http_headers":{"authorization":"Bearer ${OTHER}"}})",
       R"({"authorization":"Bearer ${OTHER}"})"},
      {R"({"bearer_token_env_var":"WEB_TOKEN","http_headers":{"AUTHORIZATION":"Bearer ${OTHER}"}})",
       R"({"AUTHORIZATION":"Bearer ${OTHER}"})"},
      {R"({"bearer_token_env_var":"WEB_TOKEN","http_headers":{"Authorization":"Bearer ${OTHER}"}})",
       R"({"Authorization":"Bearer ${OTHER}"})"},
      {R"({"http_headers":{"x-team":"blue"},"env_http_headers":{"X-Team":"TEAM"}})", R"({"X-Team":"${TEAM}"})"},
      {R"({"http_headers":{"X-Team":"blue"},"env_http_headers":{"x-team":"TEAM"}})", R"({"x-team":"${TEAM}"})"},
      {R"({"bearer_token_env_var":"WEB_TOKEN","http_headers":{"X-Team":"blue"}})",
       R"({"Authorization":"Bearer ${WEB_TOKEN}","X-Team":"blue"})"},
  };
  for (const auto& [fields, headers] : cases) {
    Json entry = parsed(fields);
    entry["url"] = "https://mcp.example/v1";
    PlanDraft draft{places, OtherAgent::codex, {}, {}, {}, {}};
    import_mcp_server_entry(draft, "web", entry, "~/.codex/config.toml", false);
    ASSERT_EQ(draft.changes.size(), 1u) << fields;
    EXPECT_EQ(std::get<ServerChange>(draft.changes[0]).config["headers"], parsed(headers)) << fields;
  }
}

TEST(ImportClaude, RuleShapesConvertOrSayWhy) {
  // A "(" that is the last character, or a text without its closing ")",
  // gives the tool no argument.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"mcp__files__read(", "mcp__files__read"},
      {"mcp__files", "mcp__files"},
      {"Read(src/main.rs", "read *"},
      {"Edit(", "edit *"},
      {"mcp__files__read(x)", "tovrin code has no tool like it"},
      {"Bash(", "Bash alone names every command; tovrin code keeps how a command starts, as cargo test *"},
  };
  for (const auto& [rule, said] : cases) {
    SCOPED_TRACE(rule);
    perm::RuleOrMessage got = import_claude_rule_convert(rule);
    if (const auto* r = std::get_if<perm::PermissionRule>(&got)) EXPECT_EQ(perm::permission_rule_text(*r), said);
    else EXPECT_EQ(std::get<std::string>(got), said);
  }
}

TEST(ImportSource, WordsNameTheTools) {
  EXPECT_EQ(import_source_parse(" Claude-Code "), OtherAgent::claude);
  EXPECT_EQ(import_source_parse("CODEX"), OtherAgent::codex);
  EXPECT_EQ(import_source_parse("claude code"), std::nullopt);
  EXPECT_EQ(import_source_parse("  "), std::nullopt);
  EXPECT_TRUE(import_item_is_projects_own(RulesChange{"", "rules/x.md", "", ""}));
  EXPECT_FALSE(import_item_is_projects_own(RulesChange{"", "~/x.md", "", ""}));
  EXPECT_FALSE(import_item_is_projects_own(RulesChange{"", "/etc/x", "", ""}));
}

}  // namespace
}  // namespace tovrin::agent::imports
