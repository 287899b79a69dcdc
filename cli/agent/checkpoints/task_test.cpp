// The task's checkpoints, undo and redo, put-backs and the review's sections,
// against a real git project and a real store.
#include <gtest/gtest.h>

#include <fstream>

#include "cli/agent/attempts/attempts.hpp"
#include "cli/agent/checkpoints/changes.hpp"
#include "cli/agent/checkpoints/task.hpp"
#include "cli/agent/memory/keep.hpp"
#include "cli/agent/run/background.hpp"
#include "cli/agent/skills/use_record.hpp"
#include "cli/agent/turn/memory_turn.hpp"
#include "cli/agent/turn/state.hpp"
#include "cli/agent/turn/waiting.hpp"
#include "testing/agent/loop_test_support.hpp"
#include "testing/run.hpp"

namespace tovrin::agent {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

class TaskCheckpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("HOME", home_.path().c_str(), 1);
    task_new("t1", "p");
  }

  // A task of its own, in a project folder of its own under the work folder.
  void task_new(const std::string& id, const std::string& folder) {
    project_ = work_.path() / folder;
    fs::create_directories(project_);
    TaskOptions options;
    options.records_folder = home_.path() / "sessions";
    state_ = std::make_unique<TurnState>(id, fs::canonical(project_), "stub", options,
                                         [this](Event e) { events_.push_back(std::move(e)); });
    state_->record_file.emplace(record_file_create(home_.path() / "sessions", id).value());
    checkpoint_store_attach(*state_, home_.path());
    ASSERT_TRUE(state_->checkpoints.checkpoint_store);
  }

  // Runs a task of the turn's to its end on the runtime.
  template <class T>
  T run(Task<T> task) {
    if constexpr (std::is_void_v<T>) {
      auto whole = [](Task<void> t) -> Task<Status> {
        co_await std::move(t);
        co_return Status{};
      };
      EXPECT_TRUE(runtime_->block_on(whole(std::move(task))));
    } else {
      auto whole = [](Task<T> t) -> Task<Result<std::optional<T>>> { co_return std::optional<T>(co_await std::move(t)); };
      Result<std::optional<T>> out = runtime_->block_on(whole(std::move(task)));
      EXPECT_TRUE(out && *out);
      return std::move(**out);
    }
  }

  // One turn whose calls write `files` (path, text; an empty text deletes).
  void turn(const std::vector<std::pair<std::string, std::string>>& files) {
    run(turn_checkpoint_make(*state_));
    for (const auto& [path, text] : files) {
      run(checkpoint_before_change(*state_));
      if (text.empty()) fs::remove(project_ / path);
      else put(project_ / path, text);
    }
    run(turn_checkpoint_after(*state_));
    turn_tests_after_edit(*state_);
  }

  std::vector<json::Json> records(std::string_view kind) const {
    std::vector<json::Json> out;
    std::vector<json::Json> lines = read_file_lines(state_->record_file->path()).value();
    for (json::Json& line : lines)
      if (line.value("record", "") == kind) out.push_back(std::move(line));
    return out;
  }

  UndoResult done(const UndoAnswer& a) {
    EXPECT_TRUE(a && std::holds_alternative<UndoResult>(*a)) << (a && a->index() == 1 ? std::get<1>(*a) : "");
    return a && a->index() == 0 ? std::get<UndoResult>(*a) : UndoResult{};
  }

  std::string snap() { return checkpoint_snapshot_tree(*state_->checkpoints.checkpoint_store).value(); }

  std::unique_ptr<Runtime> runtime_ = Runtime::create({.io_threads = 1, .blocking_threads = 2}).value();
  TempDir home_;
  TempDir work_;
  fs::path project_ = work_.path() / "p";
  std::vector<Event> events_;
  std::unique_ptr<TurnState> state_;
};

