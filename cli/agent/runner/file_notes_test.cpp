#include "cli/agent/runner/file_notes.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "cli/agent/memory/keep.hpp"
#include "cli/agent/runner/gate.hpp"
#include "testing/run.hpp"

namespace tovrin::agent::runner {
namespace {

using tovrin::json::Json;
namespace fs = std::filesystem;

memory::Note fence(std::uint64_t id, std::string rooted, std::string text = "don't touch it") {
  memory::Note n;
  n.id = id;
  n.kind = memory::NoteKind::constraint;
  n.source = memory::NoteSource::you;
  n.state = memory::NoteState::heartwood;
  n.text = std::move(text);
  n.rooted = {{std::move(rooted), "0"}};
  return n;
}

TEST(FileNotes, GeneratedPaths) {
  const std::pair<std::string, bool> cases[] = {
      {"node_modules/x/index.js", true}, {"target/debug/app", true}, {"Cargo.lock", true},
      {"a/b/package-lock.json", true},   {"m.pyc", true},            {".pyc", true},   {"pyc", false},
      {"src/build.rs", false},           {"builder/x", false},       {"py/__pycache__/m", true},
  };
  for (const auto& [path, made] : cases) EXPECT_EQ(path_is_generated(path), made) << path;
}

// A command's written files are the added and modified ones: a deleted file,
// a file turned into a link and a build product are not offered as its work.
TEST(FileNotes, CommandWrittenPathsAreTheAddedAndModifiedOnes) {
  const std::vector<CheckpointChangedFile> changed = {
      {"src/a.rs", 'A'}, {"gone.rs", 'D'}, {"out/report.txt", 'M'}, {"link", 'T'},
      {"Cargo.lock", 'M'}, {"node_modules/x/index.js", 'A'}, {"docs/b.md", 'M'},
  };
  EXPECT_EQ(command_written_paths(changed), (std::vector<std::string>{"src/a.rs", "out/report.txt", "docs/b.md"}));
  EXPECT_TRUE(command_written_paths({}).empty());
}

TEST(FileNotes, OnlyThePersonsKeptDontNotesFencePathsOff) {
  memory::MemoryNotes store;
  memory::Note proposed = fence(1, "a.rs");
  proposed.state = memory::NoteState::proposed;
  memory::Note replaced = fence(2, "a.rs");
  replaced.replaced_ms = 5;
  memory::Note fact = fence(3, "a.rs");
  fact.kind = memory::NoteKind::fact;
  memory::Note agents = fence(4, "a.rs");
  agents.source = memory::NoteSource::agent;
  memory::Note group = fence(5, "b.rs", "the group's");
  group.grove = true;
  store.saved.notes = {proposed, replaced, fact, agents, group, fence(6, "a.rs", "mine"), fence(7, "app/[slug]/page.tsx", "made")};
  const struct {
    std::string path;
    bool flag;
    std::optional<std::uint64_t> id;
  } cases[] = {
      {"a.rs", false, 6},
      {"b.rs", false, 5},
      {"b.rs", true, std::nullopt},
      // A real file whose name holds glob characters fences itself off and nothing it would match.
      {"app/[slug]/page.tsx", false, 7},
      {"app/s/page.tsx", false, std::nullopt},
      {"app/l/page.tsx", false, std::nullopt},
      {"src/a.rs", false, std::nullopt},
  };
  for (const auto& c : cases) {
    store.flag = c.flag;
    const memory::Note* found = constraint_note_for_path(store, c.path);
    EXPECT_EQ(found ? std::optional<std::uint64_t>(found->id) : std::nullopt, c.id) << c.path;
  }
  store.flag = false;
  // At the gate: before the mode's own rules, in every mode, leading "./" stripped.
  testing::TempDir dir;
  tools::ToolContext files;
  files.project = fs::canonical(dir.path());
  for (TaskMode mode : {TaskMode::plan, TaskMode::ask, TaskMode::go}) {
    GateInput in{mode, true, true, &files, std::nullopt};
    in.notes = &store;
    GateDecision d = tool_gate_check(in, "write", Json{{"path", "././a.rs"}, {"content", "x"}}, "");
    EXPECT_EQ(d.kind, GateDecision::Kind::Refuse);
    EXPECT_EQ(d.text, "not allowed by your notes: mine");
    const std::string patch = "*** Begin Patch\n*** Update File: ./app/[slug]/page.tsx\n@@\n-a\n+b\n*** End Patch\n";
    d = tool_gate_check(in, "apply_patch", Json{{"input", patch}}, "");
    EXPECT_EQ(d.text, "not allowed by your notes: made");
    EXPECT_NE(tool_gate_check(in, "write", Json{{"path", "c.rs"}}, "").text.rfind("not allowed by your notes", 0), 0u);
    EXPECT_NE(tool_gate_check(in, "write", Json{{"path", "app/s/page.tsx"}}, "").text.rfind("not allowed by your notes", 0),
              0u);
  }
  GateInput none{TaskMode::go, true, true, &files, std::nullopt};
  EXPECT_EQ(tool_gate_check(none, "write", Json{{"path", "a.rs"}}, "").kind, GateDecision::Kind::Run);
}

TEST(FileNotes, AFilesNotesFollowItsResultOnceEachAndFiveInATask) {
  testing::TempDir dir;
  const fs::path project = fs::canonical(dir.path());
  TurnState state("t", project, "m", TaskOptions{}, nullptr);
  EXPECT_EQ(read_notes_text(state, Json{{"path", "a.rs"}}), "");  // no notes kept
  state.memory_notes.emplace();
  memory::MemoryNotes& store = *state.memory_notes;
  store.project = project;
  for (std::uint64_t i = 1; i <= 7; ++i) {
    const std::string name = "f" + std::to_string(i) + ".rs";
    dir.write(name, "v1");
    memory::Note n = fence(i, name, std::string(400, 'a' + static_cast<char>(i)));
    n.kind = memory::NoteKind::fact;
    n.rooted = {{name, *memory::file_content_digest(project / name)}};
    store.saved.notes.push_back(n);
  }
  dir.write("f2.rs", "changed");
  const std::string text = read_notes_text(state, Json{{"paths", {"./f1.rs", "f1.rs", "f2.rs"}}});
  EXPECT_EQ(text, "\n(A note from earlier sessions about f1.rs; it may be out of date: fact: " + std::string(320, 'b') +
                      ")");
  dir.write("f2.rs", "v1");  // changed back: shown again
  EXPECT_NE(read_notes_text(state, Json{{"path", "f2.rs"}}).find("about f2.rs"), std::string::npos);
  for (const char* name : {"f3.rs", "f4.rs", "f5.rs"}) EXPECT_FALSE(read_notes_text(state, Json{{"path", name}}).empty());
  EXPECT_EQ(read_notes_text(state, Json{{"path", "f6.rs"}}), "");  // the sixth never shows
  EXPECT_EQ(state.file_notes_order, (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
}

}  // namespace
}  // namespace tovrin::agent::runner
