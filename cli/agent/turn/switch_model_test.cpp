// Switching the model mid-task: the tools the new model has, the note naming
// those it lacks, the pending note, reasoning, token factor and the record.
#include "cli/agent/turn/switch_model.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "cli/agent/memory/keep.hpp"
#include "cli/agent/memory/store.hpp"
#include "cli/agent/turn/context_commands.hpp"
#include "cli/agent/turn/record.hpp"
#include "cli/agent/turn/shaped.hpp"
#include "testing/run.hpp"

namespace tovrin::agent {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

struct SwitchProject {
  testing::TempDir dir;
  fs::path folder = [this] {
    fs::create_directories(dir.path() / "p");
    return fs::canonical(dir.path() / "p");
  }();
  TurnState state{"t", folder, "plain-coder", TaskOptions{}, nullptr};
  SwitchProject() {
    state.profile = model_prompt_profile("plain-coder", std::nullopt);
    state.patch_edits = state.profile.patch_edits;
  }
  void called(std::vector<std::string> names) {
    json::Json calls = json::Json::array();
    for (std::size_t i = 0; i < names.size(); ++i)
      calls.push_back(json::Json{{"id", "c" + std::to_string(i)},
                                 {"type", "function"},
                                 {"function", json::Json{{"name", names[i]}, {"arguments", "{}"}}}});
    state.messages.push_back(json::Json{{"role", "assistant"}, {"content", ""}, {"tool_calls", calls}});
  }
};

SwitchRequest switch_to(std::string model, std::string place = "this computer") {
  SwitchRequest r;
  r.model = std::move(model);
  r.place = std::move(place);
  return r;
}

TEST(SwitchModelTools, ProfilesGiveTheirToolsAndEditTools) {
  ModelPromptProfile patch;
  patch.patch_edits = true;
  ModelPromptProfile planned;
  planned.plan_tool = true;
  EXPECT_THAT(profile_tool_names(patch), ElementsAre("read", "search", "apply_patch", "run", "ask"));
  EXPECT_THAT(profile_tool_names(planned), ElementsAre("read", "search", "edit", "write", "run", "plan", "ask"));
  EXPECT_THAT(edit_tool_names(patch), ElementsAre("apply_patch"));
  EXPECT_THAT(edit_tool_names(planned), ElementsAre("edit", "write"));
}

TEST(SwitchModelTools, TheNoteNamesWhatIsMissingAndHowToChangeFiles) {
  struct Case {
    std::vector<std::string> missing, edits;
    std::string note;
  } cases[] = {
      {{"edit"}, {"apply_patch"},
       "(A different model took the steps above, with a tool you don't have: edit. Change files with apply_patch.)"},
      {{"apply_patch"}, {"edit", "write"},
       "(A different model took the steps above, with a tool you don't have: apply_patch. Change files with edit and "
       "write.)"},
      {{"edit", "write", "plan"}, {"apply_patch"},
       "(A different model took the steps above, with tools you don't have: edit, write and plan. Change files with "
       "apply_patch.)"},
      {{"plan"}, {"apply_patch"}, "(A different model took the steps above, with a tool you don't have: plan.)"},
  };
  for (const Case& c : cases) EXPECT_EQ(different_model_note(c.missing, c.edits), c.note);
}

TEST(SwitchModelMidTask, APatchModelAfterEditsGetsTheNoteAndBackAgainItGoes) {
  SwitchProject p;
  p.called({"read", "edit", "edit", "run"});
  p.state.note = "(The files were put back as they were.)";
  const SwitchSummary to_patch = switch_model_mid_task(p.state, switch_to("gpt-oss-20b"));
  EXPECT_TRUE(p.state.patch_edits);
  EXPECT_THAT(to_patch.missing_tools, ElementsAre("edit"));
  EXPECT_THAT(to_patch.edit_tools, ElementsAre("apply_patch"));
  EXPECT_THAT(turn_tools_for_mode(p.state), ::testing::Contains("apply_patch"));
  EXPECT_THAT(turn_tools_for_mode(p.state), ::testing::Not(::testing::Contains("edit")));
  ASSERT_TRUE(p.state.note);
  EXPECT_EQ(*p.state.note,
            "(The files were put back as they were.)\n(A different model took the steps above, with a tool you don't "
            "have: edit. Change files with apply_patch.)");

  // Back to a plain model: the earlier calls were edits, which it has, so the
  // switch's note goes and the other line stays.
  const SwitchSummary back = switch_model_mid_task(p.state, switch_to("plain-coder"));
  EXPECT_FALSE(p.state.patch_edits);
  EXPECT_TRUE(back.missing_tools.empty());
  EXPECT_THAT(turn_tools_for_mode(p.state), ::testing::IsSupersetOf({"edit", "write"}));
  EXPECT_EQ(p.state.note, std::optional<std::string>("(The files were put back as they were.)"));
}

// The pending note's lines: an earlier switch's note goes, the other lines stay
// as they were, a carriage return going only with the line feed after it.
TEST(SwitchModelMidTask, ThePendingNotesOtherLinesStayAsTheyWere) {
  const std::string earlier =
      "(A different model took the steps above, with a tool you don't have: apply_patch. Change files with edit and "
      "write.)";
  struct Case {
    std::optional<std::string> pending;
    std::optional<std::string> after;
  } cases[] = {
      {"(undo)\r\n" + earlier + "\r\n", "(undo)"},
      {earlier + "\n(undo)\r", "(undo)\r"},
      {"(undo)\n\n(put back)\n", "(undo)\n\n(put back)"},
      {earlier, std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SwitchProject p;
    p.called({"read", "run"});
    p.state.note = c.pending;
    (void)switch_model_mid_task(p.state, switch_to("gpt-oss-20b"));
    EXPECT_EQ(p.state.note, c.after) << c.pending.value_or("none");
  }
}

TEST(SwitchModelMidTask, TheTasksOwnEditChoiceHoldsAndReadAndRunNeedNoNote) {
  SwitchProject p;
  p.state.options.patch_edits = false;
  p.called({"read", "run", "edit"});
  const SwitchSummary s = switch_model_mid_task(p.state, switch_to("gpt-oss-20b"));
  EXPECT_FALSE(p.state.patch_edits);
  EXPECT_TRUE(s.missing_tools.empty());
  EXPECT_FALSE(p.state.note);
}

TEST(SwitchModelMidTask, ReasoningLeavesTheConversationAndPricesAndProviderFollow) {
  SwitchProject p;
  p.state.messages.push_back(json::Json{{"role", "assistant"}, {"content", "ok"}, {"reasoning_content", "hm"}});
  struct Case {
    std::string place;
    std::optional<std::string> provider;
    bool is_public;
  } cases[] = {
      {"provider  openrouter ", "openrouter", false}, {"providers x", std::nullopt, false},
      {"provider a b", std::nullopt, false},          {"provider ", std::nullopt, false},
      {"Dozovo", std::nullopt, true},                 {"your server lab", std::nullopt, false},
  };
  for (const Case& c : cases) {
    (void)switch_model_mid_task(p.state, switch_to("plain-coder", c.place));
    EXPECT_EQ(p.state.options.provider, c.provider) << c.place;
    EXPECT_EQ(p.state.options.on_public_network, c.is_public) << c.place;
    EXPECT_EQ(p.state.step_prices, (std::pair<std::uint64_t, std::uint64_t>{8, 30}));
  }
  EXPECT_FALSE(p.state.messages.back().contains("reasoning_content"));
  SwitchRequest priced = switch_to("plain-coder");
  priced.prices = std::pair<std::uint64_t, std::uint64_t>{2, 5};
  (void)switch_model_mid_task(p.state, priced);
  EXPECT_EQ(p.state.step_prices, (std::pair<std::uint64_t, std::uint64_t>{2, 5}));
}

// The new model's profile says whether its thinking goes back to it within a chain.
TEST(SwitchModelMidTask, TheNewModelsThinkingGoesBackToItAsItsProfileSays) {
  SwitchProject p;
  const auto thinking_sent = [&p] {
    p.state.messages.push_back(json::Json{{"role", "user"}, {"content", "go on"}});
    p.state.messages.push_back(json::Json{{"role", "assistant"}, {"content", "ok"}, {"reasoning_content", "hm"}});
    return shaped_strip_own_keys(p.state).back()->value().contains("reasoning_content");
  };
  (void)switch_model_mid_task(p.state, switch_to("gpt-oss-20b"));
  EXPECT_TRUE(thinking_sent());
  (void)switch_model_mid_task(p.state, switch_to("plain-coder"));
  EXPECT_FALSE(thinking_sent());
}

TEST(SwitchModelMidTask, TheTokenFactorIsTheNewModelsAndStaysForTheSameModel) {
  SwitchProject p;
  const fs::path numbers = p.dir.path() / "numbers.json";
  std::ofstream(numbers) << R"({"gpt-oss-20b": 1.25})";
  p.state.profile_file = numbers;
  p.state.tokens_factor = 1.5;
  (void)switch_model_mid_task(p.state, switch_to("plain-coder", "your server lab"));
  EXPECT_EQ(p.state.tokens_factor, 1.5);  // the same model at another place
  (void)switch_model_mid_task(p.state, switch_to("gpt-oss-20b"));
  EXPECT_EQ(p.state.tokens_factor, 1.25);
  (void)switch_model_mid_task(p.state, switch_to("another"));
  EXPECT_EQ(p.state.tokens_factor, 1.0);
}

TEST(SwitchModelMidTask, TheRecordLineCarriesTheNote) {
  SwitchProject p;
  p.state.record_file.emplace(record_file_create(p.dir.path(), "t1").value());
  p.state.steps = 3;
  p.called({"edit"});
  (void)switch_model_mid_task(p.state, switch_to("gpt-oss-20b"));
  std::vector<json::Json> switches;
  const std::vector<json::Json> records = read_file_lines(p.state.record_file->path()).value();
  for (const json::Json& r : records)
    if (r.is_object() && r.value("record", "") == "switch") switches.push_back(r);
  ASSERT_EQ(switches.size(), 1u);
  EXPECT_EQ(switches[0]["step"], 3);
  EXPECT_EQ(switches[0]["from"], (json::Json{{"model", "plain-coder"}, {"place", nullptr}}));
  EXPECT_EQ(switches[0]["model"], "gpt-oss-20b");
  EXPECT_EQ(switches[0]["note"],
            "(A different model took the steps above, with a tool you don't have: edit. Change files with apply_patch.)");
}

}  // namespace
}  // namespace tovrin::agent