TEST_F(TaskCheckpointTest, UndoPutsATurnBackByteForByteAndRedoBringsItAgain) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(char(i));
  put(project_ / "keep.bin", bytes);
  put(project_ / "old.txt", "old\n");
  turn({{"keep.bin", "changed"}, {"new.txt", "new\n"}, {"old.txt", ""}});
  ASSERT_EQ(records("checkpoint").size(), 1u);
  EXPECT_FALSE(records("checkpoint")[0].contains("background"));

  const std::uint64_t changes = state_->change_count;
  UndoResult undone = done(run(turn_undo(*state_, false)));
  EXPECT_EQ(state_->change_count, changes + 1) << "files put back count as a change of the project";
  EXPECT_EQ(undone.restored, (std::vector<std::string>{"keep.bin", "new.txt", "old.txt"}));
  EXPECT_EQ(testing::read_file(project_ / "keep.bin"), bytes);
  EXPECT_EQ(testing::read_file(project_ / "old.txt"), "old\n");
  EXPECT_FALSE(fs::exists(project_ / "new.txt"));
  EXPECT_EQ(state_->note, "(The person undid your last turn: keep.bin, new.txt, old.txt are back as they were.)");
  EXPECT_EQ(records("undo").at(0)["restored"].size(), 3u);

  done(run(turn_redo(*state_)));
  EXPECT_EQ(state_->change_count, changes + 2);
  EXPECT_EQ(testing::read_file(project_ / "keep.bin"), "changed");
  EXPECT_EQ(testing::read_file(project_ / "new.txt"), "new\n");
  EXPECT_FALSE(fs::exists(project_ / "old.txt"));
  EXPECT_FALSE(state_->note);
  EXPECT_FALSE(run(turn_redo(*state_)));  // nothing left to redo
}

TEST_F(TaskCheckpointTest, TwoUndosThenTwoRedosGoThroughTheTurnsInOrder) {
  put(project_ / "a.txt", "0");
  turn({{"a.txt", "1"}});
  turn({{"a.txt", "2"}});
  done(run(turn_undo(*state_, false)));
  EXPECT_EQ(state_->note, "(The person undid your last turn: a.txt is back as they were.)");
  done(run(turn_undo(*state_, false)));
  EXPECT_EQ(testing::read_file(project_ / "a.txt"), "0");
  EXPECT_FALSE(run(turn_undo(*state_, false)));
  done(run(turn_redo(*state_)));
  EXPECT_EQ(testing::read_file(project_ / "a.txt"), "1");
  done(run(turn_redo(*state_)));
  EXPECT_EQ(testing::read_file(project_ / "a.txt"), "2");
  EXPECT_EQ(state_->checkpoints.undo_stack.size(), state_->checkpoints.note_ids.size());
}

// A snapshot that fails before a change is a note, never the call's failure:
// the step keeps no checkpoint, and the next change tries again.
TEST_F(TaskCheckpointTest, AFailedSnapshotBeforeAChangeIsANote) {
  put(project_ / "a.txt", "one");
  const fs::path kept = state_->checkpoints.checkpoint_store->store;
  state_->checkpoints.checkpoint_store->store = home_.path() / "no-such-store.git";
  run(checkpoint_before_change(*state_));
  EXPECT_FALSE(state_->checkpoints.turn_before_tree.has_value());
  const std::vector<std::string> notes = test::note_texts(events_);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].rfind("info: no checkpoint before this change: ", 0), 0u) << notes[0];
  state_->checkpoints.checkpoint_store->store = kept;
  run(checkpoint_before_change(*state_));
  EXPECT_TRUE(state_->checkpoints.turn_before_tree.has_value());
  EXPECT_EQ(state_->checkpoints.change_count, 2u);
}

TEST_F(TaskCheckpointTest, TurnsThatChangeNothingKeepNoCheckpoint) {
  put(project_ / "a.txt", "same");
  turn({});                       // read only: no "before" tree at all
  turn({{"a.txt", "same"}});      // wrote the same bytes: the same tree
  EXPECT_TRUE(records("checkpoint").empty());
  EXPECT_TRUE(state_->checkpoints.undo_stack.empty());
  EXPECT_FALSE(run(turn_undo(*state_, false)));
}

TEST_F(TaskCheckpointTest, AnEditSinceTheTurnStopsUndoUnlessAnyway) {
  put(project_ / "a.txt", "start");
  turn({{"a.txt", "turn"}});
  put(project_ / "a.txt", "person");
  UndoResult stopped = done(run(turn_undo(*state_, false)));
  EXPECT_TRUE(stopped.restored.empty());
  EXPECT_EQ(stopped.changed_since, std::vector<std::string>{"a.txt"});
  EXPECT_EQ(testing::read_file(project_ / "a.txt"), "person");
  EXPECT_EQ(state_->checkpoints.undo_stack.size(), 1u);
  EXPECT_FALSE(state_->note);
  done(run(turn_undo(*state_, true)));
  EXPECT_EQ(testing::read_file(project_ / "a.txt"), "start");
}

