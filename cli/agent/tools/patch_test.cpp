// Tests of the patch envelope, hunk placement and the apply_patch run on real files.
#include "cli/agent/tools/patch.hpp"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cli/agent/tools/read.hpp"
#include "testing/run.hpp"

namespace tovrin::tools {
namespace {

std::string wrap(const std::string& body) { return "*** Begin Patch\n" + body + "*** End Patch\n"; }

std::string parse_error(const std::string& text) {
  auto r = parse_patch(text);
  return std::holds_alternative<std::string>(r) ? std::get<std::string>(r) : "(parsed)";
}

std::vector<PatchOp> parse_ok(const std::string& text) {
  auto r = parse_patch(text);
  EXPECT_TRUE(std::holds_alternative<std::vector<PatchOp>>(r)) << parse_error(text);
  return std::holds_alternative<std::vector<PatchOp>>(r) ? std::get<std::vector<PatchOp>>(r) : std::vector<PatchOp>{};
}

TEST(PatchEnvelope, Refusals) {
  struct Case { std::string text, message; };
  std::vector<Case> cases = {
      {"\n  \n", "the patch is empty"},
      {"*** Begin Patch\n", "a patch ends with \"*** End Patch\""},
      {"Here it is:\n*** Begin Patch\n*** End Patch\n", "a patch starts with \"*** Begin Patch\""},
      {"*** Begin Patch\n*** End Patch\nthanks\n", "a patch ends with \"*** End Patch\""},
      {"*** Begin Patch\n\n\n*** End Patch\n", "the patch changes nothing"},
      {wrap("*** Add File: a\n+x\n\n"), "line 4: every line of an added file starts with +"},
      {wrap("@@ x\n"), "line 2: expected \"*** Add File:\", \"*** Delete File:\" or \"*** Update File:\", not \"@@ x\""},
      {wrap("*** Update File: a\n@@@ x\n"), "line 3: a line in an update starts with a space, - or +: \"@@@ x\""},
      {wrap("*** Update File: a\n@@x\n"), "line 3: a line in an update starts with a space, - or +: \"@@x\""},
      {wrap("*** Update File: a\n"), "the update of a changes nothing"},
      {wrap("*** Update File: a\n\n*** Move to: b\n"),
       "line 4: expected \"*** Add File:\", \"*** Delete File:\" or \"*** Update File:\", not \"*** Move to: b\""},
      {"\n\n" + wrap("*** Bogus\n"),
       "line 4: expected \"*** Add File:\", \"*** Delete File:\" or \"*** Update File:\", not \"*** Bogus\""},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.message) << c.text;
}

TEST(PatchEnvelope, ReadsOperations) {
  auto ops = parse_ok("\n  *** Begin Patch  \r\n*** Add File:new.txt\r\n+a\r\n+\r\n*** Add File: empty\n"
                      "*** Delete File: old.txt\n*** Update File: a.txt\n*** Move to: b.txt\n@@ fn main\n ctx\n-old\n+new\n"
                      "\n*** End of File\n*** Update File: c\n*** Move to: d\n  *** End Patch  \n\n");
  ASSERT_EQ(ops.size(), 5u);
  auto& add = std::get<PatchAdd>(ops[0]);
  EXPECT_EQ(add.path, "new.txt");
  EXPECT_EQ(add.lines, (std::vector<std::string>{"a", ""}));
  EXPECT_TRUE(std::get<PatchAdd>(ops[1]).lines.empty());
  EXPECT_EQ(std::get<PatchDelete>(ops[2]).path, "old.txt");
  auto& up = std::get<PatchUpdate>(ops[3]);
  EXPECT_EQ(up.move_to, "b.txt");
  ASSERT_EQ(up.hunks.size(), 1u);
  EXPECT_EQ(up.hunks[0].anchor, "fn main");
  EXPECT_EQ(up.hunks[0].old_lines, (std::vector<std::string>{"ctx", "old", ""}));
  EXPECT_EQ(up.hunks[0].new_lines, (std::vector<std::string>{"ctx", "new", ""}));
  EXPECT_TRUE(up.hunks[0].end_of_file);
  EXPECT_TRUE(std::get<PatchUpdate>(ops[4]).hunks.empty());
}

TEST(PatchEnvelope, TheFilesAPatchNames) {
  EXPECT_EQ(patch_file_paths(wrap("*** Update File: a.rs\n*** Move to: b.rs\n@@\n-x\n+y\n*** Add File: c.rs\n+z\n")),
            (std::vector<std::string>{"a.rs", "b.rs", "c.rs"}));
  EXPECT_EQ(patch_file_paths(wrap("*** Delete File: d.rs\n*** Add File: d.rs\n+new\n")),
            (std::vector<std::string>{"d.rs", "d.rs"}))
      << "paths are not made unique";
  EXPECT_TRUE(patch_file_paths("*** Update File: a.rs\n@@\n-x\n+y\n").empty()) << "no envelope, no files";
}

std::string patched(const std::string& text, const std::string& body) {
  auto ops = parse_ok(wrap("*** Update File: f\n" + body));
  if (ops.empty()) return "(unparsed)";
  auto r = apply_hunks(text, std::get<PatchUpdate>(ops[0]).hunks);
  if (auto* m = std::get_if<std::string>(&r)) return "error: " + *m;
  std::string out = std::get<Applied>(r).text;
  for (const auto& n : std::get<Applied>(r).notes) out += "|note: " + n;
  return out;
}

TEST(PatchApply, PlacesHunksAndKeepsLineEnds) {
  struct Case { std::string file, body, want; };
  std::vector<Case> cases = {
      {"a\r\nb\r\nc\r\n", " a\n-b\n+x\n+y\n", "a\r\nx\r\ny\r\nc\r\n"},
      {"a\nb\r\nc\n", " a\n-b\n+x\n", "a\nx\nc\n"},
      {"a\rb\rc\r", " a\n-b\n+x\n", "a\rx\rc\r"},          // lone "\r" ends lines too
      {"a\r\nb\rc\nd", " c\n-d\n+e\n", "a\r\nb\rc\ne\n"},  // each kept line keeps its own ending
      {"a\nb", " a\n-b\n+c\n", "a\nc\n"},
      {"  x = \u201cq\u201d \u2014 1\n", "-x = \"q\" - 1  \n+y\n", "  y\n"},
      {"a\nb\nc\n", "-1\ta\n-2\tb\n+3\tz\n", "z\nc\n"},
      {"a\nb\n", " a\n-b\n+c\n \n", "a\nc\n"},
      {"x\nk\nx\nk\n", "@@\n x\n-k\n+K\n*** End of File\n", "x\nk\nx\nK\n"},
      {"", "+a\n+b\n", "a\nb\n"},
      {"a\nb\nc\n", "@@ b\n+z\n", "a\nb\nc\nz\n"},
      {"v\nv\n", "-v\n+w\n@@\n-v\n+w\n", "w\nw\n"},
      {"    if x:\n        go()\n", "-if x:\n-    go()\n+if y:\n+    stop()\n", "    if y:\n        stop()\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(patched(c.file, c.body), c.want) << c.body;
  EXPECT_EQ(patched("v\n", "-v\n+w\n@@\n-v\n+w\n"), "error: these lines aren't in the file after line 1, starting \"v\"");
}

TEST(PatchApply, AddedOnlyHunkNeverSwallowsALaterRemoval) {
  EXPECT_EQ(patched("a\nb\nc\n", "@@ a\n+tail\n@@\n-b\n+B\n"), "a\nB\nc\ntail\n");
}

TEST(PatchApply, NearMatchAndMessages) {
  std::string file;
  for (int i = 0; i < 10; ++i) file += "line number " + std::to_string(i) + "\n";
  std::string body;
  for (int i = 0; i < 10; ++i) body += "-" + std::string(i == 4 ? "line numbr 4" : "line number " + std::to_string(i)) + "\n";
  body += "+all\n";
  EXPECT_EQ(patched(file, body),
            "all\n|note: your line 5 was \"line numbr 4\", where the file's line 5 is \"line number 4\"; it went where "
            "the rest matched");
  EXPECT_EQ(patched("a\n", "@@ nowhere\n-a\n"), "error: the context line \"nowhere\" isn't in the file after line 0");
  EXPECT_EQ(patched("alpha one\nbeta two\ngamma three\n", "-alpha one\n-beta TWO!\n-gamma three\n"),
            "error: these lines aren't in the file after line 0, starting \"alpha one\". Nearest at line 1, where 2 of "
            "them match: your line 2 is \"beta TWO!\", and the file's line 2 is \"beta two\"");
  EXPECT_EQ(patched("function compute()\nother\n", "-function compte()\n-zzzz yyyy\n-qqqq wwww\n"),
            "error: these lines aren't in the file after line 0, starting \"function compte()\". The file's line 1 is "
            "the closest to your first: \"function compute()\"");
  EXPECT_EQ(line_for_message(std::string(130, 'a')), "\"" + std::string(120, 'a') + "\u2026\"");
}

TEST(PatchApply, MismatchLines) {
  std::vector<std::string_view> file = {"a", "say \u201chi\u201d", "c"};
  std::vector<std::string> hunk = {"a", "say \"hi\"", "d"};
  EXPECT_EQ(hunk_mismatch_lines(file, hunk, 0, 0, 3), (std::vector<std::size_t>{2}));
  EXPECT_TRUE(hunk_mismatch_lines(file, hunk, 0, 1, 1).empty());
}

// Each rule is tried over every place before the next rule: a looser match earlier in
// the file loses to a stricter one further on. The folded lines kept for the next
// search of the same file give the same answers.
TEST(PatchApply, FindLinesTriesEachRuleOverTheWholeFileFirst) {
  using Lines = std::vector<std::string_view>;
  struct Case {
    Lines file;
    std::vector<std::string> pattern;
    std::size_t from;
    bool end_of_file;
    std::optional<std::size_t> want;
  };
  const std::vector<Case> cases = {
      {{"  a", "a"}, {"a"}, 0, false, 1},  // exact beats both ends trimmed
      {{" x", "x  "}, {"x"}, 0, false, 1},  // trailing space beats both ends
      {{" x", "y"}, {"x"}, 0, false, 0},  // both ends trimmed
      {{"a \u2013 b", "c"}, {"a - b"}, 0, false, 0},  // typographic dash folded
      {{"say \u201chi\u201d"}, {"say \"hi\""}, 0, false, 0},  // typographic quotes folded
      {{"c", "d", "c"}, {"c"}, 0, false, 0},
      {{"c", "d", "c"}, {"c"}, 0, true, 2},  // the end of the file first
      {{"c", "d", "c"}, {"c"}, 1, false, 2},  // never before the start
      {{"c", "d"}, {"c"}, 1, false, std::nullopt},
      {{"c", "d"}, {"c", "d", "e"}, 0, false, std::nullopt},  // longer than the file
      {{"c", "d", "e"}, {}, 2, false, 2},  // an empty pattern at the start
      {{"c", "d", "e"}, {}, 7, false, 3},  // or at the end past it
      {{"one long line here", "x", "one long line here"}, {"one long line here", "x"}, 1, false, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::string shown = c.pattern.empty() ? std::string("(empty)") : c.pattern.front();
    EXPECT_EQ(find_lines(c.file, c.pattern, c.from, c.end_of_file), c.want) << shown;
    std::vector<std::string> folded;
    EXPECT_EQ(find_lines(c.file, c.pattern, c.from, c.end_of_file, &folded), c.want) << shown;
    EXPECT_EQ(find_lines(c.file, c.pattern, c.from, c.end_of_file, &folded), c.want) << shown;
  }
}

class PatchRunTest : public ::testing::Test {
 protected:
  PatchRunTest() { ctx.project = fs::canonical(dir.path()); }
  void seen(const std::string& rel) { read_tool_run(ctx, {{"path", rel}}); }
  PatchRun run(const std::string& body) { return apply_patch_call_run(ctx, {{"input", wrap(body)}}); }
  testing::TempDir dir;
  ToolContext ctx;
};

TEST_F(PatchRunTest, AppliesInOrderAndStopsAtTheFirstFailure) {
  dir.write("a.txt", "one\ntwo\n");
  dir.write("gone.txt", "x\n");
  seen("a.txt");
  seen("gone.txt");
  auto r = run("*** Update File: a.txt\n one\n-two\n+TWO\n*** Add File: sub/new.txt\n+hi\n*** Delete File: gone.txt\n"
               "*** Update File: b.txt\n-x\n");
  EXPECT_EQ(r.text,
            "applied:\n  updated a.txt (+1 \u22121)\n  added sub/new.txt (+1 \u22120)\n  deleted gone.txt (+0 \u22121)\n"
            "The patch stopped at b.txt: b.txt doesn't exist; to make it, add it. The files above are changed; the "
            "rest aren't.");
  EXPECT_EQ(r.title, "patched a.txt, sub/new.txt, gone.txt");
  EXPECT_EQ(testing::read_file(dir.path() / "a.txt"), "one\nTWO\n");
  EXPECT_EQ(testing::read_file(dir.path() / "sub/new.txt"), "hi\n");
  EXPECT_FALSE(fs::exists(dir.path() / "gone.txt"));
  EXPECT_FALSE(r.ok);
}

TEST_F(PatchRunTest, RefusalsChangeNothing) {
  dir.write("a.txt", "one\n");
  EXPECT_EQ(run("*** Update File: a.txt\n-one\n+1\n").text,
            "The patch stopped at a.txt: read a.txt first; a patch changes a file as it is. Nothing was changed.");
  seen("a.txt");
  dir.write("a.txt", "uno\n");
  EXPECT_EQ(run("*** Update File: a.txt\n-one\n+1\n").text,
            "The patch stopped at a.txt: a.txt changed since you read it; read it again first. Nothing was changed.");
  EXPECT_EQ(run("*** Add File: .git/x\n+a\n").text,
            "The patch stopped at .git/x: the rozadu doesn't change files inside .git. Nothing was changed.");
  // A patch that can't be read is a failed call: its summary is its first line.
  auto bad = apply_patch_call_run(ctx, {{"input", "nope"}});
  EXPECT_EQ(bad.text, "the patch can't be read: a patch starts with \"*** Begin Patch\"");
  EXPECT_EQ(bad.title, "the patch can't be read: a patch starts with \"*** Begin Patch\"");
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(testing::read_file(dir.path() / "a.txt"), "uno\n");
}

// The check of a path names the file as the project shows it, whatever form the
// section wrote it in; the patch's own lines keep the path as written.
TEST_F(PatchRunTest, TheCheckShowsThePathWithinTheProject) {
  dir.write("sub/a.txt", "one\n");
  const std::string full = (ctx.project / "sub/a.txt").string();
  EXPECT_EQ(run("*** Update File: " + full + "\n-one\n+1\n").text,
            "The patch stopped at " + full + ": read sub/a.txt first; a patch changes a file as it is. Nothing was "
            "changed.");
  seen("sub/a.txt");
  dir.write("sub/a.txt", "uno\n");
  EXPECT_EQ(run("*** Delete File: ./sub/a.txt\n").text,
            "The patch stopped at ./sub/a.txt: sub/a.txt changed since you read it; read it again first. Nothing "
            "was changed.");
  EXPECT_EQ(run("*** Add File: " + (ctx.project / "a|b").string() + "\n+x\n").text,
            "The patch stopped at " + (ctx.project / "a|b").string() + ": \"a|b\" isn't a file name. Nothing was "
            "changed.");
  EXPECT_EQ(testing::read_file(dir.path() / "sub/a.txt"), "uno\n");
}

TEST_F(PatchRunTest, MovesAndPreviews) {
  dir.write("a.txt", "one\n");
  seen("a.txt");
  std::string patch = wrap("*** Update File: a.txt\n*** Move to: b.txt\n-one\n+two\n");
  auto preview = patch_new_contents(ctx.project, patch);
  ASSERT_EQ(preview.size(), 2u);
  EXPECT_EQ(preview[0], (PatchedFile{"a.txt", "one\n", std::nullopt}));
  EXPECT_EQ(preview[1], (PatchedFile{"b.txt", std::nullopt, "two\n"}));
  EXPECT_TRUE(fs::exists(dir.path() / "a.txt"));
  auto r = apply_patch_call_run(ctx, {{"patch", patch}});
  EXPECT_EQ(r.text, "applied:\n  moved to b.txt a.txt (+1 \u22121)\n");
  EXPECT_EQ(r.title, "patched b.txt") << "the summary names the file where it is now";
  EXPECT_FALSE(fs::exists(dir.path() / "a.txt"));
  EXPECT_EQ(testing::read_file(dir.path() / "b.txt"), "two\n");
}

// The preview foresees what the run would write: a file that isn't text is
// never patched, so the preview ends before it, as the run would stop there.
TEST_F(PatchRunTest, ThePreviewStopsAtAFileThatIsntText) {
  dir.write("a.txt", "one\n");
  dir.write("b.dat", "one\n\xff\xfe\n");
  const std::string patch =
      wrap("*** Update File: a.txt\n-one\n+two\n*** Update File: b.dat\n-one\n+two\n*** Add File: c.txt\n+c\n");
  const auto preview = patch_new_contents(ctx.project, patch);
  ASSERT_EQ(preview.size(), 1u);
  EXPECT_EQ(preview[0], (PatchedFile{"a.txt", "one\n", "two\n"}));
}

}  // namespace
}  // namespace tovrin::tools

namespace tovrin::tools {
namespace {

TEST_F(PatchRunTest, AddingOverAReadFileCountsItsOldLinesAndNewFilesAreMarked) {
  dir.write("a.txt", "one\ntwo\nthree\n");
  seen("a.txt");
  auto r = run("*** Add File: a.txt\n+only\n*** Add File: new.txt\n+x\n");
  EXPECT_EQ(r.text, "applied:\n  added a.txt (+1 \u22123)\n  added new.txt (+1 \u22120)\n");
  ASSERT_EQ(r.changes.size(), 2u);
  EXPECT_FALSE(r.changes[0].created);
  EXPECT_TRUE(r.changes[1].created);

  // An added file's change lines are its first 12 lines, each with its number in the file.
  std::string body = "*** Add File: long.txt\n";
  for (int i = 1; i <= 13; ++i) body += "+l" + std::to_string(i) + "\n";
  auto added = run(body);
  ASSERT_EQ(added.changes.size(), 1u);
  const std::vector<PreviewLine>& lines = added.changes[0].preview;
  ASSERT_EQ(lines.size(), 12u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].line, i + 1);
    EXPECT_EQ(lines[i].text, "l" + std::to_string(i + 1));
    EXPECT_EQ(lines[i].mark, '+');
  }
}

// A file there that isn't UTF-8 text has no old text: added over, it counts no
// removed lines and keeps no earlier text, yet it was there, so it wasn't created.
TEST_F(PatchRunTest, AddingOverAFileThatIsntTextCountsNothingRemoved) {
  dir.write("latin.txt", "caf\xe9\nna\xefve\nd\xe9j\xe0\n");
  seen("latin.txt");
  auto r = run("*** Add File: latin.txt\n+cafe\n");
  EXPECT_EQ(r.text, "applied:\n  added latin.txt (+1 \u22120)\n");
  ASSERT_EQ(r.changes.size(), 1u);
  EXPECT_EQ(r.changes[0].removed, 0u);
  EXPECT_FALSE(r.changes[0].created);
  EXPECT_FALSE(r.changes[0].before.has_value());
  EXPECT_EQ(testing::read_file(dir.path() / "latin.txt"), "cafe\n");
}

// What a change keeps of a file's earlier text for the checks after it: the text
// up to 2 MiB; past that, when the file is now within 2 MiB, the lines the change
// touched (so it doesn't count as new); nothing when it stays larger.
TEST_F(PatchRunTest, AnEarlierTextPastTheLimitKeepsTheLinesChanged) {
  const std::string big(kBeforeTextLimit, 'y');
  struct Case {
    std::string name, text, patch;
    bool before_kept;
    std::optional<std::pair<std::size_t, std::size_t>> lines;
  };
  const std::vector<Case> cases{
      {"small.txt", "a\nb\nc\n", " a\n-b\n+B\n c\n", true, std::nullopt},
      {"cut.txt", "a\n" + big + "\nb\nc\n", " a\n-" + big + "\n-b\n+B\n c\n", false, std::pair<std::size_t, std::size_t>{2, 2}},
      {"still.txt", "a\n" + big + "\nb\nc\n", " a\n " + big + "\n-b\n+B\n c\n", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir.write(c.name, c.text);
    seen(c.name);
    auto r = run("*** Update File: " + c.name + "\n" + c.patch);
    ASSERT_EQ(r.changes.size(), 1u) << r.text.substr(0, 200);
    const FileChange& change = r.changes[0];
    EXPECT_EQ(change.before.has_value(), c.before_kept);
    if (c.before_kept) EXPECT_EQ(*change.before, c.text);
    ASSERT_EQ(change.lines_changed.has_value(), c.lines.has_value());
    if (c.lines) {
      EXPECT_EQ(change.lines_changed->first, c.lines->first);
      EXPECT_EQ(change.lines_changed->last, c.lines->second);
    }
  }
}

TEST_F(PatchRunTest, AnUnclosedTripleQuoteStopsThePatchAndABreakIsNoted) {
  dir.write("a.py", "def f():\n    return 1\n");
  seen("a.py");
  auto refused = run("*** Update File: a.py\n@@\n def f():\n-    return 1\n+    x = \"\"\"\n+    return 1\n");
  EXPECT_EQ(refused.text.rfind("The patch stopped at a.py: a.py wasn't changed: line 2 would open a \"\"\" string", 0), 0u)
      << refused.text;
  EXPECT_EQ(testing::read_file(dir.path() / "a.py"), "def f():\n    return 1\n");
  auto broken = run("*** Update File: a.py\n@@\n def f():\n-    return 1\n+    return (1\n");
  EXPECT_TRUE(broken.ok);
  EXPECT_NE(broken.text.find("\n  updated a.py (+1 \u22121)\n\na.py:\nIt no longer parses"), std::string::npos)
      << broken.text;
}

// A move onto a file that is already there replaces it, so that file must be
// as the model last read it; a file that isn't UTF-8 text is never deleted.
TEST_F(PatchRunTest, AMoveOntoAFileAndADeleteOfAFileThatIsntTextAreChecked) {
  dir.write("a.txt", "one\n");
  dir.write("b.txt", "kept\n");
  seen("a.txt");
  const std::string move = "*** Update File: a.txt\n*** Move to: b.txt\n-one\n+two\n";
  EXPECT_EQ(run(move).text,
            "The patch stopped at a.txt: read b.txt first; a patch changes a file as it is. Nothing was changed.");
  EXPECT_EQ(testing::read_file(dir.path() / "b.txt"), "kept\n");
  seen("b.txt");
  dir.write("b.txt", "changed\n");
  EXPECT_EQ(run(move).text,
            "The patch stopped at a.txt: b.txt changed since you read it; read it again first. Nothing was changed.");
  seen("b.txt");
  EXPECT_TRUE(run(move).ok);
  EXPECT_EQ(testing::read_file(dir.path() / "b.txt"), "two\n");
  EXPECT_FALSE(fs::exists(dir.path() / "a.txt"));

  dir.write("latin.txt", "caf\xe9\n");
  seen("latin.txt");
  EXPECT_EQ(run("*** Delete File: latin.txt\n").text,
            "The patch stopped at latin.txt: latin.txt isn't text the rozadu can patch. Nothing was changed.");
  EXPECT_TRUE(fs::exists(dir.path() / "latin.txt"));
}

// While it lives, this thread reads and searches files by their modes alone,
// as a person's process does, even when the tests run as root.
class FileModesHold {
 public:
  FileModesHold() {
    if (::syscall(SYS_capget, &head_, saved_) != 0) return;
    __user_cap_data_struct fewer[2] = {saved_[0], saved_[1]};
    fewer[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    held_ = ::syscall(SYS_capset, &head_, fewer) == 0;
  }
  ~FileModesHold() {
    if (held_) ::syscall(SYS_capset, &head_, saved_);
  }
  FileModesHold(const FileModesHold&) = delete;
  FileModesHold& operator=(const FileModesHold&) = delete;
  bool held() const { return held_; }

 private:
  __user_cap_header_struct head_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool held_ = false;
};

// A file added over one that is there replaces it only as the model last read
// it: one whose bytes can't be read stops the patch and stays as it was.
TEST_F(PatchRunTest, AddingOverAFileThatCantBeReadStopsThePatch) {
  dir.write("locked.txt", "kept\n");
  fs::permissions(dir.path() / "locked.txt", fs::perms::owner_write);
  PatchRun r;
  {
    FileModesHold modes;
    ASSERT_TRUE(modes.held());
    r = run("*** Add File: locked.txt\n+new\n");
  }
  fs::permissions(dir.path() / "locked.txt", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(r.text,
            "The patch stopped at locked.txt: locked.txt: Permission denied. Nothing was changed.");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(testing::read_file(dir.path() / "locked.txt"), "kept\n");
}

TEST_F(PatchRunTest, AFileThatCantBeReadIsNotMissing) {
  fs::create_directories(dir.path() / "folder.txt");
  auto r = run("*** Update File: folder.txt\n@@\n-x\n+y\n");
  EXPECT_EQ(r.text.find("doesn't exist"), std::string::npos) << r.text;
  EXPECT_NE(r.text.find("folder.txt is a folder, not a file"), std::string::npos) << r.text;
  auto gone = run("*** Update File: gone.txt\n@@\n-x\n+y\n");
  EXPECT_NE(gone.text.find("gone.txt doesn't exist; to make it, add it"), std::string::npos) << gone.text;
}

}  // namespace
}  // namespace tovrin::tools
