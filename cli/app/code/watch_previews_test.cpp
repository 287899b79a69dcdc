// The watch page's live previews of the calls being written: how often, the
// lines shown and their colouring.
#include "cli/app/code/watch_previews.hpp"

#include <gtest/gtest.h>

namespace tovrin::app::code {
namespace {

TEST(WatchCallPreviews, OneEveryHundredMillisecondsOnceACallHasBeenFed) {
  WatchCallPreviews p;
  EXPECT_TRUE(p.piece("write", "", 0, 900).has_value());  // nothing fed yet: still a preview
  EXPECT_TRUE(p.piece("write", R"({"path":"a.txt",)", 0, 1000).has_value());
  EXPECT_FALSE(p.piece("write", R"("content":"x)", 0, 1050).has_value());
  const auto later = p.piece("write", R"(\ny\n)", 0, 1100);
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ((*later)["path"], "a.txt");
  EXPECT_EQ((*later)["lines"], 2);
  EXPECT_EQ((*later)["last"], nlohmann::json::array({"x", "y"}));
  EXPECT_TRUE((*later)["lang"].is_null());
  // Call 3 first in a step: its own preview, the earlier ones fresh.
  const auto third = p.piece("read", R"({"path":"  "})", 3, 1110);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ((*third)["index"], 3);
  EXPECT_TRUE((*third)["path"].is_null());
}

TEST(WatchCallPreviews, ALongValueShowsNoLineCutAtTheFrontOfItsKeptEnd) {
  // Lines far longer than the kept end of a value: only the whole lines at its end are shown.
  std::string content;
  for (int i = 0; i < 5; ++i) content += "line" + std::to_string(i) + std::string(3000, 'x') + "\\n";
  WatchCallPreviews p;
  const auto shown = p.piece("write", R"({"path":"a.txt","content":")" + content, 0, 1000);
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ((*shown)["lines"], 5);
  const nlohmann::json& last = (*shown)["last"];
  ASSERT_FALSE(last.empty());
  for (const auto& line : last) EXPECT_TRUE(line.get<std::string>().starts_with("line")) << line;
}

TEST(WatchCallPreviews, TheLastLinesOfTheValueShown) {
  struct Case {
    std::string fed;
    std::size_t count;
    std::vector<std::string> want;
  };
  for (const Case& c : std::vector<Case>{{R"({"path":"a.txt","content":"a\nb\nc\n)", 2, {"b", "c"}},
                                         {R"({"path":"a.txt","content":"a\nb)", 5, {"a", "b"}},
                                         // Short and without a line feed: the value that ended before it.
                                         {R"({"path":"a.txt","content":"no line feed yet)", 5, {"a.txt"}},
                                         {R"({"path":"a.txt","content":"one line"})", 5, {"one line"}},
                                         {R"({"path":"a.txt")", 5, {"a.txt"}},
                                         {R"({"path":)", 5, {}}}) {
    agent::ArrivingArgs call;
    agent::arriving_args_feed(call, c.fed);
    EXPECT_EQ(arriving_last_lines(call, c.count), c.want) << c.fed;
  }
}

TEST(WatchCallPreviews, TheLinesAreColouredByThePathOrAsAWebPage) {
  WatchCallPreviews p;
  const auto python = p.piece("write", R"({"path":"notes.py","content":"x = 1\nprint(x)\n)", 0, 1000);
  ASSERT_TRUE(python.has_value());
  EXPECT_EQ((*python)["lang"], "python");
  EXPECT_NE((*python)["last_html"][0].get<std::string>().find("hl-number"), std::string::npos) << *python;

  WatchCallPreviews web;
  const auto page = web.piece("write", R"({"content":"<div>\n<b>a<\/b>\n</div>\n)", 0, 1000);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ((*page)["lang"], "html");
  EXPECT_NE((*page)["last_html"][0].get<std::string>().find("hl-tag"), std::string::npos) << *page;

  // A script tag cut between two pieces still sets the call's language, which colours the
  // lines once the tag has scrolled out of the preview's window.
  std::string script_lines;
  for (int i = 0; i < 70; ++i) script_lines += "let a = 1;\\n";
  WatchCallPreviews cut;
  (void)cut.piece("write", R"({"path":"index.html","content":"<p>a</p>\n<scr)", 0, 1000);
  const auto js = cut.piece("write", "ipt>\\n" + script_lines, 0, 1200);
  ASSERT_TRUE(js.has_value());
  EXPECT_EQ((*js)["lang"], "html");
  EXPECT_NE((*js)["last_html"].back().get<std::string>().find("hl-keyword"), std::string::npos) << *js;
  WatchCallPreviews whole;
  const auto no_tag = whole.piece("write", R"({"path":"index.html","content":")" + script_lines, 0, 1000);
  ASSERT_TRUE(no_tag.has_value());
  EXPECT_EQ((*no_tag)["last_html"].back().get<std::string>().find("hl-keyword"), std::string::npos) << *no_tag;

  WatchCallPreviews plain;
  const auto text = plain.piece("write", R"({"content":"a < b\nc\n)", 0, 1000);
  ASSERT_TRUE(text.has_value());
  EXPECT_TRUE((*text)["lang"].is_null());
  EXPECT_EQ((*text)["last_html"][0], "a &lt; b");
}

TEST(WatchCallPreviews, AStepsPartsFollowOneAnotherWithoutGaps) {
  using nlohmann::json;
  WatchCallPreviews p;
  p.watch_phase_enter("thinking", 10);
  p.watch_phase_enter("thinking", 12);
  p.watch_phase_enter("answer", 25);
  (void)p.piece("write", R"({"path":"a.py",)", 0, 30);
  p.watch_phase_close(40);
  p.watch_phase_close(41);
  EXPECT_EQ(p.phases_take(), json::array({json{{"from", 10}, {"to", 25}, {"part", "thinking"}},
                                          json{{"from", 25}, {"to", 30}, {"part", "answer"}},
                                          json{{"from", 30}, {"to", 40}, {"part", "call"}, {"path", "a.py"}, {"tool", "write"}}}));
  EXPECT_TRUE(p.phases_take().empty());
  p.watch_phase_enter("call:7", 50);
  p.watch_phase_enter("call:x", 60);
  p.watch_phase_close(70);
  EXPECT_EQ(p.phases_take(), json::array({json{{"from", 50}, {"to", 60}, {"part", "call"}},
                                          json{{"from", 60}, {"to", 70}, {"part", "call:x"}}}));
  // A number of 20 digits still fits; one past the largest count does not.
  p.watch_phase_enter("call:+18446744073709551615", 71);
  p.watch_phase_enter("call:18446744073709551616", 72);
  p.watch_phase_close(73);
  EXPECT_EQ(p.phases_take(), json::array({json{{"from", 71}, {"to", 72}, {"part", "call"}},
                                          json{{"from", 72}, {"to", 73}, {"part", "call:18446744073709551616"}}}));
  p.watch_phase_enter("answer", 80);
  p.clear();
  p.watch_phase_close(90);
  EXPECT_TRUE(p.phases_take().empty()) << "an open part is dropped with the step, not closed";
}

}  // namespace
}  // namespace tovrin::app::code
