// The parallel walk against the one-thread walker on trees with many folders and
// ignore rules of every kind, and the search's answer order under several threads.
#include "cli/agent/search/parallel_walk.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "cli/agent/search/search.hpp"
#include "cli/agent/tools/walk.hpp"
#include "testing/run.hpp"

namespace tovrin::search {
namespace {

namespace fs = std::filesystem;

std::set<std::string> files_by_walker(const fs::path& root, const fs::path& globals) {
  std::set<std::string> out;
  tools::WalkOptions options;
  options.global_excludes = globals;
  tools::walk(root, options, [&](const tools::WalkEntry& e) {
    if (!e.is_dir && !e.is_symlink) out.insert(e.path.string());
  });
  return out;
}

std::set<std::string> files_in_parallel(const fs::path& root, const fs::path& globals, std::size_t threads) {
  std::mutex mutex;
  std::set<std::string> out;
  ParallelWalkOptions options;
  options.global_excludes = globals;
  options.threads = threads;
  parallel_walk(root, options, [&](std::size_t worker, const WalkedFile& f) {
    EXPECT_LT(worker, threads);
    const fs::path path = f.path();
    EXPECT_EQ(path.filename().string(), f.name);
    struct stat st {};
    EXPECT_EQ(::fstatat(f.folder_fd, f.name, &st, AT_SYMLINK_NOFOLLOW), 0) << path;
    std::lock_guard lock(mutex);
    EXPECT_TRUE(out.insert(path.string()).second) << "twice: " << path;
  });
  return out;
}

// A repository below a parent folder with rules of its own: 40 packages of nested
// folders, each with files the rules keep, drop and take back.
void lay_out_tree(const testing::TempDir& dir) {
  dir.write("outer.gitignore.marker", "");
  dir.write(".gitignore", "*.outer\n");  // above the repository: not read
  dir.write("repo/.git/info/exclude", "*.excluded\n");
  dir.write("repo/.git/HEAD", "ref: refs/heads/main\n");
  dir.write("globals", "*.global\n!keep.global\n");
  dir.write("repo/.gitignore",
            "*.log\n!important.log\n/build/\ndocs/*.tmp\n**/cache/**\n!pkg3/cache/\n\\#hash.txt\n# comment\n"
            "trailing-space.txt  \ndeep/**/x.bin\n");
  for (int p = 0; p < 40; ++p) {
    std::string pkg = "repo/pkg" + std::to_string(p) + "/";
    dir.write(pkg + "src/main.rs", "fn main() {}\n");
    dir.write(pkg + "src/debug.log", "log\n");
    dir.write(pkg + "src/important.log", "kept\n");
    dir.write(pkg + "build/out.o", "o\n");  // not anchored at the top: kept
    dir.write(pkg + "docs/a.tmp", "t\n");
    dir.write(pkg + "cache/c.txt", "c\n");
    dir.write(pkg + "x.excluded", "e\n");
    dir.write(pkg + "a.global", "g\n");
    dir.write(pkg + "keep.global", "g\n");
    dir.write(pkg + "#hash.txt", "h\n");
    dir.write(pkg + "trailing-space.txt", "s\n");
    dir.write(pkg + "deep/a/b/x.bin", "b\n");
    dir.write(pkg + "deep/x.bin", "b\n");
    dir.write(pkg + ".hidden/h.txt", "h\n");
    for (int d = 0; d < 5; ++d) dir.write(pkg + "n/" + std::string(d + 1, 'd') + "/f" + std::to_string(d), "x\n");
    if (p % 5 == 0) {
      // Nested rules: a negation of a parent rule, an anchored rule and a folder rule.
      dir.write(pkg + ".gitignore", "!*.log\n/src/main.rs\nn/\n");
      dir.write(pkg + ".ignore", "*.txt\n");
      dir.write(pkg + "sub/main.rs", "kept\n");
    }
  }
  dir.write("repo/build/top.o", "dropped\n");
  dir.write("repo/deep/a/b/x.bin", "dropped\n");
  dir.write("repo/deep/x.bin", "dropped\n");
  dir.write("repo/.git/objects/ab/cdef", "never\n");
  fs::create_symlink("pkg1/src/main.rs", dir.path() / "repo/link.rs");
  fs::create_symlink("pkg1", dir.path() / "repo/linked-folder");
  ::mkfifo((dir.path() / "repo/pkg2/fifo").c_str(), 0600);
}

TEST(ParallelWalk, FindsExactlyTheWalkersFilesAtAnyThreadCount) {
  testing::TempDir dir;
  lay_out_tree(dir);
  const fs::path globals = dir.path() / "globals";
  for (const fs::path& root : {dir.path() / "repo", dir.path() / "repo/pkg5", dir.path() / "repo/pkg5/src"}) {
    std::set<std::string> expected = files_by_walker(root, globals);
    ASSERT_FALSE(expected.empty()) << root;
    for (std::size_t threads : {1u, 2u, 8u}) EXPECT_EQ(files_in_parallel(root, globals, threads), expected) << root;
  }
  // Spot checks that the rules were applied at all, so the comparison is no tautology.
  std::set<std::string> got = files_in_parallel(dir.path() / "repo", globals, 4);
  auto has = [&](const std::string& rel) { return got.contains((dir.path() / "repo" / rel).string()); };
  EXPECT_TRUE(has("pkg1/src/main.rs"));
  EXPECT_TRUE(has("pkg1/src/important.log"));
  EXPECT_FALSE(has("pkg1/src/debug.log"));
  EXPECT_TRUE(has("pkg5/src/debug.log"));  // a nested negation takes it back
  EXPECT_FALSE(has("pkg5/src/main.rs"));   // anchored in its own folder
  EXPECT_TRUE(has("pkg5/sub/main.rs"));
  EXPECT_FALSE(has("pkg5/n/d/f0"));
  EXPECT_FALSE(has("pkg5/trailing-space.txt"));  // from .ignore
  EXPECT_TRUE(has("pkg1/build/out.o"));
  EXPECT_FALSE(has("build/top.o"));
  EXPECT_FALSE(has("pkg1/cache/c.txt"));
  EXPECT_FALSE(has("pkg1/x.excluded"));
  EXPECT_FALSE(has("pkg1/a.global"));
  EXPECT_TRUE(has("pkg1/keep.global"));
  EXPECT_FALSE(has("pkg1/#hash.txt"));
  EXPECT_TRUE(has("pkg1/deep/a/b/x.bin"));  // a rule with a slash holds below its own folder only
  EXPECT_FALSE(has("deep/a/b/x.bin"));
  EXPECT_FALSE(has("deep/x.bin"));
  EXPECT_TRUE(has("pkg1/.hidden/h.txt"));
  EXPECT_TRUE(has("pkg2/fifo"));  // kept by the walk; the search skips what is no regular file
  EXPECT_FALSE(has("link.rs"));
  EXPECT_FALSE(has("linked-folder/src/main.rs"));
  EXPECT_FALSE(has(".git/HEAD"));
}

// Many folders and one huge one: 1,500 files in "huge", 60 packages of a few files.
void lay_out_huge_folder(const testing::TempDir& dir) {
  dir.write(".gitignore", "*.skip\n");
  for (int i = 0; i < 1500; ++i) {
    std::string body = "line one\n";
    if (i % 7 == 0) body += "needle here\n";
    if (i % 11 == 0) body += "a needle and a Needle\nno\nneedle again\n";
    dir.write("huge/f" + std::to_string(i) + (i % 50 == 0 ? ".skip" : ".txt"), body);
  }
  for (int p = 0; p < 60; ++p)
    for (int f = 0; f < 6; ++f)
      dir.write("pkg" + std::to_string(p) + "/d" + std::to_string(f % 3) + "/g" + std::to_string(f) + ".c",
                (p + f) % 4 == 0 ? "needle\n" : "hay\n");
}

// Each file's count of lines holding "needle", read one file after another from the
// one-thread walker's list.
std::map<std::string, std::uint64_t> serial_needle_counts(const fs::path& root) {
  std::map<std::string, std::uint64_t> counts;
  for (const std::string& path : files_by_walker(root, root / ".none")) {
    std::ifstream in(path);
    std::uint64_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.find("needle") != std::string::npos;
    if (n > 0) counts[fs::path(path).lexically_relative(root).string()] = n;
  }
  return counts;
}

TEST(ParallelWalk, AHugeFolderAmongManyGivesTheSameFilesAndCountsAtAnyThreadCount) {
  testing::TempDir dir;
  lay_out_huge_folder(dir);
  const fs::path root = fs::canonical(dir.path());
  const std::set<std::string> expected = files_by_walker(root, root / ".none");
  ASSERT_EQ(expected.size(), 1500u - 30u + 360u + 1u);  // and the .gitignore
  const auto serial = serial_needle_counts(root);
  ASSERT_GT(serial.size(), 300u);
  tools::ToolContext ctx;
  ctx.project = root;
  SearchTask task;
  task.tools = &ctx;
  task.global_excludes = root / ".none";
  std::string one_answer;
  for (std::size_t threads : {1u, 2u, 8u}) {
    for (int round = 0; round < 3; ++round) {
      EXPECT_EQ(files_in_parallel(root, root / ".none", threads), expected) << threads << " threads";
      task.threads = threads;
      auto counted = search_line_counts(task, "needle");
      const auto* found = std::get_if<0>(&counted);
      ASSERT_TRUE(found);
      const auto& counts = *found;
      const std::map<std::string, std::uint64_t> by_path(counts.begin(), counts.end());
      EXPECT_EQ(by_path, serial) << threads << " threads";
      // In path order, as the answer lists them.
      EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end(),
                                 [](const auto& a, const auto& b) { return fs::path(a.first) < fs::path(b.first); }));
      const std::string answer = search_tool_run(task, {{"text", "needle"}, {"context", 1}}).text;
      if (one_answer.empty()) one_answer = answer;
      EXPECT_EQ(answer, one_answer) << threads << " threads";
    }
  }
}

