// Reading patches into numbered lines, and the changes between real trees.
#include <gtest/gtest.h>

#include <fstream>

#include "cli/agent/snapshots/patch.hpp"
#include "testing/agent/snapshot_store_test_support.hpp"
#include "testing/run.hpp"

namespace tovrin::agent {
namespace {
namespace fs = std::filesystem;
using std::nullopt;

TEST(ReviewPatch, HunksAreNumberedOnBothSides) {
  struct Case {
    const char* name;
    std::string patch;
    std::vector<ReviewHunk> hunks;
    bool binary;
  };
  const std::vector<Case> cases = {
      {"added file",
       "diff --git a/n.txt b/n.txt\nnew file mode 100644\n--- /dev/null\n+++ b/n.txt\n@@ -0,0 +1,2 @@\n+one\n+two\n",
       {{"", {{nullopt, 1, "one", '+'}, {nullopt, 2, "two", '+'}}}},
       false},
      {"no counts and a heading",
       "@@ -3 +3 @@ fn main\n-a\n+b\n\\ No newline at end of file\n",
       {{"fn main", {{3, nullopt, "a", '-'}, {nullopt, 3, "b", '+'}}}},
       false},
      {"context and an empty line", "@@ -5,3 +7,3 @@\n x\r\n\n-y\n+z\n",
       {{"", {{5, 7, "x", ' '}, {6, 8, "", ' '}, {7, nullopt, "y", '-'}, {nullopt, 9, "z", '+'}}}},
       false},
      // The heading is trimmed of any white space; a carriage return ends a line only before a line feed.
      {"a heading with wide spaces, a last line without its end",
       "@@ -1\u3000+1 @@\u00a0fn main\u3000\t\n-a\r\n+b\r",
       {{"fn main", {{1, nullopt, "a", '-'}, {nullopt, 1, "b\r", '+'}}}},
       false},
      {"binary", "diff --git a/p.png b/p.png\nindex 1..2 100644\nBinary files a/p.png and b/p.png differ\n", {}, true},
      {"a file that became a link",
       "diff --git a/y b/y\ndeleted file mode 100644\n--- a/y\n+++ /dev/null\n@@ -1 +0,0 @@\n-text\n"
       "diff --git a/y b/y\nnew file mode 120000\n--- /dev/null\n+++ b/y\n@@ -0,0 +1 @@\n+x\n\\ No newline at end of file\n",
       {{"", {{1, nullopt, "text", '-'}}}, {"", {{nullopt, 1, "x", '+'}}}},
       false},
  };
  for (const Case& c : cases) {
    ParsedPatch p = parse_file_patch(c.patch);
    EXPECT_EQ(p.hunks, c.hunks) << c.name;
    EXPECT_EQ(p.binary, c.binary) << c.name;
  }
  EXPECT_EQ(hunk_start_number("-12,5", '-'), 12u);
  EXPECT_EQ(hunk_start_number("++14", '+'), 14u);
  EXPECT_EQ(hunk_start_number("+x", '+'), 0u);
  EXPECT_EQ(hunk_start_number("-3", '+'), 0u);
  auto pieces = split_patch_by_file("junk\ndiff --git a/x b/x\n+1\ndiff --git a/y b/y\n-2\n");
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0], "diff --git a/x b/x\n+1\n");
  EXPECT_EQ(pieces[1], "diff --git a/y b/y\n-2\n");
}

using ReviewDiffTest = SnapshotStoreTest;

TEST_F(ReviewDiffTest, FilesOfTwoTreesMarkedByAThird) {
  put("keep.txt", "k\n");
  put("back.txt", "b0\n");
  put("again.txt", "a0\n");
  put("gone.txt", "g\n");
  put("a*.txt", "star\n");
  const std::string from = snap();
  put("back.txt", "b1\n");
  put("again.txt", "a1\n");
  put("a*.txt", "star2\n");
  fs::remove(project_ / "gone.txt");
  put("new.txt", "n1\nn2\n");
  const std::string to = snap();
  put("back.txt", "b0\n");
  put("again.txt", "a2\n");
  const std::string now = snap();

  auto files = review_changes_diff(*store_, from, to, now);
  ASSERT_TRUE(files) << files.error().text();
  std::map<std::string, const ReviewFile*> by;
  for (const ReviewFile& f : *files) by[f.path] = &f;
  ASSERT_EQ(by.size(), 5u);
  EXPECT_EQ(by["back.txt"]->mark, LaterMark::PutBack);
  EXPECT_EQ(by["again.txt"]->mark, LaterMark::ChangedSince);
  EXPECT_EQ(by["a*.txt"]->mark, LaterMark::None);
  EXPECT_EQ(by["a*.txt"]->added, 1u);
  EXPECT_EQ(by["gone.txt"]->status, 'D');
  EXPECT_FALSE(by["gone.txt"]->current_blob);
  EXPECT_EQ(by["new.txt"]->status, 'A');
  EXPECT_EQ(by["new.txt"]->added, 2u);
  EXPECT_EQ(by["new.txt"]->removed, 0u);
  ASSERT_TRUE(by["new.txt"]->current_blob);
  EXPECT_EQ(by["new.txt"]->current_blob->size(), 40u);

  // With the third tree the same as the second, nothing is marked; a set of paths keeps only those.
  const std::set<std::string> only{"again.txt"};
  auto same = review_changes_diff(*store_, from, to, to, &only);
  ASSERT_TRUE(same);
  ASSERT_EQ(same->size(), 1u);
  EXPECT_EQ((*same)[0].mark, LaterMark::None);
  EXPECT_EQ((*same)[0].hunks[0].lines.size(), 2u);
}

}  // namespace
}  // namespace tovrin::agent