namespace tovrin::agent {
namespace {

TEST(SwitchModelMidTask, GoingPublicTakesPrivateGroupNotesOutOfTheConversation) {
  SwitchProject p;
  memory::MemoryNotes store;
  store.flag = true;  // as read again for the public network
  memory::Note group;
  group.id = 1;
  group.kind = memory::NoteKind::note;
  group.text = "the lab's printer is at 10.0.0.7";
  group.grove = true;
  store.saved.notes.push_back(group);
  p.state.memory_notes = store;
  const std::string line = fmt::format("- {}: {}", memory::note_kind_word(group.kind), group.text);
  const std::string before = "hello";
  const std::string card = "\n\n" + line;
  json::Json message{{"role", "user"},
                     {"content", before + card + " after"},
                     {"tovrin_pieces", json::Json::array({json::Json{{"kind", "yours"}, {"at", 0}, {"bytes", 5}},
                                                          json::Json{{"kind", "card"}, {"at", 5}, {"bytes", card.size()}}})}};
  p.state.messages.push_back(message);
  const std::string aside = fmt::format("read it\n(A note from earlier sessions about lab.txt; it may be out of date: {}: {})",
                                        memory::note_kind_word(group.kind), group.text);
  p.state.messages.push_back(json::Json{{"role", "tool"}, {"tool_call_id", "c1"}, {"content", aside}});
  // The public network's card counts them before the move.
  EXPECT_EQ(task_carry(p.state).group_notes_out, 1u);
  const SwitchSummary s = switch_model_mid_task(p.state, switch_to("plain-coder", "Dozovo"));
  EXPECT_EQ(s.group_notes_out, 1u);
  EXPECT_EQ(switch_group_notes_held(p.state), 0u);
  EXPECT_EQ(p.state.messages[0]["content"], "hello after");
  EXPECT_EQ(p.state.messages[0]["tovrin_pieces"].size(), 1u);
  EXPECT_EQ(p.state.messages[1]["content"], "read it");
  // From the public network to another public model nothing is looked for again.
  EXPECT_EQ(switch_model_mid_task(p.state, switch_to("another", "Dozovo")).group_notes_out, 0u);
}

// A notes file that no longer reads leaves the notes already read in use, but
// shown as for the new place: on the public network the private-group ones
// stay out of the card, and back in a private place they are shown again.
TEST(SwitchModelMidTask, NotesNotReadAgainStillKeepPrivateGroupNotesOffThePublicNetwork) {
  SwitchProject p;
  const fs::path folder = p.dir.path() / "memory";
  fs::create_directories(folder);
  std::ofstream(memory::project_notes_file_path(folder, p.folder).value()) << "{ not notes";
  p.state.options.memory_folder = folder;
  std::vector<std::string> said;
  p.state.event_sink = [&said](Event e) {
    if (auto* n = std::get_if<events::Note>(&e)) said.push_back(n->message);
  };
  memory::MemoryNotes store;
  store.project = p.folder;
  for (auto [id, text, grove] : {std::tuple{1, "the lab's printer is at 10.0.0.7", true},
                                 std::tuple{2, "the tests run with make check", false}}) {
    memory::Note n;
    n.id = id;
    n.text = text;
    n.state = memory::NoteState::heartwood;
    n.grove = grove;
    store.saved.notes.push_back(n);
  }
  p.state.memory_notes = store;
  const auto card = [&p] {
    return memory::memory_notes_text(*p.state.memory_notes, memory::kNotesBudgetTokens).value_or("");
  };
  ASSERT_THAT(card(), ::testing::HasSubstr("10.0.0.7"));
  (void)switch_model_mid_task(p.state, switch_to("plain-coder", "Dozovo"));
  ASSERT_EQ(said.size(), 1u);
  EXPECT_THAT(said[0], ::testing::StartsWith("tovrin code's memories weren't read again: "));
  EXPECT_THAT(card(), ::testing::Not(::testing::HasSubstr("10.0.0.7")));
  EXPECT_THAT(card(), ::testing::HasSubstr("make check"));
  (void)switch_model_mid_task(p.state, switch_to("plain-coder", "your server lab"));
  EXPECT_EQ(said.size(), 2u);
  EXPECT_THAT(card(), ::testing::HasSubstr("10.0.0.7"));
}

}  // namespace
}  // namespace tovrin::agent
