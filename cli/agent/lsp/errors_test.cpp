// From published diagnostics to the errors an edit brought in, and their words.
#include <gtest/gtest.h>

#include "cli/agent/lsp/errors.hpp"
#include "cli/agent/tools/file_checks.hpp"

namespace tovrin::agent::lsp {
namespace {

using json::Json;

Json diagnostic(std::uint64_t line, std::uint64_t character, const std::string& message, std::optional<int> severity = 1) {
  Json d{{"range", {{"start", {{"line", line}, {"character", character}}}}}, {"message", message}};
  if (severity) d["severity"] = *severity;
  return d;
}

TEST(LspErrors, OnlyErrorsOnOneLineWithColumnsInCharacters) {
  const std::string text = "x = 1\n\xF0\x9F\x98\x80" "bad\nz\n";  // an emoji, two UTF-16 units, before the error
  std::vector<Json> published = {
      diagnostic(1, 2, "after the emoji"),
      diagnostic(0, 0, "a warning", 2),
      diagnostic(0, 4, "no severity counts as an error", std::nullopt),
      diagnostic(2, 0, "a\r\n  b  \n\nc"),
      diagnostic(2, 0, " \n \n"),
      diagnostic(9, 3, "past the end"),
      diagnostic(0, 99, "past the line's end"),
      Json{{"message", "no range"}},
      diagnostic(0, 0, std::string(300, 'm')),
  };
  std::vector<FileError> got = lsp_errors_from_publish(published, text);
  std::vector<FileError> want = {
      {std::string(237, 'm') + "...", 1, 1},
      {"no severity counts as an error", 1, 5},
      {"past the line's end", 1, 6},
      {"after the emoji", 2, 2},
      {"a b c", 3, 1},
      {"past the end", 10, 4},
  };
  EXPECT_EQ(got, want);
}

// The one reckoning of the changed lines, shared with the file tools' checks: a
// final line feed ends the last line, it doesn't begin another.
TEST(LspErrors, TheChangedLines) {
  struct Case {
    std::string old_text, new_text;
    std::pair<std::size_t, std::size_t> range;
  };
  const std::vector<Case> cases = {
      {"a\nb\n", "a\nb\nc\n", {3, 3}},      // a line added at the end
      {"a\nb\nc\n", "a\nX\nc\n", {2, 2}},   // one line changed
      {"a\nb\nc\n", "a\nc\n", {2, 2}},      // one line removed: the line where it was
      {"", "a\nb\n", {1, 2}},
      {"a\nb\n", "a\nb\nc\nd\n", {3, 4}},
      {"x\na\n", "y\nb\na\n", {1, 2}},      // changed at the top, a line shared at the end
      {"same\n", "same\n", {2, 2}},          // unchanged: just past the last line,
      {"same", "same", {2, 2}},              // with or without its final line feed
      {"a\n", "a", {2, 2}},                  // only the final line feed gone
      {"a\r\nb\r\n", "a\nb\r\n", {1, 1}},     // a carriage return is part of its line
  };
  for (const Case& c : cases) {
    const tools::LineRange r = tools::changed_line_range(c.old_text, c.new_text);
    EXPECT_EQ(std::pair(r.first, r.last), c.range) << c.old_text << " -> " << c.new_text;
  }
}

TEST(LspErrors, WhatTheChangeBroughtIn) {
  const std::pair<std::uint64_t, std::uint64_t> range{5, 5};
  // Without a check before, errors within a line of the change.
  std::vector<FileError> now = {{"far", 1, 1}, {"above", 4, 1}, {"on", 5, 2}, {"below", 6, 1}, {"two below", 7, 1}};
  EXPECT_EQ(new_errors_since(now, std::nullopt, range),
            (std::vector<FileError>{{"above", 4, 1}, {"on", 5, 2}, {"below", 6, 1}}));
  EXPECT_EQ(new_errors_since(now, std::nullopt, std::nullopt).size(), 5u);
  // A new file: everything.
  EXPECT_EQ(new_errors_since(now, std::vector<FileError>{}, std::nullopt).size(), 5u);
  // Two errors with one message before, three now: the one nearest the change is new.
  std::vector<FileError> before = {{"same", 1, 1}, {"same", 9, 1}};
  std::vector<FileError> after = {{"same", 1, 1}, {"same", 5, 3}, {"same", 10, 1}, {"old", 2, 1}};
  std::vector<FileError> brought = new_errors_since(after, before, range);
  ASSERT_EQ(brought.size(), 2u);
  EXPECT_EQ(brought[0], (FileError{"old", 2, 1}));  // sorted by line
  EXPECT_EQ(brought[1], (FileError{"same", 5, 3}));
}

TEST(LspErrors, TheTexts) {
  EXPECT_EQ(new_errors_text("pyright", "a.py", {{"bad", 3, 5}}),
            "\npyright finds an error the change brought in, in a.py:\n  line 3, column 5: bad\n");
  std::vector<FileError> twelve;
  for (std::uint64_t i = 1; i <= 12; ++i) twelve.push_back({"e" + std::to_string(i), i, 1});
  const std::string text = new_errors_text("clangd", "m.c", twelve);
  EXPECT_TRUE(text.starts_with("\nclangd finds 12 errors the change brought in, in m.c:\n  line 1, column 1: e1\n")) << text;
  EXPECT_TRUE(text.ends_with("  line 10, column 1: e10\n  (2 more)\n")) << text;
  const LanguageServerSpec spec = language_servers_known()[1];
  EXPECT_EQ(lsp_ready_text(spec, std::chrono::milliseconds(430)),
            "pyright checks Python files after each edit in this task (ready in 0.4 s; in the sandbox, reading only)");
  EXPECT_EQ(lsp_stopped_text(spec, "it ended"),
            "pyright stopped (it ended), so tovrin code goes on without its errors for Python files in this task");
}

}  // namespace
}  // namespace tovrin::agent::lsp
