// The edit and write tools as the runner runs them, and the checks on a changed
// file, on real files in a temporary project.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "cli/agent/tools/file_checks.hpp"
#include "cli/agent/runner/file_tools.hpp"
#include "cli/agent/tools/lines.hpp"
#include "cli/agent/tools/patch.hpp"
#include "cli/agent/tools/read.hpp"
#include "testing/run.hpp"
#include "base/json.hpp"

namespace tovrin::agent::runner {
namespace {

using tovrin::json::Json;
namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Files : public ::testing::Test {
 protected:
  Files() { ctx.project = fs::canonical(dir.path()); }
  fs::path put(const std::string& rel, const std::string& text) { return fs::canonical(dir.write(rel, text)); }
  void read(const std::string& path) { tools::read_tool_run(ctx, Json{{"path", path}}); }
  tools::ToolReply edit(const std::string& path, const std::string& old, const std::string& now) {
    return edit_call_run(ctx, Json{{"path", path}, {"old", old}, {"new", now}});
  }
  tools::ToolReply write(const std::string& path, const std::string& content, bool append = false) {
    Json args{{"path", path}, {"content", content}};
    if (append) args["append"] = true;
    return write_call_run(ctx, args);
  }
  testing::TempDir dir;
  tools::ToolContext ctx;
};

TEST(FileChecks, ChangedLineRangeAndTheUnclosedTripleQuote) {
  EXPECT_EQ(tools::changed_line_range("a\nb\nc\n", "a\nX\nc\n").first, 2u);
  EXPECT_EQ(tools::changed_line_range("a\nb\nc\n", "a\nX\nc\n").last, 2u);
  EXPECT_EQ(tools::changed_line_range("a\nb\n", "a\nb\nc\nd\n").last, 4u);
  const std::string before = "def f():\n    return 1\n";
  const std::string after = "def f():\n    x = \"\"\"\n    return 1\n";
  EXPECT_EQ(tools::unclosed_triple_quote_check("a.py", before, after),
            "line 2 would open a \"\"\" string and not close it, so nothing below it would parse; nothing was "
            "written. Close it with \"\"\":\n>2\t    x = \"\"\"\n");
  EXPECT_FALSE(tools::unclosed_triple_quote_check("a.py", before, "def f():\n    x = \"\"\"\"\"\"\n    return 1\n"));
  EXPECT_FALSE(tools::unclosed_triple_quote_check("a.txt", before, after));
  EXPECT_FALSE(tools::unclosed_triple_quote_check("a.py", "def f(:\n", "def f(:\n    x = \"\"\"\n"));
}

// Each formatter gives one line a line, each ending in a line feed, the line
// end taken off: a carriage return only where a line feed follows it.
TEST(FileChecks, ExcerptLinesTakeOffTheLineEndOnly) {
  const std::string text = "one\r\ntwo\nthree\r";
  struct Case {
    std::string got, want;
  } cases[] = {
      {tools::numbered_excerpt_lines(text, 1, 3), "1\tone\n2\ttwo\n3\tthree\r\n"},
      {tools::marked_numbered_lines(text, 2, 5), ">2\ttwo\n>3\tthree\r\n"},
      {tools::excerpt_marking_line(text, 1, 2, 2), " 1\tone\n>2\ttwo\n"},
      {tools::excerpt_marking_range(text, 1, 3, 1, 2), ">1\tone\n>2\ttwo\n 3\tthree\r\n"},
      {tools::numbered_window_lines(text, 1, 3), "1\tone\n2\ttwo\n3\tthree\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(FileChecks, TheParseNoteSaysWhereTheTextStoppedParsing) {
  const std::string before = "def f():\n    return 1\n\n\n\n\ndef g():\n    return 2\n";
  // An error at the changed line names it.
  auto near = tools::changed_file_parse_note("a.py", before, "def f():\n    return (1\n\n\n\n\ndef g():\n    return 2\n");
  ASSERT_TRUE(near);
  EXPECT_EQ(near->rfind("\nIt no longer parses", 0), 0u) << *near;
  EXPECT_FALSE(tools::changed_file_parse_note("a.py", before, before));
  EXPECT_FALSE(tools::changed_file_parse_note("notes.txt", before, "(((\n"));
  // The same number of errors as before: no note.
  EXPECT_FALSE(tools::changed_file_parse_note("a.py", "def f(:\n", "def g(:\n"));
}

TEST_F(Files, AnEditNeedsTheFileAsReadAndKeepsItsMarks) {
  put("a.py", "\xEF\xBB\xBF" "def f():\r\n    return 1\r\n");
  EXPECT_EQ(edit("a.py", "return 1", "return 2").text, "read a.py first; edits need the file as it is");
  read("a.py");
  tools::ToolReply r = edit("a.py", "return 1", "return 2");
  EXPECT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.summary, "edited a.py, +1 \u22121");
  EXPECT_EQ(slurp(dir.path() / "a.py"), "\xEF\xBB\xBF" "def f():\r\n    return 2\r\n");
  // The file as written counts as seen: a second edit needs no read.
  EXPECT_TRUE(edit("a.py", "return 2", "return 3").ok);
  put("a.py", "changed behind its back\n");
  EXPECT_EQ(edit("a.py", "return 3", "return 4").text, "a.py changed since you read it; read it again first");
}

// The edit's answer shows the new text's lines as every excerpt does: a
// carriage return that ends the text without a line feed stays in its line.
TEST_F(Files, AnEditsExcerptKeepsALoneCarriageReturnAtTheEnd) {
  put("a.txt", "one\ntwo\nthree\r");
  read("a.txt");
  tools::ToolReply r = edit("a.txt", "two", "TWO");
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.text, "edited a.txt; lines 2 to 2:\n1\tone\n2\tTWO\n3\tthree\r\n");
}

// Past a few megabytes the fingerprints are made beside the reading and the
// writing: a file read, edited, patched and changed behind the tools' back
// goes through every check as a small one does.
TEST_F(Files, LargeFilesGoThroughReadEditAndPatchWithTheirFingerprints) {
  std::string big;
  for (int i = 0; big.size() < (6u << 20); ++i) big += "line " + std::to_string(i) + " of a large file, caf\u00e9\n";
  const std::string middle = "line 70000 of a large file, caf\u00e9";
  ASSERT_NE(big.find(middle + "\n"), std::string::npos);
  const fs::path p = put("big.txt", "\xEF\xBB\xBF" + big);
  EXPECT_NE(edit("big.txt", middle, "x").text.find("read big.txt first"), std::string::npos);
  const tools::ToolReply first = tools::read_tool_run(ctx, Json{{"path", "big.txt"}, {"from", 70001}, {"lines", 1}});
  EXPECT_EQ(first.text, "70001\t" + middle + "\n(" + std::to_string(tools::text_line_count(big) - 70001) +
                            " more lines: read from 70002)\n");
  ASSERT_TRUE(edit("big.txt", middle, "line seventy thousand").ok);
  std::string want = big;
  want.replace(want.find(middle), middle.size(), "line seventy thousand");
  EXPECT_EQ(slurp(p), "\xEF\xBB\xBF" + want);  // the mark stays in front
  // The edit's own write counts as seen: a patch may follow without a read.
  const std::string patch = "*** Begin Patch\n*** Update File: big.txt\n@@\n-line seventy thousand\n+line 70000 again\n"
                            "*** End Patch\n";
  ASSERT_TRUE(tools::apply_patch_call_run(ctx, Json{{"input", patch}}).ok);
  want.replace(want.find("line seventy thousand"), 21, "line 70000 again");
  EXPECT_EQ(slurp(p), "\xEF\xBB\xBF" + want);
  // Changed behind the tools' back, by one byte: the next edit is refused.
  std::string changed = slurp(p);
  changed[changed.size() / 3] = '#';
  put("big.txt", changed);
  EXPECT_NE(edit("big.txt", "line 70000 again", "y").text.find("changed since you read it"), std::string::npos);
}

// A file whose earlier text is too large to keep for the checks after a change
// keeps the lines the change touched once it is within the limit, so the checks
// still take it as edited; one still past the limit keeps nothing.
TEST_F(Files, AnEditOrWriteOfAFileTooLargeToKeepKeepsTheLinesChanged) {
  std::string filler;
  while (filler.size() <= tools::kBeforeTextLimit) filler += "# filler\n";
  struct Case {
    std::string name;
    bool write;  // write the whole new text, else edit the filler away or keep it
    std::string now;
    std::optional<std::pair<std::size_t, std::size_t>> lines;
  };
  const std::vector<Case> cases{
      {"edited.txt", false, "a = 1\nb = 2\nc = 3\n", std::pair<std::size_t, std::size_t>{2, 2}},
      {"written.txt", true, "a = 1\nB = 2\nc = 3\n", std::pair<std::size_t, std::size_t>{2, 2}},
      {"still.txt", false, "a = 1\nb = 2\n" + filler + "c = 3\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(c.name, "a = 1\n" + filler + "c = 3\n");
    read(c.name);
    const tools::ToolReply r = c.write ? write(c.name, c.now)
                                       : edit(c.name, filler, c.lines ? std::string("b = 2\n") : "b = 2\n" + filler);
    ASSERT_TRUE(r.ok) << r.text.substr(0, 200);
    ASSERT_EQ(r.changes.size(), 1u);
    EXPECT_EQ(slurp(dir.path() / c.name), c.now);
    EXPECT_FALSE(r.changes[0].before.has_value());
    ASSERT_EQ(r.changes[0].lines_changed.has_value(), c.lines.has_value());
    if (c.lines) {
      EXPECT_EQ(r.changes[0].lines_changed->first, c.lines->first);
      EXPECT_EQ(r.changes[0].lines_changed->last, c.lines->second);
    }
  }
}

TEST_F(Files, EditRefusals) {
  put("a.txt", "x\n");
  read("a.txt");
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json{{"path", "a|b"}, {"old", "x"}, {"new", "y"}}, "\"a|b\" isn't a file name; give the path as read shows it"},
      {Json{{"path", ".git/config"}, {"old", "x"}, {"new", "y"}}, "the rozadu doesn't change files inside .git"},
      {Json{{"path", "a.txt"}, {"old", ""}, {"new", "y"}}, "old can't be empty; to make a new file, use write"},
      {Json{{"path", "a.txt"}, {"old", "x"}, {"new", "x"}}, "old and new are the same; nothing to change"},
      {Json{{"path", "none.txt"}, {"old", "x"}, {"new", "y"}}, "none.txt doesn't exist; to make it, use write"},
      {Json{{"path", "a.txt"}, {"old", "zzz"}, {"new", ""}},
       "old text not found in a.txt, and the new text is already there: already done?"},
  };
  for (const auto& [args, text] : cases) EXPECT_EQ(edit_call_run(ctx, args).text, text) << args.dump();
  EXPECT_TRUE(edit_call_run(ctx, Json{{"path", "'a.txt'"}, {"old", "x"}, {"new", "y"}}).text.find("isn't a file name") ==
              std::string::npos);
}

TEST(PathCharacters, WhatNoFileNameHolds) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"a?.txt", true},
      {"src/a.py\n", true},        // a line feed after the path counts
      {"\"src/a.py\n\"", false},  // inside quotes the name is trimmed again, as it resolves
      {"'src/a.py\t'", false},
      {"\"src/a\n.py\"", true},   // a line feed within the name still counts
      {"'a|b'", true},
      {"a\xC2\x85" "b", true},    // a C1 control character, read as a character
      {"caf\xC3\xA9.txt", false},  // a letter outside ASCII is no control character
      {"C:", false},
      {"a b.txt", false},
      {"  a.txt  ", false},
      {"'a.txt'", false},
  };
  for (const auto& [path, bad] : cases) EXPECT_EQ(tools::path_has_bad_characters(path), bad) << path;
}

