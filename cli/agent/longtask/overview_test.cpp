// The project's overview: its rules line, the skills' lives, the memories by state and the folder's tasks.
#include "cli/agent/longtask/overview.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "cli/agent/memory/keep.hpp"
#include "testing/run.hpp"

namespace tovrin::agent {
namespace {

namespace fs = std::filesystem;

void ov_put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(ProjectOverview, RulesSkillsMemoryAndTasks) {
  testing::TempDir dir;
  const fs::path p = dir.path() / "proj";
  fs::create_directories(p);
  TurnState bare("t", fs::canonical(p), "m", TaskOptions{}, nullptr);
  std::vector<OverviewSection> empty = project_overview(bare, nullptr);
  ASSERT_EQ(empty.size(), 3u);
  EXPECT_EQ(empty[0], (OverviewSection{"RULES", "nothing written down yet; /init drafts AGENTS.md"}));
  EXPECT_EQ(empty[1], (OverviewSection{"MEMORY", "memory is off: tovrin code --memory keeps memories between tasks"}));
  EXPECT_EQ(empty[2], (OverviewSection{"TASKS", "no tasks here yet"}));

  std::string twelve;
  for (int i = 0; i < 12; ++i) twelve += "line\n";
  ov_put(p / "AGENTS.md", twelve);
  ov_put(p / "TOVRIN.md", "");
  ov_put(p / "docs/adr/0001-a.md", "# A\n");
  ov_put(p / "docs/adr/0002-b.md", "# B\n");
  ov_put(p / "docs/adr/README.md", "x\n");
  TaskOptions options;
  options.home_folder = dir.path() / "home";
  TurnState state("t", fs::canonical(p), "m", options, nullptr);
  state.skills.push_back(Skill{"lint", "Lint the code", p / ".agents/skills/lint"});
  state.memory_notes = memory::memory_notes_load(dir.path() / "home/code/memory", p, false).value();
  ASSERT_TRUE(memory::memory_keep_notes(*state.memory_notes, memory::NoteKind::fact, "a", "one", memory::NoteSource::you,
                                        {}, memory::NoteState::heartwood));
  ASSERT_TRUE(memory::memory_propose_note(*state.memory_notes, memory::NoteKind::fact, "b", "two",
                                          memory::NoteSource::model, {}));
  const std::vector<OverviewSection> full = project_overview(state, nullptr);
  ASSERT_EQ(full.size(), 4u);
  EXPECT_EQ(full[0].text, "AGENTS.md, 12 lines \u00b7 TOVRIN.md, 0 lines \u00b7 2 decision records");
  EXPECT_EQ(full[1], (OverviewSection{"SKILL", "lint: on trial \u00b7 not used yet \u00b7 about 8 tokens a step"}));
  EXPECT_EQ(full[2].text, "1 confirmed \u00b7 0 new \u00b7 1 waiting for you \u00b7 0 unused \u00b7 0 retired");
  EXPECT_EQ(overview_text(full).substr(0, 7), "RULES: ");
}

}  // namespace
}  // namespace tovrin::agent