TEST_F(TaskCheckpointTest, BackgroundChangesBecomeAChangeOfTheirOwnWithItOrThem) {
  struct Case {
    std::vector<std::string> files;
    std::string note;
  } cases[] = {
      {{"one.txt"}, "info: background commands changed one.txt since tovrin code last answered; /undo puts it back"},
      {{"a.txt", "b.txt"},
       "info: background commands changed a.txt, b.txt since tovrin code last answered; /undo puts them back"},
  };
  for (const Case& c : cases) {
    events_.clear();
    state_->checkpoints.pending_tree = snap();
    for (const std::string& f : c.files) put(project_ / f, "made " + c.note);
    auto now = run(checkpoint_background_changes(*state_));
    ASSERT_TRUE(now);
    EXPECT_EQ(test::note_texts(events_), std::vector<std::string>{c.note});
    EXPECT_FALSE(state_->checkpoints.pending_tree);  // nothing runs in the background: the watch ends
    EXPECT_TRUE(state_->checkpoints.background_checkpoints.contains(*now));
  }
  EXPECT_EQ(records("checkpoint").size(), 2u);
  EXPECT_EQ(records("checkpoint")[1]["background"], true);

  // Undoing the last one says it was the background's.
  state_->checkpoints.pending_tree.reset();
  events_.clear();
  done(run(turn_undo(*state_, false)));
  EXPECT_EQ(state_->note,
            "(The person undid what background commands changed since your last answer: a.txt, b.txt are back as they "
            "were.)");
  EXPECT_EQ(test::note_texts(events_),
            std::vector<std::string>{"info: that undid what background commands changed since tovrin code last "
                                     "answered: a.txt, b.txt; if one of those was your own change, /redo brings it "
                                     "back"});
}

TEST_F(TaskCheckpointTest, TheWaitingCheckKeepsWhatBackgroundCommandsChangedOnceTheyEnd) {
  using namespace std::chrono_literals;
  struct Case {
    std::vector<std::string> files;
    std::vector<std::string> notes;
  } cases[] = {
      {{"a.txt", "b.txt"},
       {"info: background commands changed a.txt, b.txt since tovrin code last answered; /undo puts them back"}},
      {{"one.txt"}, {"info: background commands changed one.txt since tovrin code last answered; /undo puts it back"}},
      {{}, {}},
  };
  std::size_t kept = 0;
  for (const Case& c : cases) {
    const std::string id =
        state_->background->add_if_room({"make watch", std::nullopt, Clock::now(), 1800s, "", false, Watch<StopRequest>{}})
            .value();
    // The turn ends while the command runs: the files are watched from here.
    run(turn_checkpoint_make(*state_));
    run(turn_checkpoint_after(*state_));
    ASSERT_TRUE(state_->checkpoints.pending_tree);
    for (const std::string& f : c.files) put(project_ / f, "made by " + id);
    // Still running: the waiting check takes nothing yet.
    EXPECT_FALSE(run(turn_notify_waiting(*state_)));
    EXPECT_TRUE(state_->checkpoints.pending_tree);
    state_->background->background_record_end(id, EndReason::Exited, 0, 1.0);
    events_.clear();
    EXPECT_TRUE(run(turn_notify_waiting(*state_)));
    // Kept at once, with no next turn: a session closed now still has it.
    if (!c.files.empty()) ++kept;
    ASSERT_EQ(records("checkpoint").size(), kept) << id;
    if (!c.files.empty()) {
      EXPECT_EQ(records("checkpoint").back()["background"], true);
    }
    EXPECT_EQ(state_->checkpoints.undo_stack.size(), kept);
    EXPECT_EQ(test::note_texts(events_), c.notes);
    EXPECT_FALSE(state_->checkpoints.pending_tree);
  }
}