TEST_F(Files, AFileThatCantBeReadIsNotMissing) {
  fs::create_directories(dir.path() / "folder.txt");
  const std::string text = edit("folder.txt", "x", "y").text;
  EXPECT_EQ(text.find("doesn't exist"), std::string::npos) << text;
  EXPECT_EQ(text.rfind("folder.txt can't be read: ", 0), 0u) << text;
}

// A named pipe where the model names a file is refused at once: opening it to
// read must not wait for a writer. Each call runs on a thread of its own with a
// time limit, so a tool that waits fails the test instead of hanging it.
TEST_F(Files, ANamedPipeIsRefusedWithoutWaiting) {
  const fs::path pipe = dir.path() / "pipe.txt";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const auto within_a_minute = [&](const std::function<tools::ToolReply()>& call) -> std::optional<tools::ToolReply> {
    std::promise<tools::ToolReply> answer;
    std::future<tools::ToolReply> ready = answer.get_future();
    std::thread running([&] { answer.set_value(call()); });
    const bool answered = ready.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
    if (!answered) {
      // Lets the waiting open through (a writer came and went), so the thread ends.
      if (const int fd = ::open(pipe.c_str(), O_RDWR | O_CLOEXEC); fd >= 0) ::close(fd);
    }
    running.join();
    if (!answered) return std::nullopt;
    return ready.get();
  };
  const std::string refused = "pipe.txt: a named pipe is in its place, not a regular file";
  struct Case {
    const char* tool;
    std::function<tools::ToolReply()> call;
    std::string text;
  } cases[] = {
      {"read", [&] { return tools::read_tool_run(ctx, Json{{"path", "pipe.txt"}}); }, refused + "\n"},
      {"edit", [&] { return edit("pipe.txt", "x", "y"); },
       "pipe.txt can't be read: a named pipe is in its place, not a regular file"},
      {"append", [&] { return write("pipe.txt", "x\n", true); },
       "pipe.txt doesn't exist yet, so there's nothing to add to: write its first part without append"},
      // What can't be read is written as a new file, in its place.
      {"write", [&] { return write("pipe.txt", "x\n"); }, "wrote pipe.txt, 1 lines"},
  };
  for (const Case& c : cases) {
    const std::optional<tools::ToolReply> reply = within_a_minute(c.call);
    ASSERT_TRUE(reply) << c.tool << " waited on the named pipe";
    EXPECT_EQ(reply->text, c.text) << c.tool;
  }
  EXPECT_EQ(slurp(pipe), "x\n");
}

