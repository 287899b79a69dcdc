// The plan file read back after the person's editor closed on it.
#include "cli/session/plans.hpp"

#include <gtest/gtest.h>

#include "cli/agent/turn/plan.hpp"
#include "testing/run.hpp"

namespace tovrin::tui::rozadu {
namespace {

TEST(PlanFile, ThePlanAsItStandsNowReadsTheFileOrFallsBackUnchanged) {
  const std::string header(agent::kPlanFileComment);
  const struct {
    const char* name;
    std::string content;
    std::string want;
    bool changed;
  } cases[] = {
      {"as written", header + "\n\n1. read\n2. change\n", "1. read\n2. change", false},
      {"edited", header + "\n\n1. read\n2. change it all\n", "1. read\n2. change it all", true},
      {"header removed", "1. read\n2. change\n3. test\n", "1. read\n2. change\n3. test", true},
      {"emptied", "", "1. read\n2. change", false},
      {"only the header", header + "\n", "1. read\n2. change", false},
      {"not text", header + "\n\n1. r\xff\xfe" "ad\n", "1. read\n2. change", false},
  };
  testing::TempDir home;
  const std::filesystem::path path = home.path() / "plan.md";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(path, c.content);
    SessionState state;
    state.plan_file = path.string();
    state.plan_text = "1. read\n2. change";
    // The waiting plan as the model wrote it, blank lines around it included.
    auto [text, changed] = plan_as_now(state, "\n1. read\n2. change\n\n");
    EXPECT_EQ(text, c.want);
    EXPECT_EQ(changed, c.changed);
  }
}


TEST(PlanFile, DedentTakesOffOnlyTheIndentationAllNonBlankLinesShare) {
  using Lines = std::vector<std::string>;
  const struct {
    const char* name;
    std::string text;
    Lines lines;
  } cases[] = {
      {"blanks", "  1. read\n    2. change\n\n  3. test", {"1. read", "  2. change", "", "3. test"}},
      {"a tab and blanks share none", "\t1. read\n  2. change", {"\t1. read", "  2. change"}},
      {"a shared tab", "\t1. read\r\n\t  2. change", {"1. read", "  2. change"}},
      {"a line of white space only", "\t1. read\n \t \n\t2. change", {"1. read", "", "2. change"}},
      {"wide spaces", "\u3000\u3000a\n\u3000\u2003b", {"\u3000a", "\u2003b"}},
      {"two kinds of wide space", "\u2002a\n\u2003b", {"\u2002a", "\u2003b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(dedent_lines(c.text), c.lines) << c.name;
}

}  // namespace
}  // namespace tovrin::tui::rozadu
