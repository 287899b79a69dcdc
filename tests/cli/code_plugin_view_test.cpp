// A plugin's view in the full-screen session, read off a tmux screen: after
// the person's yes, /view opens it in its frame with its lines and keys, a key
// it offers runs the plugin's command as the person and the view is asked
// again, and q closes it.
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "base/json.hpp"
#include "testing/code_terminal.hpp"
#include "testing/model_stand_in.hpp"

namespace tovrin::testing {
namespace {

namespace fs = std::filesystem;

// The session at its size, with the plugin trusted on the trust screen.
bool session_trusting(CodeTerminal& s, const ModelStandIn& model, int columns, int rows) {
  s.open_shell(columns, rows);
  s.run_code("--server " + model.v1_url() + " --model stub-model");
  if (!s.wait_screen("Plugins that tovrin code would use:")) return false;
  s.type("y");
  return s.wait_screen("trusted from now on");
}

std::size_t plugin_view_times_in(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The trust question is drawn only once a key answers it: a y sent the moment
// its text is on the screen answers it, every time. Each round changes the
// plugin, so /trust asks about it again.
TEST(CodePluginView, AYesSentAsSoonAsTheTrustQuestionShowsAnswersIt) {
  CodeTerminal s;
  ModelStandIn model({model_step::text("ok")}, {"stub-model"});
  const fs::path plugin = s.project() / ".tovrin/plugins/hello";
  write_file(plugin / "commands/bump.toml", "command = \"echo bumped\"\n");
  s.open_shell(100, 30);
  s.run_code("--server " + model.v1_url() + " --model stub-model");
  const std::string question = "Plugins that tovrin code would use:";
  constexpr int kRounds = 20;
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE(round);
    auto shown = [&](const std::string& text) { return plugin_view_times_in(s.screen(2000), text) >= std::size_t(round); };
    ASSERT_TRUE(s.wait_until([&] { return shown(question); })) << s.screen();
    s.keys("y");
    ASSERT_TRUE(s.wait_until([&] { return shown("trusted from now on"); })) << s.screen();
    if (round == kRounds) break;
    write_file(plugin / "commands/bump.toml", fmt::format("command = \"echo bumped {}\"\n", round));
    s.type("/trust");
  }
  s.type("/quit");
  EXPECT_EQ(s.exit_status(), 0);
}

constexpr const char* kBoard = R"(import json, os, sys
i = json.load(sys.stdin)
p = os.path.join(os.environ["T"], "count")
n = len(open(p).read().splitlines()) if os.path.exists(p) else 0
print(json.dumps({"title": "Board of " + i["view"], "lines": ["bumped %d times" % n, {"text": "all fine", "face": "done"}],
                  "keys": [{"key": "b", "command": "bump", "does": "bump it"}]}))
)";

TEST(CodePluginView, AViewDrawsItsPaneAndAKeyRunsItsCommandThenQCloses) {
  CodeTerminal s;
  ModelStandIn model({model_step::text("ok")}, {"stub-model"});
  const fs::path plugin = s.project() / ".tovrin/plugins/hello";
  write_file(plugin / "views/board.toml", "command = \"python3 \\\"$TOVRIN_PLUGIN_ROOT/board.py\\\"\"\n");
  write_file(plugin / "board.py", kBoard);
  write_file(plugin / "commands/bump.toml", "command = \"echo bumped >> \\\"$T/count\\\"\"\n");
  ASSERT_TRUE(session_trusting(s, model, 100, 30)) << s.screen();
  s.type("/view hello:board");
  ASSERT_TRUE(s.wait_screen("bumped 0 times")) << s.screen();
  const std::string pane = s.screen();
  EXPECT_NE(pane.find("t\u25cevrin \u00b7 view \u00b7 board"), std::string::npos) << pane;
  EXPECT_NE(pane.find("the plugin hello's \u00b7 asked again after its keys"), std::string::npos) << pane;
  EXPECT_NE(pane.find("Board of board \u00b7 the plugin hello's view"), std::string::npos) << pane;
  EXPECT_NE(pane.find("\u2502 (^_^) all fine"), std::string::npos) << pane;
  EXPECT_NE(pane.find("b bump it"), std::string::npos) << pane;
  s.keys("b");
  ASSERT_TRUE(s.wait_screen("bumped 1 times")) << s.screen();
  EXPECT_NE(s.screen().find("bump ran: what it printed is in your scrollback"), std::string::npos) << s.screen();
  s.keys("q");
  ASSERT_TRUE(s.wait_until([&] { return s.screen().find("bumped 1 times") == std::string::npos; })) << s.screen();
  EXPECT_EQ(read_file(s.t() / "count"), "bumped\n");
}

// An answer that names its seconds ("again") is asked for again by itself,
// with no key pressed.
constexpr const char* kClock = R"(import json, os, sys
p = os.path.join(os.environ["T"], "asked")
open(p, "a").write("x\n")
n = len(open(p).read().splitlines())
print(json.dumps({"title": "Clock", "again": 2, "lines": ["asked %d times" % n]}))
)";

