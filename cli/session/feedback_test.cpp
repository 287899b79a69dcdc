// The feedback report: its lines, the place named only by its kind, and the
// file written new, never over another.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "cli/session/feedback.hpp"
#include "testing/session_replay.hpp"
#include "testing/run.hpp"

namespace tovrin::tui::rozadu {
namespace {

namespace fs = std::filesystem;

TEST(Feedback, ThePlaceIsNamedOnlyByItsKind) {
  const std::pair<const char*, const char*> cases[] = {
      {"Dozovo", "the public network"},     {"grove home", "a private group"},
      {"this computer", "this computer"},   {"your server lab", "your server"},
      {"provider anthropic", "a provider, under your key"}, {"your server", "a place tovrin doesn't name"},
      {"somewhere", "a place tovrin doesn't name"},
      // A name is never blank, a provider's has no blank inside, and the rules go in order.
      {"your server   ", "a place tovrin doesn't name"},
      {"grove  ", "a place tovrin doesn't name"},
      {"provider open ai", "a place tovrin doesn't name"},
      {"your server provider x", "your server"},
      {"Dozovo ", "a place tovrin doesn't name"},
      {"", "a place tovrin doesn't name"},
  };
  for (const auto& [label, kind] : cases) EXPECT_EQ(feedback_place_kind(label), kind) << label;
}

TEST(Feedback, TheLinesHoldTheVersionTheKindAndEachLineOfTheWords) {
  tovrin::testing::SessionReplay s("grove home");
  s.state.place_label = "grove home";
  const std::vector<std::string> lines = feedback_report_lines(s.state, "it hung\nthen it quit", "15 Dec 09:05");
  const std::vector<std::string> want = {
      "tovrin feedback, written 15 Dec 09:05 on this computer",
      lines[1],
      "It holds only what's below: no file's name or contents, and no command.",
      "",
      "tovrin 0.1.0",
      "where the task runs: a private group",
      "the last steps: none yet",
      "",
      "your words:",
      "it hung",
      "then it quit",
  };
  EXPECT_EQ(lines, want);
  EXPECT_TRUE(lines[1].starts_with("Nothing in it was sent. Read it; if you'd like tovrin to have it, send it yourself to "));
}

TEST(Feedback, TwoReportsInOneSecondGetTwoNames) {
  tovrin::testing::TempDir dir;
  tovrin::testing::SessionReplay s;
  s.state.home_folder = (dir.path() / "home").string();
  const std::time_t now = 1'800'000'000;
  std::vector<std::string> names;
  for (int i = 0; i < 2; ++i) {
    auto written = feedback_report_write(s.state, "slow", now);
    ASSERT_EQ(written.index(), 0u) << std::get<1>(written);
    names.push_back(std::get<0>(written).first.filename().string());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"feedback-1800000000.txt", "feedback-1800000000-2.txt"}));
  // Every folder made on the way is private, the missing home above as well.
  for (const fs::path& made : {dir.path() / "home", dir.path() / "home" / "feedback"}) {
    struct stat folder {};
    ASSERT_EQ(::stat(made.c_str(), &folder), 0) << made;
    EXPECT_EQ(folder.st_mode & 0777, 0700u) << made;
  }
  // Without a home there is nowhere to write.
  s.state.home_folder.reset();
  EXPECT_EQ(std::get<1>(feedback_report_write(s.state, "slow", now)),
            "tovrin code was started without a tovrin home to write the report in");
}

// The report's head names the file as every path the session shows is named
// (`path_with_tilde`): HOME as given, "." parts and all, and a home at the root.
TEST(Feedback, TheHeadShowsThePathWithTheHomeShortened) {
  tovrin::testing::TempDir dir;
  const std::string root = dir.path().string();
  const struct {
    std::optional<std::string> home;
    std::string shown;  // the head's path up to the report's own name
  } cases[] = {
      {root + "/u/./", "~/.tovrin/feedback/feedback-"},
      {"/", "~/" + root.substr(1) + "/u/.tovrin/feedback/feedback-"},
      {std::nullopt, root + "/u/.tovrin/feedback/feedback-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.home.value_or("(no HOME)"));
    tovrin::testing::ScopedEnv env;
    env.set("HOME", c.home);
    tovrin::testing::SessionReplay s;
    s.state.home_folder = root + "/u/.tovrin";
    s.line("/feedback slow");
    const tovrin::testing::ReplayOut out = s.take();
    const std::string want = "written to " + c.shown;
    const auto head = std::ranges::find_if(out.lines, [&](const std::string& l) { return l.find(want) != std::string::npos; });
    ASSERT_NE(head, out.lines.end()) << fmt::format("{}", fmt::join(out.lines, "\n"));
    EXPECT_NE(head->find(".txt; nothing"), std::string::npos) << *head;
  }
}

// The stamp is taken in the program's local zone, the same one as every other
// local time it shows, here a fixed offset.
TEST(Feedback, TheStampIsTheLocalDayMonthAndTime) {
  tovrin::testing::TempDir dir;
  tovrin::testing::SessionReplay s;
  s.state.home_folder = (dir.path() / "home").string();
  const std::time_t now = 1'797'325'530;  // 15 Dec 2026 09:05:30 UTC
  const std::pair<std::int32_t, const char*> cases[] = {
      {0, "15 Dec 09:05"}, {60, "15 Dec 10:05"}, {-600, "14 Dec 23:05"}, {15 * 60 + 55, "16 Dec 01:00"}};
  for (const auto& [offset, stamp] : cases) {
    set_fixed_utc_offset_minutes(offset);
    auto written = feedback_report_write(s.state, "slow", now);
    set_fixed_utc_offset_minutes(std::nullopt);
    ASSERT_EQ(written.index(), 0u) << std::get<1>(written);
    EXPECT_EQ(std::get<0>(written).second.front(), fmt::format("tovrin feedback, written {} on this computer", stamp))
        << offset;
  }
}

}  // namespace
}  // namespace tovrin::tui::rozadu
