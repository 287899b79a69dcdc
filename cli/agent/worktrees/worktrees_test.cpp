// A task's own worktrees against real git repositories: where they go, their
// names, what a list holds, making one on a branch or detached, removing one
// only beneath the root, whether one holds work, and keeping its work.
#include "cli/agent/worktrees/worktrees.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include <cstdlib>
#include <fstream>
#include <functional>

#include "base/files.hpp"
#include "testing/git_repo.hpp"
#include "testing/run.hpp"

namespace tovrin::agent {
namespace {
namespace fs = std::filesystem;
using testing::git_commit_all;
using testing::git_in;
using testing::TempDir;

void put_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

std::string text_of(const fs::path& p) { return files::read_file(p).value_or("(unreadable)"); }

// The variables a test sets, put back as they were when it ends.
class EnvKept {
 public:
  explicit EnvKept(std::vector<std::string> names) {
    for (std::string& n : names) {
      const char* v = std::getenv(n.c_str());
      kept_.push_back({n, v ? std::optional<std::string>(v) : std::nullopt});
    }
  }
  ~EnvKept() {
    for (const auto& [n, v] : kept_) v ? (void)::setenv(n.c_str(), v->c_str(), 1) : (void)::unsetenv(n.c_str());
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> kept_;
};

class WorktreesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    testing::git_init(dir_.path() / "project");
    project_ = fs::canonical(dir_.path() / "project");
    put_text(project_ / "a.txt", "a\n");
    put_text(project_ / "b.txt", "b\n");
    git_commit_all(project_, "first");
    root_ = dir_.path() / "worktrees";
  }
  std::string head() const { return std::string(trim_white_space(git_in(project_, {"rev-parse", "HEAD"}).out)); }

  TempDir dir_;
  fs::path project_, root_;
};

TEST(WorktreesRoot, EachPlaceIsTakenOnlyWhenSetAndNotEmpty) {
  EnvKept kept({"TOVRIN_WORKTREES", "XDG_DATA_HOME", "HOME"});
  struct Case {
    const char *own, *xdg, *home;
    std::optional<fs::path> root;
  };
  const Case cases[] = {
      {"/w", "/x", "/h", fs::path("/w")},
      {"", "/x", "/h", fs::path("/x/tovrin/worktrees")},
      {"", "", "/h", fs::path("/h/.local/share/tovrin/worktrees")},
      {nullptr, nullptr, "/h", fs::path("/h/.local/share/tovrin/worktrees")},
      {"", "", "", std::nullopt},
      {nullptr, nullptr, nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    for (auto [name, value] : {std::pair{"TOVRIN_WORKTREES", c.own}, {"XDG_DATA_HOME", c.xdg}, {"HOME", c.home}})
      value ? (void)::setenv(name, value, 1) : (void)::unsetenv(name);
    EXPECT_EQ(worktrees_root(), c.root) << (c.own ? c.own : "-") << " " << (c.xdg ? c.xdg : "-");
  }
}

TEST(WorktreeNames, FolderLabelsAndNamesFollowTheirRules) {
  EXPECT_EQ(worktree_folder_label("/home/me/my app (2)"), "my-app--2-");
  EXPECT_EQ(worktree_folder_label("/home/me/\xC3\xBF"), "-");
  EXPECT_EQ(worktree_folder_label("/home/me/Caf\xC3\xA9.v2_x"), "Caf-.v2_x");
  EXPECT_EQ(worktree_folder_label("/"), "project");
  for (const std::string& ok : std::vector<std::string>{"a", "task-1", "v1.2_x", std::string(60, 'n')})
    EXPECT_EQ(worktree_name_refusal(ok), std::nullopt) << ok;
  for (const std::string& bad :
       std::vector<std::string>{"", std::string(61, 'n'), "-x", ".x", "x.lock", "a..b", "a/b", "a b", "\xC3\xBC", "a\nb"})
    EXPECT_NE(worktree_name_refusal(bad), std::nullopt) << bad;
  EXPECT_EQ(*worktree_name_refusal("a\"b"),
            "a worktree's name is letters, digits, dots, dashes and underscores, up to 60, starting with a letter or "
            "digit: \"a\\\"b\" isn't");
  // Every control is escaped, DEL and the C1 ones too, so the refusal can reach a terminal.
  const std::pair<std::string, std::string> escaped[] = {
      {"a\x1b[2Jb", "\"a\\u{1b}[2Jb\""}, {"a\x7f", "\"a\\u{7f}\""}, {"a\xC2\x9b" "1m", "\"a\\u{9b}1m\""}};
  for (const auto& [name, shown] : escaped) {
    const std::optional<std::string> refusal = worktree_name_refusal(name);
    ASSERT_TRUE(refusal) << shown;
    EXPECT_TRUE(refusal->ends_with(": " + shown + " isn't")) << *refusal;
  }
}

TEST(WorktreeNotes, TheNoteIsReadStrictlyAndWrittenInItsOrder) {
  const WorktreeNote note{"/p", "w", WorktreeKind::attempt, "abc", 42};
  EXPECT_EQ(worktree_note_text(note),
            "{\n  \"project\": \"/p\",\n  \"name\": \"w\",\n  \"kind\": \"attempt\",\n  \"base\": \"abc\",\n  "
            "\"owner\": 42\n}");
  auto back = worktree_note_parse(worktree_note_text(note) + "\n  ");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->owner, 42);
  EXPECT_EQ(back->kind, WorktreeKind::attempt);
  auto no_owner = worktree_note_parse(R"({"project":"/p","name":"w","kind":"task","base":"b","more":1})");
  ASSERT_TRUE(no_owner);
  EXPECT_EQ(no_owner->owner, std::nullopt);
  // A repeated key, or a key the note doesn't name nested past the reader's
  // limit, makes the note unreadable: the worktree is none of this program's.
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  for (const std::string& bad : {std::string(R"({"project":"/p","name":"w","kind":"task"})"),
                                std::string(R"({"project":"/p","name":"w","kind":"other","base":"b"})"),
                                std::string(R"({"project":"/p","name":"w","kind":"task","base":"b"} x)"),
                                std::string(R"({"project":"/p","name":"w","kind":"task","base":"b","name":"v"})"),
                                R"({"project":"/p","name":"w","kind":"task","base":"b","more":)" + deep + "}",
                                std::string("[]"), std::string()})
    EXPECT_FALSE(worktree_note_parse(bad)) << bad.substr(0, 80);
}

TEST(WorktreeGit, AGitThatCantStartSaysTheSystemsWords) {
  TempDir dir;
  const char* was = std::getenv("PATH");
  const std::string kept = was ? was : "";
  ::setenv("PATH", dir.path().c_str(), 1);  // a folder with no git in it
  auto run = git_output(dir.path(), {"status"});
  ::setenv("PATH", kept.c_str(), 1);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().text(), std::string("running git: ") + std::strerror(ENOENT));
}

