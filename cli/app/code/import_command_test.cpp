// The code import command's questions, outcome lines and exit status, with
// the person's answers given and the lines caught.
#include "cli/app/code/import_command.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "testing/run.hpp"

namespace tovrin::app::code {
namespace {

namespace fs = std::filesystem;
using V = std::vector<std::string>;

struct ImportRun {
  tovrin::testing::TempDir dir;
  fs::path home = dir.path() / "home";
  fs::path project = dir.path() / "proj";
  V asked, lines;
  std::vector<std::optional<bool>> answers;
  ImportRun() {
    fs::create_directories(project);
    // Three new servers and two that would replace the person's own.
    tovrin::testing::write_file(
        home / ".claude.json",
        R"({"mcpServers":{"a":{"command":"a"},"b":{"command":"b"},"c":{"command":"c"},"d":{"command":"d"},"e":{"command":"e"}}})");
    tovrin::testing::write_file(home / ".tovrin" / "mcp.json", R"({"mcpServers":{"d":{"command":"mine"},"e":{"command":"mine"}}})");
  }
  Result<int> go(bool yes, bool json = false) {
    std::size_t next = 0;
    return import_command_run(
        agent::imports::import_places_for(home, home / ".tovrin", project), std::string("claude-code"), yes, json,
        [&](std::string_view q) -> std::optional<bool> {
          asked.emplace_back(q);
          return next < answers.size() ? answers[next++] : std::nullopt;
        },
        [&](std::string_view line) { lines.emplace_back(line); });
  }
  std::string tail(std::size_t n) const {
    std::string out;
    for (std::size_t i = lines.size() >= n ? lines.size() - n : 0; i < lines.size(); ++i) out += lines[i] + "\n";
    return out;
  }
};

TEST(CodeImportCommand, TwoQuestionsThenTheReplacedOnesOnlyOnYes) {
  ImportRun r;
  r.answers = {true, false};
  auto status = r.go(false);
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(r.asked, (V{"Write these 5? y or n: ", "Replace the 2 of yours too? y or n: "}));
  EXPECT_NE(std::find(r.lines.begin(), r.lines.end(), "It would write 3 things:"), r.lines.end());
  EXPECT_NE(std::find(r.lines.begin(), r.lines.end(), "It would replace 2 things of yours, only if you say so:"),
            r.lines.end());
  EXPECT_EQ(r.tail(6),
            "(^_^)  wrote 3 things:\n"
            "  the MCP server a (runs a), from ~/.claude.json, into ~/.tovrin/mcp.json\n"
            "  the MCP server b (runs b), from ~/.claude.json, into ~/.tovrin/mcp.json\n"
            "  the MCP server c (runs c), from ~/.claude.json, into ~/.tovrin/mcp.json\n"
            "  kept as it is: your MCP server d, in ~/.tovrin/mcp.json: you said no\n"
            "  kept as it is: your MCP server e, in ~/.tovrin/mcp.json: you said no\n");
  const auto file = json::parse_strict(tovrin::testing::read_file(r.home / ".tovrin" / "mcp.json"));
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)["mcpServers"]["d"]["command"], "mine");
  EXPECT_EQ((*file)["mcpServers"]["a"]["command"], "a");
}

TEST(CodeImportCommand, YesNeverReplacesAndNoAnswerWritesNothing) {
  ImportRun r;
  auto yes = r.go(true);
  ASSERT_TRUE(yes);
  EXPECT_TRUE(r.asked.empty());
  EXPECT_EQ(r.lines.back(), "  kept as it is: your MCP server e, in ~/.tovrin/mcp.json: --yes never replaces a setting "
                            "of yours; run it without --yes to be asked");

  ImportRun none;
  auto unasked = none.go(false);
  ASSERT_TRUE(unasked);
  EXPECT_EQ(*unasked, 0);
  EXPECT_EQ(none.tail(2),
            "\n(-_-)  nothing was written: run it in a terminal to answer, or with --yes to write what's new\n");
  ImportRun declined;
  declined.answers = {false};
  ASSERT_TRUE(declined.go(false, true));
  ASSERT_EQ(declined.lines.size(), 1u);  // one JSON line, with empty lists
  const auto line = json::parse_strict(declined.lines[0]);
  ASSERT_TRUE(line);
  EXPECT_EQ((*line)["written"], json::Json::array());
  EXPECT_EQ((*line)["plan"]["changes"].size(), 5u);
  EXPECT_EQ(tovrin::testing::read_file(declined.home / ".tovrin" / "mcp.json"),
            R"({"mcpServers":{"d":{"command":"mine"},"e":{"command":"mine"}}})");
}

TEST(CodeImportCommand, AFailedChangeIsToldAndEndsWithStatusOne) {
  ImportRun r;
  tovrin::testing::write_file(r.home / ".tovrin" / "mcp.json", "[]");
  r.answers = {true};
  auto status = r.go(false);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(r.asked, V{"Write these 5? y or n: "});  // nothing of the person's to replace in a list
  EXPECT_EQ(r.lines.back(), "(x_x)  not written: the MCP server e (runs e), from ~/.claude.json, into "
                            "~/.tovrin/mcp.json: mcp.json isn't an object, so it was left as it is");
  EXPECT_EQ(tovrin::testing::read_file(r.home / ".tovrin" / "mcp.json"), "[]");
  auto wrong = import_command_run(agent::imports::import_places_for(r.home, r.home / ".tovrin", r.project),
                                  std::string("goose"), true, false, {}, {});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "tovrin code import claude, codex or opencode: the tool whose setup to bring");
}

TEST(CodeImportCommand, TheOtherToolsTextReachesTheTerminalClean) {
  ImportRun r;
  tovrin::testing::write_file(r.home / ".claude.json", "{\"mcpServers\":{\"a\":{\"command\":\"run\\u001b[2J\\u0007me\"}}}");
  ASSERT_TRUE(r.go(false));
  bool seen = false;
  for (const std::string& line : r.lines) {
    EXPECT_EQ(line.find_first_of("\x1b\x07"), std::string::npos) << line;
    if (line.find("the MCP server a (runs run") != std::string::npos) seen = true;
  }
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace tovrin::app::code