TEST_F(Files, RepeatedMissesSuggestWritingTheWholeFile) {
  put("a.txt", "one\ntwo\n");
  read("a.txt");
  const std::string first = edit("a.txt", "three", "four").text;
  EXPECT_EQ(first.find("That's"), std::string::npos);
  const std::string second = edit("a.txt", "three", "four").text;
  EXPECT_NE(second.find("\nThat's 2 edits to a.txt that didn't match. It has 2 lines: write the whole file with "
                        "write instead."),
            std::string::npos)
      << second;
}

TEST_F(Files, WriteMakesFoldersAndGuardsFilesItDidntRead) {
  tools::ToolReply made = write("deep/er/new.txt", "a\nb\n");
  EXPECT_EQ(made.text, "wrote deep/er/new.txt, 2 lines");
  ASSERT_EQ(made.changes.size(), 1u);
  EXPECT_TRUE(made.changes[0].created);
  put("old.txt", "x\r\ny\r\n");
  EXPECT_EQ(write("old.txt", "z\n").text, "old.txt exists; read it first, since write replaces the whole file");
  read("old.txt");
  EXPECT_EQ(write("old.txt", "z\n").text, "rewrote old.txt, 1 lines");
  EXPECT_EQ(slurp(dir.path() / "old.txt"), "z\r\n");
}

