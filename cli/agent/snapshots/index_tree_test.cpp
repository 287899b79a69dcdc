// The tree made from an index in this process against git's own `write-tree` of the
// same index, and the indexes it leaves to git.
#include "cli/agent/snapshots/index_tree.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/encodings.hpp"
#include "base/text.hpp"
#include "testing/run.hpp"

namespace tovrin::agent {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

std::string sh(const fs::path& cwd, const std::string& command, const fs::path& home) {
  testing::RunOptions o;
  o.args = {"-c", command};
  o.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", home.string()}, {"GIT_CONFIG_NOSYSTEM", "1"}};
  o.cwd = cwd;
  auto r = testing::run("/bin/sh", o);
  EXPECT_EQ(r.status, 0) << command << ": " << r.err;
  return std::string(trim_white_space(r.out));
}

void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(IndexTree, Sha1OfKnownTexts) {
  const std::pair<std::string, const char*> cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1'000'000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const auto& [text, hex] : cases)
    EXPECT_EQ(hex_encode(std::span<const std::uint8_t>(git_sha1(text))), hex) << text.size() << " bytes";
}

// Trees of files whose names sort around "/" (a folder sorts as its name and a "/"),
// nested folders, a program, a link, a submodule, names with spaces and non-ASCII
// letters, and an empty index: the same id as git's, and trees git reads back from
// the objects written here alone.
TEST(IndexTree, TheSameTreeAsGitsWriteTreeAndObjectsGitReads) {
  TempDir dir;
  const fs::path home = dir.path() / "home";
  fs::create_directories(home);
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;
    std::string also;  // more shell run in the project before the tree
  };
  const Case cases[] = {
      {"an empty index", {}, ""},
      {"names around the folder's slash",
       {{"a.c", "1"}, {"a/b", "2"}, {"a-b", "3"}, {"a0", "4"}, {"a/b.c/d", "5"}, {"a/b-c", "6"}, {"ab/c", "7"}},
       ""},
      {"deep folders and many files",
       {{"x/y/z/w/v.txt", "deep"}, {"x/y/one", "1"}, {"x/two", "2"}, {"top", "t"}, {"x/y/z/three", "3"}},
       "for i in $(seq 1 300); do mkdir -p m/d$((i % 7)); echo $i > m/d$((i % 7))/f$i; done"},
      {"a program, a link, spaces and letters beyond ASCII",
       {{"run.sh", "#!/bin/sh\n"}, {"with space/\xC3\xA9 file.txt", "e"}, {"\xE6\x97\xA5/\xE8\xAA\x9E", "x"}},
       "chmod +x run.sh && ln -s run.sh link && ln -s 'with space' folder-link"},
      {"a submodule's commit",
       {{"f", "1"}},
       "git update-index --add --cacheinfo 160000,0123456789abcdef0123456789abcdef01234567,sub"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path repo = dir.path() / ("repo" + std::to_string(++n));
    const fs::path ours = dir.path() / ("ours" + std::to_string(n)) / "objects";
    fs::create_directories(repo);
    fs::create_directories(ours);
    std::ofstream(ours.parent_path() / "config") << "[core]\n\trepositoryformatversion = 0\n";
    sh(repo, "git init -q .", home);
    for (const auto& [name, text] : c.files) put(repo / name, text);
    if (!c.also.empty()) sh(repo, c.also, home);
    if (!c.files.empty()) sh(repo, "git add -A", home);
    const std::optional<std::string> made = index_tree_write(repo / ".git" / "index", ours);
    ASSERT_TRUE(made) << c.what;
    EXPECT_EQ(index_tree_write(repo / ".git" / "index", ours), made) << c.what << ": again, its objects there";
    EXPECT_EQ(*made, sh(repo, "git write-tree", home)) << c.what;
    // Git reads the trees back from this process's objects alone (a listing reads
    // no blob), as it lists them from its own.
    EXPECT_EQ(sh(repo, "GIT_OBJECT_DIRECTORY=" + ours.string() + " git ls-tree -r -t " + *made, home),
              sh(repo, "git ls-tree -r -t " + *made, home))
        << c.what;
    EXPECT_EQ(sh(repo, "GIT_OBJECT_DIRECTORY=" + ours.string() + " git cat-file -t " + *made, home), "tree") << c.what;
  }
}

// Indexes whose entries or form this reader doesn't take are left to git.
TEST(IndexTree, IndexesItDoesntReadAreLeftToGit) {
  TempDir dir;
  const fs::path repo = dir.path() / "repo", home = dir.path() / "home";
  fs::create_directories(repo);
  fs::create_directories(home);
  const fs::path ours = dir.path() / "ours" / "objects";
  fs::create_directories(ours);
  std::ofstream(ours.parent_path() / "config") << "[core]\n\trepositoryformatversion = 0\n";
  const std::pair<const char*, const char*> cases[] = {
      {"version 4", "git update-index --index-version 4"},
      {"a split index", "git update-index --split-index"},
      {"an entry only intended", "echo n > new && git add -N new"},
      {"a sparse entry", "git update-index --skip-worktree f"},
      {"git's cache of its trees", "git write-tree >/dev/null"},
  };
  for (const auto& [what, command] : cases) {
    fs::remove_all(repo);
    fs::create_directories(repo);
    sh(repo, "git init -q . && echo 1 > f && mkdir d && echo 2 > d/g && git add -A", home);
    ASSERT_TRUE(index_tree_write(repo / ".git" / "index", ours)) << what << ": the plain index first";
    sh(repo, command, home);
    EXPECT_FALSE(index_tree_write(repo / ".git" / "index", ours)) << what;
  }
  // A store whose objects are named by SHA-256.
  std::ofstream(ours.parent_path() / "config", std::ios::trunc)
      << "[core]\n\trepositoryformatversion = 1\n[extensions]\n\tobjectformat = sha256\n";
  EXPECT_FALSE(index_tree_write(repo / ".git" / "index", ours));
  // Not an index.
  std::ofstream(ours.parent_path() / "config", std::ios::trunc) << "[core]\n";
  put(dir.path() / "junk", "DIRC and then nothing of an index");
  EXPECT_FALSE(index_tree_write(dir.path() / "junk", ours));
}

}  // namespace
}  // namespace tovrin::agent
