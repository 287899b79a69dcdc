#include "cli/session/worker/memory_commands.hpp"

#include <gtest/gtest.h>

#include "cli/agent/memory/keep.hpp"
#include "cli/agent/memory/note.hpp"
#include "cli/agent/start/open.hpp"
#include "testing/run.hpp"

namespace tovrin::tui::rozadu {
namespace {

namespace fs = std::filesystem;
namespace memory = agent::memory;

struct Notes {
  testing::TempDir dir;
  memory::MemoryNotes store;
  Notes() {
    fs::create_directories(dir.path() / "proj");
    auto loaded = memory::memory_notes_load(dir.path() / "memory", dir.path() / "proj", false);
    EXPECT_TRUE(loaded);
    store = std::move(*loaded);
  }
  memory::Note& add(memory::NoteKind kind, memory::NoteState state, std::string text, std::string key = "") {
    memory::Note n;
    n.id = store.saved.next_id++;
    n.kind = kind;
    n.state = state;
    n.key = key.empty() ? "k" + std::to_string(n.id) : key;
    n.text = std::move(text);
    store.saved.notes.push_back(n);
    return store.saved.notes.back();
  }
};

TEST(MemoryCommands, TheListShowsKeptThenWaitingMemories) {
  EXPECT_EQ(memory_list_words(nullptr), "memory is off: tovrin code --memory turns it on");
  Notes n;
  n.add(memory::NoteKind::fact, memory::NoteState::deadwood, "forgotten");
  n.add(memory::NoteKind::fact, memory::NoteState::sapwood, "replaced").replaced_ms = 1;
  EXPECT_EQ(memory_list_words(&n.store), "no memories for this project yet");
  n.add(memory::NoteKind::todo, memory::NoteState::proposed, "wait \x1b[31mred");
  n.add(memory::NoteKind::constraint, memory::NoteState::heartwood, "no sleeps");
  memory::Note& rooted = n.add(memory::NoteKind::fact, memory::NoteState::sapwood, "gone file");
  rooted.rooted = {{"gone.rs", "0123"}};
  EXPECT_EQ(memory_list_words(&n.store),
            "memories: 4 don't: no sleeps \u00b7 5 fact: gone file (may be out of date) \u00b7 3 waiting for you: to do: "
            "wait [31mred; /memory keep N or /memory forget N");
}

TEST(MemoryCommands, KeepTakesOnlyWaitingMemoriesAndForgetAny) {
  EXPECT_EQ(memory_keep_or_forget(nullptr, 3, true), std::pair(std::string("there's no memory 3 to change"), false));
  Notes n;
  n.add(memory::NoteKind::fact, memory::NoteState::sapwood, "old", "label");
  n.add(memory::NoteKind::fact, memory::NoteState::proposed, "new", "label");
  EXPECT_EQ(memory_keep_or_forget(&n.store, 1, true).first, "there's no memory 1 to change");
  EXPECT_EQ(memory_keep_or_forget(&n.store, 2, true).first, "memory 2 kept");
  EXPECT_TRUE(n.store.saved.notes[0].replaced_ms);
  EXPECT_EQ(memory_keep_or_forget(&n.store, 1, false).first, "memory 1 forgotten; it can be restored");
  EXPECT_EQ(memory_keep_or_forget(&n.store, 9, false).first, "there's no memory 9 to change");
  // A store that can't be written: the change stays in memory, the answer is a failure.
  testing::write_file(n.dir.path() / "blocker", "a file where the folder would be");
  n.store.path = n.dir.path() / "blocker" / "x.json";
  auto [words, failure] = memory_keep_or_forget(&n.store, 2, false);
  EXPECT_TRUE(failure);
  EXPECT_TRUE(words.starts_with("couldn't change memory 2: ")) << words;
  EXPECT_EQ(n.store.saved.notes[1].state, memory::NoteState::deadwood);
}

TEST(MemoryCommands, RememberAnswersWithTheNumber) {
  EXPECT_EQ(memory_remember_words(nullptr, "x"), "memory is off: tovrin code --memory turns it on");
  Notes n;
  EXPECT_EQ(memory_remember_words(&n.store, "the tests need TZ=UTC"), "remembered as memory 1");
  EXPECT_EQ(memory_remember_words(&n.store, "the tests need TZ=UTC"), "already kept");
}

TEST(MemoryCommands, PromotingPlansTheLinesTheRulesFileGains) {
  Notes n;
  const fs::path project = n.store.project;
  EXPECT_EQ(std::get<std::string>(memory_promote_plan(nullptr, project, 1)),
            "memory is off: tovrin code --memory turns it on");
  n.add(memory::NoteKind::constraint, memory::NoteState::heartwood, "sleep in tests");
  n.add(memory::NoteKind::fact, memory::NoteState::proposed, "waiting");
  for (std::uint64_t id : {2u, 3u})
    EXPECT_EQ(std::get<std::string>(memory_promote_plan(&n.store, project, id)),
              fmt::format("there's no memory {} in use to promote", id));
  auto fresh = std::get<PromotePlan>(memory_promote_plan(&n.store, project, 1));
  EXPECT_EQ(fresh.line, "- don't: sleep in tests");
  EXPECT_TRUE(fresh.new_file);
  EXPECT_EQ(fresh.text,
            "# TOVRIN.md\n\nNotes for coding agents, kept by the people who work here.\n\n- don't: sleep in tests\n");
  ASSERT_EQ(fresh.added.size(), 5u);
  EXPECT_EQ(fresh.added[0].text, "# TOVRIN.md");
  EXPECT_EQ(fresh.added[4].text, "- don't: sleep in tests");
  testing::write_file(project / "TOVRIN.md", "# Ours\n\n- keep it short\n\n\n");
  auto grown = std::get<PromotePlan>(memory_promote_plan(&n.store, project, 1));
  EXPECT_FALSE(grown.new_file);
  EXPECT_EQ(grown.text, "# Ours\n\n- keep it short\n- don't: sleep in tests\n");
  ASSERT_EQ(grown.added.size(), 1u);
  EXPECT_EQ(grown.added[0].text, "- don't: sleep in tests");
  EXPECT_EQ(grown.added[0].marker, '+');
  // A rules file that is there but can't be read is never planned over.
  fs::resize_file(project / "TOVRIN.md", (std::uintmax_t{64} << 20) + 1);
  auto refused = memory_promote_plan(&n.store, project, 1);
  ASSERT_TRUE(std::holds_alternative<std::string>(refused));
  EXPECT_TRUE(std::get<std::string>(refused).starts_with("TOVRIN.md can't be read, so memory 1 wasn't promoted: "))
      << std::get<std::string>(refused);
}

// The write that can't be made is a failure and retires nothing; the one that
// is made says the line and retires the memory.
TEST(MemoryCommands, PromotingWritesTheRulesFileOrSaysWhyNotAsAFailure) {
  Notes n;
  n.add(memory::NoteKind::constraint, memory::NoteState::heartwood, "sleep in tests");
  auto task = agent::turn_open_project(n.store.project, "stub", agent::TaskOptions{}, [](agent::Event) {});
  ASSERT_TRUE(task) << task.error().text();
  task->memory_notes = n.store;
  const PromotePlan plan = std::get<PromotePlan>(memory_promote_plan(&*task->memory_notes, task->folder, 1));
  fs::create_directories(task->folder / "TOVRIN.md");  // a folder where the file would go
  const auto [refused, refused_failed] = memory_promote_write(*task, 1, plan);
  EXPECT_TRUE(refused.starts_with("couldn't write TOVRIN.md: ")) << refused;
  EXPECT_EQ(refused.find("writing "), std::string::npos) << refused;
  EXPECT_TRUE(refused_failed);
  EXPECT_TRUE(memory::note_live(task->memory_notes->saved.notes[0]));
  fs::remove(task->folder / "TOVRIN.md");
  const auto [written, written_failed] = memory_promote_write(*task, 1, plan);
  EXPECT_EQ(written, "TOVRIN.md now says - don't: sleep in tests");
  EXPECT_FALSE(written_failed);
  EXPECT_EQ(testing::read_file(task->folder / "TOVRIN.md"), plan.text);
  EXPECT_FALSE(memory::note_live(task->memory_notes->saved.notes[0]));
}

}  // namespace
}  // namespace tovrin::tui::rozadu