TEST_F(WorktreesTest, AProjectWithoutACommitOrOutsideGitIsRefusedBeforeAnyFolderIsMade) {
  const fs::path empty = dir_.path() / "empty";
  testing::git_init(empty);
  auto made = worktree_create(root_, empty, "w", false, WorktreeKind::task);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().text(), fs::canonical(empty).string() +
                                     " has no commit yet: worktrees start from one (git commit makes the first)");
  EXPECT_FALSE(fs::exists(root_));
  const fs::path plain = dir_.path() / "plain";
  fs::create_directories(plain);
  auto refused = worktree_check_repo(plain);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            plain.string() + " isn't a git repository: worktrees need one (git init, then a first commit)");
}

TEST_F(WorktreesTest, AWorktreeOnItsBranchIsListedFoundAndMadeFromInsideOnlyBesideIt) {
  auto made = worktree_create(root_, project_, "w", false, WorktreeKind::task);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(made->branch, "tovrin/w");
  EXPECT_EQ(made->base, head());
  EXPECT_EQ(made->folder, fs::canonical(*worktree_project_dir(root_, project_) / "w"));
  EXPECT_EQ(worktree_main_folder(made->folder), project_);
  EXPECT_EQ(worktree_main_folder(project_), std::nullopt);
  // A worktree git made without our note, and the main work tree, are not ours.
  git_in(project_, {"worktree", "add", "-q", "--detach", (dir_.path() / "theirs").string()});
  // Asked from inside our worktree, the new one goes beside it.
  auto second = worktree_create(root_, made->folder, "v", true, WorktreeKind::attempt);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->folder.parent_path(), made->folder.parent_path());
  EXPECT_EQ(second->branch, std::nullopt);
  auto listed = worktree_list(made->folder);
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->size(), 2u);  // in the order git lists them
  for (const Worktree& w : *listed) {
    EXPECT_EQ(w.kind, w.name == "v" ? WorktreeKind::attempt : WorktreeKind::task) << w.name;
    EXPECT_EQ(w.project, project_);
  }
  EXPECT_NE((*listed)[0].name, (*listed)[1].name);
  auto note = worktree_note_read(*worktree_linked_gitdir(second->folder));
  ASSERT_TRUE(note);
  EXPECT_EQ(note->owner, static_cast<long long>(::getpid()));
  auto found = worktree_find(project_, "v");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->folder, second->folder);
  EXPECT_FALSE(*worktree_find(project_, "theirs"));
  auto again = worktree_create(root_, project_, "w", false, WorktreeKind::task);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "a worktree named w is there already, at " +
                                      (*worktree_project_dir(root_, project_) / "w").string());
}