TEST(CodePluginView, AViewAsksAgainByItselfAfterTheSecondsItsAnswerNames) {
  CodeTerminal s;
  ModelStandIn model({model_step::text("ok")}, {"stub-model"});
  const fs::path plugin = s.project() / ".tovrin/plugins/hello";
  write_file(plugin / "views/clock.toml", "command = \"python3 \\\"$TOVRIN_PLUGIN_ROOT/clock.py\\\"\"\n");
  write_file(plugin / "clock.py", kClock);
  ASSERT_TRUE(session_trusting(s, model, 100, 30)) << s.screen();
  s.type("/view clock");
  ASSERT_TRUE(s.wait_screen("asked 1 times")) << s.screen();
  ASSERT_TRUE(s.wait_screen("asked 2 times")) << s.screen();
  ASSERT_TRUE(s.wait_screen("asked 3 times")) << s.screen();
  s.keys("q");
  ASSERT_TRUE(s.wait_until([&] { return s.screen().find("asked ") == std::string::npos; })) << s.screen();
}


// A view of 80 lines that asks for q, w and r, at 120 by 40: the frame's
// header, rules and footer, a page down and what is left below, q refused
// with its note, the keys panel, a key the view doesn't have, w running the
// view's command, q and Esc leaving, and a key refused while a turn works.
constexpr const char* kLong = R"(import json, sys
given = json.load(sys.stdin)
open(__import__("os").environ["T"] + "/input.json", "w").write(json.dumps(given))
print(json.dumps({"title": "Long list", "lines": ["row %d" % (i + 1) for i in range(80)],
                  "keys": [{"key": "q", "command": "enqueue", "does": "take q"},
                           {"key": "w", "command": "enqueue", "does": "queue it"},
                           {"key": "r", "command": "bump", "does": "refresh"}]}))
)";

