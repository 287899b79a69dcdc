// The checkpoint store against the real git.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "cli/agent/snapshots/reads.hpp"
#include "cli/agent/snapshots/store.hpp"
#include "base/text.hpp"
#include "testing/run.hpp"

namespace tovrin::agent {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

std::string sh(const fs::path& cwd, const std::string& command) {
  testing::RunOptions o;
  o.args = {"-c", command};
  o.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", cwd.string()}, {"GIT_CONFIG_NOSYSTEM", "1"}};
  o.cwd = cwd;
  auto r = testing::run("/bin/sh", o);
  EXPECT_EQ(r.status, 0) << command << ": " << r.err;
  return r.out;
}

void write_size(const fs::path& p, std::size_t n) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << std::string(n, 'x');
}

class CheckpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(project_);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("HOME", home_.path().c_str(), 1);
  }
  CheckpointStore open() {
    auto s = checkpoint_store_open(home_.path() / "code" / "snapshots", project_);
    EXPECT_TRUE(s) << (s ? "" : s.error().text());
    return *s;
  }
  std::string snap(const CheckpointStore& s) {
    auto t = checkpoint_snapshot_tree(s);
    EXPECT_TRUE(t) << (t ? "" : t.error().text());
    return t ? *t : "";
  }
  std::string names(const CheckpointStore& s, const std::string& tree) {
    return *checkpoint_git(s, {"ls-tree", "-r", "--name-only", tree});
  }

  TempDir home_;
  TempDir work_;
  fs::path project_ = work_.path() / "p";
};

TEST_F(CheckpointTest, StoreBorrowsTheProjectsObjectsAndLeavesItsGitAlone) {
  sh(project_, "git init -q . && git -c user.name=a -c user.email=a@b commit -q --allow-empty -m x");
  write_size(project_ / "big.bin", 3000000);
  std::ofstream(project_ / "a.txt") << "one\n";
  std::string head_before = sh(project_, "git rev-parse HEAD");
  std::string index_before = sh(project_, "sha256sum .git/index");
  CheckpointStore s = open();
  EXPECT_EQ(s.store, home_.path() / "code" / "snapshots" / checkpoint_store_key(fs::canonical(project_).native()));
  EXPECT_EQ(checkpoint_store_key(fs::canonical(project_).native()).size(), 16u);
  EXPECT_TRUE(fs::exists(s.store / "HEAD"));
  EXPECT_EQ(testing::read_file(s.store / "objects" / "info" / "alternates"),
            fs::canonical(project_).string() + "/.git/objects\n");
  std::string tree = snap(s);
  EXPECT_EQ(testing::read_file(s.store / "info" / "exclude"), "/big.bin\n");
  EXPECT_EQ(names(s, tree), "a.txt\n");
  EXPECT_EQ(sh(project_, "git rev-parse HEAD"), head_before);
  EXPECT_EQ(sh(project_, "sha256sum .git/index"), index_before);
  EXPECT_EQ(snap(s), tree);  // nothing changed: the same tree
  EXPECT_EQ(open().store, s.store);
}

TEST_F(CheckpointTest, FoldersWithoutTheirOwnGitObjectsGetNoAlternates) {
  CheckpointStore plain = open();
  EXPECT_FALSE(fs::exists(plain.store / "objects" / "info" / "alternates"));
  std::ofstream(project_ / "f") << "x";
  EXPECT_EQ(names(plain, snap(plain)), "f\n");
  fs::path worktree = work_.path() / "wt";
  fs::create_directories(worktree);
  std::ofstream(worktree / ".git") << "gitdir: /elsewhere\n";
  auto s = checkpoint_store_open(home_.path() / "code" / "snapshots", worktree);
  ASSERT_TRUE(s);
  EXPECT_FALSE(fs::exists(s->store / "objects" / "info" / "alternates"));
}

TEST_F(CheckpointTest, AProjectWhoseGitIsALinkBorrowsItsObjects) {
  const fs::path repo = work_.path() / "repo";
  fs::create_directories(repo);
  sh(repo, "git init -q .");
  fs::create_directory_symlink(repo / ".git", project_ / ".git");
  std::ofstream(project_ / "f") << "x";
  CheckpointStore s = open();
  EXPECT_EQ(testing::read_file(s.store / "objects" / "info" / "alternates"),
            fs::canonical(project_).string() + "/.git/objects\n");
  EXPECT_EQ(names(s, snap(s)), "f\n");
}

TEST_F(CheckpointTest, AStoreGitCantMakeSaysWhy) {
  // No git to be found: the store isn't made, and the error says git couldn't run.
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", work_.path().c_str(), 1);
  auto s = checkpoint_store_open(home_.path() / "code" / "snapshots", project_);
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().text().starts_with("running git")) << s.error().text();
}