TEST_F(WorktreesTest, AnExistingBranchIsCheckedOutAndFreeNamesSkipWhatIsTaken) {
  git_in(project_, {"branch", "tovrin/old"});
  put_text(project_ / "a.txt", "a2\n");
  git_commit_all(project_, "second");
  auto made = worktree_create(root_, project_, "old", false, WorktreeKind::task);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(made->base, std::string(trim_white_space(git_in(project_, {"rev-parse", "tovrin/old"}).out)));
  EXPECT_NE(made->base, head());
  EXPECT_EQ(text_of(made->folder / "a.txt"), "a\n");
  // task-1 is a folder git doesn't know, task-2 a branch without a worktree.
  fs::create_directories(*worktree_project_dir(root_, project_) / "task-1");
  git_in(project_, {"branch", "tovrin/task-2"});
  EXPECT_EQ(worktree_free_name(root_, project_).value_or("?"), "task-3");
}

TEST_F(WorktreesTest, ADetachedWorktreeHoldsTheProjectsUncommittedFiles) {
  put_text(project_ / "a.txt", "changed\n");
  put_text(project_ / "new/n.txt", "new\n");
  fs::remove(project_ / "b.txt");
  put_text(project_ / ".gitignore", "ignored.txt\n");
  put_text(project_ / "ignored.txt", "secret-ish\n");
  fs::create_symlink("a.txt", project_ / "link");
  auto made = worktree_create(root_, project_, "d", true, WorktreeKind::task);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(text_of(made->folder / "a.txt"), "changed\n");
  EXPECT_EQ(text_of(made->folder / "new/n.txt"), "new\n");
  EXPECT_FALSE(fs::exists(made->folder / "b.txt"));
  EXPECT_FALSE(fs::exists(made->folder / "ignored.txt"));
  EXPECT_EQ(fs::read_symlink(made->folder / "link"), "a.txt");
  // The branch-made worktree starts from the commit alone.
  auto branch = worktree_create(root_, project_, "b", false, WorktreeKind::task);
  ASSERT_TRUE(branch);
  EXPECT_EQ(text_of(branch->folder / "a.txt"), "a\n");
  EXPECT_TRUE(fs::exists(branch->folder / "b.txt"));
}

TEST_F(WorktreesTest, WorkIsWhatIsUncommittedOrCommittedSinceTheBase) {
  auto made = worktree_create(root_, project_, "w", false, WorktreeKind::task);
  ASSERT_TRUE(made);
  EXPECT_FALSE(worktree_has_work(*made));
  put_text(made->folder / "c.txt", "c\n");
  EXPECT_TRUE(worktree_has_work(*made));
  git_commit_all(made->folder, "in the worktree");
  EXPECT_EQ(git_in(made->folder, {"status", "--porcelain"}).out, "");
  EXPECT_TRUE(worktree_has_work(*made));
  Worktree gone = *made;
  gone.folder = dir_.path() / "nowhere";
  EXPECT_TRUE(worktree_has_work(gone));
}

TEST_F(WorktreesTest, RemovalTakesOnlyAFolderBeneathTheRootAndTheBranchOnlyWhereItStarted) {
  auto kept = worktree_create(root_, project_, "kept", false, WorktreeKind::task);
  auto plain = worktree_create(root_, project_, "plain", false, WorktreeKind::task);
  ASSERT_TRUE(kept && plain);
  put_text(kept->folder / "c.txt", "c\n");
  git_commit_all(kept->folder, "work");
  ASSERT_TRUE(worktree_remove(root_, *kept));
  ASSERT_TRUE(worktree_remove(root_, *plain));
  EXPECT_FALSE(fs::exists(kept->folder));
  EXPECT_FALSE(fs::exists(plain->folder));
  // The branch that moved keeps the work; the one that didn't goes.
  EXPECT_EQ(git_in(project_, {"branch", "--list", "tovrin/*"}).out, "  tovrin/kept\n");

  // A worktree reached through a link, or outside the root, is left alone.
  auto linked = worktree_create(root_, project_, "linked", false, WorktreeKind::task);
  ASSERT_TRUE(linked);
  const fs::path link_root = dir_.path() / "link-root";
  fs::create_directory_symlink(root_, link_root);
  Worktree through = *linked;
  through.folder = link_root / linked->folder.lexically_relative(fs::canonical(root_));
  const fs::path other_root = dir_.path() / "other";
  fs::create_directories(other_root);
  for (auto [root, w] : {std::pair{fs::canonical(root_), through}, {other_root, *linked}}) {
    auto refused = worktree_remove(root, w);
    ASSERT_FALSE(refused) << w.folder;
    EXPECT_NE(refused.error().text().find("so it stays"), std::string::npos);
    EXPECT_TRUE(fs::exists(linked->folder / "a.txt"));
  }
}