// A folder in the file's place is named as one before anything else is
// looked at: by a whole write, by an append, and by a call too long to take.
TEST_F(Files, AFolderInTheFilesPlace) {
  fs::create_directories(dir.path() / "box");
  std::string long_content;
  for (int i = 0; i < 2001; ++i) long_content += "x\n";
  struct Case {
    const char* name;
    std::string content;
    bool append;
  };
  for (const Case& c : {Case{"write", "a\n", false}, Case{"append", "a\n", true},
                        Case{"too long", long_content, false}, Case{"too long append", long_content, true}}) {
    const tools::ToolReply r = write("box", c.content, c.append);
    EXPECT_EQ(r.text, "box is a folder") << c.name;
    EXPECT_FALSE(r.ok) << c.name;
  }
  EXPECT_TRUE(fs::is_directory(dir.path() / "box"));
}

TEST_F(Files, AFolderThatCantBeMadeIsNamedInsteadOfTheFile) {
  put("blocker", "a file where a folder is wanted\n");
  EXPECT_EQ(write("blocker/new.txt", "a\n").text, "blocker: Not a directory");
  EXPECT_EQ(write("blocker/deeper/new.txt", "a\n").text, "blocker/deeper: Not a directory");
  const tools::PatchRun patched = tools::apply_patch_call_run(
      ctx, Json{{"input", "*** Begin Patch\n*** Add File: blocker/added.txt\n+a\n*** End Patch\n"}});
  EXPECT_FALSE(patched.ok);
  EXPECT_NE(patched.text.find("blocker: Not a directory"), std::string::npos) << patched.text;
  EXPECT_EQ(patched.text.find("blocker/added.txt: Not a directory"), std::string::npos) << patched.text;
}