TEST(ParallelWalk, OtherThreadsTakeTheFilesOfAFolderBeingVisited) {
  // One folder of files: the thread that lists it is held at its first file until
  // another thread has visited one of the same folder's files.
  testing::TempDir dir;
  for (int i = 0; i < 200; ++i) dir.write("f" + std::to_string(i), "x\n");
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::size_t> first;
  std::set<std::size_t> others;
  std::size_t visited = 0;
  ParallelWalkOptions options;
  options.global_excludes = dir.path() / ".none";
  options.threads = 8;
  parallel_walk(dir.path(), options, [&](std::size_t worker, const WalkedFile&) {
    std::unique_lock lock(mutex);
    ++visited;
    if (!first) {
      first = worker;
      changed.wait_for(lock, std::chrono::seconds(30), [&] { return !others.empty(); });
      return;
    }
    if (worker != *first) others.insert(worker);
    changed.notify_all();
  });
  EXPECT_EQ(visited, 200u);
  EXPECT_FALSE(others.empty()) << "every file was left to the thread that listed the folder";
}

TEST(ParallelWalk, SearchAnswersInPathOrderWhateverTheThreads) {
  testing::TempDir dir;
  lay_out_tree(dir);
  tools::ToolContext ctx;
  ctx.project = fs::canonical(dir.path() / "repo");
  SearchTask task;
  task.tools = &ctx;
  task.global_excludes = dir.path() / "globals";
  std::vector<nlohmann::json> calls = {
      {{"text", "^[a-z]"}},
      {{"text", "kept|fn"}, {"context", 1}},
      {{"text", "main"}, {"names", true}},
      {{"text", "*.log"}, {"names", true}},
  };
  for (const auto& args : calls) {
    task.threads = 1;
    tools::ToolReply one = search_tool_run(task, args);
    ASSERT_TRUE(one.ok);
    for (std::size_t threads : {3u, 8u}) {
      task.threads = threads;
      for (int round = 0; round < 3; ++round) {
        tools::ToolReply many = search_tool_run(task, args);
        EXPECT_EQ(many.text, one.text) << args.dump() << " with " << threads << " threads";
        EXPECT_EQ(many.summary, one.summary);
      }
    }
  }
  // Ten folders named so that byte order and path order differ ("a-b" against "a/b").
  testing::TempDir order;
  for (const char* rel : {"a/b/z.txt", "a-b/y.txt", "a.b/x.txt", "a0/w.txt", "A/v.txt", "a/a.txt"})
    order.write(rel, "hit\n");
  tools::ToolContext octx;
  octx.project = fs::canonical(order.path());
  task.tools = &octx;
  task.threads = 4;
  auto names = search_tool_run(task, {{"text", "txt"}, {"names", true}});
  EXPECT_EQ(names.text.substr(0, names.text.find("To read")),
            "A/v.txt\na/a.txt\na/b/z.txt\na-b/y.txt\na.b/x.txt\na0/w.txt\n");
}

}  // namespace
}  // namespace tovrin::search
