// QR codes: size by version, the finder patterns, plain and painted lines, and
// the link too long for any version.
#include "cli/app/terminal/qr.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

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
    auto drawn = qr_lines(link, true);
    ASSERT_TRUE(drawn) << link << ": " << drawn.error().text();
    const std::optional<std::vector<std::string>>& lines = *drawn;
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
  ASSERT_TRUE(painted && *painted);
  for (const auto& l : **painted) {
    EXPECT_TRUE(l.starts_with("\x1b[38;2;20;50;79m\x1b[48;2;243;246;247m"));
    EXPECT_TRUE(l.ends_with("\x1b[0m"));
  }
  ::unsetenv("COLORTERM");
  auto palette = qr_lines("x", false);
  ASSERT_TRUE(palette && *palette);
  EXPECT_TRUE((*palette)->front().starts_with("\x1b[38;5;23m\x1b[48;5;255m"));
  auto largest = qr_lines(std::string(2953, 'a'), true);
  ASSERT_TRUE(largest && *largest);
  EXPECT_EQ((*largest)->size(), size_t((177 + 8 + 1) / 2));
  // One byte more fits no version: that is no code, not a failure.
  auto too_long = qr_lines(std::string(2954, 'a'), true);
  ASSERT_TRUE(too_long) << too_long.error().text();
  EXPECT_FALSE(*too_long);
}

// Only a text too long for any version is "no code"; the library missing from
// this computer, or out of memory, is a failure told in its own words.
TEST(QrLines, WhyTheLibraryMadeNoCode) {
  struct Case {
    int errno_value;
    std::optional<std::string> words;
  } cases[] = {{ERANGE, std::nullopt},
               {ENOSYS, "the QR code library (libqrencode.so.4) can't be loaded"},
               {ENOMEM, std::string(std::strerror(ENOMEM))},
               {0, "the QR code library made no code and gave no reason"}};
  for (const Case& c : cases) {
    const std::optional<Error> failed = qr_symbol_failure(c.errno_value);
    ASSERT_EQ(failed.has_value(), c.words.has_value()) << c.errno_value;
    if (failed) {
      EXPECT_EQ(failed->text(), *c.words) << c.errno_value;
    }
  }
}

}  // namespace
}  // namespace tovrin::app