TEST_F(TaskCheckpointTest, NoWatchOrNothingChangedTakesNoCheckpoint) {
  EXPECT_FALSE(run(checkpoint_background_changes(*state_)));
  state_->checkpoints.pending_tree = snap();
  put(project_ / "gone.txt", "x");
  fs::remove(project_ / "gone.txt");  // made and removed before the look
  EXPECT_TRUE(run(checkpoint_background_changes(*state_)));
  EXPECT_FALSE(state_->checkpoints.pending_tree);
  EXPECT_TRUE(records("checkpoint").empty());
  EXPECT_TRUE(events_.empty());
}

TEST_F(TaskCheckpointTest, PuttingOnePathBackIsAChangeUndoCanTakeBack) {
  put(project_ / "a.txt", "first");
  turn({{"a.txt", "second"}});
  const CheckpointPair change = state_->checkpoints.undo_stack.back();
  auto refused = run(checkpoint_restore(*state_, "a.txt", change.after, "before this task"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "that isn't a point this task's changes start from");

  auto put_back = run(checkpoint_restore(*state_, "a.txt", change.before, "before this task"));
  ASSERT_TRUE(put_back);
  EXPECT_TRUE(put_back->second);
  EXPECT_EQ(testing::read_file(project_ / "a.txt"), "first");
  const std::uint64_t count = state_->checkpoints.change_count;
  auto again = run(checkpoint_restore(*state_, "a.txt", change.before, "before one of their messages"));
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->second);  // already as the point has it
  EXPECT_EQ(state_->checkpoints.change_count, count + 1);
  EXPECT_EQ(records("checkpoint").back()["put_back"], "a.txt");
  EXPECT_EQ(state_->note, "(The person put back a.txt as it was before this task, from the review.)");

  events_.clear();
  done(run(turn_undo(*state_, false)));
  EXPECT_EQ(testing::read_file(project_ / "a.txt"), "second");
  EXPECT_EQ(state_->note, "(The person undid putting back a.txt: it is as your changes left it again.)");
  EXPECT_EQ(test::note_texts(events_),
            std::vector<std::string>{"info: that undid putting back a.txt: it's as it was before you put it back"});
}

// While a background command runs between turns, the person's own put-backs
// (the review's, /undo's, /redo's) are theirs: what the background changed
// before one is caught as the background's, once, and the next look finds
// nothing more to give the background commands.
TEST_F(TaskCheckpointTest, PutBacksWhileBackgroundCommandsRunAreNotTakenForTheirs) {
  using namespace std::chrono_literals;
  enum class How { Review, Undo, Redo };
  const std::string by_background =
      "info: background commands changed b.txt since tovrin code last answered; /undo puts it back";
  struct Case {
    How how;
    std::string folder;
    std::string a_after;  // a.txt once the person's put-back is done
  } cases[] = {
      {How::Review, "review", "first"},
      {How::Undo, "undo", "second"},  // the undo takes back the background's change first
      {How::Redo, "redo", "second"},
  };
  for (const Case& c : cases) {
    task_new(c.folder, c.folder);
    const std::string id =
        state_->background->add_if_room({"make watch", std::nullopt, Clock::now(), 1800s, "", false, Watch<StopRequest>{}})
            .value();
    put(project_ / "a.txt", "first");
    turn({{"a.txt", "second"}});
    ASSERT_TRUE(state_->checkpoints.pending_tree) << c.folder;
    const CheckpointPair change = state_->checkpoints.undo_stack.back();
    if (c.how == How::Redo) done(run(turn_undo(*state_, false)));
    put(project_ / "b.txt", "made by " + id);  // the background command's own change
    events_.clear();
    if (c.how == How::Review) ASSERT_TRUE(run(checkpoint_restore(*state_, "a.txt", change.before, "before this task")));
    if (c.how == How::Undo) done(run(turn_undo(*state_, false)));
    if (c.how == How::Redo) done(run(turn_redo(*state_)));
    EXPECT_EQ(testing::read_file(project_ / "a.txt"), c.a_after) << c.folder;

    run(turn_checkpoint_make(*state_));  // the person's next message
    std::size_t background_notes = 0;
    for (const std::string& note : test::note_texts(events_)) {
      EXPECT_EQ(note.find("background commands changed a.txt"), std::string::npos) << c.folder << ": " << note;
      background_notes += note == by_background;
    }
    EXPECT_EQ(background_notes, 1u) << c.folder;
    std::size_t background_records = 0;
    for (const json::Json& r : records("checkpoint")) background_records += r.contains("background");
    EXPECT_EQ(background_records, 1u) << c.folder;
    state_->background->background_record_end(id, EndReason::Exited, 0, 1.0);
  }
}

