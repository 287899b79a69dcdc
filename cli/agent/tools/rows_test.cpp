// Tests of the small rows, conversions and tests beside the file tools.
#include "cli/agent/tools/rows.hpp"
#include "base/json.hpp"

#include <gtest/gtest.h>

namespace tovrin::tools {
namespace {

using tovrin::json::Json;

TEST(TreeWords, ContextCommandsAndHelperNotes) {
  EXPECT_EQ(context_command_words(Json{{"what", "map"}}), "turned the map off");
  EXPECT_EQ(context_command_words(Json{{"what", "map"}, {"on", true}}), "turned the map on");
  EXPECT_EQ(context_command_words(Json{{"what", "drop"}, {"step", 3}, {"label", "tests"}}), "dropped step 3's result, tests");
  EXPECT_EQ(context_command_words(Json{{"what", "back"}, {"step", -1}}), "put back step 0's result, ");
  EXPECT_EQ(context_command_words(Json{{"what", "pin"}}), "pinned ");
  EXPECT_EQ(context_command_words(Json{{"what", "remove"}, {"path", "a"}}), "took a out of the next message");
  EXPECT_EQ(context_command_words(Json{{"what", 1}}), std::nullopt);
  EXPECT_EQ(context_command_words(Json{{"what", "other"}}), std::nullopt);

  TaskTreeTotals tree;
  tree.helpers.push_back({9, 9, 0, 0, 0, {}});
  helper_notes_into_tree(tree, {{1, 7, 10, 20, 30, {{"looked", 2}, {"done", std::nullopt}}}, {2, 8, 1, 1, 1, {}}});
  EXPECT_EQ(tree.micro_credits, 11u);
  EXPECT_EQ(tree.written, 31u);
  ASSERT_EQ(tree.notes.size(), 2u);
  EXPECT_EQ(tree.notes[0].text, "helper 1 at its step 2: looked");
  EXPECT_EQ(tree.notes[0].step, 7u);
  EXPECT_EQ(tree.notes[1].text, "helper 1: done");
  EXPECT_EQ(tree.helpers.size(), 2u);

  TaskTreeTotals near_full;
  near_full.micro_credits = UINT64_MAX - 5;
  helper_notes_into_tree(near_full, {{1, 1, 10, UINT64_MAX, 0, {}}, {2, 1, 1, 1, 1, {}}});
  EXPECT_EQ(near_full.micro_credits, UINT64_MAX);
  EXPECT_EQ(near_full.read, UINT64_MAX);
  EXPECT_EQ(near_full.written, 1u);
}

TEST(WhoseWords, RowsAndHints) {
  EXPECT_EQ(hook_line({"PreToolUse", "*", "check.sh", true}), "PreToolUse: check.sh, yours");
  EXPECT_EQ(hook_line({"PreToolUse", "  ", "check.sh", false}), "PreToolUse: check.sh, the project's");
  EXPECT_EQ(hook_line({"PreToolUse", " run ", "c", false}), "PreToolUse ( run ): c, the project's");
  EXPECT_EQ(whose_word("lint", true), "the plugin lint's");
  EXPECT_EQ(whose_word(std::nullopt, false), "this project's");
  EXPECT_EQ(whose_word(std::nullopt), "tovrin code's own");
  EXPECT_EQ(prompt_argument_shown("file", true) + " " + prompt_argument_shown("lang", false), "FILE [LANG]");
  EXPECT_EQ(prompt_argument_shown("\u00e9-x", true), "\u00e9-X");
}

TEST(Conversions, MessagesMarksCallsPaths) {
  std::vector<Json> msgs = {Json{{"role", "user"}, {"tovrin_step", 1}, {"reasoning_content", "a"}},
                            Json{{"role", "assistant"}, {"reasoning_content", "b"}}, Json("text")};
  auto out = helper_request_messages(msgs, 0, 0, true);
  EXPECT_FALSE(out[0].contains("tovrin_step"));
  EXPECT_FALSE(out[0].contains("reasoning_content"));
  EXPECT_TRUE(out[1].contains("reasoning_content"));
  EXPECT_EQ(out[2], Json("text"));
  EXPECT_FALSE(helper_request_messages(msgs, 0, 0, false)[1].contains("reasoning_content"));

  auto marks = marks_from_json({Json{{"text", "t"}, {"at", -1}, {"yours", 2.5}, {"files", nullptr}}, Json(3)});
  EXPECT_EQ(marks[0].at, 0u);
  EXPECT_EQ(marks[0].yours, 0u);
  EXPECT_EQ(marks[0].files, std::nullopt);
  EXPECT_EQ(marks[1].text, "");

  auto texts = tool_call_texts({Json{{"function", {{"name", "read"}, {"arguments", "{\"path\":\"a\"}"}}}},
                                Json{{"function", {{"arguments", "not json"}}}},
                                Json{{"function", {{"name", "run"}, {"arguments", "{\"a\":1,\"a\":2}"}}}}});
  EXPECT_EQ(texts[0], "read\n{\n  \"path\": \"a\"\n}");
  EXPECT_EQ(texts[1], "a call\n\"not json\"");
  EXPECT_EQ(texts[2], "run\n{\n  \"a\": 2\n}");
  EXPECT_EQ(strip_dot_slash({" ././a ", ".//b", "./", "c/./d", "\u00a0./e\u3000"}),
            (std::vector<std::string>{"a", "/b", "", "c/./d", "e"}));
}

// The environment-name filter is the run tool's one filter (cli/agent/run/env_test.cpp).
TEST(BackgroundOutput, Tests) {
  EXPECT_FALSE(line_has_content("---"));
  EXPECT_TRUE(line_has_content("--"));
  EXPECT_TRUE(line_has_content("\u2500\u2500\u2500\u2500"));
  EXPECT_FALSE(line_has_content("   "));
  EXPECT_TRUE(line_has_content("== ok =="));
}

TEST(PictureBudgetRule, TakesWhatFits) {
  PictureBudget budget;
  std::vector<std::string> notes;
  std::string text = "look";
  std::uint64_t exact_bytes = (3145728 - 9 - 13) / 4 * 3;  // "image/png": 9 characters
  EXPECT_TRUE(picture_fits_request(budget, notes, text, "a.png", "image/png", exact_bytes));
  EXPECT_EQ(budget.left, (3145728 - 22) % 4);
  PictureBudget fresh;
  EXPECT_TRUE(picture_fits_request(fresh, notes, text, "z", "image/png", 0));
  EXPECT_EQ(fresh.left, 3145728u - 22);
  EXPECT_FALSE(picture_fits_request(budget, notes, text, "b.png", "image/png", 3000));
  EXPECT_EQ(notes.back(),
            "b.png wasn't attached: one message's pictures must fit in one request, about 3 MB; send it with a message of its own");
  EXPECT_TRUE(text.ends_with("\n\n(The person attached a picture, b.png, and it wasn't sent: the message's pictures filled the request.)"));
}

}  // namespace
}  // namespace tovrin::tools
