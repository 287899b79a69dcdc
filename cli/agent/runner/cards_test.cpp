// Cards: the card of an ordinary call, the card written out, which cards take
// an "always", the answers' record text and a hook's note on one card only.
#include "cli/agent/runner/cards.hpp"
#include "cli/agent/runner/mcp_marks.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "testing/run.hpp"
#include "base/json.hpp"
#include "cli/agent/runner/outside_road.hpp"
#include "cli/agent/runner/package_plan.hpp"
#include "cli/agent/turn/state.hpp"

namespace tovrin::agent::runner {
namespace {

using tovrin::json::Json;

struct CardFiles {
  testing::TempDir dir;
  tools::ToolContext ctx;
  CardFiles() {
    dir.write("ten.txt", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n");
    dir.write("twice.txt", "a\nx\na\n");
    ctx.project = std::filesystem::canonical(dir.path());
  }
};

const card::Change& change(const CallCard& c) { return std::get<card::Change>(c); }

TEST(Cards, ChangeCardsOfCalls) {
  CardFiles f;
  const CallCard fresh = tool_call_record("write", Json{{"path", "new.txt"}, {"content", "a\r\nb\r\n"}}, " why ", f.ctx, true);
  EXPECT_TRUE(change(fresh).new_file);
  EXPECT_EQ(change(fresh).why, "why");
  EXPECT_EQ(change(fresh).lines, (std::vector<DiffLine>{{1, "a", '+'}, {2, "b", '+'}}));
  const CallCard over = tool_call_record("write", Json{{"path", "ten.txt"}, {"content", "a\r\nb\r\n"}}, "", f.ctx, true);
  EXPECT_FALSE(change(over).new_file);
  EXPECT_EQ(change(over).lines, (std::vector<DiffLine>{{std::nullopt, "a", '+'}, {std::nullopt, "b", '+'}}));
  const CallCard appended =
      tool_call_record("write", Json{{"path", "ten.txt"}, {"content", "x\ny"}, {"append", true}}, "", f.ctx, true);
  EXPECT_EQ(change(appended).tool, "append");
  EXPECT_EQ(change(appended).lines, (std::vector<DiffLine>{{11, "x", '+'}, {12, "y", '+'}}));
  const CallCard missing =
      tool_call_record("write", Json{{"path", "none.txt"}, {"content", "x\ny"}, {"append", true}}, "", f.ctx, true);
  EXPECT_EQ(change(missing).lines.front().number, 1u);
  const std::string patch = "*** Begin Patch\n*** Add File: n.rs\n+fn a() {}\n+fn b() {}\n*** End Patch\n";
  const CallCard added = tool_call_record("apply_patch", Json{{"input", patch}}, "", f.ctx, true);
  EXPECT_EQ(change(added).path, "n.rs");
  EXPECT_TRUE(change(added).new_file);
  EXPECT_EQ(change(added).lines, (std::vector<DiffLine>{{1, "fn a() {}", '+'}, {2, "fn b() {}", '+'}}));
  const CallCard broken = tool_call_record("apply_patch", Json{{"input", "+x\n-y\n"}}, "", f.ctx, true);
  EXPECT_EQ(change(broken).path, "");
  EXPECT_EQ(change(broken).lines, (std::vector<DiffLine>{{std::nullopt, "x", '+'}, {std::nullopt, "y", '-'}}));
  // One hunk on one file: the file's line numbers; two hunks: the patch's own lines, unnumbered.
  const CallCard one_hunk = tool_call_record(
      "apply_patch", Json{{"input", "*** Begin Patch\n*** Update File: ten.txt\n@@\n 4\n-5\n+five\n 6\n*** End Patch\n"}}, "",
      f.ctx, true);
  EXPECT_FALSE(change(one_hunk).new_file);
  const std::vector<DiffLine>& numbered = change(one_hunk).lines;
  EXPECT_NE(std::find(numbered.begin(), numbered.end(), DiffLine{5, "five", '+'}), numbered.end());
  EXPECT_TRUE(std::any_of(numbered.begin(), numbered.end(), [](const DiffLine& l) { return l.marker == '-' && l.text == "5"; }));
  const CallCard two_hunks = tool_call_record(
      "apply_patch",
      Json{{"input", "*** Begin Patch\n*** Update File: ten.txt\n@@\n-2\n+two\n@@\n-9\n+nine\n*** End Patch\n"}}, "", f.ctx,
      true);
  EXPECT_EQ(change(two_hunks).lines, (std::vector<DiffLine>{{std::nullopt, "2", '-'},
                                                           {std::nullopt, "two", '+'},
                                                           {std::nullopt, "9", '-'},
                                                           {std::nullopt, "nine", '+'}}));
  // "old" found twice: no numbers from the file.
  const CallCard edited = tool_call_record("edit", Json{{"path", "twice.txt"}, {"old", "a"}, {"new", "b"}}, "", f.ctx, true);
  for (const DiffLine& l : change(edited).lines) EXPECT_FALSE(l.number) << l.text;
  const CallCard once = tool_call_record("edit", Json{{"path", "twice.txt"}, {"old", "x"}, {"new", "y"}}, "", f.ctx, true);
  ASSERT_FALSE(change(once).lines.empty());
  EXPECT_EQ(change(once).lines.front().number, 2u);
}

TEST(Cards, OtherCardsAndTheirJson) {
  CardFiles f;
  const CallCard mcp = tool_call_record("mcp", Json{{"server", "s"}, {"tool", "t"}, {"arguments", {{"b", 1}, {"a", {true}}}}},
                                        "r", f.ctx, true);
  EXPECT_EQ(std::get<card::Mcp>(mcp).arguments, "{\n  \"a\": [\n    true\n  ],\n  \"b\": 1\n}");
  EXPECT_EQ(mcp_arguments_text(Json::object()), "{}");
  EXPECT_EQ(mcp_arguments_text(Json{{"server", "s"}, {"arguments", nullptr}}), "{}");
  EXPECT_EQ(std::get<card::Command>(tool_call_record("read", Json{{"path", "a"}}, "", f.ctx, true)).command, "");
  const CallCard command = tool_call_record("run", Json{{"command", "cargo test --all"}}, "tests", f.ctx, true);
  EXPECT_EQ(card_to_json(command).dump(), R"({"kind":"command","command":"cargo test --all","why":"tests","always":"cargo test *"})");
  EXPECT_FALSE(std::get<card::Command>(tool_call_record("run", Json{{"command", "ls"}}, "", f.ctx, false)).always);
  const CallCard question = tool_call_record("ask", Json{{"question", "which?"}, {"choices", {"a", 2, "b"}}}, "x", f.ctx, true);
  EXPECT_EQ(card_to_json(question).dump(), R"({"kind":"model","question":"which?","choices":["a","b"]})");
  EXPECT_EQ(card_to_json(card::Outside{"curl x", {}, false, std::nullopt, "net", std::nullopt, {}, std::nullopt, std::nullopt, {}}).dump(),
            R"({"kind":"outside","command":"curl x","steps":[],"downloads_only":false,"why":"net","changed":[],"lookalikes":[]})");
  // A pictures card lists its pictures by name, so the window can show each one's line.
  EXPECT_EQ(card_to_json(card::Pictures{2, "your server lab", 900, {"shot.png", "diagram.jpg"}}).dump(),
            R"({"kind":"pictures","pictures":["shot.png","diagram.jpg"],"place":"your server lab","tokens":900})");
  // A changed run file is written as the run-file card, its keys in byte order.
  RunFileChange manifest;
  manifest.path = "package.json";
  manifest.status = "changed";
  manifest.reason = "npm runs its scripts";
  manifest.package_keys = {"dependencies"};
  manifest.dependencies = {{"left-pad", "1.0.0", "1.1.0"}};
  manifest.lines = {{3, "    \"left-pad\": \"1.1.0\"", '+'}};
  card::Commit commit{"Raise left-pad", {"package.json"}, std::nullopt, {}, {manifest}, std::nullopt};
  EXPECT_EQ(card_to_json(commit)["changed"].dump(),
            R"([{"deps":[{"name":"left-pad","now":"1.1.0","was":"1.0.0"}],"how":"changed","keys":["dependencies"],)"
            R"("lines":[{"kind":"+","number":3,"text":"    \"left-pad\": \"1.1.0\""}],"never":null,"path":"package.json",)"
            R"("runs":"npm runs its scripts","unseen":false}])");
  // A dependency that looks like a popular package carries its mark; the others stay as they were.
  manifest.dependencies.push_back({"lodahs", std::nullopt, "^4.17.21"});
  manifest.lookalikes = {std::nullopt, DependencyLookalike{{"lodahs", "lodash", 0, 1, ""}, {"npm", "lodahs", "lodash", "letters"}}};
  commit.changed = {manifest};
  EXPECT_EQ(card_to_json(commit)["changed"][0]["deps"].dump(),
            R"([{"name":"left-pad","now":"1.1.0","was":"1.0.0"},)"
            R"({"lookalike":{"how":"letters","name":"lodahs","popular":"lodash","registry":"npm"},"name":"lodahs",)"
            R"("now":"^4.17.21","was":null}])");
  // The outside card marks it on its file and doesn't tell it again among the command's own packages.
  const TurnState state("t", f.ctx.project, "m", TaskOptions{}, nullptr);
  const CallCard outside = outside_card(state, outside_request_new("npm install lodahs"), "net", {manifest});
  EXPECT_TRUE(std::get<card::Outside>(outside).lookalikes.empty());
  EXPECT_EQ(card_to_json(outside)["changed"][0]["deps"][1]["lookalike"]["popular"], "lodash");
  EXPECT_EQ(call_subject_text(card::Mcp{"tracker", "create_issue", "{}", "", "", true, std::nullopt}), "create_issue on tracker");
}