// Going back to a message, and to an earlier attempt, puts the files back on
// the person's word too: while a background command runs, the next message
// doesn't tell that put-back as the command's change.
TEST_F(TaskCheckpointTest, GoingBackWhileBackgroundCommandsRunIsntTakenForTheirs) {
  using namespace std::chrono_literals;
  task_new("back", "back");
  const std::string id =
      state_->background->add_if_room({"make watch", std::nullopt, Clock::now(), 1800s, "", false, Watch<StopRequest>{}})
          .value();
  put(project_ / "a.txt", "first");
  state_->marks.push_back(MessageMark{"first", checkpoint_snapshot_tree(*state_->checkpoints.checkpoint_store).value(), 0, 0});
  turn({{"a.txt", "second"}});
  ASSERT_TRUE(state_->checkpoints.pending_tree);
  auto no_background_note = [this](const std::string& after) {
    events_.clear();
    run(turn_checkpoint_make(*state_));  // the person's next message
    for (const std::string& note : test::note_texts(events_))
      EXPECT_EQ(note.find("background commands changed"), std::string::npos) << after << ": " << note;
  };
  ASSERT_TRUE(attempts_rewind(*state_, 1, true, true, 0));
  EXPECT_EQ(testing::read_file(project_ / "a.txt"), "first");
  no_background_note("back to message 1");
  ASSERT_TRUE(attempts_go_back(*state_, 1));
  EXPECT_EQ(testing::read_file(project_ / "a.txt"), "second");
  no_background_note("back to attempt 1");
  state_->background->background_record_end(id, EndReason::Exited, 0, 1.0);
}

TEST_F(TaskCheckpointTest, FilesBackToAMessageAndTheMarksOfFilesAndCounts) {
  put(project_ / "a.txt", "one");
  run(turn_checkpoint_make(*state_));
  state_->marks.push_back(MessageMark{"first", state_->checkpoints.message_tree, 0, 0});
  put(project_ / "a.txt", "two");
  auto back = run(checkpoint_files_back(*state_, 0));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, std::vector<std::string>{"a.txt"});
  EXPECT_EQ(testing::read_file(project_ / "a.txt"), "one");
  EXPECT_TRUE(run(checkpoint_files_back(*state_, 1))->empty());
  auto past = run(checkpoint_files_back(*state_, 3));
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().text(), "the files before message 3 weren't kept, so they can't go back");

  // With a store, equal files give equal marks; without one the count decides.
  FilesMark first = run(turn_files_mark(*state_));
  put(project_ / "a.txt", "three");
  put(project_ / "a.txt", "one");
  EXPECT_EQ(run(turn_files_mark(*state_)), first);
  state_->checkpoints.checkpoint_store.reset();
  FilesMark counted = run(turn_files_mark(*state_));
  EXPECT_EQ(run(turn_files_mark(*state_)), counted);
  run(checkpoint_before_change(*state_));
  EXPECT_NE(run(turn_files_mark(*state_)), counted);
}

TEST_F(TaskCheckpointTest, ChangedPathsWriteNothingWhenOneFileMovedOn) {
  put(project_ / "a.txt", "a0");
  put(project_ / "b.txt", "b0");
  const std::string target = snap();
  put(project_ / "a.txt", "a1");
  put(project_ / "b.txt", "b1");
  const std::string current = snap();
  put(project_ / "b.txt", "b2");
  auto put_back = checkpoint_changed_paths(*state_->checkpoints.checkpoint_store, target, current, false);
  ASSERT_TRUE(put_back);
  EXPECT_EQ(put_back->changed, std::vector<std::string>{"b.txt"});
  EXPECT_TRUE(put_back->written.empty());
  EXPECT_EQ(testing::read_file(project_ / "a.txt"), "a1");
}

