// /keep against a real worktree and the task's own checkpoint store.
#include "cli/session/worker/keep_background.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/files.hpp"
#include "cli/agent/start/open.hpp"
#include "testing/git_repo.hpp"
#include "testing/run.hpp"

namespace tovrin::tui::rozadu {
namespace {

namespace fs = std::filesystem;

void keep_put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

class KeepBackground : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", (dir_.path() / "home").string());
    env_.set("GIT_CONFIG_NOSYSTEM", "1");
    env_.set("GIT_CONFIG_GLOBAL", "/dev/null");
    testing::git_init(dir_.path() / "home" / "p");
    project_ = fs::canonical(dir_.path() / "home" / "p");
    keep_put(project_ / "a.txt", "a\n");
    keep_put(project_ / "b.txt", "b\n");
    testing::git_commit_all(project_, "first");
    agent::TaskOptions options;
    options.records_folder = dir_.path() / "records";
    options.home_folder = dir_.path() / "home" / ".tovrin";
    auto opened = agent::turn_open_project(project_, "stub", options, [](agent::Event) {});
    ASSERT_TRUE(opened) << opened.error().text();
    task_.emplace(std::move(*opened));
    ASSERT_TRUE(task_->checkpoints.checkpoint_store);
    auto made = agent::worktree_create(dir_.path() / "worktrees", project_, "bg", true, agent::WorktreeKind::task);
    ASSERT_TRUE(made) << made.error().text();
    worktree_ = made->folder;
    auto start = agent::worktree_snapshot(*task_->checkpoints.checkpoint_store, worktree_);
    ASSERT_TRUE(start) << start.error().text();
    start_ = *start;
  }

  BackgroundRecords records(std::optional<std::string> start) {
    BackgroundRecords r;
    r.find = [this, start](std::string_view session) -> std::optional<BackgroundTaskFound> {
      if (session != task_->task_id) return std::nullopt;
      return BackgroundTaskFound{"rec-1", agent::WorktreeTask{"fix", project_, worktree_, start}};
    };
    r.mark_kept = [this](std::string_view id, std::string_view start) { marks_.emplace_back(id, start); };
    return r;
  }

  worker_events::Note keep(const BackgroundRecords& r, bool anyway) {
    auto [in, out] = queue_new<WorkerEvent>();
    auto one = [](agent::TurnState& task, const BackgroundRecords& r, bool anyway,
                  QueueSender<WorkerEvent> in) -> Task<Status> {
      co_await keep_background_changes(task, r, anyway, in);
      co_return Status{};
    };
    EXPECT_TRUE(runtime_->block_on(one(*task_, r, anyway, in)));
    std::vector<worker_events::Note> notes;
    std::optional<WorkerEvent> e;
    while (out.try_receive(e) == Received::Item)
      if (auto* n = std::get_if<worker_events::Note>(&*e)) notes.push_back(*n);
    EXPECT_EQ(notes.size(), 1u);
    return notes.empty() ? worker_events::Note{} : notes[0];
  }

  std::string text_of(const fs::path& p) { return files::read_file(p).value_or("(unreadable)"); }

  testing::TempDir dir_;
  testing::ScopedEnv env_;
  std::unique_ptr<Runtime> runtime_ = Runtime::create().value();
  std::optional<agent::TurnState> task_;
  fs::path project_, worktree_;
  std::string start_;
  std::vector<std::pair<std::string, std::string>> marks_;
};

TEST_F(KeepBackground, ATaskOfTheProjectItselfHasNothingToKeep) {
  const std::string words = "/keep is for a background task's changes, and this task works in the project itself";
  EXPECT_EQ(keep(BackgroundRecords{}, false).text, words);
  BackgroundRecords elsewhere = records(start_);
  elsewhere.find = [](std::string_view) { return std::optional<BackgroundTaskFound>(); };
  EXPECT_EQ(keep(elsewhere, false).text, words);
  task_->checkpoints.checkpoint_store.reset();
  EXPECT_EQ(keep(records(start_), false).text,
            "tovrin code keeps no copies of this task's files here, so its changes can't be laid into the project");
  EXPECT_TRUE(marks_.empty());
}

TEST_F(KeepBackground, FilesThePersonChangedStopTheKeepUntilAnyway) {
  keep_put(worktree_ / "a.txt", "task's a\n");
  keep_put(worktree_ / "b.txt", "task's b\n");
  keep_put(worktree_ / "c.txt", "task's c\n");
  keep_put(project_ / "a.txt", "mine a\n");
  keep_put(project_ / "b.txt", "mine b\n");
  worker_events::Note refused = keep(records(start_), false);
  EXPECT_EQ(refused.text,
            "you changed a.txt, b.txt in the project since it began, so nothing moved: /keep anyway lays its version "
            "over yours");
  EXPECT_EQ(text_of(project_ / "a.txt"), "mine a\n");
  EXPECT_FALSE(fs::exists(project_ / "c.txt"));
  EXPECT_TRUE(marks_.empty());

  EXPECT_EQ(keep(records(start_), true).text,
            "kept: 3 files came into the project, " + project_.string() + ": a.txt, b.txt, c.txt");
  EXPECT_EQ(text_of(project_ / "a.txt"), "task's a\n");
  EXPECT_EQ(text_of(project_ / "c.txt"), "task's c\n");
  ASSERT_EQ(marks_.size(), 1u);
  EXPECT_EQ(marks_[0].first, "rec-1");

  // From the new start only newer changes move; none still marks the record kept.
  const std::string moved = marks_[0].second;
  EXPECT_EQ(keep(records(moved), false).text, "nothing changed since it began, so nothing came into the project");
  EXPECT_EQ(marks_.size(), 2u);
  keep_put(worktree_ / "c.txt", "task's c, again\n");
  EXPECT_EQ(keep(records(moved), false).text, "kept: c.txt came into the project, " + project_.string());
}

TEST_F(KeepBackground, AWorktreeThatIsGoneIsAFailureNotice) {
  fs::remove_all(worktree_);
  worker_events::Note gone = keep(records(start_), false);
  EXPECT_TRUE(gone.is_error);
  EXPECT_EQ(gone.text, "its changes weren't kept: fix's worktree is gone, so there's nothing to keep");
  EXPECT_TRUE(marks_.empty());
}

}  // namespace
}  // namespace tovrin::tui::rozadu
