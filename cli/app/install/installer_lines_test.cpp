// The installer's marked lines in shell start-up files.
#include "cli/app/install/installer_lines.hpp"

#include <gtest/gtest.h>

namespace tovrin::install {
namespace {

TEST(InstallerLines, OnlyMarkedLinesGoAndTheRestKeepsItsOrderAndEnd) {
  struct Case {
    std::string text;
    std::optional<std::string> kept;
  };
  const std::string mark = " # added by tovrin' installer";
  const std::vector<Case> cases = {
      {"a\nexport PATH=x" + mark + "\nb\n", "a\nb\n"},
      {"a\nexport PATH=x" + mark + "\nb", "a\nb"},                      // no final line end, none added
      {"a\r\nexport PATH=x" + mark + "\r\nb\r\n", "a\nb\n"},            // carriage returns are not put back
      {"export PATH=x # added by tovrin's installer\nb\n", std::nullopt},  // not the mark either
      {"x" + mark + "\n", "\n"},                                        // nothing left but the line end
      {"x" + mark, ""},
      {"a\nb\n", std::nullopt},                                         // no mark: the file isn't touched
      {"", std::nullopt},
      {"# added by tovrin installer\n", std::nullopt},                  // not the mark
  };
  for (const auto& c : cases) EXPECT_EQ(strip_installer_lines(c.text), c.kept) << c.text;
}

TEST(InstallerLines, LinesWithoutTheMarkLoseTheirLineEnds) {
  EXPECT_EQ(lines_without_installer_mark("a\r\nb # added by tovrin' installer\r\nc"),
            (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(lines_without_installer_mark(""), std::vector<std::string>{});
  EXPECT_EQ(lines_without_installer_mark("\n"), std::vector<std::string>{""});
  // A carriage return not before a line feed stays part of the line.
  EXPECT_EQ(lines_without_installer_mark("a\r"), std::vector<std::string>{"a\r"});
}

}  // namespace
}  // namespace tovrin::install