// A path there on disk that can't be read (a folder now) counts as an empty
// file, and the delete of a path the target lacks may fail without ending the
// putting back.
TEST_F(TaskCheckpointTest, ChangedPathsReadTheUnreadableAsEmptyAndPassOverAFailedDelete) {
  put(project_ / "a.txt", "a0");
  const std::string target = snap();
  put(project_ / "a.txt", "a1");
  put(project_ / "d", "");
  const std::string current = snap();
  std::filesystem::remove(project_ / "d");
  put(project_ / "d" / "inner.txt", "kept");
  auto put_back = checkpoint_changed_paths(*state_->checkpoints.checkpoint_store, target, current, false);
  ASSERT_TRUE(put_back) << put_back.error().text();
  EXPECT_TRUE(put_back->changed.empty());
  EXPECT_EQ(put_back->written, (std::vector<std::string>{"a.txt", "d"}));
  EXPECT_EQ(testing::read_file(project_ / "a.txt"), "a0");
  EXPECT_EQ(testing::read_file(project_ / "d" / "inner.txt"), "kept");
}

TEST_F(TaskCheckpointTest, ReviewSectionsByTurnAndForTheWholeTask) {
  put(project_ / "a.txt", "0\n");
  turn_record(*state_, "message", json::Json{{"text", "make it one"}});
  turn({{"a.txt", "1\n"}});
  turn_record(*state_, "message", json::Json{{"text", "back again"}});
  turn({{"a.txt", "0\n"}});
  state_->messages.push_back(json::Json{{"role", "assistant"}, {"content", "All done.\n\nBoth turns are in."}});
  state_->kept.reviewed = {{"a.txt", "id"}};
  auto sections = run(review_changed_files(*state_));
  ASSERT_TRUE(sections && *sections);
  const auto& s = (*sections)->sections;
  ASSERT_EQ(s.size(), 3u);
  EXPECT_TRUE(s[0].files.empty());  // changed and changed back: nothing for the whole task
  EXPECT_EQ(s[0].message, "All done.");
  EXPECT_EQ(s[1].turn, 1u);
  EXPECT_EQ(s[1].message, "make it one");
  ASSERT_EQ(s[1].files.size(), 1u);
  ASSERT_EQ(s[1].files[0].hunks.size(), 1u);
  EXPECT_EQ(s[1].files[0].hunks[0].lines, (std::vector<ReviewLine>{{1, std::nullopt, "0", '-'}, {std::nullopt, 1, "1", '+'}}));
  EXPECT_EQ(s[1].files[0].mark, LaterMark::PutBack);  // the next turn put it back as it was
  EXPECT_EQ(s[2].turn, 2u);
  EXPECT_EQ((*sections)->reviewed, (std::map<std::string, std::string>{{"a.txt", "id"}}));
}

TEST_F(TaskCheckpointTest, ReviewOfOneTurnIsTheWholeTaskToo) {
  put(project_ / "a.txt", "0\n");
  turn_record(*state_, "message", json::Json{{"text", "make it one"}});
  turn({{"a.txt", "1\n"}, {"b.txt", "new\n"}});
  state_->messages.push_back(json::Json{{"role", "assistant"}, {"content", "Made it."}});
  auto sections = run(review_changed_files(*state_));
  ASSERT_TRUE(sections && *sections);
  const auto& s = (*sections)->sections;
  ASSERT_EQ(s.size(), 2u);
  EXPECT_FALSE(s[0].has_turn);
  EXPECT_EQ(s[0].message, "Made it.");
  EXPECT_EQ(s[0].before, s[1].before);
  ASSERT_EQ(s[0].files.size(), 2u);
  EXPECT_EQ(s[0].files[1].path, "b.txt");
  EXPECT_EQ(s[0].files[1].status, 'A');
  EXPECT_TRUE(s[1].has_turn);
  EXPECT_EQ(s[1].message, "make it one");
}

