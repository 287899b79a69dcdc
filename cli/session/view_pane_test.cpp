// A plugin view's answer in plain lines, and when the pane asks the view again
// by itself.
#include "cli/session/view_pane.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "cli/agent/plugins/pins.hpp"
#include "cli/agent/plugins/plugin.hpp"
#include "cli/session/plugin_lists.hpp"
#include "testing/run.hpp"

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
  r.title = "Board \x1b[31mnow\u202e";
  return r;
}

TEST(ViewLines, AnAnswerInPlainLines) {
  SessionExtensions ext;
  ext.commands = {{"hello", "bump", std::nullopt, std::nullopt}, {"hello", "ship", std::nullopt, std::nullopt},
                  {"ops", "ship", std::nullopt, std::nullopt}};
  ViewResult full = vp_answer();
  full.lines = {{"working on it", ViewStyle::plain, ViewFace::working},
                {"quiet", ViewStyle::soft, std::nullopt},
                {"all \x07" "fine", ViewStyle::bold, ViewFace::done},
                {"left\u202eright\u200b", ViewStyle::plain, std::nullopt}};
  full.keys = {{'b', "bump\u2066 it", "bump"}, {'s', "ship", "ship"}, {'g', "gone", "gone"}};
  full.notes = {"a key named no command"};
  ViewResult empty = vp_answer();
  ViewResult failed = vp_answer();
  failed.error = "it ended with exit code 2";
  failed.stderr_tail = {"Traceback", "\x1b[1mboom"};
  failed.lines = {{"never shown", ViewStyle::plain, std::nullopt}};
  failed.keys = {{'b', "never shown", "bump"}};
  ViewResult failed_noted = failed;
  failed_noted.notes = {"its answer was cut"};
  const struct {
    const char* name;
    const ViewResult& answer;
    Lines lines;
  } cases[] = {
      {"lines, keys and notes", full,
       {{"(o_o) working on it", false},
        {"quiet", true},
        {"(^_^) all fine", false},
        {"leftright", false},
        {"its key b: bump it, /bump here", true},
        {"its key s: ship, /hello:ship here", true},
        {"its key g: gone, /hello:gone here", true},
        {"tovrin: a key named no command", true}}},
      {"nothing to show", empty, {{"(it shows nothing now)", true}}},
      {"a failed run", failed,
       {{"(x_x) the view didn't answer: it ended with exit code 2", false}, {"Traceback", true}, {"boom", true}}},
      {"a failed run with a note", failed_noted,
       {{"(x_x) the view didn't answer: it ended with exit code 2", false},
        {"Traceback", true},
        {"boom", true},
        {"tovrin: its answer was cut", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const InfoSheet item = plugin_view_text(c.answer, ext);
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
  pane.frame.answer = vp_answer();
  pane.request.answered_at = at;
  EXPECT_FALSE(view_pane_due(pane, at + 1h)) << "an answer without seconds waits for its keys";
  pane.frame.answer->again_secs = 5;
  pane.request.interval = std::chrono::seconds(5);
  EXPECT_FALSE(view_pane_due(pane, at + 4999ms));
  EXPECT_TRUE(view_pane_due(pane, at + 5s));
}

// A pinned plugin "p" in a fresh project whose view "board" runs `command`.
struct PinnedView {
  tovrin::testing::TempDir project, home;
  ExtensionView view{"p", "board", std::nullopt, false, 10};
  ViewPlace place;
  explicit PinnedView(const std::string& command, const std::string& more = "") {
    project.write(".tovrin/plugins/p/views/board.toml", "command = \"" + command + "\"\n" + more);
    auto read = agent::plugins::plugin_manifest_read(project.path() / ".tovrin/plugins/p", false);
    EXPECT_TRUE(std::holds_alternative<agent::Plugin>(read));
    if (const auto* plugin = std::get_if<agent::Plugin>(&read)) {
      EXPECT_EQ(agent::plugins::plugin_pin_write(*plugin, home.path()), std::nullopt);
    }
    place.project = project.path();
    place.home = home.path();
  }
};

TEST(ViewLines, ARequestIsOutUntilItsAnswerIsTakenAndASecondFetchWaitsForIt) {
  PinnedView v(R"(echo '{\"title\": \"Board\", \"again\": 5}')");
  ViewRequest request;
  EXPECT_EQ(plugin_view_poll(request), std::nullopt) << "nothing is out";
  EXPECT_EQ(plugin_view_wait(request, std::chrono::hours(1)), std::nullopt) << "waits for nothing with nothing out";
  plugin_view_fetch(request, v.view, v.place, 80, 20);
  ASSERT_TRUE(request.running);
  EXPECT_TRUE(request.asked);
  const ViewRunning* first = request.running.get();
  plugin_view_fetch(request, v.view, v.place, 80, 20);
  EXPECT_EQ(request.running.get(), first) << "a second fetch while one is out starts no second run";
  const std::optional<ViewResult> got = plugin_view_wait(request, std::chrono::minutes(2));
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->error) << *got->error;
  EXPECT_EQ(got->title, "Board");
  EXPECT_FALSE(request.running) << "the request ended with its answer";
  EXPECT_TRUE(request.answered_at);
  EXPECT_EQ(request.interval, std::chrono::seconds(5));
  EXPECT_EQ(plugin_view_poll(request), std::nullopt) << "an answer is taken once";
}

TEST(ViewLines, ARunThatEndsWithoutAnAnswerIsNoRequestOut) {
  ViewRequest request;
  request.running = std::make_unique<ViewRunning>([](StopSignal) -> ViewResult {
    throw std::runtime_error("the run broke");
  });
  // The wait wakes when the thread ends, long before its hour, and gives nothing.
  EXPECT_EQ(plugin_view_wait(request, std::chrono::hours(1)), std::nullopt);
  EXPECT_FALSE(request.running) << "the request is dropped, so the view can be asked again";
  EXPECT_FALSE(request.answered_at) << "no answer came";
  PinnedView v(R"(echo '{\"title\": \"Board\"}')");
  plugin_view_fetch(request, v.view, v.place, 80, 20);
  ASSERT_TRUE(request.running) << "a fetch after the dropped request starts a run";
  const std::optional<ViewResult> got = plugin_view_wait(request, std::chrono::minutes(2));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->title, "Board");
}

TEST(ViewLines, AViewInPlainLinesIsWaitedForItsOwnTimeLimitAndTwoSecondsMore) {
  struct Case {
    const char* name;
    int runs_at_most;          // the time limit its file gives the run
    std::uint32_t declared;    // the time limit the session knows it by
    std::string shown;
  };
  const Case cases[] = {
      {"the run ends at its limit and says so", 1, 1,
       "(x_x) the view didn't answer: it ran past its time, 1 s, and was ended"},
      {"line mode waits the declared limit, not the longest any view may run", 30, 1,
       "the view p:board didn't answer in time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PinnedView v("sleep 40", fmt::format("timeout = {}\n", c.runs_at_most));
    v.view.timeout_secs = c.declared;
    const auto shown = plugin_view_lines(v.view, v.place, SessionExtensions{});
    if (const auto* sheet = std::get_if<InfoSheet>(&shown)) {
      ASSERT_FALSE(sheet->lines.empty());
      EXPECT_EQ(sheet->lines[0].first, c.shown);
    } else {
      EXPECT_EQ(std::get<std::string>(shown), c.shown);
    }
  }
}

TEST(ViewLines, AViewIsAskedWhenItComesIntoViewAndWhenDue) {
  struct Pass {
    std::optional<std::size_t> chosen;
    bool request_out, due, asked;
    const char* why;
  };
  const Pass passes[] = {
      {0, false, false, true, "the first view shown is asked"},
      {0, false, false, false, "and not again while nothing is due"},
      {0, false, true, true, "its seconds passed or its room changed"},
      {1, true, false, false, "another view, while a request is out: not yet"},
      {1, false, false, true, "the other view, once the request is in"},
      {0, false, false, true, "back to the first view: asked again at once"},
      {std::nullopt, false, false, false, "no view shown"},
      {0, false, false, true, "shown again after none: asked again"},
      {0, true, true, false, "never while a request is out, due or not"},
  };
  ViewsShown views;
  for (const Pass& p : passes)
    EXPECT_EQ(plugin_view_ask_wanted(views, p.chosen, p.request_out, p.due), p.asked) << p.why;
}


// Each row of the buffer as its symbols, trailing blanks dropped.
std::vector<std::string> vp_rows(const Buffer& buf) {
  std::vector<std::string> out;
  for (std::uint16_t y = 0; y < buf.area().height; ++y) {
    std::string row;
    for (std::uint16_t x = 0; x < buf.area().width; ++x) row += buf.at(x, y)->symbol;
    row.erase(row.find_last_not_of(' ') + 1);
    out.push_back(std::move(row));
  }
  return out;
}

ViewResult vp_lines(std::size_t n) {
  ViewResult r = vp_answer();
  for (std::size_t i = 0; i < n; ++i)
    r.lines.push_back({"line " + std::to_string(i + 1), ViewStyle::plain, std::nullopt});
  return r;
}

std::vector<std::string> vp_pane(const ViewResult* answer, std::uint16_t w, std::uint16_t h, std::uint64_t scroll,
                                 PaneMeasure* measured = nullptr, bool asking = false) {
  Buffer buf(Rect{0, 0, w, h});
  const PaneMeasure m = plugin_view_pane(buf, Rect{0, 0, w, h}, {"hello", "board", answer, asking, scroll}, Theme{});
  if (measured) *measured = m;
  return vp_rows(buf);
}

Colour vp_fg(const Buffer& buf, std::uint16_t x, std::uint16_t y) { return buf.at(x, y)->fg; }
Colour vp_kind_fg(ColourKind kind) {
  Cell c;
  c.apply(theme_colour(Theme{}, kind));
  return c.fg;
}

TEST(ViewPane, LinesScrollBehindAGutterWithATrailerThatCountsWhatIsLeft) {
  const ViewResult thirty = vp_lines(30);
  PaneMeasure m;
  // Eleven rows: the title and ten for content, one of them the trailer's.
  std::vector<std::string> rows = vp_pane(&thirty, 40, 11, 0, &m);
  EXPECT_EQ(m, (PaneMeasure{30, 9}));
  EXPECT_EQ(rows[0], "Board now · the plugin hello's view") << "the escape sequence never reaches the screen";
  EXPECT_EQ(rows[1], "│ line 1");
  EXPECT_EQ(rows[9], "│ line 9");
  EXPECT_EQ(rows[10], "│" + std::string(20, ' ') + "21 more lines below") << "ending at the right edge";
  for (std::uint64_t scroll : {21u, 22u, 500u}) {
    rows = vp_pane(&thirty, 40, 11, scroll);
    EXPECT_EQ(rows[1], "│ line 22") << "the first line shown is held at 21";
    EXPECT_EQ(rows[10], "│" + std::string(15, ' ') + "the end of what it shows");
  }
  const ViewResult five = vp_lines(5);
  rows = vp_pane(&five, 40, 11, 3, &m);
  EXPECT_EQ(m, (PaneMeasure{5, 10})) << "what fits shows from its first line, with no trailer";
  EXPECT_EQ(rows[1], "│ line 1");
  EXPECT_EQ(rows[6], "");
}

TEST(ViewPane, SmallPanesAndAnswersThatShowNothing) {
  PaneMeasure m{7, 7};
  std::vector<std::string> rows = vp_pane(nullptr, 40, 1, 0, &m);
  EXPECT_EQ(m, (PaneMeasure{0, 0})) << "one row holds only the title";
  EXPECT_EQ(rows, std::vector<std::string>{"board · the plugin hello's view"});
  ViewResult keyed = vp_lines(1);
  keyed.keys = {{'r', "run it", "bump"}};
  keyed.title = "   ";
  rows = vp_pane(&keyed, 40, 2, 0);
  EXPECT_EQ(rows, (std::vector<std::string>{"board · the plugin hello's view", "│ line 1"}))
      << "two rows have no keys row, and a blank title gives the view's name";
  rows = vp_pane(&keyed, 40, 6, 0);
  EXPECT_EQ(rows[5], "r run it");
  EXPECT_EQ(vp_pane(nullptr, 40, 4, 0)[1], "│ not asked yet");
  EXPECT_EQ(vp_pane(nullptr, 40, 4, 0, nullptr, true)[1], "│ asking the plugin");
  ViewResult none = vp_answer();
  none.notes = {"2 lines were left out"};
  rows = vp_pane(&none, 40, 5, 0);
  EXPECT_EQ(rows[1], "│ (it shows nothing now)");
  EXPECT_EQ(rows[4], "tovrin: 2 lines were left out");
  // Past the pane's right edge the plugin's name, the keys and the note are cut
  // short; only the title and the lines end in "…".
  ViewResult wide = vp_lines(1);
  wide.title = "Board";
  wide.keys = {{'r', "run it again", "bump"}, {'d', "drop it", "drop"}};
  wide.notes = {"2 lines were left out"};
  rows = vp_pane(&wide, 16, 5, 0);
  EXPECT_EQ(rows[0], "Board · the plug");
  EXPECT_EQ(rows[3], "tovrin: 2 lines");
  EXPECT_EQ(rows[4], "r run it again ·");
  ViewResult failed = vp_answer();
  failed.error = "it ended \u202ewith exit 2";
  Buffer buf(Rect{0, 0, 60, 4});
  plugin_view_pane(buf, Rect{0, 0, 60, 4}, {"hello", "board", &failed, false, 0}, Theme{});
  EXPECT_EQ(vp_rows(buf)[1], "│ (x_x) the view didn't answer: it ended with exit 2");
  EXPECT_EQ(vp_fg(buf, 2, 1), vp_kind_fg(ColourKind::Alert));
  EXPECT_EQ(vp_fg(buf, 8, 1), vp_kind_fg(ColourKind::Text));
}

std::vector<std::string> vp_frame(PluginViewState& state, std::uint16_t w, std::uint16_t h) {
  Buffer buf(Rect{0, 0, w, h});
  view_frame(state, buf, Theme{});
  return vp_rows(buf);
}

TEST(ViewFrame, HeaderRulesFooterAndTheKeysPanel) {
  PluginViewState state;
  state.plugin = "hello";
  state.view = "board";
  EXPECT_EQ(vp_frame(state, 29, 20)[0], "a view needs a larger window");
  EXPECT_EQ(vp_frame(state, 60, 7)[0], "a view needs a larger window");
  std::vector<std::string> rows = vp_frame(state, 30, 8);
  EXPECT_EQ(state.page_rows, 3u) << "a pane of four rows: its title and three";
  EXPECT_EQ(rows[3], "  │ not asked yet");
  EXPECT_TRUE(rows[1].starts_with("───") && rows[6].starts_with("───"));
  EXPECT_EQ(rows[7], "  ↑↓ scroll · PgUp PgDn a p…");
  state.answer = vp_lines(80);
  state.answer->again_secs = 5;
  rows = vp_frame(state, 120, 40);
  EXPECT_TRUE(rows[0].starts_with("  t◎vrin · view · board  ")) << rows[0];
  EXPECT_TRUE(rows[0].ends_with("the plugin hello's · asked again every 5 s")) << rows[0];
  EXPECT_EQ(state.page_rows, 34u);
  EXPECT_EQ(state.line_count, 80u);
  EXPECT_TRUE(rows[38].starts_with("───"));
  EXPECT_EQ(rows[39], "   ↑↓ scroll · PgUp PgDn a page · ? keys · q back");
  EXPECT_TRUE(rows[37].ends_with("46 more lines below"));
  state.asking = true;
  EXPECT_TRUE(vp_frame(state, 120, 40)[0].ends_with("the plugin hello's · asking")) << "whatever the answer says";
  state.asking = false;
  state.answer->again_secs.reset();
  EXPECT_TRUE(vp_frame(state, 120, 40)[0].ends_with("the plugin hello's · asked again after its keys"));
  state.view = std::string(100, 'v');
  const std::string header = vp_frame(state, 120, 40)[0];
  EXPECT_EQ(header.substr(0, header.find("…")), "  t◎vrin · view · " + std::string(41, 'v'))
      << "a long name stops at the middle";
  // The panel's labels are made safe as the pane's are: controls, direction
  // overrides and zero widths dropped, not shown as marks.
  state.answer->keys = {{'r', "refresh \x07\u202eit\u200b", "bump"}, {'d', "deploy", "ship"}};
  state.keys_shown = true;
  std::string panel;
  for (const std::string& row : vp_frame(state, 120, 40)) panel += row + "\n";
  const std::size_t r = panel.find("refresh it: the plugin's bump, run as you");
  const std::size_t d = panel.find("deploy: the plugin's ship, run as you");
  const std::size_t back = panel.find("back");
  EXPECT_NE(r, std::string::npos) << panel;
  EXPECT_LT(r, d);
  EXPECT_NE(panel.find("scroll what it shows"), std::string::npos);
  EXPECT_LT(d, back);
}

// The frame's "asking" follows the run out: kept while it runs, gone once its
// answer is taken or its thread ends without one.
TEST(ViewFrame, AsksOnlyWhileARunIsOut) {
  const auto header_asks = [](ViewPane& pane) { return vp_frame(pane.frame, 120, 40)[0].ends_with("· asking"); };
  ViewPane answered;
  answered.frame.plugin = "hello";
  answered.frame.view = "board";
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  answered.request.running = std::make_unique<ViewRunning>([released](StopSignal) {
    released.wait();
    return vp_lines(2);
  });
  answered.frame.asking = true;
  EXPECT_FALSE(view_pane_poll(answered));
  EXPECT_TRUE(header_asks(answered)) << "the run is still out";
  go.set_value();
  ASSERT_TRUE(answered.request.running->wait_until(std::chrono::steady_clock::now() + std::chrono::hours(1)));
  EXPECT_TRUE(view_pane_poll(answered));
  EXPECT_FALSE(header_asks(answered));

  ViewPane broken;
  broken.frame.plugin = "hello";
  broken.frame.view = "board";
  broken.request.running = std::make_unique<ViewRunning>([](StopSignal) -> ViewResult {
    throw std::runtime_error("the run broke");
  });
  broken.frame.asking = true;
  ASSERT_TRUE(broken.request.running->wait_until(std::chrono::steady_clock::now() + std::chrono::hours(1)));
  EXPECT_FALSE(view_pane_poll(broken));
  EXPECT_FALSE(broken.request.running);
  const std::vector<std::string> rows = vp_frame(broken.frame, 120, 40);
  EXPECT_FALSE(rows[0].ends_with("· asking")) << rows[0];
  EXPECT_EQ(rows[3], "   │ not asked yet") << "no run is out, so the pane doesn't say it is asking";
}

KeyEvent vp_key(KeyCode code, char32_t ch = 0, std::uint8_t mods = 0) { return KeyEvent{code, ch, 0, mods}; }
KeyEvent vp_char(char32_t ch, std::uint8_t mods = 0) { return vp_key(KeyCode::Char, ch, mods); }

TEST(ViewKeys, ScrollingPagingAndTheViewsOwnKeysFirst) {
  PluginViewState s;
  s.view = "board";
  s.line_count = 100;
  s.page_rows = 20;
  const struct {
    KeyEvent key;
    std::uint64_t from, to;
  } moves[] = {
      {vp_key(KeyCode::PageDown), 0, 20},  {vp_key(KeyCode::PageDown), 75, 80}, {vp_key(KeyCode::PageUp), 15, 0},
      {vp_key(KeyCode::Down), 80, 80},     {vp_key(KeyCode::Up), 0, 0},         {vp_key(KeyCode::End), 3, 80},
      {vp_key(KeyCode::Home), 50, 0},      {vp_char(U'j'), 4, 5},               {vp_char(U'k'), 4, 3},
      {vp_char(U'G'), 0, 80},              {vp_char(U'g'), 9, 0},
  };
  for (const auto& m : moves) {
    s.scroll = m.from;
    EXPECT_EQ(plugin_view_key(s, m.key).kind, ViewKeyKind::Nothing);
    EXPECT_EQ(s.scroll, m.to) << "from " << m.from;
  }
  PluginViewState shorter = s;
  shorter.line_count = 10;
  shorter.scroll = 0;
  for (const KeyEvent& k : {vp_key(KeyCode::Down), vp_key(KeyCode::PageDown), vp_key(KeyCode::End)}) {
    (void)plugin_view_key(shorter, k);
    EXPECT_EQ(shorter.scroll, 0u);
  }
  EXPECT_EQ(plugin_view_key(s, vp_char(U'x')).kind, ViewKeyKind::Nothing);
  EXPECT_EQ(s.notice, "x isn't one of this view's keys: ? lists them");
  EXPECT_EQ(plugin_view_key(s, vp_char(U'c')).kind, ViewKeyKind::Nothing) << "c alone is no way out";
  EXPECT_EQ(plugin_view_key(s, vp_char(U'c', kModCtrl)).kind, ViewKeyKind::Close);
  EXPECT_EQ(plugin_view_key(s, vp_char(U'?')).kind, ViewKeyKind::Nothing);
  EXPECT_TRUE(s.keys_shown);
  EXPECT_FALSE(s.notice) << "a key clears the notice";
  EXPECT_EQ(plugin_view_key(s, vp_char(U'q')).kind, ViewKeyKind::Nothing) << "q first closes the keys panel";
  EXPECT_FALSE(s.keys_shown);
  EXPECT_EQ(plugin_view_key(s, vp_char(U'q')).kind, ViewKeyKind::Close);
  // A view's own keys run its commands, the first entry of a character
  // winning; q stays the way out even where an answer holds it.
  s.answer = vp_answer();
  s.answer->keys = {{'q', "queue it", "enqueue"}, {'r', "refresh", "bump"}, {'r', "second", "other"}};
  const ViewKeyOutcome r = plugin_view_key(s, vp_char(U'r'));
  EXPECT_EQ(r.kind, ViewKeyKind::RunViewKey);
  EXPECT_EQ(r.view, "board");
  EXPECT_EQ(r.command, "bump") << "the first entry of the character";
  EXPECT_EQ(r.words, "refresh");
  EXPECT_EQ(plugin_view_key(s, vp_char(U'q')).kind, ViewKeyKind::Close);
  EXPECT_EQ(plugin_view_key(s, vp_key(KeyCode::Esc)).kind, ViewKeyKind::Close);
}

TEST(ViewKeys, AViewsCommandIsAskedForThroughTheSession) {
  SessionState state = session_state_new("ready", "your computer", "stub-model", StatusFacts{}, false);
  state.extensions.commands = {{"hello", "bump", std::nullopt, std::nullopt}};
  state.notice = "an old notice";
  auto asked = plugin_command_request(state, "hello", "Bump", 1000);
  ASSERT_TRUE(std::holds_alternative<std::string>(asked));
  EXPECT_EQ(std::get<std::string>(asked), "the plugin hello has no command Bump now: /plugins says how it stands");
  EXPECT_FALSE(session_working(state));
  asked = plugin_command_request(state, "hello", "bump", 1000);
  ASSERT_TRUE(std::holds_alternative<SessionCommand>(asked));
  EXPECT_EQ(std::get<SessionCommand>(asked).tag, CommandTag::RunPluginCommand);
  EXPECT_EQ(std::get<SessionCommand>(asked).text, "/hello:bump");
  EXPECT_TRUE(session_working(state)) << "the running status shows before the worker answers";
  EXPECT_EQ(state.live_word, "running bump, the plugin hello's, as you");
  EXPECT_EQ(state.live_since, 1000u);
  EXPECT_FALSE(state.notice);
  asked = plugin_command_request(state, "hello", "bump", 2000);
  ASSERT_TRUE(std::holds_alternative<std::string>(asked));
  EXPECT_EQ(std::get<std::string>(asked), "that waits for tovrin code to finish: esc stops it");
  EXPECT_EQ(state.live_since, 1000u) << "a refusal changes nothing";
}

TEST(ViewKeys, AViewIsToldOfItsTask) {
  SessionState state = session_state_new("ready", "grove team", "stub-model", StatusFacts{}, false);
  state.project_folder = "/work/p";
  state.task_id = "t-1";
  state.mode = 0;
  json::Json context = plugin_view_context(state);
  EXPECT_EQ(context.dump(), R"({"folder":"/work/p","mode":"plan","place":"group team","task":null,"task_id":"t-1"})");
  state.task_name = "tidy";
  state.mode = 2;
  context = plugin_view_context(state);
  EXPECT_EQ(context["task"], "tidy");
  EXPECT_EQ(context["mode"], "go");
}

}  // namespace
}  // namespace tovrin::tui::rozadu
