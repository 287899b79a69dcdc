// A plugin's view in the full-screen session, read off a tmux screen: after
// the person's yes, /view opens it in its frame with its lines and keys, a key
// it offers runs the plugin's command as the person and the view is asked
// again, and q closes it.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json.hpp"
#include "testing/code_terminal.hpp"
#include "testing/model_stand_in.hpp"

namespace tovrin::testing {
namespace {

namespace fs = std::filesystem;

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
  s.open_shell(100, 30);
  s.run_code("--server " + model.v1_url() + " --model stub-model");
  ASSERT_TRUE(s.wait_screen("Plugins that tovrin code would use:")) << s.screen();
  s.type("y");
  ASSERT_TRUE(s.wait_screen("trusted from now on")) << s.screen();
  s.type("/view hello:board");
  ASSERT_TRUE(s.wait_screen("bumped 0 times")) << s.screen();
  const std::string pane = s.screen();
  EXPECT_NE(pane.find("\u256d"), std::string::npos) << pane;
  EXPECT_NE(pane.find("Board of board \u00b7 the plugin hello's"), std::string::npos) << pane;
  EXPECT_NE(pane.find("\u2713 all fine"), std::string::npos) << pane;
  EXPECT_NE(pane.find("b: bump it \u00b7 r: ask again \u00b7 q: close"), std::string::npos) << pane;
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
  s.open_shell(100, 30);
  s.run_code("--server " + model.v1_url() + " --model stub-model");
  ASSERT_TRUE(s.wait_screen("Plugins that tovrin code would use:")) << s.screen();
  s.type("y");
  ASSERT_TRUE(s.wait_screen("trusted from now on")) << s.screen();
  s.type("/view clock");
  ASSERT_TRUE(s.wait_screen("asked 1 times")) << s.screen();
  ASSERT_TRUE(s.wait_screen("asked 2 times")) << s.screen();
  ASSERT_TRUE(s.wait_screen("asked 3 times")) << s.screen();
  s.keys("q");
  ASSERT_TRUE(s.wait_until([&] { return s.screen().find("asked ") == std::string::npos; })) << s.screen();
}

}  // namespace
}  // namespace tovrin::testing
