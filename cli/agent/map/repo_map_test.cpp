#include "cli/agent/map/repo_map.hpp"

#include <sys/stat.h>
#include <utime.h>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "cli/agent/project/folders.hpp"
#include "testing/run.hpp"

namespace tovrin::agent {
namespace {

namespace fs = std::filesystem;

TEST(MapRecord, UsesTextReadsBackAndOddPiecesAreNames) {
  const std::vector<std::pair<std::string, std::uint32_t>> uses = {{"a", 1}, {"b", 3}, {"c", 12}};
  EXPECT_EQ(tags_uses_text(uses), "a b:3 c:12");
  EXPECT_EQ(tags_uses_read(tags_uses_text(uses)), uses);
  EXPECT_EQ(tags_uses_read("a  b:+2 c: d:+ e:x f:99999999999"),
            (std::vector<std::pair<std::string, std::uint32_t>>{
                {"a", 1}, {"b", 2}, {"c:", 1}, {"d:+", 1}, {"e:x", 1}, {"f:99999999999", 1}}));
}

TEST(MapRecord, CacheTextRoundTripsAndStrictReading) {
  RepoMap map;
  map.folder = "/p";
  Tags tags;
  tags.stamp = {17, 4};
  tags.outline.defs = {{"norm", DefKind::method, 11, 4, "pub fn \"norm\"(&self)", 10u},
                       {"Point", DefKind::struct_, 1, 0, "struct Point", std::nullopt}};
  tags.outline.scopes = {{10, "impl Point"}};
  tags.outline.uses = {{"x", 1}, {"y", 3}};
  map.files["src/a.rs"] = tags;
  map.files["b.py"] = Tags{};
  const std::string text = kept_to_json(map);
  EXPECT_TRUE(text.starts_with(R"({"version":1,"folder":"/p","files":{"b.py":{"stamp":[0,0],"defs":[],"scopes":[],"uses":""},)"))
      << text;
  const std::string defs = R"x(["norm","method",11,4,"pub fn \"norm\"(&self)",10],["Point","struct",1,0,"struct Point",null])x";
  EXPECT_NE(text.find(defs), std::string::npos) << text;
  auto kept = kept_from_json(text);
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_EQ(kept->files, map.files);
  for (std::string bad : {
           R"({"version":1,"folder":"/p"})",
           R"({"version":1,"version":1,"folder":"/p","files":{}})",
           R"({"version":1,"folder":"/p","files":{"a.rs":{"stamp":[0,0],"defs":[["f","lambda",1,0,"f",null]],"scopes":[],"uses":""}}})",
           R"({"version":1,"folder":"/p","files":{"a.rs":{"stamp":[0],"defs":[],"scopes":[],"uses":""}}})",
           R"({"version":1,"folder":"/p","files":{"a.rs":{"stamp":[0,0],"defs":[["f","function",1,0,"f"]],"scopes":[],"uses":""}}})",
       })
    EXPECT_FALSE(kept_from_json(bad)) << bad;
  EXPECT_TRUE(kept_from_json(R"({"files":{},"extra":[1],"folder":"/elsewhere","version":1})"));
}

struct MapProject {
  testing::TempDir dir;
  fs::path folder = dir.path() / "p";
  fs::path home = dir.path() / "home";
  MapProject() { fs::create_directories(folder); }
  void write(const std::string& rel, const std::string& text) const { testing::write_file(folder / rel, text); }
  fs::path cache_file() const { return home / "code" / "index" / (*folder_key_hex16(folder) + ".json"); }
};

