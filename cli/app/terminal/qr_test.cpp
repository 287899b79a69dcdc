// QR codes: size by version, the finder patterns, plain and painted lines, and
// the link too long for any version.
#include "cli/app/terminal/qr.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/text.hpp"

namespace tovrin::app {
namespace {

// Back from characters to module rows, to check the drawing against the symbol.
std::vector<std::string> modules(const std::vector<std::string>& lines) {
  std::vector<std::string> rows;
  for (const auto& line : lines) {
    std::string up, down;
    for (size_t pos = 0; pos < line.size();) {
      char32_t c = decode_utf8_at(line, pos);
      up += (c == U'\u2588' || c == U'\u2580') ? '#' : '.';
      down += (c == U'\u2588' || c == U'\u2584') ? '#' : '.';
    }
    rows.push_back(up);
    rows.push_back(down);
  }
  return rows;
}

TEST(QrLines, ShortAndEmptyLinksGiveVersionOne) {
  for (std::string link : {"https://t.co/x", ""}) {
    auto lines = qr_lines(link, true);
    ASSERT_TRUE(lines) << link;
    ASSERT_EQ(lines->size(), 15u) << link;
    for (const auto& l : *lines) EXPECT_EQ(text_display_width(l), 29u) << link;
    auto rows = modules(*lines);
    EXPECT_EQ(rows[29], std::string(29, '.'));  // the last line's lower halves stay light
    // The top-left finder pattern inside the quiet zone.
    EXPECT_EQ(rows[4].substr(4, 7), "#######");
    EXPECT_EQ(rows[5].substr(4, 7), "#.....#");
    EXPECT_EQ(rows[6].substr(4, 7), "#.###.#");
    EXPECT_EQ(rows[10].substr(4, 7), "#######");
    EXPECT_EQ(rows[4].substr(18, 7), "#######");  // top right
    EXPECT_EQ(rows[18].substr(4, 7), "#######");  // bottom left
    for (int r = 0; r < 4; ++r) EXPECT_EQ(rows[r], std::string(29, '.'));
  }
}

TEST(QrLines, PaintedLinesAndTheLongestLink) {
  ::setenv("COLORTERM", "TrueColor", 1);
  auto painted = qr_lines("x", false);
  ASSERT_TRUE(painted);
  for (const auto& l : *painted) {
    EXPECT_TRUE(l.starts_with("\x1b[38;2;20;50;79m\x1b[48;2;243;246;247m"));
    EXPECT_TRUE(l.ends_with("\x1b[0m"));
  }
  ::unsetenv("COLORTERM");
  EXPECT_TRUE(qr_lines("x", false)->front().starts_with("\x1b[38;5;23m\x1b[48;5;255m"));
  auto largest = qr_lines(std::string(2953, 'a'), true);
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->size(), size_t((177 + 8 + 1) / 2));
  EXPECT_FALSE(qr_lines(std::string(2954, 'a'), true));
}

}  // namespace
}  // namespace tovrin::app