TEST_F(CheckpointTest, AFolderThatIsntThereHasNoStoreAndTheSystemSaysWhyOnce) {
  auto s = checkpoint_store_open(home_.path() / "code" / "snapshots", work_.path() / "gone");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), std::strerror(ENOENT));
  EXPECT_EQ(s.error().os_errno(), ENOENT);
  EXPECT_FALSE(fs::exists(home_.path() / "code" / "snapshots"));
}

TEST_F(CheckpointTest, LargeFilesStayOut) {
  write_size(project_ / "edge.bin", 2097152);
  write_size(project_ / "over.bin", 2097153);
  write_size(project_ / "grows.bin", 10);
  write_size(project_ / "ignored" / "huge.bin", 3000000);
  write_size(project_ / "weird\nname.bin", 3000000);
  std::ofstream(project_ / ".gitignore") << "ignored/\n";
  fs::create_symlink("over.bin", project_ / "link");
  CheckpointStore s = open();
  std::string first = snap(s);
  EXPECT_EQ(names(s, first), ".gitignore\nedge.bin\ngrows.bin\nlink\n");
  EXPECT_EQ(testing::read_file(s.store / "info" / "exclude"), "/over.bin\n");
  write_size(project_ / "grows.bin", 3000000);
  EXPECT_EQ(names(s, snap(s)), ".gitignore\nedge.bin\nlink\n");
}

// Ignore files git doesn't read for the store (a folder's .ignore, the folders
// above the project, the project's .git/info/exclude) don't hide a large file from
// the walk, which would leave it to the add.
TEST_F(CheckpointTest, LargeFilesStayOutWhateverIgnoreFilesGitDoesntRead) {
  sh(project_, "git init -q .");
  std::ofstream(work_.path() / ".gitignore") << "above.bin\n";
  std::ofstream(project_ / ".ignore") << "dot.bin\n";
  std::ofstream(project_ / ".git" / "info" / "exclude") << "repo.bin\n";
  for (const char* name : {"above.bin", "dot.bin", "repo.bin"}) write_size(project_ / name, 3000000);
  write_size(project_ / "small.bin", 10);
  CheckpointStore s = open();
  EXPECT_EQ(names(s, snap(s)), ".ignore\nsmall.bin\n");
  EXPECT_EQ(testing::read_file(s.store / "info" / "exclude"), "/above.bin\n/dot.bin\n/repo.bin\n");
}

// Entries of the last snapshot that are ignored now leave the next one, whether
// their files are still there or gone; a store whose snapshots list no large file
// never gets an exclude file (git's template one is gone at once).
TEST_F(CheckpointTest, EntriesIgnoredSinceTheLastSnapshotLeaveIt) {
  for (const char* name : {"a.txt", "kept.log", "gone.log", "sub/deep.log"}) write_size(project_ / name, 4);
  CheckpointStore s = open();
  EXPECT_FALSE(fs::exists(s.store / "info" / "exclude"));
  EXPECT_EQ(names(s, snap(s)), "a.txt\ngone.log\nkept.log\nsub/deep.log\n");
  std::ofstream(project_ / ".gitignore") << "*.log\n";
  fs::remove(project_ / "gone.log");
  EXPECT_EQ(names(s, snap(s)), ".gitignore\na.txt\n");
  EXPECT_FALSE(fs::exists(s.store / "info" / "exclude"));
  fs::remove(project_ / ".gitignore");
  EXPECT_EQ(names(s, snap(s)), "a.txt\nkept.log\nsub/deep.log\n");
}

// The tree git itself makes of the project in a fresh repository, without the
// paths given (the large files a snapshot leaves out).
std::string fresh_git_tree(const fs::path& project, const std::string& leave_out = "") {
  std::string g = (project.parent_path() / "fresh.git").string();
  std::string out = sh(project, "rm -rf " + g + " && git init -q --bare " + g + " && git --git-dir=" + g +
                                    " --work-tree=. -c core.autocrlf=false add -A" +
                                    (leave_out.empty() ? "" : " && git --git-dir=" + g + " rm -q --cached " + leave_out) +
                                    " && git --git-dir=" + g + " write-tree");
  return std::string(trim_white_space(out));
}

bool loose_in_store(const CheckpointStore& s, const fs::path& file) {
  std::string id(trim_white_space(sh(file.parent_path(), "git hash-object --no-filters '" + file.string() + "'")));
  return fs::exists(s.store / "objects" / id.substr(0, 2) / id.substr(2));
}