TEST(Cards, WhichCardsTakeAlways) {
  struct Case {
    CallCard card;
    bool refuses;
  };
  const std::vector<Case> cases = {
      {card::Change{"edit", "a", false, "", {}, {}, std::nullopt}, false},
      {card::Change{"edit", "a", false, "", {}, {"a: git ignores it"}, std::nullopt}, true},
      {card::Change{"edit", "a", false, "", {}, {}, "ask edit a"}, true},
      {card::Command{"ls", "", "ls *", std::nullopt}, false},
      {card::Command{"ls", "", "ls *", "ask ls"}, true},
      {card::Reach{".env", "it usually holds secrets", std::nullopt, ""}, true},
      {card::Mcp{"s", "t", "{}", "", "", false, std::nullopt}, true},
      {card::Fetch{"u", "s", "", true, std::nullopt}, false},
      {card::Budget{}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(card_refuses_always(c.card), c.refuses) << card_to_json(c.card).dump();
}

TEST(Cards, AnswersAndAHooksNoteOnOneCardOnly) {
  EXPECT_EQ(card_answer_text({CardAnswer::Kind::No, "not now", 0}), "No(\"not now\")");
  EXPECT_EQ(card_answer_text({CardAnswer::Kind::No, "", 0}), "No(\"\")");
  EXPECT_EQ(card_answer_text({CardAnswer::Kind::Words, "say \"hi\"", 0}), "Words(\"say \\\"hi\\\"\")");
  EXPECT_EQ(card_answer_text({CardAnswer::Kind::Outside, "", 0}), "Outside");
  // A change or a command takes the note as its own; another card shows it above.
  std::optional<std::string> note = "A hook of yours asks first.";
  const CallCard plain = card::Change{"edit", "a", false, "", {}, {}, std::nullopt};
  EXPECT_FALSE(card_refuses_always(plain));
  const CallCard first = card_with_hook_note(note, plain);
  EXPECT_EQ(card_to_json(first)["kind"], "change");
  EXPECT_EQ(card_to_json(first)["note"], "A hook of yours asks first.");
  EXPECT_TRUE(card_refuses_always(first));
  EXPECT_FALSE(card_to_json(card_with_hook_note(note, plain)).contains("note")) << "on one card only";
  note = "A hook of yours changed this command; tovrin code asked for ls.";
  const CallCard command = card_with_hook_note(note, card::Command{"ls -a", "", "ls *", std::nullopt});
  EXPECT_EQ(card_to_json(command)["note"], "A hook of yours changed this command; tovrin code asked for ls.");
  EXPECT_TRUE(card_refuses_always(command));
  EXPECT_FALSE(card_to_json(command).contains("always")) << "the note shows instead of the pattern";
  note = "A hook of yours asks first.";
  const CallCard reach = card_with_hook_note(note, card::Reach{".env", "it usually holds secrets", std::nullopt, ""});
  EXPECT_EQ(card_to_json(reach)["kind"], "hooked");
  EXPECT_EQ(card_to_json(reach)["said"], "A hook of yours asks first.");
  // The record's own note, replaced by a later one; kinds without a note stay as they are.
  const CallCard twice = tool_call_record_with_note(tool_call_record_with_note(plain, "first"), "second");
  EXPECT_EQ(card_to_json(twice)["note"], "second");
  EXPECT_EQ(card_to_json(tool_call_record_with_note(plain, std::nullopt)), card_to_json(plain));
  const CallCard mcp = card::Mcp{"s", "t", "{}", "", "", false, std::nullopt};
  EXPECT_EQ(card_to_json(tool_call_record_with_note(mcp, "n")), card_to_json(mcp));
}

TEST(Cards, WhatAnAnswerDoes) {
  using K = CardAnswer::Kind;
  const CallCard command = card::Command{"cargo test", "", "cargo test *", std::nullopt};
  const CallCard every_time = card::Command{"git push", "", std::nullopt, "ask git push"};
  const CallCard reach = card::Reach{".env", "it usually holds secrets", std::nullopt, ""};
  const Json run{{"command", "cargo test"}};
  const AnswerEffect always = card_answer_effect({K::Always, "", 0}, command, "run", run, true);
  EXPECT_TRUE(always.runs);
  EXPECT_EQ(always.rule, "cargo test *");
  EXPECT_FALSE(card_answer_effect({K::Always, "", 0}, command, "run", run, false).rule);
  EXPECT_FALSE(card_answer_effect({K::Always, "", 0}, every_time, "run", Json{{"command", "git push"}}, true).rule);
  // An "always" to an MCP tool saves the rule the gate looks for to let that one tool run.
  const CallCard mcp = card::Mcp{"tracker", "create_issue", "{}", "", "", true, std::nullopt};
  const Json mcp_call{{"server", "tracker"}, {"tool", "create_issue"}};
  EXPECT_EQ(card_answer_effect({K::Always, "", 0}, mcp, "mcp", mcp_call, false).rule,
            mcp_permission_name("tracker", "create_issue"));
  EXPECT_EQ(card_answer_effect({K::Always, "", 0}, mcp, "mcp", mcp_call, false).rule, "mcp__tracker__create_issue");
  EXPECT_FALSE(card_answer_effect({K::Always, "", 0}, mcp, "mcp", Json{{"server", "tracker"}}, false).rule);
  const AnswerEffect secret = card_answer_effect({K::EveryEdit, "", 0}, reach, "read", Json{{"path", ".env"}}, true);
  EXPECT_TRUE(secret.runs && secret.secret_allowed && !secret.every_edit);
  const CallCard edit = card::Change{"edit", "a", false, "", {}, {}, std::nullopt};
  EXPECT_TRUE(card_answer_effect({K::EveryEdit, "", 0}, edit, "edit", Json{{"path", "a"}}, true).every_edit);
  const AnswerEffect blank = card_answer_effect({K::No, "   ", 0}, command, "run", run, true);
  EXPECT_FALSE(blank.runs);
  EXPECT_EQ(blank.text, "not run: the person said no");
  EXPECT_EQ(blank.line, "you said no");
  EXPECT_FALSE(blank.no_words);
  const AnswerEffect no = card_answer_effect({K::No, " use the cache ", 0}, command, "run", run, true);
  EXPECT_EQ(no.text, "not run: the person said no: use the cache");
  EXPECT_EQ(no.no_words, "use the cache");
  const AnswerEffect stop = card_answer_effect({K::Stop, "", 0}, command, "run", run, true);
  EXPECT_TRUE(stop.stops_task && !stop.ended_event);
  EXPECT_EQ(card_answer_effect({K::Outside, "", 0}, command, "run", run, true).text, "not run: the person's answer wasn't a yes");
  const AnswerEffect words = card_answer_effect({K::Words, "the blue one", 0}, command, "ask", Json::object(), true);
  EXPECT_TRUE(words.ended_ok);
  EXPECT_EQ(words.text, "The person answered: the blue one");
}

}  // namespace
}  // namespace tovrin::agent::runner
