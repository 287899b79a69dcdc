// A plugin view's answer in plain lines, and when the pane asks the view again
// by itself.
#include "cli/session/view_pane.hpp"

#include <gtest/gtest.h>

namespace tovrin::tui::rozadu {
namespace {

using agent::plugins::ViewFace;
using agent::plugins::ViewLine;
using agent::plugins::ViewResult;
using agent::plugins::ViewStyle;
using Lines = std::vector<std::pair<std::string, bool>>;

ViewResult vp_answer() {
  ViewResult r;
  r.plugin = "hello";
  r.view = "board";
  r.title = "Board \x1b[31mnow";
  return r;
}

TEST(ViewLines, AnAnswerInPlainLines) {
  SessionExtensions ext;
  ext.commands = {{"hello", "bump", std::nullopt, std::nullopt}, {"hello", "ship", std::nullopt, std::nullopt},
                  {"ops", "ship", std::nullopt, std::nullopt}};
  ViewResult full = vp_answer();
  full.lines = {{"working on it", ViewStyle::plain, ViewFace::working},
                {"quiet", ViewStyle::soft, std::nullopt},
                {"all \x07" "fine", ViewStyle::bold, ViewFace::done}};
  full.keys = {{'b', "bump it", "bump"}, {'s', "ship", "ship"}, {'g', "gone", "gone"}};
  full.notes = {"a key named no command"};
  ViewResult empty = vp_answer();
  ViewResult failed = vp_answer();
  failed.error = "it ended with exit code 2";
  failed.stderr_tail = {"Traceback", "\x1b[1mboom"};
  failed.lines = {{"never shown", ViewStyle::plain, std::nullopt}};
  const struct {
    const char* name;
    const ViewResult& answer;
    Lines lines;
  } cases[] = {
      {"lines, keys and notes", full,
       {{"(o_o) working on it", false},
        {"quiet", true},
        {"(^_^) all fine", false},
        {"its key b: bump it, /bump here", true},
        {"its key s: ship, /hello:ship here", true},
        {"its key g: gone, /hello:gone here", true},
        {"tovrin: a key named no command", true}}},
      {"nothing to show", empty, {{"(it shows nothing now)", true}}},
      {"a failed run", failed,
       {{"(x_x) the view didn't answer: it ended with exit code 2", false}, {"Traceback", true}, {"boom", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LabelledBlockItem item = plugin_view_text(c.answer, ext);
    EXPECT_EQ(item.label, "VIEW");
    EXPECT_EQ(item.text, "Board now, the plugin hello's view");
    EXPECT_EQ(item.lines, c.lines);
  }
}

TEST(ViewLines, TheViewIsDueAgainOnlyAfterTheSecondsItsAnswerNames) {
  using namespace std::chrono_literals;
  const auto at = std::chrono::steady_clock::now();
  ViewPane pane;
  EXPECT_FALSE(view_pane_due(pane, at + 1h)) << "nothing shown yet";
  pane.shown = vp_answer();
  pane.answered_at = at;
  EXPECT_FALSE(view_pane_due(pane, at + 1h)) << "an answer without seconds waits for its keys";
  pane.shown->again_secs = 5;
  EXPECT_FALSE(view_pane_due(pane, at + 4999ms));
  EXPECT_TRUE(view_pane_due(pane, at + 5s));
}

}  // namespace
}  // namespace tovrin::tui::rozadu