TEST_F(CheckpointTest, AFirstSnapshotOfManyFilesIsTheTreeGitMakes) {
  for (int i = 0; i < 320; ++i) {
    fs::path f = project_ / ("d" + std::to_string(i % 4)) / ("f" + std::to_string(i) + ".c");
    write_size(f, std::size_t(i) * 37 % 5000);
  }
  std::ofstream(project_ / "\"quoted.txt") << "quoted\n";
  std::ofstream(project_ / "new\nline.txt") << "two lines\n";
  write_size(project_ / "over.bin", 3000000);
  write_size(project_ / "ignored" / "x.c", 10);
  std::ofstream(project_ / ".gitignore") << "ignored/\n";
  fs::create_symlink("d0/f0.c", project_ / "link");
  CheckpointStore s = open();
  const std::string tree = snap(s);
  EXPECT_EQ(tree, fresh_git_tree(project_, "over.bin"));
  EXPECT_EQ(snap(s), tree);
  std::ofstream(project_ / "d1" / "f1.c") << "changed\n";
  EXPECT_EQ(snap(s), fresh_git_tree(project_, "over.bin"));
}

TEST_F(CheckpointTest, ACommittedProjectsFirstSnapshotStartsFromItsObjects) {
  for (int i = 0; i < 40; ++i) std::ofstream(project_ / ("f" + std::to_string(i) + ".txt")) << "file " << i << "\n";
  sh(project_, "git init -q . && git add -A && git -c user.name=a -c user.email=a@b commit -q -m x");
  std::ofstream(project_ / "f1.txt") << "changed since the commit\n";
  std::ofstream(project_ / "new.txt") << "not committed\n";
  fs::remove(project_ / "f2.txt");
  CheckpointStore s = open();
  EXPECT_EQ(snap(s), fresh_git_tree(project_));
  EXPECT_FALSE(loose_in_store(s, project_ / "f3.txt"));  // the project's own object
  EXPECT_TRUE(loose_in_store(s, project_ / "f1.txt"));
  EXPECT_TRUE(loose_in_store(s, project_ / "new.txt"));
  EXPECT_EQ(sh(project_, "git status --porcelain"), " M f1.txt\n D f2.txt\n?? new.txt\n");
}

// A project whose git reads its files otherwise, or passes over some of them: its
// index can't stand for the store's, whose snapshot is then the files as they are.
TEST_F(CheckpointTest, AProjectIndexThatDiffersFromTheFilesIsNotTaken) {
  struct Case {
    const char* what;
    const char* after_commit;
  };
  for (const Case& c : {Case{"line ends converted", "git config core.autocrlf true && git add -A && "
                                                    "git -c user.name=a -c user.email=a@b commit -q -m crlf"},
                        Case{"a file git passes over", "git update-index --skip-worktree gone.txt && rm gone.txt"},
                        Case{"a file git trusts unchanged",
                             "git update-index --assume-unchanged kept.txt && printf 'other\\n' > kept.txt"}}) {
    SCOPED_TRACE(c.what);
    fs::remove_all(project_);
    fs::remove_all(home_.path() / "code");
    fs::create_directories(project_);
    std::ofstream(project_ / "kept.txt") << "kept\n";
    std::ofstream(project_ / "gone.txt") << "gone\n";
    sh(project_, "git init -q . && git add -A && git -c user.name=a -c user.email=a@b commit -q -m x");
    std::ofstream(project_ / "crlf.txt") << "one\r\ntwo\r\n";
    sh(project_, c.after_commit);
    CheckpointStore s = open();
    EXPECT_EQ(snap(s), fresh_git_tree(project_));
  }
}

TEST(CheckpointExclude, EscapesWhatGitWouldReadAsPatterns) {
  EXPECT_EQ(checkpoint_exclude_line("a#b[c].bin"), "/a\\#b\\[c].bin\n");
  EXPECT_EQ(checkpoint_exclude_line("!x*?\\y"), "/\\!x\\*\\?\\\\y\n");
  EXPECT_EQ(checkpoint_exclude_line("two  "), "/two \\ \n");
}

