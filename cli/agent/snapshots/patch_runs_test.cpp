// The review's changes read by several gits side by side: the same files, in the
// same order and with the same hunks, as git's patch of each file on its own.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>

#include "cli/agent/checkpoints/changes.hpp"
#include "cli/agent/snapshots/patch.hpp"
#include "testing/agent/snapshot_store_test_support.hpp"
#include "testing/run.hpp"

namespace tovrin::agent {
namespace {
namespace fs = std::filesystem;

class ReviewRunsTest : public SnapshotStoreTest {
 protected:
  // git's patch of the one file, nothing beneath a folder of the same name.
  ReviewFile alone(const std::string& from, const std::string& to, const DiffTreeChange& e) {
    auto patch = checkpoint_git(*store_, {"diff-tree", "-r", "-p", "--no-renames", "--no-color", from, to, "--",
                                          ":(literal)" + e.path, ":(exclude,literal)" + e.path + "/"});
    EXPECT_TRUE(patch) << patch.error().text();
    ParsedPatch p = parse_file_patch(patch ? *patch : "");
    ReviewFile f;
    f.path = e.path;
    f.status = review_status_letter(e.status);
    f.hunks = std::move(p.hunks);
    f.binary = p.binary;
    return f;
  }
  void expect_same(const std::vector<ReviewFile>& got, const std::vector<ReviewFile>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t k = 0; k < got.size(); ++k) {
      EXPECT_EQ(got[k].path, want[k].path) << k;
      EXPECT_EQ(got[k].status, want[k].status) << got[k].path;
      EXPECT_EQ(got[k].binary, want[k].binary) << got[k].path;
      EXPECT_EQ(got[k].hunks, want[k].hunks) << got[k].path;
    }
  }
};

TEST_F(ReviewRunsTest, ManyFilesComeAsEachFilesOwnPatchInGitsOrder) {
  for (int i = 0; i < 300; ++i) put(fmt::format("src/m{}/f{:03}.rs", i % 7, i), fmt::format("fn f{}() {{\n    old();\n}}\n", i));
  put("gone.txt", "g\n");
  put("x", "a file, then a folder\n");
  put("y", "a file, then a link\n");
  put("pic.bin", std::string("\0\1\2old", 6));
  put("a b*é.txt", "odd name\n");
  const std::string from = snap();
  for (int i = 0; i < 300; i += 1 + i % 3)
    put(fmt::format("src/m{}/f{:03}.rs", i % 7, i), fmt::format("fn f{}() {{\n    new();\n    more({});\n}}\n", i, i));
  fs::remove(project_ / "gone.txt");
  fs::remove(project_ / "x");
  put("x/inner.txt", "beneath\n");
  fs::remove(project_ / "y");
  fs::create_symlink("gone.txt", project_ / "y");
  put("pic.bin", std::string("\0\1\2new", 6));
  put("a b*é.txt", "odd name, changed\n");
  put("new.txt", "n1\nn2\n");
  const std::string to = snap();

  auto entries = review_diff_entries(*store_, from, to);
  ASSERT_TRUE(entries) << entries.error().text();
  ASSERT_GT(entries->size(), 200u);  // more than one run's worth
  std::vector<ReviewFile> want;
  for (const DiffTreeChange& e : *entries) want.push_back(alone(from, to, e));

  struct Case {
    const char* name;
    std::function<bool(const std::string&)> chosen;
  };
  const std::vector<Case> cases = {
      {"every file", [](const std::string&) { return true; }},
      {"some files", [](const std::string& p) { return p.size() % 3 == 0 || p == "x" || p == "y"; }},
      {"one file", [](const std::string& p) { return p == "a b*é.txt"; }},
      {"none", [](const std::string&) { return false; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<std::string> only;
    std::vector<ReviewFile> expected;
    for (std::size_t k = 0; k < entries->size(); ++k)
      if (c.chosen((*entries)[k].path)) only.insert((*entries)[k].path), expected.push_back(want[k]);
    auto read = review_changes_read(*store_, {ReviewAsk{from, to, &only}, ReviewAsk{from, to, nullptr}});
    ASSERT_TRUE(read) << read.error().text();
    ASSERT_EQ(read->size(), 2u);
    expect_same((*read)[0], expected);
    expect_same((*read)[1], want);
  }

  // Each file's own patch is no copy of another's: the folder's file isn't x's, the link is y's.
  auto read = review_changes_read(*store_, {ReviewAsk{from, to, nullptr}});
  ASSERT_TRUE(read);
  std::map<std::string, const ReviewFile*> by;
  for (const ReviewFile& f : read->front()) by[f.path] = &f;
  EXPECT_EQ(by.at("x")->status, 'D');
  EXPECT_EQ(by.at("x")->added, 0u);
  EXPECT_EQ(by.at("x/inner.txt")->added, 1u);
  EXPECT_EQ(by.at("y")->status, 'T');
  EXPECT_EQ(by.at("y")->removed, 1u);
  EXPECT_EQ(by.at("y")->added, 1u);
  EXPECT_TRUE(by.at("pic.bin")->binary);
  EXPECT_FALSE(by.at("gone.txt")->current_blob);
  EXPECT_EQ(by.at("new.txt")->old_blob, std::string(40, '0'));
}

TEST_F(ReviewRunsTest, SectionsBesideTheSnapshotAreTheSectionsOfNow) {
  put("a.txt", "a0\n");
  put("b.txt", "b0\n");
  put("c.txt", "c0\n");
  const std::string t0 = snap();
  put("a.txt", "a1\n");
  put("b.txt", "b1\n");
  const std::string t1 = snap();
  put("c.txt", "c1\n");
  put("b.txt", "b2\n");
  const std::string t2 = snap();
  const std::vector<std::pair<CheckpointPair, CheckpointTurn>> turns = {
      {CheckpointPair{t0, t1}, CheckpointTurn{true, 1, "first", false}},
      {CheckpointPair{t1, t2}, CheckpointTurn{true, 2, "second", false}}};
  struct Case {
    const char* name;
    std::function<void()> after_the_task;
    std::vector<std::string> whole;  // the whole task's files, "!" for a mark
    std::map<std::string, LaterMark> first, second;
  };
  const std::vector<Case> cases = {
      {"nothing changed after the last turn", [] {}, {"a.txt", "b.txt", "c.txt"},
       {{"a.txt", LaterMark::None}, {"b.txt", LaterMark::ChangedSince}},
       {{"b.txt", LaterMark::None}, {"c.txt", LaterMark::None}}},
      {"a file put back and one changed again by hand",
       [&] {
         put("a.txt", "a0\n");
         put("c.txt", "c2\n");
       },
       {"b.txt", "c.txt"},  // a.txt is as it was before the task
       {{"a.txt", LaterMark::PutBack}, {"b.txt", LaterMark::ChangedSince}},
       {{"b.txt", LaterMark::None}, {"c.txt", LaterMark::ChangedSince}}},
  };
  // An ask for only what the others list: c.txt changed after the first turn's tree.
  auto listed = review_changes_read(*store_, {ReviewAsk{t0, t1}, ReviewAsk{t0, t2, nullptr, true}});
  ASSERT_TRUE(listed) << listed.error().text();
  std::vector<std::string> only_listed;
  for (const ReviewFile& f : (*listed)[1]) only_listed.push_back(f.path);
  EXPECT_EQ(only_listed, (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ((*listed)[1][1].hunks[0].lines.back().text, "b2");

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.after_the_task();
    auto got = review_sections_now(*store_, turns, "Done.", {{"b.txt", "id"}});
    ASSERT_TRUE(got) << got.error().text();
    const std::string now = snap();
    ASSERT_EQ(got->sections.size(), 3u);
    EXPECT_EQ(got->reviewed, (std::map<std::string, std::string>{{"b.txt", "id"}}));
    // Each section as one diff of its own would give it.
    const std::set<std::string> touched{"a.txt", "b.txt", "c.txt"};
    auto whole = review_changes_diff(*store_, t0, now, now, &touched);
    auto first = review_changes_diff(*store_, t0, t1, now);
    auto second = review_changes_diff(*store_, t1, t2, now);
    ASSERT_TRUE(whole && first && second);
    const std::vector<const std::vector<ReviewFile>*> want = {&*whole, &*first, &*second};
    for (std::size_t k = 0; k < 3; ++k) {
      expect_same(got->sections[k].files, *want[k]);
      for (std::size_t f = 0; f < want[k]->size() && f < got->sections[k].files.size(); ++f) {
        EXPECT_EQ(got->sections[k].files[f].mark, (*want[k])[f].mark) << k;
        EXPECT_EQ(got->sections[k].files[f].current_blob, (*want[k])[f].current_blob) << k;
      }
    }
    EXPECT_EQ(got->sections[0].before, t0);
    EXPECT_EQ(got->sections[0].after, now);
    EXPECT_EQ(got->sections[0].message, "Done.");
    EXPECT_FALSE(got->sections[0].has_turn);
    EXPECT_EQ(got->sections[2].before, t1);
    EXPECT_EQ(got->sections[2].message, "second");
    std::vector<std::string> paths;
    for (const ReviewFile& f : got->sections[0].files) paths.push_back(f.path + (f.mark == LaterMark::None ? "" : "!"));
    EXPECT_EQ(paths, c.whole);
    std::map<std::string, LaterMark> marks[2];
    for (int t = 0; t < 2; ++t)
      for (const ReviewFile& f : got->sections[t + 1].files) marks[t][f.path] = f.mark;
    EXPECT_EQ(marks[0], c.first);
    EXPECT_EQ(marks[1], c.second);
  }
}

TEST_F(ReviewRunsTest, GitsSideBySideAnswerInTheirOwnPlaces) {
  put("a.txt", "a\n");
  const std::string tree = snap();
  const std::vector<std::vector<std::string>> commands = {
      {"cat-file", "-t", tree}, {"cat-file", "-t", "0123456789012345678901234567890123456789"},
      {"ls-tree", "--name-only", tree}, {"rev-parse", "--is-bare-repository"}, {"cat-file", "-t", tree}};
  for (std::size_t at_once : {std::size_t(1), std::size_t(2), std::size_t(8)}) {
    SCOPED_TRACE(at_once);
    auto out = checkpoint_git_together(*store_, commands, at_once);
    ASSERT_EQ(out.size(), commands.size());
    ASSERT_TRUE(out[0]);
    EXPECT_EQ(*out[0], "tree\n");
    ASSERT_FALSE(out[1]);
    EXPECT_TRUE(out[1].error().text().starts_with("git cat-file: ")) << out[1].error().text();
    ASSERT_TRUE(out[2]);
    EXPECT_EQ(*out[2], "a.txt\n");
    ASSERT_TRUE(out[3]);
    ASSERT_TRUE(out[4]);
    EXPECT_EQ(*out[4], "tree\n");
  }
  EXPECT_TRUE(checkpoint_git_together(*store_, {}, 4).empty());
}

}  // namespace
}  // namespace tovrin::agent