TEST(CodePluginView, AViewsOwnKeysComeFirstAndItPagesThroughItsLines) {
  CodeTerminal s;
  ModelStandIn model({model_step::slow(model_step::text("ok"), 60'000)}, {"stub-model"});
  const fs::path plugin = s.project() / ".tovrin/plugins/hello";
  write_file(plugin / "views/long.toml", "command = \"python3 \\\"$TOVRIN_PLUGIN_ROOT/long.py\\\"\"\n");
  write_file(plugin / "long.py", kLong);
  write_file(plugin / "commands/enqueue.toml", "command = \"echo queued >> \\\"$T/queued\\\"\"\n");
  write_file(plugin / "commands/bump.toml", "command = \"echo bumped\"\n");
  ASSERT_TRUE(session_trusting(s, model, 120, 40)) << s.screen();
  s.type("/view long");
  ASSERT_TRUE(s.wait_screen("48 more lines below")) << s.screen();
  std::string screen = s.screen();
  EXPECT_NE(screen.find("  t\u25cevrin \u00b7 view \u00b7 long"), std::string::npos) << screen;
  EXPECT_NE(screen.find("the plugin hello's \u00b7 asked again after its keys\n"), std::string::npos) << screen;
  EXPECT_NE(screen.find("\n\u2500\u2500\u2500\u2500\u2500"), std::string::npos) << "the rules run the width";
  EXPECT_NE(screen.find("   \u2191\u2193 scroll \u00b7 PgUp PgDn a page \u00b7 ? keys \u00b7 q back"), std::string::npos)
      << screen;
  EXPECT_NE(screen.find("\u2502 row 32\n"), std::string::npos) << "the notes row takes one: " << screen;
  EXPECT_NE(screen.find("w queue it \u00b7 r refresh"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("take q"), std::string::npos) << "q is never a view's key: " << screen;
  EXPECT_NE(screen.find("tovrin: its key q is one tovrin' views keep for themselves, so it isn't offered"),
            std::string::npos)
      << screen;
  const tovrin::json::Json given =
      tovrin::json::parse_strict(read_file(s.t() / "input.json")).value_or(tovrin::json::Json());
  EXPECT_EQ(given.value("width", 0), 114) << "the pane's width within the margins";
  EXPECT_EQ(given.value("height", 0), 36);
  EXPECT_EQ(given.value("view", ""), "long");
  EXPECT_EQ(given.value("mode", ""), "ask") << "the task, as the view is told of it";
  EXPECT_TRUE(given.contains("task_id") && given.contains("folder") && given.contains("place")) << given.dump();
  s.keys("NPage");
  ASSERT_TRUE(s.wait_screen("16 more lines below")) << s.screen();
  EXPECT_NE(s.screen().find("\u2502 row 33\n"), std::string::npos) << s.screen();
  EXPECT_EQ(s.screen().find("\u2502 row 32\n"), std::string::npos) << s.screen();
  s.keys("x");
  ASSERT_TRUE(s.wait_screen("x isn't one of this view's keys: ? lists them")) << s.screen();
  s.keys("?");
  ASSERT_TRUE(s.wait_screen("KEYS AND COMMANDS")) << s.screen();
  EXPECT_NE(s.screen().find("queue it: the plugin's enqueue, run as you"), std::string::npos) << s.screen();
  EXPECT_NE(s.screen().find("scroll what it shows"), std::string::npos) << s.screen();
  s.keys("j");
  ASSERT_TRUE(s.wait_until([&] { return s.screen().find("KEYS AND COMMANDS") == std::string::npos; })) << s.screen();
  s.keys("w");
  ASSERT_TRUE(s.wait_screen("enqueue ran: what it printed is in your scrollback")) << s.screen();
  EXPECT_NE(s.screen().find("16 more lines below"), std::string::npos) << "w is the view's: it stays open";
  EXPECT_EQ(read_file(s.t() / "queued"), "queued\n");
  s.keys("q");
  ASSERT_TRUE(s.wait_until([&] { return s.screen().find("row 33") == std::string::npos; })) << s.screen();
  EXPECT_EQ(read_file(s.t() / "queued"), "queued\n") << "q closed the view and ran nothing";
  s.type("/view long");
  ASSERT_TRUE(s.wait_screen("48 more lines below")) << s.screen();
  s.keys("Escape");
  ASSERT_TRUE(s.wait_until([&] { return s.screen().find("row 32") == std::string::npos; })) << s.screen();
  // While a turn works, the view's keys wait for it.
  s.type("hello there");
  ASSERT_TRUE(s.wait_screen("working \u00b7 step")) << s.screen();
  s.type("/view long");
  ASSERT_TRUE(s.wait_screen("48 more lines below")) << s.screen();
  s.keys("w");
  ASSERT_TRUE(s.wait_screen("that waits for tovrin code to finish: esc stops it")) << s.screen();
  EXPECT_EQ(read_file(s.t() / "queued"), "queued\n") << "nothing more ran";
  s.keys("Escape");
}

// The session goes on under an open view: the turn's end, which the model
// holds back until the view is open, shows in the window's title at once, and
// its answer is in the transcript once the view closes.
TEST(CodePluginView, TheSessionGoesOnUnderAnOpenView) {
  CodeTerminal s;
  const fs::path go = s.t() / "go";
  const nlohmann::json held = {{"text", "all done now"}, {"wait_for", go.string()}};
  ModelStandIn model({held}, {"stub-model"});
  const fs::path plugin = s.project() / ".tovrin/plugins/hello";
  write_file(plugin / "views/board.toml", "command = \"python3 \\\"$TOVRIN_PLUGIN_ROOT/board.py\\\"\"\n");
  write_file(plugin / "board.py", kBoard);
  ASSERT_TRUE(session_trusting(s, model, 120, 40)) << s.screen();
  s.type("say hi");
  ASSERT_TRUE(s.wait_until([&] { return s.title() == "(o_o) say hi \u00b7 tovrin code"; })) << s.title();
  s.type("/view board");
  ASSERT_TRUE(s.wait_screen("bumped 0 times")) << s.screen();
  write_file(go, "");
  ASSERT_TRUE(s.wait_until([&] { return s.title() == "(^_^) say hi \u00b7 tovrin code"; })) << s.title();
  EXPECT_NE(s.screen().find("t\u25cevrin \u00b7 view \u00b7 board"), std::string::npos) << "the view is still open";
  s.keys("q");
  ASSERT_TRUE(s.wait_screen("all done now")) << s.screen();
}

// /plugins in the full screen: after the yes, the plugin's helper kind stands
// under the plugin, dim while helpers are off, with the words of where
// helpers stand and how to turn them on.
TEST(CodePluginView, PluginsShowsTheHelperKindsAndWhereHelpersStand) {
  CodeTerminal s;
  ModelStandIn model({model_step::text("ok")}, {"stub-model"});
  const fs::path plugin = s.project() / ".tovrin/plugins/hello";
  write_file(plugin / "agents/checker.md",
             "---\nname: checker\ndescription: Looks the change over.\ntools: Read, Grep\n---\nRead the diff.\n");
  ASSERT_TRUE(session_trusting(s, model, 120, 40)) << s.screen();
  s.type("/plugins");
  ASSERT_TRUE(s.wait_screen("checker: the plugin hello's helper kind")) << s.screen();
  const std::string shown = s.screen();
  EXPECT_NE(shown.find("1 plugin, 1 used"), std::string::npos) << shown;
  EXPECT_NE(shown.find("hello (this project's, in .tovrin/plugins/hello): used"), std::string::npos) << shown;
  EXPECT_NE(shown.find("checker: the plugin hello's helper kind, which looks only: Looks the change over."),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find("helpers are off: an open model gets them once the yardstick measures them (/helpers on turns "
                       "them on now)"),
            std::string::npos)
      << shown;
}

// The agents screen over the session lists a plugin's helper kind with the
// settings of its file that aren't used here, and `tovrin code agents` prints
// the same line.
TEST(CodePluginView, TheAgentsScreenShowsAKindsSettingsNotUsedHere) {
  CodeTerminal s;
  ModelStandIn model({model_step::text("ok")}, {"stub-model"});
  const fs::path plugin = s.project() / ".tovrin/plugins/hello";
  write_file(plugin / "agents/checker.md", "---\nname: checker\ndescription: Looks the change over.\ntools: Read, Grep\n"
                                           "color: red\nfoo: bar\nmaxTurns: 0\n---\nRead the diff.\n");
  ASSERT_TRUE(session_trusting(s, model, 120, 40)) << s.screen();
  s.enter("/agents");
  ASSERT_TRUE(s.wait_screen("THE PLUGIN HELLO'S")) << s.screen();
  ASSERT_TRUE(s.wait_screen("hello:checker  looks only \u00b7 this task's model \u00b7 not used here: foo, maxTurns: 0"))
      << s.screen();
  EXPECT_NE(s.screen().find("Looks the change over."), std::string::npos) << s.screen();
  EXPECT_EQ(s.screen().find("color"), std::string::npos) << "a colour is read, so it is no note";
  s.keys("q");
  ASSERT_TRUE(s.wait_until([&] { return s.screen().find("THE PLUGIN HELLO'S") == std::string::npos; })) << s.screen();
  // `tovrin code agents` says the same of the kind.
  RunOptions listed;
  listed.args = {"code", "agents"};
  listed.env = s.env();
  listed.cwd = s.project();
  const RunResult agents = run(TOVRIN_BINARY, listed);
  EXPECT_EQ(agents.status, 0) << agents.err;
  EXPECT_NE(agents.out.find("checker (a plugin's)"), std::string::npos) << agents.out;
  EXPECT_NE(agents.out.find("\n    not used here: foo, maxTurns: 0\n"), std::string::npos) << agents.out;
}

}  // namespace
}  // namespace tovrin::testing

namespace tovrin::testing {
namespace {

// The tree over the session: the plugin's view has its row after the code's,
// its pane on the right, and a key it offers runs the plugin's command as the
// person.
TEST(CodePluginView, TheTreeHasARowForTheViewThatTakesItsKeys) {
  CodeTerminal s;
  ModelStandIn model({model_step::text("ok")}, {"stub-model"});
  const fs::path plugin = s.project() / ".tovrin/plugins/hello";
  write_file(plugin / "views/board.toml", "command = \"python3 \\\"$TOVRIN_PLUGIN_ROOT/board.py\\\"\"\n");
  write_file(plugin / "board.py", kBoard);
  write_file(plugin / "commands/bump.toml", "command = \"echo bumped >> \\\"$T/count\\\"\"\n");
  ASSERT_TRUE(session_trusting(s, model, 120, 30)) << s.screen();
  s.type("/tree");
  ASSERT_TRUE(s.wait_screen("VIEW   board \u00b7 the plugin hello's")) << s.screen();
  s.keys("G");
  ASSERT_TRUE(s.wait_screen("bumped 0 times")) << s.screen();
  EXPECT_NE(s.screen().find("tab the view \u00b7 its keys run the plugin's commands"), std::string::npos) << s.screen();
  s.keys("b");
  ASSERT_TRUE(s.wait_screen("bump it: running bump as you")) << s.screen();
  ASSERT_TRUE(s.wait_until([&] { return read_file(s.t() / "count") == "bumped\n"; })) << s.screen();
  s.keys("q");
  ASSERT_TRUE(s.wait_until([&] { return s.screen().find("VIEW   board") == std::string::npos; })) << s.screen();
  s.type("/quit");
  EXPECT_EQ(s.exit_status(), 0);
}

}  // namespace
}  // namespace tovrin::testing
