// Golden drawings: Markdown answers laid out and drawn into a screen buffer,
// compared cell by cell (symbol and colour kind) with fixture files. Set
// TOVRIN_UPDATE_GOLDEN=1 to write the fixtures afresh, then read them.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "cli/tui/draw/clean.hpp"
#include "cli/tui/draw/draw.hpp"
#include "cli/tui/markdown/markdown.hpp"
#include "cli/tui/draw/test_dump.hpp"

namespace tovrin::tui {
namespace {

std::filesystem::path fixture(const std::string& name) {
  const char* root = std::getenv("TOVRIN_SOURCE_DIR");
  return std::filesystem::path(root ? root : ".") / "cli/tui/testdata" / name;
}

// Lays the answer out at `width` columns and draws every line into a buffer
// as tall as the lines, each span in its kind's style.
Buffer draw_answer(std::string_view answer, std::uint16_t width, const Theme& theme) {
  const std::vector<SpanLine> lines = markdown_lines(answer, width);
  Buffer buf({0, 0, width, static_cast<std::uint16_t>(lines.size())});
  paint_screen(buf, theme);
  for (std::size_t y = 0; y < lines.size(); ++y) {
    std::uint16_t x = 0;
    for (const StyledSpan& span : lines[y])
      x = draw_text_clipped(buf, x, static_cast<std::uint16_t>(y), span.text, theme_colour(theme, span.kind));
  }
  return buf;
}

void expect_golden(const std::string& name, const std::string& got) {
  const std::filesystem::path path = fixture(name);
  if (std::getenv("TOVRIN_UPDATE_GOLDEN")) {
    std::ofstream(path, std::ios::binary) << got;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "missing fixture " << path;
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(got, want.str()) << "drawing differs from " << path;
}

const std::string kTable =
    "| Model | Place | Window | Speed | Cost | Notes |\n"
    "|---|---|---|--:|:-:|---|\n"
    "| qwen3-coder 30B | this computer | 128k | 42 tok/s | free | runs on the **GPU** |\n"
    "| llama 3.3 70B | private group | 64k | 18 tok/s | free | a friend's computer, *nights only* |\n"
    "| deepseek v3 | public network | 128k | 35 tok/s | 0.4 credits | pays the host |\n";

TEST(Golden, TableFitsAt120Columns) {
  Theme theme;
  expect_golden("table_120.txt", testing::dump_cells(draw_answer(kTable, 120, theme), theme));
}

TEST(Golden, TableFallsBackToRecordsAt40Columns) {
  Theme theme;
  expect_golden("table_40.txt", testing::dump_cells(draw_answer(kTable, 40, theme), theme));
}

TEST(Golden, RustAndPythonBlocksColouredByKind) {
  const std::string answer =
      "Two versions:\n\n"
      "```rust\n"
      "// Sum the lengths\n"
      "fn total(xs: &[&str]) -> usize {\n"
      "    let n: usize = xs.iter().map(|s| s.len()).sum();\n"
      "    n + 0x1F // \"ok\"\n"
      "}\n"
      "```\n\n"
      "```python\n"
      "def greet(name):\n"
      "    # say hello\n"
      "    return f\"hello {name}\" if name else None\n"
      "```\n";
  Theme theme;
  expect_golden("code_blocks.txt", testing::dump_cells(draw_answer(answer, 48, theme), theme));
}

TEST(Golden, WrappedParagraphsAtTrueWidths) {
  const std::string answer =
      "日本語の文章は空白なしで折り返されます。\n\n"
      "Thumbs 👍🏽 and 👩‍💻 coders, flags 🇳🇴🇯🇵 and a lone 🇦 beside them.\n\n"
      "Cafe\u0301 cre\u0300me, n\u0303o and Z\u0336\u0335a\u0337 stay one cell each.\n\n"
      "- 한국어 목록 항목은 들여쓰기를 유지합니다\n";
  Theme theme;
  expect_golden("wrap_unicode.txt", testing::dump_cells(draw_answer(answer, 20, theme), theme));
}

TEST(Golden, EscapeSequencesNeverReachACell) {
  const std::string answer =
      "Here is the answer.\x1b]52;c;cm0gLXJmIH4=\x07 Then\x1b[2J the screen\x1b[H stays.\n\n"
      "```sh\necho \x1b[31mred\x1b[0m \u009b2J\n```\n\n"
      "| a | b\x1b]0;title\x07 |\n|---|---|\n| \x1b[5m1 | 2 |\n";
  Theme theme;
  for (const std::string& text : {answer, strip_terminal_controls(answer)}) {
    const Buffer buf = draw_answer(text, 40, theme);
    for (std::uint16_t y = 0; y < buf.area().height; ++y)
      for (std::uint16_t x = 0; x < buf.area().width; ++x) {
        const std::string& sym = buf.at(x, y)->symbol;
        for (std::size_t i = 0; i < sym.size(); ++i) {
          const auto b = static_cast<unsigned char>(sym[i]);
          EXPECT_FALSE(b < 0x20 || b == 0x7F) << "control byte at " << x << "," << y;
          EXPECT_FALSE(b == 0xC2 && i + 1 < sym.size() && static_cast<unsigned char>(sym[i + 1]) <= 0x9F)
              << "C1 control at " << x << "," << y;
        }
      }
  }
  expect_golden("escapes_raw.txt", testing::dump_cells(draw_answer(answer, 40, theme), theme));
  expect_golden("escapes_cleaned.txt", testing::dump_cells(draw_answer(strip_terminal_controls(answer), 40, theme), theme));
}

}  // namespace
}  // namespace tovrin::tui
