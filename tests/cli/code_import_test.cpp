// `tovrin code import` as a person runs it: a Claude Code server whose token is
// never copied, answered at a terminal; a settings file with a fault that
// writes nothing; each of the three tools' setups brought with --yes, and a
// second run that finds it all there already.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "testing/code_project.hpp"
#include "testing/code_terminal.hpp"
#include "testing/run.hpp"

namespace tovrin::testing {
namespace {

namespace fs = std::filesystem;
using tovrin::json::Json;
using namespace code_project;

const std::string kToken = "ghp_0123456789abcdefABCDEF0123456789abcd";

TEST(CodeImport, AcceptedAtATerminalTheTokenStaysBehind) {
  CodeTerminal term;
  write_file(term.home_dir() / ".claude.json",
             R"({"mcpServers":{"github":{"command":"npx","args":["-y","srv","--token",")" + kToken + R"("]}}})");
  term.open_shell(200, 50);
  term.run_code("import claude --json >" + CodeTerminal::quoted((term.t() / "out").string()));
  ASSERT_TRUE(term.wait_screen("Write it? y or n:")) << term.screen();
  term.type("y");
  ASSERT_EQ(term.exit_status(), 0) << term.screen();
  const Json out = Json::parse(read_file(term.t() / "out"));
  EXPECT_EQ(out["plan"]["secrets"],
            Json::array({"github: the argument after --token had a value, which wasn't copied; tovrin reads "
                         "${GITHUB_TOKEN} from your environment, so set GITHUB_TOKEN there before tovrin code starts"}));
  EXPECT_EQ(out["written"].size(), 1u);
  EXPECT_EQ(out["kept"], Json::array());
  EXPECT_EQ(out["failed"], Json::array());
  const std::string mcp = read_file(term.home() / "mcp.json");
  EXPECT_EQ(mcp.find("ghp_"), std::string::npos) << mcp;
  EXPECT_EQ(Json::parse(mcp)["mcpServers"]["github"]["args"], Json::array({"-y", "srv", "--token", "${GITHUB_TOKEN}"}));
  EXPECT_EQ(fs::status(term.home() / "mcp.json").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(CodeImport, AFaultySettingsFileIsToldByLineAndColumnAndNothingIsWritten) {
  CodeProject p;
  write_file(p.dir.path() / "home" / ".claude.json",
             "{\"mcpServers\": {\"github\": {\"command\": \"npx\",\n  \"args\": [\"--token\" \"" + kToken + "\"]}}}");
  RunResult r = p.tovrin({"code", "import", "claude", "--yes"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("  ~/.claude.json isn't JSON tovrin code can read (line 2, column 63), so nothing of it was "
                       "brought\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("ghp_"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("(-_-)  nothing to write"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(p.home() / "mcp.json"));
}

TEST(CodeImport, WithoutATerminalNothingIsWrittenAndAWrongToolIsRefused) {
  CodeProject p;
  write_file(p.dir.path() / "home" / ".claude.json", R"({"mcpServers":{"a":{"command":"x"}}})");
  RunResult piped = p.tovrin({"code", "import", "claude"});
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_TRUE(piped.out.ends_with(
      "\n(-_-)  nothing was written: run it in a terminal to answer, or with --yes to write what's new\n"))
      << piped.out;
  EXPECT_FALSE(fs::exists(p.home() / "mcp.json"));
  RunResult goose = p.tovrin({"code", "import", "goose"});
  EXPECT_EQ(goose.status, 1);
  EXPECT_NE(goose.err.find("tovrin code import claude, codex or opencode: the tool whose setup to bring"),
            std::string::npos)
      << goose.err;
}

// One setup of each tool, each with a server, a permission of the project's,
// a skill or command, brought with --yes and then found there already.
struct ToolCase {
  std::string tool;
  std::vector<std::pair<std::string, std::string>> files;  // relative to the test's folder
  std::vector<std::string> written;                        // lines the first run prints
};

TEST(CodeImport, EachToolsSetupIsBroughtOnceAndASecondRunChangesNothing) {
  const std::vector<ToolCase> cases = {
      {"claude",
       {{"home/.claude.json", R"({"mcpServers":{"docs":{"command":"docs-srv"}}})"},
        {"project/.claude/settings.json", R"J({"permissions":{"allow":["Bash(npm test:*)"]}})J"},
        {"home/.claude/skills/tidy/SKILL.md", "---\nname: tidy\ndescription: tidies\n---\nTidy.\n"},
        {"home/.claude/commands/ship.md", "# Ship it\nShip.\n"}},
       {"(^_^)  wrote 4 things:", "  ask npm test *, for this project, from .claude/settings.json",
        "  the MCP server docs (runs docs-srv), from ~/.claude.json, into ~/.tovrin/mcp.json",
        "  the skill tidy, 1 file, from ~/.claude/skills/tidy, into ~/.tovrin/skills/tidy",
        "  the command ship, as the skill ship (/ship), from ~/.claude/commands/ship.md, into ~/.tovrin/skills/ship"}},
      {"codex",
       {{"home/.codex/config.toml", "[mcp_servers.docs]\ncommand = \"docs-srv\"\n"},
        {"home/.codex/skills/tidy/SKILL.md", "---\nname: tidy\ndescription: tidies\n---\nTidy.\n"},
        {"home/.codex/prompts/ship.md", "Ship.\n"}},
       {"(^_^)  wrote 3 things:", "  the MCP server docs (runs docs-srv), from ~/.codex/config.toml, into ~/.tovrin/mcp.json",
        "  the skill tidy, 1 file, from ~/.codex/skills/tidy, into ~/.tovrin/skills/tidy",
        "  the command ship, as the skill ship (/ship), from ~/.codex/prompts/ship.md, into ~/.tovrin/skills/ship"}},
      {"opencode",
       {{"home/.config/opencode/opencode.json", R"({"mcp":{"docs":{"type":"local","command":["docs-srv"]}}})"},
        {"project/opencode.json", R"({"permission":{"bash":{"npm test *":"allow"}}})"},
        {"home/.config/opencode/command/ship.md", "Ship.\n"}},
       {"(^_^)  wrote 3 things:",
        "  the MCP server docs (runs docs-srv), from ~/.config/opencode/opencode.json, into ~/.tovrin/mcp.json",
        "  ask npm test *, for this project, from opencode.json",
        "  the command ship, as the skill ship (/ship), from ~/.config/opencode/command/ship.md, into "
        "~/.tovrin/skills/ship"}},
  };
  for (const ToolCase& c : cases) {
    CodeProject p;
    for (const auto& [rel, text] : c.files) write_file(p.dir.path() / rel, text);
    RunResult first = p.tovrin({"code", "import", c.tool, "--yes"});
    ASSERT_EQ(first.status, 0) << c.tool << first.err;
    std::string want;
    for (const std::string& line : c.written) want += line + "\n";
    EXPECT_NE(first.out.find("\n" + want), std::string::npos) << c.tool << "\n" << first.out;
    EXPECT_TRUE(first.out.starts_with("(o_o)  importing from ")) << first.out;

    const std::string servers = read_file(p.home() / "mcp.json");
    EXPECT_EQ(Json::parse(servers)["mcpServers"]["docs"]["command"], "docs-srv") << c.tool;
    EXPECT_TRUE(fs::exists(p.home() / "skills" / "ship" / "SKILL.md")) << c.tool;
    if (c.tool != "codex") {
      const Json rules = Json::parse(read_file(p.home() / "code" / "permissions" / (p.folder_key() + ".json")));
      EXPECT_EQ(rules["ask"], Json::array({"npm test *"})) << c.tool;
      EXPECT_EQ(rules["allow"], Json::array()) << c.tool;
    }

    RunResult second = p.tovrin({"code", "import", c.tool, "--yes", "--json"});
    ASSERT_EQ(second.status, 0) << c.tool << second.err;
    const Json again = Json::parse(second.out);
    EXPECT_EQ(again["plan"]["changes"], Json::array()) << c.tool << second.out;
    EXPECT_EQ(again["written"], Json::array()) << c.tool;
    EXPECT_EQ(again["plan"]["already"].size(), c.written.size() - 1) << c.tool << second.out;
    EXPECT_EQ(read_file(p.home() / "mcp.json"), servers) << c.tool;
  }
}

}  // namespace
}  // namespace tovrin::testing
