#include "cli/agent/runner/decisions.hpp"

#include <gtest/gtest.h>

#include "testing/run.hpp"

namespace tovrin::agent::runner {
namespace {

TEST(GateDecisions, PackageNames) {
  for (const char* good : {"left-pad", "left_pad", "lodash.merge", "3d", "_x"}) EXPECT_TRUE(package_name_valid(good)) << good;
  for (const char* bad : {".hidden", "-x", "@scope/name", "", "a b", "caf\xC3\xA9"})
    EXPECT_FALSE(package_name_valid(bad)) << bad;
}

TEST(GateDecisions, MarkedLinesOfAPatch) {
  const std::string patch = "*** Begin Patch\n*** Update File: a\n@@\n-x\r\n+y\n+z\n\n*** End Patch\n";
  EXPECT_EQ(count_lines_starting_with(patch, '+'), 2u);
  EXPECT_EQ(count_lines_starting_with(patch, '-'), 1u);
  EXPECT_EQ(count_lines_starting_with(patch, '*'), 0u);
  // A carriage return goes only before a line feed: a last line of one CR still begins with it.
  EXPECT_EQ(count_lines_starting_with("\r\n+a\n\r", '\r'), 1u);
}

TEST(GateDecisions, OneFilePatchDiff) {
  testing::TempDir dir;
  dir.write("a.txt", "one\ntwo\nthree\n");
  auto lines = one_file_patch_diff(dir.path(), "*** Begin Patch\n*** Update File: a.txt\n@@\n one\n-two\n+TWO\n three\n*** End Patch");
  ASSERT_TRUE(lines);
  bool minus = false, plus = false;
  for (const auto& l : *lines) {
    minus = minus || (l.mark == '-' && l.text == "two");
    plus = plus || (l.mark == '+' && l.text == "TWO" && l.line == 2u);
  }
  EXPECT_TRUE(minus && plus);
  // Two hunks, a move, or a "+" line that changes nothing give no computed lines.
  EXPECT_FALSE(one_file_patch_diff(dir.path(), "*** Begin Patch\n*** Update File: a.txt\n@@\n-one\n+ONE\n@@\n-three\n+THREE\n*** End Patch"));
  EXPECT_FALSE(one_file_patch_diff(dir.path(), "*** Begin Patch\n*** Update File: a.txt\n*** Move to: b.txt\n@@\n-two\n+TWO\n*** End Patch"));
  EXPECT_FALSE(one_file_patch_diff(dir.path(), "*** Begin Patch\n*** Update File: a.txt\n@@\n-one\n+one\n-two\n+TWO\n*** End Patch"));
  // The lines come from applying the patch as the run would: a file that isn't
  // text, or a hunk that doesn't apply, gives none.
  dir.write("b.dat", "one\n\xff\xfe\n");
  EXPECT_FALSE(one_file_patch_diff(dir.path(), "*** Begin Patch\n*** Update File: b.dat\n@@\n-one\n+ONE\n*** End Patch"));
  EXPECT_FALSE(one_file_patch_diff(dir.path(), "*** Begin Patch\n*** Update File: a.txt\n@@\n-four\n+FOUR\n*** End Patch"));
}

}  // namespace
}  // namespace tovrin::agent::runner
