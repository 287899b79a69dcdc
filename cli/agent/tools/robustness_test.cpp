// Readers of model-written text take any input: random texts built from the
// characters that matter to each reader never crash or hang them.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <random>

#include <gtest/gtest.h>

#include "cli/agent/tools/edit.hpp"
#include "cli/agent/tools/matchers.hpp"
#include "cli/agent/tools/patch.hpp"
#include "cli/agent/tools/repair.hpp"
#include "cli/agent/tools/shell.hpp"
#include "cli/agent/tools/walk.hpp"
#include "testing/run.hpp"

namespace tovrin::tools {
namespace {

std::string random_text(std::mt19937& rng, std::string_view alphabet, std::size_t max_len) {
  std::uniform_int_distribution<std::size_t> len(0, max_len), pick(0, alphabet.size() - 1);
  std::string s;
  for (std::size_t n = len(rng); n > 0; --n) s += alphabet[pick(rng)];
  return s;
}

TEST(Robustness, ReadersTakeAnyText) {
  std::mt19937 rng(7);
  const std::string shell_chars = "ab =;|&<>'\"\\$`(){}[]*?#~\n\t-0123";
  const std::string json_chars = "{}[]\"':,\\ntfTFN_ab01 \n\x01";
  const std::string patch_chars = "*+- @\nab\t\r";
  const std::string text_chars = "ab \n\t\\\"'{}\xE2\x80\x9C";
  for (int i = 0; i < 3000; ++i) {
    read_shell_commands(random_text(rng, shell_chars, 60));
    rm_never_run_check(random_text(rng, shell_chars, 60), "/w", "/home/u", 0);
    repair_json_arguments(random_text(rng, json_chars, 60));
    balanced_json_end(random_text(rng, json_chars, 40));
    std::string body = random_text(rng, patch_chars, 80);
    auto ops = parse_patch("*** Begin Patch\n*** Update File: f\n" + body + "\n*** End Patch");
    if (auto* list = std::get_if<std::vector<PatchOp>>(&ops))
      for (const auto& op : *list)
        if (auto* up = std::get_if<PatchUpdate>(&op)) apply_hunks(random_text(rng, patch_chars, 60), up->hunks);
    std::string file = random_text(rng, text_chars, 80), old = random_text(rng, text_chars, 20);
    for (int s = 0; s < 8; ++s) find_loose_matches(s, file, old);
    if (!old.empty() && old != "x") (void)edit_replace(file, old, "x", i % 2 == 0, file.find("\r\n") != std::string::npos);
    gitignore_glob_match(random_text(rng, "*?[]!\\/ab", 12), random_text(rng, "ab/[]", 12));
  }
  SUCCEED();
}

// Many "*" and "**/" against a path they nearly match: plain backtracking
// tries exponentially many splits and never ends; the answers stay exact.
TEST(GlobMatch, RunsOfStarsAgainstALongPathEnd) {
  std::string pattern;
  for (int i = 0; i < 24; ++i) pattern += "**/*a*/";
  pattern += "z";
  const std::string near(60, 'a');
  std::string path;
  for (int i = 0; i < 30; ++i) path += "aa/";
  EXPECT_FALSE(gitignore_glob_match(pattern, path + "y"));
  EXPECT_FALSE(gitignore_glob_match("*a*a*a*a*a*a*a*a*a*a*a*b", near));
  EXPECT_TRUE(gitignore_glob_match("*a*a*a*a*a*a*a*a*a*a*a*a", near));
  EXPECT_TRUE(gitignore_glob_match("**/*a*/**/z", path + "z"));
  EXPECT_TRUE(gitignore_glob_match("a/**/b", "a/x/y/b"));
  EXPECT_FALSE(gitignore_glob_match("a/*/b", "a/x/y/b"));
}

// A named pipe in place of an ignore file must not stop the walk waiting for a
// writer; the rules of real ignore files beside it still apply.
TEST(WalkIgnoreFiles, NamedPipesAndFoldersInTheirPlaceAreSkipped) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("walk-fifo-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "sub" / ".ignore");
  ASSERT_EQ(::mkfifo((root / ".gitignore").c_str(), 0600), 0);
  std::ofstream(root / "sub" / ".gitignore") << "skipped.txt\n";
  std::ofstream(root / "sub" / "skipped.txt") << "x";
  std::ofstream(root / "sub" / "kept.txt") << "x";
  WalkOptions options;
  options.global_excludes = root / "no-such-excludes";
  options.read_parent_ignores = false;
  std::vector<std::string> seen;
  walk(root, options, [&](const WalkEntry& e) {
    if (!e.is_dir) seen.push_back(fs::relative(e.path, root).string());
  });
  fs::remove_all(root);
  EXPECT_NE(std::find(seen.begin(), seen.end(), "sub/kept.txt"), seen.end());
  EXPECT_EQ(std::find(seen.begin(), seen.end(), "sub/skipped.txt"), seen.end());
}

// The walks' entry filters: a folder is kept out by its name or by the marker file it
// holds; anything that isn't a folder itself (a link to one too) is gone into.
TEST(WalkEntryFilters, HeavyFoldersByNameOrMarkerAndGitByName) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("walk-filters-" + std::to_string(::getpid()));
  fs::remove_all(root);
  for (const char* d : {"src", "node_modules", ".git", "venv", "cache", "held-by-link", "markers-as-folders/pyvenv.cfg"})
    fs::create_directories(root / d);
  std::ofstream(root / "venv" / "pyvenv.cfg") << "home = /usr/bin\n";
  std::ofstream(root / "cache" / "CACHEDIR.TAG") << "Signature: 8a477f597d28d172789f06886806bc55\n";
  fs::create_symlink(root / "nowhere", root / "held-by-link" / "CACHEDIR.TAG");
  std::ofstream(root / "file.txt") << "x";
  std::ofstream(root / "a-file-named-node_modules") << "x";
  fs::create_symlink(root / "venv", root / "link-to-venv");
  struct Case {
    const char* name;
    bool heavy_enters;
    bool git_enters;
  } cases[] = {
      {"src", true, true},
      {"node_modules", false, true},
      {".git", false, false},
      {"venv", false, true},
      {"cache", false, true},
      {"held-by-link", false, true},
      {"markers-as-folders", false, true},
      {"file.txt", true, true},
      {"a-file-named-node_modules", true, true},
      {"link-to-venv", true, true},
  };
  for (const Case& c : cases) {
    const fs::directory_entry entry(root / c.name);
    EXPECT_EQ(walk_skips_heavy_dirs(entry), c.heavy_enters) << c.name;
    EXPECT_EQ(walk_skips_git(entry), c.git_enters) << c.name;
  }
  fs::remove_all(root);
}

// The global excludes file as git names it: core.excludesFile read as git reads a
// config value, the last one holding.
TEST(WalkGlobalExcludes, ExcludesFileValueAsGitReadsIt) {
  struct Case {
    const char* config;
    std::optional<std::string> value;
  } cases[] = {
      {"[core]\n\texcludesfile = ~/.gitignore_global\n", "~/.gitignore_global"},
      {"[Core]\n  ExcludesFile=\"/tmp/my ignores\"  # mine\n", "/tmp/my ignores"},
      {"[core]\r\nexcludesFile = /a ; old\r\n[core]\nexcludesFile = /b\n", "/b"},
      {"[core] excludesfile = /same/line\n", "/same/line"},
      {"[core]\nexcludesfile = \"/q\\\"uote\"\n", "/q\"uote"},
      {"[core]\nexcludesfile =\n", ""},
      {"[core \"x\"]\nexcludesfile = /no\n[user]\nexcludesfile = /no\n", std::nullopt},
      {"[core]\neditor = vi\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(git_config_excludes_file(c.config), c.value) << c.config;
}

TEST(WalkGlobalExcludes, HomeConfigOverGitsOwnFolderThenTheDefault) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("walk-excludes-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "home");
  fs::create_directories(root / "xdg" / "git");
  tovrin::testing::ScopedEnv env;
  env.set("HOME", (root / "home").string());
  env.set("XDG_CONFIG_HOME", (root / "xdg").string());
  EXPECT_EQ(global_git_excludes(), root / "xdg" / "git" / "ignore");
  std::ofstream(root / "xdg" / "git" / "config") << "[core]\n\texcludesFile = ~/from-xdg\n";
  EXPECT_EQ(global_git_excludes(), root / "home" / "from-xdg");
  std::ofstream(root / "home" / ".gitconfig") << "[user]\n\tname = x\n";
  EXPECT_EQ(global_git_excludes(), root / "home" / "from-xdg");
  std::ofstream(root / "home" / ".gitconfig") << "[core]\n\texcludesFile = /from/home\n";
  EXPECT_EQ(global_git_excludes(), fs::path("/from/home"));
  env.set("XDG_CONFIG_HOME", std::nullopt);
  fs::create_directories(root / "home" / ".config" / "git");
  std::ofstream(root / "home" / ".gitconfig") << "";
  std::ofstream(root / "home" / ".config" / "git" / "config") << "[core]\nexcludesfile = \"\"\n";
  EXPECT_EQ(global_git_excludes(), std::nullopt);
  fs::remove_all(root);
}

}  // namespace
}  // namespace tovrin::tools