TEST_F(CheckpointTest, ComparingTrees) {
  std::ofstream(project_ / "keep.txt") << "a\nb\n";
  std::ofstream(project_ / "a*.txt") << "star\n";
  std::ofstream(project_ / "ab.txt") << "plain\n";
  std::ofstream(project_ / "move.txt") << "moving\n";
  std::ofstream(project_ / "bin.dat") << std::string("\0\1\2", 3);
  CheckpointStore s = open();
  std::string before = snap(s);
  auto same = checkpoint_numstat(s, before, before);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->added + same->removed + same->files, 0u);
  EXPECT_TRUE(checkpoint_changed_files(s, before, before)->empty());
  EXPECT_EQ(*checkpoint_diff_text(s, before, before), "");

  std::ofstream(project_ / "keep.txt") << "a\nc\nd\n";
  std::ofstream(project_ / "a*.txt") << "star2\n";
  std::ofstream(project_ / "ab.txt") << "plain2\n";
  fs::rename(project_ / "move.txt", project_ / "mo ved\tü.txt");
  std::ofstream(project_ / "bin.dat") << std::string("\0\1\3", 3);
  std::string after = snap(s);
  auto count = checkpoint_numstat(s, before, after);
  ASSERT_TRUE(count);
  EXPECT_EQ(count->added, 5u);    // keep 2, a* 1, ab 1, moved 1; the binary counts none
  EXPECT_EQ(count->removed, 4u);  // keep 1, a* 1, ab 1, move 1
  EXPECT_EQ(count->files, 6u);
  auto files = checkpoint_changed_files(s, before, after);
  ASSERT_TRUE(files);
  std::string listed;
  for (const auto& f : *files) listed += std::string(1, f.status) + " " + f.path + "|";
  EXPECT_EQ(listed, "M a*.txt|M ab.txt|M bin.dat|M keep.txt|A mo ved\tü.txt|D move.txt|");
  std::string star = *checkpoint_path_diff(s, before, after, "a*.txt");
  EXPECT_NE(star.find("+star2"), std::string::npos);
  EXPECT_EQ(star.find("plain2"), std::string::npos);
  EXPECT_NE(checkpoint_diff_text(s, before, after)->find("+plain2"), std::string::npos);
  EXPECT_FALSE(checkpoint_numstat(s, before, "0000000000000000000000000000000000000000"));
}

TEST_F(CheckpointTest, PuttingFilesBack) {
  std::ofstream(project_ / "run.sh") << "#!/bin/sh\n";
  fs::permissions(project_ / "run.sh", fs::perms::owner_all);
  std::ofstream(project_ / "plain.txt") << "old\n";
  fs::create_symlink("plain.txt", project_ / "ln");
  CheckpointStore s = open();
  std::string tree = snap(s);
  fs::remove(project_ / "run.sh");
  fs::remove(project_ / "ln");
  std::ofstream(project_ / "plain.txt") << "new\n";
  fs::permissions(project_ / "plain.txt", fs::perms::owner_all);
  std::ofstream(project_ / "extra.txt") << "x";
  for (std::string path : {"run.sh", "plain.txt", "ln", "extra.txt", "extra.txt"})
    EXPECT_TRUE(checkpoint_path_restore(s, tree, path)) << path;
  EXPECT_EQ(testing::read_file(project_ / "plain.txt"), "old\n");
  EXPECT_EQ(fs::status(project_ / "run.sh").permissions() & fs::perms::all, fs::perms(0755));
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(fs::status(project_ / "plain.txt").permissions() & fs::perms::all, fs::perms(0666 & ~mask));
  EXPECT_EQ(fs::read_symlink(project_ / "ln"), "plain.txt");
  EXPECT_FALSE(fs::exists(project_ / "extra.txt"));

  fs::remove(project_ / "plain.txt");
  fs::create_directory(project_ / "plain.txt");
  EXPECT_FALSE(checkpoint_path_restore(s, tree, "plain.txt"));
  EXPECT_TRUE(fs::is_directory(project_ / "plain.txt"));
}

TEST_F(CheckpointTest, PuttingBackRefusesPathsOutsideTheProject) {
  fs::create_directories(work_.path() / "outside");
  fs::create_directory_symlink(work_.path() / "outside", project_ / "out");
  std::ofstream(project_ / "f") << "x";
  CheckpointStore s = open();
  std::string tree = snap(s);
  for (std::string path : {"../x", "/tmp/x", ".git/config", "./a", "a/../b", ""}) {
    Status r = checkpoint_path_restore(s, tree, path);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().text(), path + " isn't a file in the project");
  }
  // A link on the way is never followed, even to a folder of the project's own;
  // the refusal comes before the tree is read, so a tree the store lacks gets it too.
  fs::create_directories(project_ / "real");
  fs::create_directory_symlink("real", project_ / "inner");
  for (const std::string& t : {tree, std::string(40, '0')})
    for (std::string path : {"out/x", "out/deeper/x", "inner/x"}) {
      Status r = checkpoint_path_restore(s, t, path);
      ASSERT_FALSE(r) << path;
      EXPECT_EQ(r.error().text(), path + " leads out of the project") << t;
    }
}

}  // namespace
}  // namespace tovrin::agent
