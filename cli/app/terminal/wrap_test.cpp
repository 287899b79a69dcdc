#include "cli/app/terminal/wrap.hpp"

#include <gtest/gtest.h>

namespace tovrin::app {
namespace {

TEST(Wrap, BreaksAtSpacesAndIndentsPastTheFace) {
  EXPECT_EQ(wrap_lines("(x_x)  one two three four five", 20), "(x_x)  one two three\n       four five");
  EXPECT_EQ(wrap_lines("  (-_-)  aaa bbb ccc ddd", 20), "  (-_-)  aaa bbb ccc\n         ddd");
  EXPECT_EQ(wrap_lines("12  alpha beta gamma delta", 20), "12  alpha beta gamma\n    delta");
  EXPECT_EQ(wrap_lines("short\nalso short", 20), "short\nalso short");
}

TEST(Wrap, IndentIsAtMostHalfTheWidth) {
  // A face whose ")  " ends past the ninth character is no face.
  EXPECT_EQ(wrap_lines("(abcdefghij)  xx yy zz", 20), "(abcdefghij)  xx yy\nzz");
  EXPECT_EQ(wrap_lines("              aaaa bbbb cccc", 20), "              aaaa\n          bbbb cccc");
}

TEST(Wrap, CountsDisplayColumnsNotBytes) {
  // Each of these is one column but three bytes.
  const std::string w = "\u2026\u2026\u2026\u2026\u2026";
  EXPECT_EQ(wrap_lines(w + " " + w + " " + w + " x", 16), w + " " + w + "\n" + w + " x");
}

}  // namespace
}  // namespace tovrin::app