TEST(ReviewTurns, MessagesRewindsAndJoinedMessages) {
  auto line = [](std::string text) { return json::Json::parse(text); };
  auto turns = review_turns_by_checkpoint({
      line(R"({"record":"checkpoint","after":"t0"})"),
      line(R"({"record":"message","text":"one"})"),
      line(R"({"record":"message","text":"two"})"),
      line(R"({"record":"message","text":"three"})"),
      line(R"({"record":"checkpoint","after":"t3"})"),
      line(R"({"record":"rewind","to":2})"),
      line(R"({"record":"message","text":"again"})"),
      line(R"({"record":"message","text":"joined","joined":true})"),
      line(R"({"record":"checkpoint","after":"t2","background":true})"),
      line(R"({"record":"checkpoint","after":7})"),
  });
  ASSERT_EQ(turns.size(), 3u);
  EXPECT_FALSE(turns["t0"].has_turn);
  EXPECT_EQ(turns["t3"].turn, 3u);
  EXPECT_EQ(turns["t2"].turn, 2u);
  EXPECT_EQ(turns["t2"].message, "again");
  EXPECT_TRUE(turns["t2"].background);
}

}  // namespace
}  // namespace tovrin::agent

namespace tovrin::agent {
namespace {

// The memory notes a task was given, through the turns' ends and undos.
class TurnMemoryTest : public TaskCheckpointTest {
 protected:
  void SetUp() override {
    TaskCheckpointTest::SetUp();
    state_->memory_notes = memory::memory_notes_load(home_.path() / "code" / "memory", project_, false).value();
  }
  std::uint64_t kept(const std::string& key, const std::string& text) {
    return memory::memory_keep_notes(*state_->memory_notes, memory::NoteKind::fact, key, text,
                                     memory::NoteSource::you, {}, memory::NoteState::sapwood)
        .value();
  }
  // One turn that changed a file, was given `notes` and ran `runs`; its end as the finish runs it.
  void turn_with(const std::vector<std::uint64_t>& notes, std::vector<CheckedRun> runs, const std::string& text) {
    run(turn_checkpoint_make(*state_));
    run(checkpoint_before_change(*state_));
    put(project_ / "a.txt", text);
    for (std::uint64_t id : notes) state_->notes_used.push_back(std::to_string(id));
    run(turn_checkpoint_after(*state_));
    state_->tests.checked_runs = std::move(runs);
    turn_tests_after_edit(*state_);
    state_->tests.checked_runs.clear();
  }
  const memory::Note& note(std::uint64_t id) {
    return *memory::memory_note_find(state_->memory_notes->saved.notes, id);
  }
  // The saved file, as the next task would read it.
  std::vector<memory::Note> saved() {
    return memory::memory_notes_load(home_.path() / "code" / "memory", project_, false).value().saved.notes;
  }
  std::vector<MemoryProposal> told() {
    std::vector<MemoryProposal> out;
    for (const Event& e : events_)
      if (const auto* m = std::get_if<events::Memory>(&e)) out.insert(out.end(), m->proposed.begin(), m->proposed.end());
    return out;
  }
};

TEST_F(TurnMemoryTest, PassingTurnsPromoteANoteAndUndoneTurnsSetOneAside) {
  const std::uint64_t helps = kept("build", "the build is make all");
  const std::uint64_t hurts = kept("layout", "sources live in lib");
  const CheckedRun check{"make check", true, true};
  turn_with({helps}, {check}, "1");
  EXPECT_EQ(note(helps).helped, 1u);
  EXPECT_EQ(note(helps).state, memory::NoteState::sapwood);
  turn_with({helps}, {check}, "2");
  EXPECT_EQ(note(helps).state, memory::NoteState::heartwood);
  // Two turns given the other note, then undone: it hurt twice and is set aside.
  turn_with({hurts}, {}, "3");
  turn_with({hurts}, {}, "4");
  EXPECT_EQ(note(hurts).used_ms, std::nullopt);  // untested turns count neither way
  EXPECT_EQ(state_->checkpoints.note_ids.size(), state_->checkpoints.undo_stack.size());
  done(run(turn_undo(*state_, false)));
  EXPECT_EQ(note(hurts).hurt, 1u);
  EXPECT_EQ(note(hurts).state, memory::NoteState::sapwood);
  done(run(turn_undo(*state_, false)));
  EXPECT_EQ(note(hurts).state, memory::NoteState::dormant);
  EXPECT_EQ(note(helps).hurt, 0u);  // the undone turns weren't given it
  const auto text = memory::memory_notes_text(*state_->memory_notes, memory::kNotesBudgetTokens).value();
  EXPECT_EQ(text.find("sources live in lib"), std::string::npos);
  EXPECT_NE(text.find("the build is make all"), std::string::npos);
  const std::vector<memory::Note> file = saved();
  ASSERT_EQ(file.size(), 3u);  // the two notes and the proposed test command
  EXPECT_EQ(file[0].state, memory::NoteState::heartwood);
  EXPECT_EQ(file[1].state, memory::NoteState::dormant);
}

TEST_F(TurnMemoryTest, TheTurnProposesItsPassingTestAndWhatNotToRun) {
  state_->refused_commands = {"rm -rf build"};
  turn_with({}, {{"make check", true, true}, {"npm test", false, true, "exit code 127, 0.0 s\nsh: 1: npm: not found\n"},
                 {"make lint", false, false, "exit code 2, 0.1 s\nlint failed\n"}},
            "1");
  const std::vector<MemoryProposal> proposals = told();
  ASSERT_EQ(proposals.size(), 3u);
  EXPECT_EQ(proposals[0].kind, "command");
  EXPECT_EQ(proposals[0].text, "make check");
  EXPECT_EQ(proposals[1].kind, "don't");
  EXPECT_EQ(proposals[1].text, "rm -rf build");
  EXPECT_EQ(proposals[2].text, "npm test");
  const std::vector<memory::Note> file = saved();
  ASSERT_EQ(file.size(), 3u);
  const auto& [test, refused, missing] = std::tie(file[0], file[1], file[2]);
  EXPECT_EQ(test.key, "test");
  EXPECT_EQ(test.source, memory::NoteSource::seen);
  EXPECT_EQ(refused.key, "no: rm -rf build");
  EXPECT_EQ(refused.source, memory::NoteSource::you);
  EXPECT_EQ(missing.key, "no: npm test");
  EXPECT_EQ(missing.kind, memory::NoteKind::constraint);
  EXPECT_EQ(missing.source, memory::NoteSource::seen);
  for (const memory::Note& n : file) EXPECT_EQ(n.state, memory::NoteState::proposed);
  EXPECT_TRUE(state_->refused_commands.empty());
  // The same turn again proposes nothing new and tells nothing.
  events_.clear();
  state_->refused_commands = {"rm -rf build"};
  turn_with({}, {{"make check", true, true}}, "2");
  EXPECT_TRUE(told().empty());
  EXPECT_EQ(saved().size(), 3u);
}

TEST_F(TurnMemoryTest, ThePersonsWordsWithANoAreProposedAsTheirDont) {
  state_->no_reasons = {"use the cache, not the network"};
  turn_with({}, {}, "1");
  const std::vector<MemoryProposal> proposals = told();
  ASSERT_EQ(proposals.size(), 1u);
  EXPECT_EQ(proposals[0].kind, "don't");
  EXPECT_EQ(proposals[0].text, "use the cache, not the network");
  const std::vector<memory::Note> file = saved();
  ASSERT_EQ(file.size(), 1u);
  EXPECT_EQ(file[0].key, "no: use the cache, not the network");
  EXPECT_EQ(file[0].source, memory::NoteSource::you);
  EXPECT_TRUE(state_->no_reasons.empty());
}

TEST_F(TurnMemoryTest, UndoingATurnShowsTheCardOfEachSkillItUsed) {
  state_->options.home_folder = home_.path();
  turn_with({}, {}, "1");
  const std::string after = state_->checkpoints.undo_stack.back().after;
  ASSERT_TRUE(skills_use_change(home_.path(), project_, [&](SkillsUse& record) {
    skills_use_life_update(record, "deploy", SkillUseEntry{1, "t1", "read", std::nullopt, "", after});
    skills_use_life_update(record, "deploy", SkillUseEntry{2, "t1", "ran", std::nullopt, "", after});
    skills_use_life_update(record, "lint", SkillUseEntry{3, "t1", "read", std::nullopt, "", "elsewhere"});
  }));
  events_.clear();
  done(run(turn_undo(*state_, false)));
  std::vector<events::Skill> cards;
  for (const Event& e : events_)
    if (const auto* s = std::get_if<events::Skill>(&e)) cards.push_back(*s);
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0], (events::Skill{"deploy", "against", "you undid it", {}, {}}));
}

}  // namespace
}  // namespace tovrin::agent