TEST_F(Files, WriteTakesOffCopiedNumbersOnlyForCode) {
  EXPECT_EQ(write("a.rs", "1\tfn main() {\n2\t}\n").text, "wrote a.rs, 2 lines (line numbers removed)");
  EXPECT_EQ(slurp(dir.path() / "a.rs"), "fn main() {\n}\n");
  EXPECT_EQ(write("a.txt", "1\tx\n2\ty\n").text, "wrote a.txt, 2 lines");
  // Numbers that start again are the file's own text.
  EXPECT_EQ(write("b.rs", "1\ta\n2\tb\n3\tc\n1\td\n").text.rfind("wrote b.rs, 4 lines\n", 0), 0u);
  EXPECT_EQ(slurp(dir.path() / "b.rs"), "1\ta\n2\tb\n3\tc\n1\td\n");
  // Long numbers count by their value: zeros in front, or more digits than a count of lines has.
  EXPECT_EQ(write("c.rs", "0000000000000000001\tfn a() {}\n0000000000000000002\tfn b() {}\n").text,
            "wrote c.rs, 2 lines (line numbers removed)");
  EXPECT_EQ(slurp(dir.path() / "c.rs"), "fn a() {}\nfn b() {}\n");
  EXPECT_EQ(write("d.rs", "12345678901234567890\tfn x() {}\n").text, "wrote d.rs, 1 lines (line numbers removed)");
  EXPECT_EQ(slurp(dir.path() / "d.rs"), "fn x() {}\n");
}

TEST_F(Files, WriteLimitsAndPartBuiltFiles) {
  std::string many;
  for (int i = 0; i < 2001; ++i) many += "x\n";
  EXPECT_EQ(write("big.txt", many).text,
            "2001 lines is more than write takes (2000); write it in parts, each next part with `append`: true, or edit");
  EXPECT_TRUE(write("big.txt", many.substr(2)).ok);
  EXPECT_TRUE(write("big.txt", "more\nmore\nmore\n", true).ok);
  const std::string refused = write("big.txt", "short\n").text;
  EXPECT_EQ(refused.rfind("big.txt has 2003 lines, built in parts in this task", 0), 0u) << refused;
  EXPECT_TRUE(write("big.txt", "short\n").ok);
}

}  // namespace
}  // namespace tovrin::agent::runner