TEST(MapRefresh, ParsesWhatChangedDropsWhatWentAndSavesPrivately) {
  MapProject p;
  p.write("src/a.rs", "fn alpha() {}\n");
  p.write("src/b.py", "def beta():\n    pass\n");
  p.write(".env.local.rs", "fn secret() {}\n");
  p.write("README.md", "# hi\n");
  p.write("min.js", std::string(5000, 'x'));
  p.write("bin.rs", std::string(100, 'a') + '\0' + "fn x() {}\n");
  std::string late_nul;
  for (int i = 0; i < 500; ++i) late_nul += "// a comment line\n";  // the zero byte lies past 8,192
  p.write("late.rs", late_nul + '\0' + "\nfn late() {}\n");
  const auto cache = map_cache_folder(p.home);
  RepoMap map = repo_map_load(p.folder, cache);
  EXPECT_TRUE(map.files.empty());
  RefreshCounts counts = repo_map_refresh(map);
  EXPECT_EQ(counts.parsed, 5u);
  std::vector<std::string> paths;
  for (const auto& [path, tags] : map.files) paths.push_back(path);
  EXPECT_EQ(paths, (std::vector<std::string>{"bin.rs", "late.rs", "min.js", "src/a.rs", "src/b.py"}));
  EXPECT_TRUE(map.files["bin.rs"].outline.defs.empty());
  EXPECT_TRUE(map.files["min.js"].outline.defs.empty());
  EXPECT_EQ(map.files["late.rs"].outline.defs.size(), 1u);
  EXPECT_EQ(map.files["src/a.rs"].outline.defs.at(0).name, "alpha");
  repo_map_save(map);
  EXPECT_FALSE(map.changed);
  struct stat st {};
  ASSERT_EQ(::stat(p.cache_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(p.cache_file().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(testing::read_file(p.cache_file()).starts_with("{\"version\":1,"));

  // A new process: the cache file's entries stand; only what changed is parsed again.
  RepoMap again = repo_map_load(p.folder, cache);
  EXPECT_EQ(again.files, map.files);
  EXPECT_EQ(repo_map_refresh(again).parsed, 0u);
  EXPECT_FALSE(again.changed);
  p.write("src/a.rs", "fn alpha2() {}\n");
  fs::remove(p.folder / "src/b.py");
  p.write(".gitignore", "min.js\n");
  counts = repo_map_refresh(again);
  EXPECT_EQ(counts.parsed, 1u);
  EXPECT_EQ(counts.removed, 2u);
  EXPECT_TRUE(again.changed);
  EXPECT_EQ(again.files["src/a.rs"].outline.defs.at(0).name, "alpha2");
}

TEST(MapRefresh, OtherVersionsAndTheLargestFile) {
  MapProject p;
  p.write("big.rs", std::string(kMapLargestFile - 1, '\n') + "x");
  const auto cache = map_cache_folder(p.home);
  testing::write_file(p.cache_file(), R"({"version":2,"folder":"/x","files":{}})");
  RepoMap map = repo_map_load(p.folder, cache);
  EXPECT_TRUE(map.files.empty());
  repo_map_refresh(map);
  EXPECT_TRUE(map.files.contains("big.rs"));
  repo_map_save(map);
  EXPECT_TRUE(testing::read_file(p.cache_file()).starts_with("{\"version\":1,"));
  p.write("big.rs", std::string(kMapLargestFile, '\n') + "x");
  EXPECT_EQ(repo_map_refresh(map).removed, 1u);
  // Without a home the map lives in memory only.
  RepoMap memory = repo_map_load(p.folder, std::nullopt);
  EXPECT_FALSE(memory.cache_path);
}

TEST(MapStore, KeepsFourMapsTheLatestUsedLast) {
  testing::TempDir dir;
  std::vector<fs::path> folders;
  for (int i = 0; i < 5; ++i) {
    folders.push_back(fs::canonical(dir.path()) / ("p" + std::to_string(i)));
    testing::write_file(folders.back() / "a.rs", "fn f() {}\n");
  }
  repo_map_store_clear();
  for (const fs::path& f : folders) repo_map_use(f, std::nullopt, [](RepoMap& m) { EXPECT_EQ(m.files.size(), 1u); });
  EXPECT_EQ(repo_map_store_folders(), (std::vector<fs::path>{folders[1], folders[2], folders[3], folders[4]}));
  repo_map_use(folders[2], std::nullopt, [](RepoMap&) {});
  EXPECT_EQ(repo_map_store_folders(), (std::vector<fs::path>{folders[1], folders[3], folders[4], folders[2]}));
  // A map kept for another cache folder doesn't serve: it's loaded apart.
  repo_map_use(folders[2], dir.path() / "home" / "code" / "index", [](RepoMap& m) { EXPECT_TRUE(m.cache_path); });
  EXPECT_EQ(repo_map_store_folders().size(), 4u);
  repo_map_store_clear();
}

TEST(MapWalker, NameOrderHiddenFilesIgnoresAndLinks) {
  MapProject p;
  p.write("a/x.rs", "");
  p.write("b.rs", "");
  p.write("B.rs", "");
  p.write("c/y.rs", "");
  p.write(".env.example", "");
  p.write(".github/workflows/ci.yml", "");
  p.write(".gitignore", "build/\n");
  p.write("build/out.rs", "");
  p.write(".git/HEAD", "");
  fs::create_symlink(p.folder / "b.rs", p.folder / "link.rs");
  fs::create_directory_symlink(p.folder / "a", p.folder / "linked");
  EXPECT_EQ(project_walker_build(p.folder, kWalkerLimit),
            (std::vector<std::string>{".env.example", ".github/workflows/ci.yml", ".gitignore", "B.rs", "a/x.rs", "b.rs",
                                      "c/y.rs"}));
  EXPECT_EQ(project_walker_build(p.folder, 2), (std::vector<std::string>{".env.example", ".github/workflows/ci.yml"}));
  EXPECT_TRUE(project_walker_build(p.folder / "missing", kWalkerLimit).empty());
}

// The repository's exclude file counts where ".git" is a folder and where it's a
// file naming the git folder (a linked worktree, whose exclude file is the main one's).
TEST(MapWalker, TheRepositorysExcludeFileCountsInALinkedWorktreeToo) {
  struct Case {
    std::string name;
    std::string git_file;  // the ".git" file's text; empty for a ".git" folder
  };
  testing::TempDir dir;
  dir.write("main/.git/info/exclude", "notes.txt\n");
  dir.write("main/.git/HEAD", "ref: refs/heads/main\n");
  dir.write("main/.git/worktrees/w/commondir", "../..\n");
  dir.write("main/.git/worktrees/w/HEAD", "ref: refs/heads/w\n");
  const std::string gitdir = (dir.path() / "main/.git/worktrees/w").string();
  for (const Case& c : {Case{"main", ""}, Case{"linked", "gitdir: " + gitdir + "\n"},
                        Case{"relative", "gitdir: ../main/.git/worktrees/w\n"}}) {
    SCOPED_TRACE(c.name);
    if (!c.git_file.empty()) dir.write(c.name + "/.git", c.git_file);
    dir.write(c.name + "/a.rs", "");
    dir.write(c.name + "/notes.txt", "");
    EXPECT_EQ(project_walker_build(dir.path() / c.name, kWalkerLimit), std::vector<std::string>{"a.rs"});
  }
}

}  // namespace
}  // namespace tovrin::agent
