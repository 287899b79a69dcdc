// The git root, local rules files git tracks, folder keys and added folders,
// against real folders, links and git repositories.
#include "cli/agent/project/folders.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "testing/git_repo.hpp"
#include "testing/run.hpp"

namespace tovrin::agent {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::ScopedEnv;
using testing::TempDir;

fs::path made(const TempDir& dir, const std::string& rel) {
  fs::create_directories(dir.path() / rel);
  return fs::canonical(dir.path() / rel);
}

TEST(FindGitRoot, StopsAtTheHomeFolderAndFollowsGitFiles) {
  TempDir dir;
  ScopedEnv env;
  const fs::path home = made(dir, "home/p");
  env.set("HOME", home.string());
  const fs::path work = made(dir, "home/p/work");
  const fs::path app = made(dir, "home/p/work/app");
  fs::create_directories(home / ".git");  // the home folder is never a root
  EXPECT_EQ(find_git_root(app), app);
  fs::create_directories(work / ".git");
  EXPECT_EQ(find_git_root(app), work);
  const fs::path linked = made(dir, "home/p/linked");
  std::ofstream(linked / ".git") << "gitdir: elsewhere\n";
  EXPECT_EQ(find_git_root(linked), linked);
  // Without HOME the walk goes on up to the first folder holding .git.
  const fs::path outside = made(dir, "top/a/b");
  fs::create_directories(dir.path() / "top" / ".git");
  env.set("HOME", std::nullopt);
  EXPECT_EQ(find_git_root(outside), fs::canonical(dir.path() / "top"));
  EXPECT_THAT(folders_root_to(fs::canonical(dir.path() / "top"), outside),
              ElementsAre(fs::canonical(dir.path() / "top"), fs::canonical(dir.path() / "top/a"), outside));
  EXPECT_THAT(folders_root_to(app, outside), ElementsAre(outside));
}

TEST(FolderChain, RulesCandidatesAndShownPaths) {
  TempDir dir;
  ScopedEnv env;
  env.set("HOME", made(dir, "home").string());
  const fs::path r = made(dir, "r");
  fs::create_directories(r / ".git");
  const fs::path b = made(dir, "r/a/b");
  testing::write_file(r / "AGENTS.md", "top");
  testing::write_file(r / "CLAUDE.md", "hidden by AGENTS.md");
  testing::write_file(r / "a" / "CLAUDE.md", "middle");
  EXPECT_EQ(folder_chain(r, b), (std::vector<fs::path>{r, r / "a", b}));
  EXPECT_EQ(folder_chain(b, r), (std::vector<fs::path>{r}));  // not under the top: the folder alone
  std::vector<std::string> shown;
  for (const RulesFileCandidate& c : rules_file_candidates(b)) shown.push_back(c.shown);
  EXPECT_EQ(shown, (std::vector<std::string>{"../../AGENTS.md", "../../TOVRIN.md", "../CLAUDE.md", "../TOVRIN.md",
                                             "TOVRIN.md"}));
  EXPECT_EQ(rules_file_candidates(b).front().path, r / "AGENTS.md");
  struct Case {
    fs::path folder, path;
    std::string shown;
  };
  for (const Case& c : std::vector<Case>{{"/r/a/b", "/r/a/c/x.sh", "../c/x.sh"},
                                         {"/r/a/b", "/r/a/b", ""},
                                         {"/r/a/b", "/r/a/b/s/t.md", "s/t.md"},
                                         {"/r/a/b", "/q/x", "../../../q/x"},
                                         {"/r/a/b/", "/r/a/b/x", "x"},
                                         {"/r", std::string("/r/\xff.md"), "\xef\xbf\xbd.md"}})
    EXPECT_EQ(display_path_from_folder(c.folder, c.path), c.shown) << c.folder << " " << c.path;
}

TEST(LocalRules, TrackedFilesGetANoteEachTheRootsFirst) {
  TempDir dir;
  ScopedEnv env;
  env.set("HOME", made(dir, "home").string());
  const fs::path root = made(dir, "repo");
  const fs::path app = made(dir, "repo/app");
  testing::git_init(root);
  std::ofstream(root / "TOVRIN.local.md") << "mine\n";
  std::ofstream(app / "TOVRIN.local.md") << "mine too\n";
  std::ofstream(root / "README") << "hi\n";
  EXPECT_TRUE(local_rules_tracked_notes(app).empty());  // untracked: no note
  EXPECT_EQ(local_rules_files(app).size(), 2u);
  testing::git_commit_all(root, "all");
  const std::string tail =
      " is meant to be yours, but git tracks it, so everyone who clones the project gets it: add it to .gitignore, "
      "and git rm --cached ";
  EXPECT_THAT(local_rules_tracked_notes(app),
              ElementsAre((root / "TOVRIN.local.md").string() + tail + (root / "TOVRIN.local.md").string() +
                              " takes it out of git",
                          "TOVRIN.local.md" + tail + "TOVRIN.local.md takes it out of git"));
  testing::git_in(root, {"rm", "-q", "--cached", "TOVRIN.local.md", "app/TOVRIN.local.md"});
  testing::git_in(root, {"commit", "-q", "-m", "untrack"});
  EXPECT_TRUE(local_rules_tracked_notes(app).empty());
  EXPECT_TRUE(local_rules_tracked_notes(made(dir, "not-a-repo")).empty());
}

TEST(FolderKey, SameFolderSameKeyWorktreesTakeTheMainFolders) {
  TempDir dir;
  const fs::path repo = made(dir, "repo");
  const fs::path sub = made(dir, "repo/src");
  testing::git_init(repo);
  std::ofstream(repo / "a.txt") << "a\n";
  testing::git_commit_all(repo, "one");
  ASSERT_EQ(testing::git_in(repo, {"worktree", "add", "-q", (dir.path() / "wt").string()}).status, 0);
  fs::create_directories(dir.path() / "wt" / "src");
  fs::create_directory_symlink(repo, dir.path() / "link");
  const std::string key = folder_key_hex16(repo).value();
  EXPECT_THAT(key, ::testing::MatchesRegex("[0-9a-f]{16}"));
  EXPECT_EQ(folder_key_hex16(dir.path() / "link").value(), key);
  EXPECT_EQ(folder_key_hex16(sub / "..").value(), key);
  EXPECT_EQ(folder_key_hex16(dir.path() / "wt").value(), key);
  EXPECT_EQ(folder_key_hex16(dir.path() / "wt" / "src").value(), folder_key_hex16(sub).value());
  EXPECT_EQ(main_checkout_path(dir.path() / "wt" / "src"), sub);
  EXPECT_FALSE(main_checkout_path(repo));
  EXPECT_FALSE(folder_key_hex16(dir.path() / "missing"));
}

TEST(AddedFolders, EachRefusalAndTheAcceptedFolder) {
  TempDir dir;
  ScopedEnv env;
  const fs::path home = made(dir, "home");
  env.set("HOME", home.string());
  const fs::path project = made(dir, "home/project");
  made(dir, "home/shared");
  made(dir, "home/.config/gcloud");
  made(dir, "home/keys/.SSH/inner");
  made(dir, "home/quote\"d");
  made(dir, "home/linked-git");
  fs::create_directory_symlink(project, home / "linked-git" / ".git");
  made(dir, "home/real-git/.git");
  std::ofstream(home / "file.txt") << "x";
  const fs::path program_home = made(dir, "home/.tovrin");
  struct Case {
    std::string typed;
    std::string answer;  // "=" and the path when accepted
  };
  const std::string parent_shown = fs::canonical(dir.path()).string();
  const std::vector<Case> cases = {
      {"   ", "--add-dir names a folder, as --add-dir ../shared"},
      {"../shared", "=" + (home / "shared").string()},
      {"~/shared", "=" + (home / "shared").string()},
      {"~", "tovrin code won't add your home folder: name the folder in it you mean"},
      {"~nobody", "~nobody isn't a folder here"},
      {"missing", "missing isn't a folder here"},
      {"../file.txt", "../file.txt isn't a folder"},
      {"/", "tovrin code won't add the top of the disk, /: name the folder you mean"},
      {"../..", parent_shown + " holds your home folder, so tovrin code won't add it: name the folder you mean"},
      {".", "~/project is in the project already: tovrin code reads and changes it as it is"},
      {"~/keys/.SSH/inner", "~/keys/.SSH/inner is where secrets usually live, so tovrin code won't add it"},
      {"~/.config", "~/.config holds ~/.config/gcloud, where secrets usually live, so tovrin code won't add it"},
      {"~/.tovrin", "~/.tovrin is where secrets usually live, so tovrin code won't add it"},
      {"~/quote\"d",
       "~/quote\"d has a character in its path that the sandbox can't name, so tovrin code won't add it"},
      {"~/linked-git",
       "~/linked-git's .git is a link, which the sandbox can't keep read-only, so tovrin code won't add it"},
      {"~/real-git", "=" + (home / "real-git").string()},
  };
  for (const Case& c : cases) {
    auto got = read_rules_check_added_folder(c.typed, project, program_home);
    if (c.answer.starts_with("=")) {
      ASSERT_TRUE(std::holds_alternative<fs::path>(got)) << c.typed << ": " << std::get<std::string>(got);
      EXPECT_EQ(std::get<fs::path>(got), fs::path(c.answer.substr(1))) << c.typed;
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(got)) << c.typed;
      EXPECT_EQ(std::get<std::string>(got), c.answer) << c.typed;
    }
  }
  env.set("HOME", std::nullopt);
  EXPECT_EQ(std::get<std::string>(read_rules_check_added_folder("~", project, std::nullopt)),
            "there's no home folder here");
}

}  // namespace
}  // namespace tovrin::agent
