// The agents screen's keys, the worker's answers and its drawing into a buffer.
#include "cli/tui/agents/agents_screen.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/tui/draw/test_dump.hpp"

namespace tovrin::tui {
namespace {

KeyEvent ag_key(KeyCode code, char32_t ch = 0) { return KeyEvent{code, ch, 0, 0}; }
KeyEvent ag_char(char32_t ch) { return ag_key(KeyCode::Char, ch); }

void ag_type(AgentsScreenState& s, std::string_view text, const std::vector<AgentEntry>& agents) {
  for (char c : text) (void)agents_screen_key(s, ag_char(static_cast<unsigned char>(c)), agents);
}

AgentEntry ag_entry(std::string name, std::string origin = "this project's") {
  AgentEntry e;
  e.origin = std::move(origin);
  e.name = name;
  e.description = "checks " + name;
  e.path = "/p/.agents/agents/" + name + ".md";
  return e;
}

std::vector<std::string> ag_draw(const AgentsScreenState& s, const AgentsData& d, std::uint16_t w, std::uint16_t h,
                                 std::string_view reading = {}) {
  Buffer buf(Rect{0, 0, w, h});
  agents_screen_draw(s, buf, d, Theme{}, reading);
  return testing::buffer_rows(buf);
}

bool ag_has(const std::vector<std::string>& rows, std::string_view text) {
  for (const std::string& r : rows)
    if (r.find(text) != std::string::npos) return true;
  return false;
}

AgentForm ag_form(const AgentsScreenState& s) { return std::get<agents_mode::Form>(s.mode).draft; }

TEST(AgentsScreen, TheListMovesWithinItsRowsAndRefusesBuiltInAndPluginRows) {
  const std::vector<AgentEntry> agents = {ag_entry("a"), ag_entry("b", "the plugin tools's")};
  AgentsScreenState s = agents_screen_new("m", false);
  (void)agents_screen_key(s, ag_key(KeyCode::Up), agents);
  EXPECT_EQ(s.selected, 0u);
  for (int i = 0; i < 9; ++i) (void)agents_screen_key(s, ag_key(KeyCode::Down), agents);
  EXPECT_EQ(s.selected, 4u);
  struct Case {
    std::uint32_t row;
    char32_t key;
    std::string status;
  };
  for (const Case& c : {Case{1, U'e', "b is its plugin's: it changes with the plugin"},
                        Case{1, U'd', "b is its plugin's: it goes with the plugin"},
                        Case{2, U'e', "tovrin code's own agents have no file to edit"},
                        Case{3, U'd', "tovrin code's own agents can't be removed"}}) {
    s.selected = c.row;
    EXPECT_TRUE(std::holds_alternative<agents_outcome::Nothing>(agents_screen_key(s, ag_char(c.key), agents)));
    EXPECT_EQ(s.status.value_or(""), c.status);
    EXPECT_FALSE(s.status_trouble);
  }
  s.selected = 0;
  const AgentsOutcome edit = agents_screen_key(s, ag_char(U'e'), agents);
  ASSERT_TRUE(std::holds_alternative<agents_outcome::EditFile>(edit));
  EXPECT_EQ(std::get<agents_outcome::EditFile>(edit).path, "/p/.agents/agents/a.md");
  EXPECT_TRUE(std::holds_alternative<agents_outcome::Back>(agents_screen_key(s, ag_char(U'q'), agents)));
}

TEST(AgentsScreen, RemovingAsksFirst) {
  const std::vector<AgentEntry> agents = {ag_entry("a")};
  AgentsScreenState s = agents_screen_new("m", false);
  (void)agents_screen_key(s, ag_char(U'd'), agents);
  EXPECT_TRUE(ag_has(ag_draw(s, AgentsData{agents}, 80, 20), "Remove a? Its file /p/.agents/agents/a.md goes."));
  (void)agents_screen_key(s, ag_char(U'n'), agents);
  EXPECT_EQ(s.status.value_or(""), "nothing removed");
  (void)agents_screen_key(s, ag_char(U'd'), agents);
  const AgentsOutcome removed = agents_screen_key(s, ag_char(U'y'), agents);
  ASSERT_TRUE(std::holds_alternative<agents_outcome::Remove>(removed));
  EXPECT_EQ(std::get<agents_outcome::Remove>(removed).path, "/p/.agents/agents/a.md");
  EXPECT_TRUE(std::holds_alternative<agents_mode::List>(s.mode));
}

TEST(AgentsScreen, TheFormTakesOnlyWhatEachQuestionAllows) {
  const std::vector<AgentEntry> agents = {ag_entry("taken")};
  AgentsScreenState s = agents_screen_new("m", true);
  (void)agents_screen_key(s, ag_char(U'x'), agents);
  EXPECT_EQ(ag_form(s).step, 0);
  (void)agents_screen_key(s, ag_char(U'p'), agents);
  ag_type(s, "Test Writer!", agents);
  EXPECT_EQ(ag_form(s).input, "TestWriter");
  (void)agents_screen_key(s, ag_key(KeyCode::Esc), agents);
  EXPECT_EQ(ag_form(s).step, 0);
  (void)agents_screen_key(s, ag_char(U'p'), agents);
  EXPECT_EQ(ag_form(s).input, "");
  struct Case {
    std::string typed, note;
  };
  for (const Case& c : {Case{std::string(65, 'a'), "a name of letters, digits, - and _, as test-writer"},
                        Case{"taken", "there's an agent taken already"}}) {
    ag_type(s, c.typed, agents);
    (void)agents_screen_key(s, ag_key(KeyCode::Enter), agents);
    EXPECT_EQ(ag_form(s).note.value_or(""), c.note);
    EXPECT_EQ(ag_form(s).step, 1);
    for (std::size_t i = 0; i < c.typed.size(); ++i) (void)agents_screen_key(s, ag_key(KeyCode::Backspace), agents);
  }
  ag_type(s, "test-writer", agents);
  (void)agents_screen_key(s, ag_key(KeyCode::Enter), agents);
  EXPECT_EQ(ag_form(s).step, 2);
  (void)agents_screen_key(s, ag_key(KeyCode::Enter), agents);
  EXPECT_EQ(ag_form(s).note.value_or(""), "a few words on when to use it: the model reads them");
  ag_type(s, std::string(301, 'w'), agents);
  EXPECT_EQ(ag_form(s).input.size(), 300u);
  (void)agents_screen_key(s, ag_key(KeyCode::Esc), agents);
  EXPECT_EQ(ag_form(s).input, "test-writer");
  (void)agents_screen_key(s, ag_key(KeyCode::Enter), agents);
  ag_type(s, "writes tests...", agents);
  (void)agents_screen_key(s, ag_key(KeyCode::Enter), agents);
  (void)agents_screen_key(s, ag_char(U'3'), agents);
  EXPECT_TRUE(ag_form(s).changes_files && ag_form(s).runs_commands);
  (void)agents_screen_key(s, ag_char(U't'), agents);
  ag_type(s, "big-model", agents);
  (void)agents_screen_key(s, ag_key(KeyCode::Enter), agents);
  EXPECT_EQ(ag_form(s).model.value_or(""), "big-model");
  const AgentsOutcome made = agents_screen_key(s, ag_char(U'w'), agents);
  ASSERT_TRUE(std::holds_alternative<agents_outcome::Make>(made));
  const agents_outcome::Make& m = std::get<agents_outcome::Make>(made);
  EXPECT_FALSE(m.yours);
  EXPECT_EQ(m.spec.instructions,
            "You are test-writer, a helper for this project. writes tests.\n\nWork through the job step by step. When "
            "you're done, report what you found or changed, each place as path:line, and what you couldn't do.");
  EXPECT_TRUE(std::get<agents_mode::Making>(s.mode).then_edit);
  const std::optional<std::string> edit =
      agents_editor_message(s, AgentEditorMessage{0, false, "/p/.agents/agents/test-writer.md"}, agents);
  EXPECT_EQ(edit.value_or(""), "/p/.agents/agents/test-writer.md");
  EXPECT_EQ(s.status.value_or(""), "made .agents/agents/test-writer.md");
}

TEST(AgentsScreen, ADraftComesBackToBeKeptOrIsSetAside) {
  const std::vector<AgentEntry> agents;
  AgentsScreenState s = agents_screen_new("m", true);
  (void)agents_screen_key(s, ag_char(U'y'), agents);
  ag_type(s, "doc", agents);
  (void)agents_screen_key(s, ag_key(KeyCode::Enter), agents);
  ag_type(s, "writes docs", agents);
  (void)agents_screen_key(s, ag_key(KeyCode::Enter), agents);
  (void)agents_screen_key(s, ag_key(KeyCode::Enter), agents);
  (void)agents_screen_key(s, ag_key(KeyCode::Enter), agents);
  const AgentsOutcome draft = agents_screen_key(s, ag_char(U'd'), agents);
  ASSERT_TRUE(std::holds_alternative<agents_outcome::Draft>(draft));
  EXPECT_TRUE(std::get<agents_outcome::Draft>(draft).spec.instructions.empty());
  EXPECT_TRUE(ag_has(ag_draw(s, AgentsData{}, 100, 20), "this task's model is drafting its instructions"));
  (void)agents_screen_key(s, ag_key(KeyCode::Esc), agents);
  EXPECT_EQ(ag_form(s).note.value_or(""), "the draft was set aside");
  (void)agents_editor_message(s, AgentEditorMessage{1, false, "late"}, agents);
  EXPECT_TRUE(std::holds_alternative<agents_mode::Form>(s.mode));
  // Set aside again and asked again at once: the first draft's late answer
  // finds the newer draft waiting and is still dropped.
  (void)agents_screen_key(s, ag_char(U'd'), agents);
  (void)agents_screen_key(s, ag_key(KeyCode::Esc), agents);
  (void)agents_screen_key(s, ag_char(U'd'), agents);
  (void)agents_editor_message(s, AgentEditorMessage{1, true, "you stopped it"}, agents);
  EXPECT_TRUE(std::holds_alternative<agents_mode::Drafting>(s.mode));
  (void)agents_editor_message(s, AgentEditorMessage{1, false, "You document."}, agents);
  EXPECT_TRUE(ag_has(ag_draw(s, AgentsData{}, 100, 20),
                     "doc's instructions, as this task's model drafted them: yours to keep, change or drop"));
  const AgentsOutcome kept = agents_screen_key(s, ag_char(U'y'), agents);
  ASSERT_TRUE(std::holds_alternative<agents_outcome::Make>(kept));
  EXPECT_EQ(std::get<agents_outcome::Make>(kept).spec.instructions, "You document.");
  EXPECT_TRUE(std::get<agents_outcome::Make>(kept).yours);
  (void)agents_editor_message(s, AgentEditorMessage{0, true, "there's an agent doc already"}, agents);
  EXPECT_EQ(s.status.value_or(""), "there's an agent doc already");
  EXPECT_TRUE(s.status_trouble);
}

TEST(AgentsScreen, TheListAsDrawn) {
  AgentsScreenState s = agents_screen_new("m", false);
  EXPECT_EQ(ag_draw(s, AgentsData{}, 39, 12)[0].find("agents need a larger window"), 0u);
  EXPECT_EQ(ag_draw(s, AgentsData{}, 40, 11)[0].find("agents need a larger window"), 0u);
  const std::vector<std::string> none = ag_draw(s, AgentsData{}, 100, 20);
  EXPECT_TRUE(ag_has({none[0]}, "none of your own yet"));
  EXPECT_TRUE(ag_has({none[5]}, "No agents of your own yet: n makes one."));
  EXPECT_TRUE(ag_has({none[8]}, "BUILT IN"));
  EXPECT_TRUE(ag_has({none[9]}, "helper"));
  EXPECT_TRUE(ag_has({none[9]}, "looks only \u00b7 this task's model"));
  AgentEntry own = ag_entry("fixer");
  own.changes_files = true;
  own.model = "big";
  own.max_steps = 8;
  AgentEntry inherit = ag_entry("looker", "yours");
  inherit.model = "inherit";
  const std::vector<std::string> rows = ag_draw(s, AgentsData{{own, inherit}}, 120, 24);
  EXPECT_TRUE(ag_has({rows[0]}, "2 of your own"));
  EXPECT_TRUE(ag_has({rows[5]}, "THIS PROJECT'S"));
  EXPECT_TRUE(ag_has({rows[6]}, "looks and changes files \u00b7 its own model: big, where reachable \u00b7 at most 8 steps"));
  EXPECT_TRUE(ag_has({rows[8]}, "YOURS"));
  EXPECT_TRUE(ag_has({rows[9]}, "looks only \u00b7 this task's model"));
  // Any case of the word runs on the task's model, as the helper starter reads it.
  AgentEntry shouted = inherit;
  shouted.model = " INHERIT ";
  EXPECT_TRUE(ag_has({ag_draw(s, AgentsData{{own, shouted}}, 120, 24)[9]}, "looks only \u00b7 this task's model"));
  s.selected = 3;
  EXPECT_EQ(agents_reading_text(s, {own, inherit}, [](const std::string&) { return AgentFileRead{}; }),
            "second look: tovrin code's own, with no file.\n\nreads a turn's last steps and flags what might be missed "
            "(/second-look)");
  s.selected = 0;
  EXPECT_EQ(agents_reading_text(s, {own}, [](const std::string&) { return AgentFileRead{false, "gone"}; }),
            "/p/.agents/agents/fixer.md couldn't be read: gone");
}

// A plugin's agents are listed, but they are the plugin's: the count of the
// person's own and the note on where agents go leave them out.
TEST(AgentsScreen, APluginsAgentsAreNotThePersonsOwn) {
  const AgentsScreenState s = agents_screen_new("m", false);
  const AgentEntry plugin = ag_entry("linter", "the plugin lint's");
  const struct {
    const char* name;
    std::vector<AgentEntry> entries;
    const char* count;
    bool where_note;
  } cases[] = {
      {"only a plugin's", {plugin}, "none of your own yet", true},
      {"one own and a plugin's", {ag_entry("fixer"), plugin}, "1 of your own", false},
      {"two own and a plugin's", {ag_entry("fixer"), ag_entry("looker", "yours"), plugin}, "2 of your own", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> rows = ag_draw(s, AgentsData{c.entries}, 120, 30);
    EXPECT_TRUE(ag_has({rows[0]}, c.count)) << rows[0];
    EXPECT_EQ(ag_has({rows[5]}, "No agents of your own yet: n makes one."), c.where_note);
    EXPECT_TRUE(ag_has(rows, "THE PLUGIN LINT'S"));
    EXPECT_TRUE(ag_has(rows, "linter"));
  }
}

TEST(AgentsScreen, AnEntryThatFitsKeepsItsHeadingAndBothRows) {
  // 13 rows: the rule is on row 11, BUILT IN on row 8 and helper's two rows on 9 and 10.
  const std::vector<std::string> rows = ag_draw(agents_screen_new("m", false), AgentsData{}, 100, 13);
  EXPECT_TRUE(ag_has({rows[8]}, "BUILT IN"));
  EXPECT_TRUE(ag_has({rows[9]}, "helper"));
  EXPECT_TRUE(ag_has({rows[10]}, "looks through the project for one job"));
  EXPECT_FALSE(ag_has(rows, "second look"));
}

TEST(AgentsList, KindsNotUsedHereGetALineAndTheBuiltInsNone) {
  AgentEntry colored, two, plain;
  colored.name = "reviewer";
  colored.notes = {"foo"};
  two.name = "fixer";
  two.notes = {"bar", "a maxTurns of 0 is no limit"};
  plain.name = "tidy";
  std::vector<std::optional<std::string>> lines{std::string("before")};
  kind_not_used_lines({colored, two, plain}, 2, lines);
  EXPECT_EQ(lines, (std::vector<std::optional<std::string>>{"before", "not used here: foo",
                                                            "not used here: bar, a maxTurns of 0 is no limit",
                                                            std::nullopt, std::nullopt, std::nullopt}))
      << "appended to what the screen fills, one per row";
}

}  // namespace
}  // namespace tovrin::tui