TEST_F(WorktreesTest, AWorktreeGitWontRemoveIsDeletedAndPrunedAllTheSame) {
  struct Case {
    std::string name;
    std::function<void(const Worktree&)> spoil;
    bool forgotten;  // git's list no longer holds it (a locked one stays listed)
  } cases[] = {
      {"broken", [](const Worktree& w) { fs::remove(w.folder / ".git"); }, true},
      {"locked", [this](const Worktree& w) { git_in(project_, {"worktree", "lock", w.folder.string()}); }, false},
  };
  for (const Case& c : cases) {
    auto made = worktree_create(root_, project_, c.name, false, WorktreeKind::task);
    ASSERT_TRUE(made) << c.name;
    put_text(made->folder / "big.txt", "a whole copy\n");
    c.spoil(*made);
    ASSERT_TRUE(worktree_remove(root_, *made)) << c.name;
    EXPECT_FALSE(fs::exists(made->folder)) << c.name;
    const std::string listed = git_in(project_, {"worktree", "list", "--porcelain"}).out;
    EXPECT_EQ(listed.find(made->folder.filename().string()) == std::string::npos, c.forgotten) << listed;
  }
}

TEST_F(WorktreesTest, KeepingLaysTheTasksFilesIntoTheProjectUnlessThePersonChangedThem) {
  auto made = worktree_create(root_, project_, "w", true, WorktreeKind::task);
  ASSERT_TRUE(made);
  const fs::path stores = dir_.path() / "snapshots";
  auto store = checkpoint_store_open(stores, project_);
  ASSERT_TRUE(store) << store.error().text();
  auto start = worktree_snapshot(*store, made->folder);
  ASSERT_TRUE(start) << start.error().text();
  const WorktreeTask task{"fix-it", project_, made->folder, *start};

  put_text(made->folder / "a.txt", "from the task\n");
  put_text(made->folder / "new.txt", "new\n");
  fs::remove(made->folder / "b.txt");
  auto changed = worktree_changed_files(task, stores);
  ASSERT_TRUE(changed) << changed.error().text();
  EXPECT_EQ(*changed, (std::vector<std::string>{"a.txt", "b.txt", "new.txt"}));

  put_text(project_ / "a.txt", "the person's\n");
  auto refused = worktree_keep_changes(task, stores, false);
  ASSERT_TRUE(refused) << refused.error().text();
  EXPECT_FALSE(refused->kept);
  EXPECT_EQ(refused->paths, std::vector<std::string>{"a.txt"});
  EXPECT_EQ(text_of(project_ / "a.txt"), "the person's\n");
  EXPECT_TRUE(fs::exists(project_ / "b.txt"));
  EXPECT_FALSE(fs::exists(project_ / "new.txt"));

  auto kept = worktree_keep_changes(task, stores, true);
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_TRUE(kept->kept);
  EXPECT_EQ(kept->paths, (std::vector<std::string>{"a.txt", "b.txt", "new.txt"}));
  EXPECT_FALSE(kept->tree.empty());
  EXPECT_EQ(text_of(project_ / "a.txt"), "from the task\n");
  EXPECT_EQ(text_of(project_ / "new.txt"), "new\n");
  EXPECT_FALSE(fs::exists(project_ / "b.txt"));
  EXPECT_EQ(text_of(made->folder / "a.txt"), "from the task\n");

  // Nothing moved since the new start: nothing to lay.
  const WorktreeTask later{"fix-it", project_, made->folder, kept->tree};
  auto none = worktree_keep_changes(later, stores, false);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->kept);
  EXPECT_TRUE(none->paths.empty());

  const WorktreeTask unstarted{"fix-it", project_, made->folder, std::nullopt};
  EXPECT_EQ(worktree_keep_changes(unstarted, stores, false).error().text(),
            "tovrin didn't record where its worktree began");
  const WorktreeTask gone{"fix-it", project_, dir_.path() / "gone", *start};
  EXPECT_EQ(worktree_keep_changes(gone, stores, false).error().text(),
            "fix-it's worktree is gone, so there's nothing to keep");
  auto nothing = worktree_changed_files(gone, stores);
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());
}

}  // namespace
}  // namespace tovrin::agent
