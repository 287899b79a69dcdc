// The helper kinds listing (/helpers): its title, each kind's two lines, the
// note without kinds, and text from an agent's file made visible.
#include "cli/session/helper_lists.hpp"

#include <gtest/gtest.h>

#include "testing/session_replay.hpp"

namespace tovrin::tui::rozadu {
namespace {

AgentEntry agent_entry(std::string name, std::string origin, std::string description, bool files, bool commands,
                       std::optional<std::string> model) {
  AgentEntry a;
  a.name = std::move(name);
  a.origin = std::move(origin);
  a.description = std::move(description);
  a.changes_files = files;
  a.runs_commands = commands;
  a.model = std::move(model);
  return a;
}

TEST(HelpersListing, EachKindItsDoingsAndModelAndTheTextOfItsFileMadeVisible) {
  tovrin::testing::SessionReplay s;
  s.state.agents_data.entries = {
      agent_entry("tester", "this project's", "writes\u200b tests", false, true, std::string("inherit")),
      agent_entry("fixer", "yours", "fixes \x1b[31mbugs", true, true, std::string(" small-model ")),
  };
  helpers_list_text(s.state);
  ASSERT_FALSE(s.state.transcript.empty());
  const auto* item = std::get_if<InfoSheet>(&s.state.transcript.back());
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->label, "HELPERS");
  EXPECT_EQ(item->text, "2 kinds of helper of your own");
  const std::vector<std::pair<std::string, bool>> want = {
      {"tester (this project's): writes\u2039U+200B\u203a tests", false},
      {"  looks and runs commands \u00b7 this task's model", true},
      {"fixer (yours): fixes [31mbugs", false},
      {"  looks, changes files and runs commands \u00b7 its own model, small-model, where this task reaches it", true},
      {"/helper KIND JOB starts one; /agents makes, edits or removes one", true},
  };
  EXPECT_EQ(item->lines, want);

  tovrin::testing::SessionReplay none;
  helpers_list_text(none.state);
  ASSERT_FALSE(none.state.transcript.empty());
  const auto* note = std::get_if<DimNoteItem>(&none.state.transcript.back());
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(note->text,
            "/helper JOB starts a helper of your own; /agents makes an agent of yours, kept in .agents/agents/ in a "
            "project (or Claude Code's .claude/agents/), or ~/.tovrin/agents/");
}

// A kind runs on the task's model when its file says so in any case, as the
// helper starter reads it; both listings must say the same of it.
TEST(HelpersListing, InheritInAnyCaseIsTheTasksModel) {
  struct Case {
    std::optional<std::string> model;
    bool own;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false}, {std::string(""), false},        {std::string("inherit"), false},
      {std::string("Inherit "), false}, {std::string(" INHERIT"), false}, {std::string("inherited"), true},
  };
  for (const Case& c : cases) {
    const std::string shown = c.model.value_or("(none)");
    tovrin::testing::SessionReplay s;
    s.state.agents_data.entries = {agent_entry("looker", "yours", "looks", false, false, c.model)};
    helpers_list_text(s.state);
    const auto* item = std::get_if<InfoSheet>(&s.state.transcript.back());
    ASSERT_NE(item, nullptr) << shown;
    ASSERT_GE(item->lines.size(), 2u) << shown;
    const std::string listed = agents_list_lines(s.state.agents_data).at(1);
    if (c.own) {
      EXPECT_EQ(item->lines[1].first, "  looks only \u00b7 its own model, inherited, where this task reaches it") << shown;
      EXPECT_NE(listed.find("its own model: inherited"), std::string::npos) << shown << ": " << listed;
    } else {
      EXPECT_EQ(item->lines[1].first, "  looks only \u00b7 this task's model") << shown;
      EXPECT_NE(listed.find("looks only \u00b7 this task's model"), std::string::npos) << shown << ": " << listed;
    }
  }
}

}  // namespace
}  // namespace tovrin::tui::rozadu
