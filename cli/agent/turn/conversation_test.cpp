// The conversation's bookkeeping: labels, context parts, clearing older results
// and the person's drop of a step's results.
#include "cli/agent/turn/conversation.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "cli/agent/turn/loop.hpp"
#include "cli/agent/turn/measures.hpp"
#include "cli/agent/turn/shaped.hpp"
#include "testing/run.hpp"

namespace tovrin::agent {
namespace {

using ::testing::ElementsAre;

TurnState new_state() { return TurnState("t", "/tmp", "m", TaskOptions{}, nullptr); }

std::vector<std::string> kinds(const std::vector<PromptPart>& parts) {
  std::vector<std::string> out;
  for (const PromptPart& p : parts) out.push_back(p.kind);
  return out;
}

std::vector<PromptPart> parts_of(const TurnState& state) {
  return turn_context_parts(state, shaped_build_messages(state, 0, shaped_pinned_text(state)));
}

TEST(MessageToolCallId, OnlyAToolMessageWithThatIdAnswersTheCall) {
  struct Case {
    const char* name;
    json::Json message;
    bool answered;
  };
  const std::vector<Case> cases = {
      {"the tool's answer", json::Json{{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "x"}}, true},
      {"another call's", json::Json{{"role", "tool"}, {"tool_call_id", "c2"}}, false},
      {"an assistant's message", json::Json{{"role", "assistant"}, {"tool_call_id", "c1"}}, false},
      {"a role that isn't text", json::Json{{"role", 7}, {"tool_call_id", "c1"}}, false},
      {"an id that isn't text", json::Json{{"role", "tool"}, {"tool_call_id", 1}}, false},
      {"no object at all", json::Json("c1"), false},
  };
  for (const Case& c : cases) {
    TurnState state = new_state();
    state.messages.push_back(json::Json{{"role", "user"}, {"content", "hi"}});
    state.messages.push_back(c.message);
    EXPECT_EQ(message_tool_call_id(state, "c1"), c.answered) << c.name;
  }
  EXPECT_FALSE(message_tool_call_id(new_state(), "c1")) << "an empty conversation";
}

TEST(FirstLineLabel, TakesTheFirstLineWithWordsCutAt80Characters) {
  struct Case {
    std::string text, label;
  };
  const std::string long_line = std::string(80, 'a') + "é";
  for (const Case& c : {Case{"", ""}, Case{"\n  \n   third line\nfourth", "   third line"},
                        Case{"one\r\ntwo", "one\r"}, Case{long_line, std::string(80, 'a') + "..."},
                        Case{std::string(79, 'b') + "é", std::string(79, 'b') + "é"}}) {
    EXPECT_EQ(first_line_label(c.text), c.label) << c.text;
  }
}

TEST(ContextParts, EmptyConversationGivesTheSystemSectionsAndTheTools) {
  TurnState state = new_state();
  state.prompt_sections = {{"instructions", "how", "AB"}, {"project", "p", "B"}};
  state.tool_definitions = {json::Json{{"function", {{"name", "read"}}}}, json::Json{{"function", {{"name", "sprout"}}}},
                            json::Json{{"function", {{"name", 3}}}}};
  const std::vector<PromptPart> parts = parts_of(state);
  EXPECT_THAT(kinds(parts), ElementsAre("instructions", "project", "tools"));
  EXPECT_EQ(parts[0].text, "AB\n\n");
  // The joining blank line is in the text, not in the estimate: 2 bytes, not 4.
  EXPECT_EQ(parts[0].tokens, token_estimate_for_bytes(2, state.tokens_factor));
  EXPECT_NE(parts[0].tokens, token_estimate_for_bytes(4, state.tokens_factor));
  EXPECT_EQ(parts[1].text, "B");
  EXPECT_EQ(parts[2].label, "read, helpers");
  EXPECT_EQ(piece_key(parts[0]), "sys:instructions");
  EXPECT_EQ(piece_key(parts[2]), "tools");
}

TEST(ContextParts, MessagesByRole) {
  TurnState state = new_state();
  state.keep_thinking = true;
  state.pinned_files = {"a.txt"};
  state.messages = {
      json::Json{{"role", "assistant"}, {"content", "early"}, {"reasoning_content", "old thought"}, {"tovrin_step", 1}},
      json::Json{{"role", "user"}, {"content", "do it"}},
      json::Json{{"role", "user"}, {"content", "tests failed"}, {"tovrin_part", "tests"}, {"tovrin_step", 1}},
      json::Json{{"role", "assistant"},
                 {"content", "  "},
                 {"reasoning_content", "new thought"},
                 {"tool_calls", json::Json::array({json::Json{{"id", "c1"}, {"function", {{"name", "read"}}}},
                                                   json::Json{{"id", "c2"},
                                                              {"function",
                                                               {{"name", "run"}, {"arguments", R"({"command":"make test"})"}}}},
                                                   json::Json{{"id", "c3"},
                                                              {"function",
                                                               {{"name", "sprout"},
                                                                {"arguments", {{"job", "look at the parser\nthen"}}}}}},
                                                   json::Json{{"id", "c4"},
                                                              {"function", {{"name", "read"}, {"arguments", "{not json"}}}}})},
                 {"tovrin_step", 2}},
      json::Json{{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "text"}, {"tovrin_label", "a.txt"},
                 {"tovrin_step", 2}},
      json::Json{{"role", "system"}, {"content", "ignored"}},
  };
  const std::vector<PromptPart> parts = parts_of(state);
  // No thinking before the last user message; the pinned files follow it;
  // a blank answer gives no answer part but its calls still do.
  EXPECT_THAT(kinds(parts), ElementsAre("instructions", "project", "tools", "answer", "yours", "rozadu", "pinned",
                                        "calls", "thinking", "result"));
  EXPECT_EQ(parts[5].label, "the tests' failures, for the model to fix");
  // Each call by its tool and what it is about, its arguments read from a JSON text or value.
  EXPECT_EQ(parts[7].label, "read, run make test, helpers look at the parser, read");
  EXPECT_EQ(piece_key(parts[7]), "turn:2:calls");
  EXPECT_EQ(parts[9].label, "a.txt");
  EXPECT_EQ(piece_key(parts[9]), "call:c1");
  EXPECT_FALSE(parts[4].step);

  state.pieces.push_back(ResultRecord{"read", "c1", "a.txt", 4, 2, true});
  EXPECT_EQ(parts_of(state)[9].kind, "cleared");
}

// A call whose title says nothing still has its place among the calls.
TEST(ContextParts, CallsLabelHoldsEveryCall) {
  TurnState state = new_state();
  state.messages = {json::Json{
      {"role", "assistant"},
      {"content", ""},
      {"tool_calls", json::Json::array({json::Json{{"id", "c1"}, {"function", {{"arguments", "{}"}}}},
                                        json::Json{{"id", "c2"}, {"function", {{"name", "sprout"}}}},
                                        json::Json{{"id", "c3"}, {"function", {{"name", "plan"}}}}})},
      {"tovrin_step", 1}}};
  const std::vector<PromptPart> parts = parts_of(state);
  ASSERT_EQ(parts.back().kind, "calls");
  EXPECT_EQ(parts.back().label, ", helpers, plan the plan");
}

TEST(ContextParts, PiecesOfAMessage) {
  TurnState state = new_state();
  const std::string content = "(note)\n\nmy words\nmore";
  state.messages = {json::Json{{"role", "user"},
                               {"content", content},
                               {"tovrin_pieces", json::Json::array({json::Json{{"kind", "rozadu"}, {"at", 3}, {"bytes", 6}},
                                                                    json::Json{{"at", 8}, {"bytes", 99}}})}},
                    json::Json{{"role", "user"}, {"content", "x"}, {"tovrin_pieces", json::Json::array()}}};
  const std::vector<PromptPart> parts = parts_of(state);
  ASSERT_THAT(kinds(parts), ElementsAre("instructions", "project", "tools", "rozadu", "yours"));
  EXPECT_EQ(parts[3].text, "(note)\n\n");  // the first piece starts at byte 0 whatever its "at"
  EXPECT_EQ(parts[3].label, "a note from tovrin code");
  EXPECT_EQ(parts[3].id, text_key_hex12("te)\n\nm"));
  EXPECT_EQ(parts[4].text, "my words\nmore");
  EXPECT_EQ(parts[4].label, "my words");
  EXPECT_FALSE(parts[4].id);  // its range runs past the content
}

TEST(ContextParts, APicturesMessageIsAPiecePerPictureWithNotesForItsWords) {
  TurnState state = new_state();
  auto words = [](std::string_view t) { return json::Json{{"type", "text"}, {"text", t}}; };
  auto image = [] { return json::Json{{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,AAAA"}}}}; };
  auto entry = [](int number, std::string_view name, int width, int height, int tokens) {
    return json::Json{{"number", number}, {"name", name}, {"width", width}, {"height", height}, {"tokens", tokens}};
  };
  json::Json taken = entry(1, "d.png", 10, 10, 12);
  taken["out"] = true;
  state.messages = {
      // The person's two pictures, and a picture part no entry stands for.
      json::Json{{"role", "user"},
                 {"tovrin_part", "pictures"},
                 {"content", json::Json::array({words("look at these\n\nand these"), words("(Picture 1: a.png, 1024\u00d7768.)"), image(),
                                                words("(Picture 2: b.png, 1568\u00d71176.)"), image(), image()})},
                 {"tovrin_pictures", json::Json::array({entry(1, "a.png", 1024, 768, 771),
                                                        entry(2, "b.png", 1568, 1176, 1816)})}},
      // What read opened at a step.
      json::Json{{"role", "user"},
                 {"tovrin_part", "pictures"},
                 {"tovrin_step", 3},
                 {"content", json::Json::array({words("(What read opened at step 3, as pictures:)"),
                                                words("(Picture 1: c.png, 10\u00d710.)"), image()})},
                 {"tovrin_pictures", json::Json::array({entry(1, "c.png", 10, 10, 12)})}},
      // A picture taken out: only its words are left.
      json::Json{{"role", "user"},
                 {"tovrin_part", "pictures"},
                 {"content", json::Json::array({words("(picture 1, d.png, taken out: too big)")})},
                 {"tovrin_pictures", json::Json::array({taken})}},
  };
  const std::vector<PromptPart> parts = parts_of(state);
  ASSERT_THAT(kinds(parts), ElementsAre("instructions", "project", "tools", "rozadu", "picture", "picture", "rozadu",
                                        "result", "rozadu"));
  // The words' piece is labelled with all of them, not their first line.
  EXPECT_EQ(parts[3].text, "look at these\n\nand these");
  EXPECT_EQ(parts[3].label, "look at these\n\nand these");
  EXPECT_EQ(parts[3].tokens, 8u);
  EXPECT_EQ(parts[4].label, "picture 1 \u00b7 a.png \u00b7 1024\u00d7768");
  EXPECT_EQ(parts[4].text, "(picture 1 \u00b7 a.png \u00b7 1024\u00d7768: the picture itself, about 771 tokens)");
  EXPECT_EQ(parts[4].tokens, 771u);
  EXPECT_EQ(parts[5].text, "(picture 2 \u00b7 b.png \u00b7 1568\u00d71176: the picture itself, about 1,816 tokens)");
  EXPECT_EQ(parts[5].tokens, 1816u);
  EXPECT_NE(piece_key(parts[4]), piece_key(parts[5]));
  EXPECT_EQ(parts[7].label, "picture 1 \u00b7 c.png \u00b7 10\u00d710");
  EXPECT_EQ(parts[7].step, 3u);
  EXPECT_EQ(parts[8].text, "(picture 1, d.png, taken out: too big)");
}

TEST(ContextParts, PinnedFilesPairWithTheirSections) {
  TurnState state = new_state();
  state.messages = {json::Json{{"role", "user"}, {"content", "hi"}}};
  StepRequest request = shaped_build_messages(state, 0, shaped_pinned_text(state));
  request.messages.push_back(json::Json{
      {"role", "user"}, {"content", std::string(kPinnedFilesHeader) + "\n\n(a.txt)\nA\n\n(b.txt)\nB"}});
  state.pinned_files = {"a.txt", "b.txt"};
  std::vector<PromptPart> parts = turn_context_parts(state, request);
  ASSERT_THAT(kinds(parts), ElementsAre("instructions", "project", "tools", "yours", "pinned", "pinned"));
  EXPECT_EQ(parts[5].text, "\n\n(b.txt)\nB");
  EXPECT_EQ(piece_key(parts[5]), "pin:b.txt");
  state.pinned_files = {"a.txt"};
  parts = turn_context_parts(state, request);
  ASSERT_THAT(kinds(parts), ElementsAre("instructions", "project", "tools", "yours", "pinned"));
  EXPECT_EQ(parts[4].label, "a.txt");
  EXPECT_FALSE(parts[4].pin_path);
}

TEST(PickResultsToClear, SearchesFirstUntilTheNeedIsMet) {
  const std::vector<ClearCandidate> c = {{100, false}, {50, true}, {70, false}, {30, true}};
  EXPECT_THAT(results_to_clear(c, 60, 0), ElementsAre(1, 3));
  EXPECT_THAT(results_to_clear(c, 100, 0), ElementsAre(0, 1, 3));
  EXPECT_TRUE(results_to_clear(c, 100, 500).empty());  // below the least worth clearing
  EXPECT_TRUE(results_to_clear(c, 0, 0).empty());
}

TEST(ClearOldResults, NeverTouchesTheThreeNewest) {
  TurnState state = new_state();
  for (std::uint32_t i = 0; i < 4; ++i) {
    state.pieces.push_back(ResultRecord{"read", "c" + std::to_string(i), "f" + std::to_string(i), i, i + 1, false});
    state.messages.push_back(json::Json{{"role", "tool"}, {"content", std::string(3'000, 'x')}});
  }
  EXPECT_THAT(uncleared_result_indexes(state), ElementsAre(0));
  EXPECT_EQ(turn_clear_old_results(state, 1'000'000, 0), 1u);
  EXPECT_EQ(state.messages[0]["content"], "(output of step 1 cleared: f0; run it again if you need it)");
  EXPECT_TRUE(state.pieces[0].cleared);
  EXPECT_EQ(turn_clear_old_results(state, 1'000'000, 0), 0u);
}

TEST(DropStepResults, KeepsTheOldTextToPutBack) {
  TurnState state = new_state();
  state.pieces = {ResultRecord{"run", "c1", "ls", 0, 4, false}, ResultRecord{"run", "c2", "pwd", 1, 5, false}};
  state.messages = {json::Json{{"role", "tool"}, {"content", "a b"}}, json::Json{{"role", "tool"}, {"content", "/"}}};
  EXPECT_EQ(turn_drop_step_results(state, 9), 0u);
  EXPECT_EQ(turn_drop_step_results(state, 4), 1u);
  EXPECT_EQ(state.messages[0]["content"], "(output of step 4 cleared by the person: ls; run it again if you need it)");
  EXPECT_EQ(state.put_back_store.at("c1"), (std::pair<std::uint32_t, std::optional<std::string>>{4, "a b"}));
  EXPECT_EQ(turn_drop_step_results(state, 4), 0u);
}

TEST(SmallHelpers, NumberedEntriesAndArguments) {
  tovrin::testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "docs/decisions");
  for (const char* name : {"0001-a.md", "2-b.md", "notes.md"}) std::ofstream(dir.path() / "docs/decisions" / name);
  EXPECT_EQ(count_numbered_entries(dir.path(), "docs/decisions"), 2u);
  EXPECT_EQ(count_numbered_entries(dir.path(), "docs/adr"), 0u);
  EXPECT_EQ(tool_call_arguments_object(R"({"a":1})"), R"({"a":1})");
  EXPECT_EQ(tool_call_arguments_object(R"({"a":1,"a":2})"), R"({"a":1,"a":2})");
  EXPECT_EQ(tool_call_arguments_object("[1]"), "{}");
  EXPECT_EQ(tool_call_arguments_object("{"), "{}");
  EXPECT_THAT(prompt_view_sections("\n\n(a)x\n\n(b)y\n\n(c)z"), ElementsAre("\n\n(a)x\n\n(b)y", "\n\n(c)z"));
}

}  // namespace
}  // namespace tovrin::agent
