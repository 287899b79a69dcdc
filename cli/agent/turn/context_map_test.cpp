// The context map's entries: kinds, the call behind a part, its path and lines,
// and the reports of a sprout call.
#include "cli/agent/turn/context_map.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/agent/turn/prompt_sections.hpp"

namespace tovrin::agent {
namespace {

using ::testing::ElementsAre;

TEST(ContextMap, KindWords) {
  struct Case {
    std::string kind;
    std::optional<std::string_view> tool;
    bool from_message;
    std::string word;
  };
  for (const Case& c : {Case{"result", "read", true, "file"}, Case{"result", "fetch", true, "web"},
                        Case{"result", "run", true, "result"}, Case{"result", std::nullopt, true, "picture"},
                        Case{"cleared", std::nullopt, true, "map"}, Case{"cleared", std::nullopt, false, "other"},
                        Case{"thinking", std::nullopt, true, "turn"}, Case{"map", std::nullopt, false, "other"},
                        Case{"outline", std::nullopt, true, "map"}, Case{"notes", std::nullopt, false, "rules"},
                        Case{"card", std::nullopt, true, "memory"}, Case{"rozadu", std::nullopt, true, "note"},
                        Case{"what", std::nullopt, true, "other"}}) {
    EXPECT_EQ(piece_kind_word(c.kind, c.tool, c.from_message), c.word) << c.kind;
  }
}

TEST(ContextMap, ReadLinesAndPaths) {
  EXPECT_EQ(read_lines_text(json::Json{{"from", 10}, {"lines", 5}}), "10 to 14");
  EXPECT_EQ(read_lines_text(json::Json{{"from", 10}, {"lines", 0}}), "from 10");
  EXPECT_EQ(read_lines_text(json::Json{{"from", 10}}), "from 10");
  EXPECT_EQ(read_lines_text(json::Json{{"from", "10"}}), std::nullopt);
  EXPECT_EQ(read_lines_text(json::Json{{"from", -1}}), std::nullopt);

  TurnState state("t", "/tmp", "m", TaskOptions{}, nullptr);
  const auto add_call = [&](std::string id, std::string name, json::Json args) {
    state.messages.push_back(json::Json{
        {"role", "assistant"},
        {"tool_calls", json::Json::array({json::Json{{"id", id}, {"function", {{"name", name}, {"arguments", args}}}}})}});
  };
  add_call("r", "read", json::Json(R"({"paths":[" src/a.c "],"from":3,"lines":2})"));
  add_call("w", "write", json::Json{{"path", "C:/x"}});
  add_call("p", "apply_patch",
           json::Json{{"input", "*** Begin Patch\n*** Update File: lib/p.rs\n@@\n-a\n+b\n*** End Patch\n"}});
  add_call("q", "apply_patch", json::Json{{"input", "*** Update File: lib/q.rs\n"}});
  add_call("s", "search", json::Json{{"pattern", "x"}});
  add_call("u", "edit", json::Json{{"path", "\u00a0\u3000src/u.c\u2003\t"}});
  add_call("v", "write", json::Json{{"path", "\u00a0\u2028 "}});
  EXPECT_EQ(tool_call_path(state, "r"), "src/a.c");
  EXPECT_EQ(tool_call_path(state, "u"), "src/u.c") << "Unicode spaces go from both ends too";
  EXPECT_EQ(tool_call_path(state, "v"), std::nullopt) << "a path of Unicode spaces names no file";
  EXPECT_EQ(tool_call_path(state, "w"), std::nullopt);  // a colon gives no path
  EXPECT_EQ(tool_call_path(state, "p"), "lib/p.rs");
  EXPECT_EQ(tool_call_path(state, "q"), std::nullopt) << "a text that isn't a patch names no file";
  EXPECT_EQ(tool_call_path(state, "s"), std::nullopt);
  EXPECT_EQ(tool_call_path(state, "gone"), std::nullopt);

  PromptPart result;
  result.message_index = 4;
  result.kind = "result";
  result.label = "a.c";
  result.call_id = "r";
  PromptPart orphan = result;
  orphan.call_id = "gone";
  const std::vector<ContextMapPart> entries = context_map_entries(state, {result, orphan});
  EXPECT_EQ(entries[0].kind, "file");
  EXPECT_EQ(entries[0].path, "src/a.c");
  EXPECT_EQ(entries[0].lines, "3 to 4");
  EXPECT_EQ(entries[1].key, "call:gone");
  EXPECT_EQ(entries[1].kind, "picture");
  EXPECT_FALSE(entries[1].path);

  EXPECT_EQ(note_lines_join(std::nullopt, {}), std::nullopt);
  EXPECT_EQ(note_lines_join("head", {}), "head");
  EXPECT_EQ(note_lines_join("head", {"a", "b"}), "head\na\nb");
  EXPECT_EQ(note_lines_join(std::nullopt, {"a"}), "a");
  // An empty text is a line of its own: every text is joined, blank or not.
  EXPECT_EQ(note_lines_join(std::nullopt, {"", "b"}), "\nb");
  EXPECT_EQ(note_lines_join("head", {"", "", "c"}), "head\n\n\nc");
}

// The skills list rides in the notes part after the rules files: the map shows
// its share as a part of its own, taken out of the notes' tokens; a notes part
// without the list, or a task without skills, is left whole.
TEST(ContextMap, TheSkillsShareOfTheNotesIsAPartOfItsOwn) {
  TurnState state("t", "/tmp", "m", TaskOptions{}, nullptr);
  Skill deploy, lint;
  deploy.name = "deploy";
  deploy.description = "Ships it.";
  lint.name = "lint";
  lint.description = "Lints it.";
  state.skills = {deploy, lint};
  const std::string rules = "Rules: keep it short.";
  const std::string list = *prompt_skills_text(state.skills);
  PromptPart notes;
  notes.kind = "notes";
  notes.label = "the rules files";
  notes.text = rules + "\n\n" + list;
  notes.tokens = 100;
  const std::vector<ContextMapPart> entries = context_map_entries(state, {notes});
  ASSERT_EQ(entries.size(), 2u);
  const std::uint64_t share = 100 * list.size() / (rules.size() + 2 + list.size());
  EXPECT_EQ(entries[0].key, "sys:notes");
  EXPECT_EQ(entries[0].kind, "rules");
  EXPECT_EQ(entries[0].tokens, 100 - share);
  EXPECT_EQ(entries[1].key, "sys:skills");
  EXPECT_EQ(entries[1].kind, "skills");
  EXPECT_EQ(entries[1].label, "the skills: deploy, lint");
  EXPECT_EQ(entries[1].tokens, share);

  notes.text = rules;
  EXPECT_EQ(context_map_entries(state, {notes}).size(), 1u);
  notes.text = rules + "\n\n" + list;
  state.skills.clear();
  const std::vector<ContextMapPart> none = context_map_entries(state, {notes});
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].tokens, 100u);
}

TEST(ContextMap, HelperReportsFollowTheirSproutCall) {
  TurnState state("t", "/tmp", "m", TaskOptions{}, nullptr);
  for (const char* id : {"sp", "bare"})
    state.messages.push_back(json::Json{
        {"role", "assistant"},
        {"tool_calls", json::Json::array({json::Json{
                           {"id", id}, {"function", {{"name", "sprout"}, {"arguments", R"({"jobs":["a","b"]})"}}}}})}});
  state.helper_reports["sp"] = {HelperReportLinks{1, "Config", {{"docs", "https://docs.example/"}}},
                                HelperReportLinks{3, "helper 3's report", {}}};

  PromptPart sprout;
  sprout.message_index = 2;
  sprout.kind = "result";
  sprout.label = "sprout";
  sprout.step = 4;
  sprout.tokens = 90;
  sprout.call_id = "sp";
  PromptPart bare = sprout;
  bare.call_id = "bare";  // answered without a report
  const std::vector<ContextMapPart> entries = context_map_entries(state, {sprout, bare});
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].key, "call:sp");
  EXPECT_EQ(entries[0].tokens, 90u);
  EXPECT_EQ(entries[1].key, "report:sp:1");
  EXPECT_EQ(entries[1].kind, "report");
  EXPECT_EQ(entries[1].label, "Config");
  EXPECT_EQ(entries[1].tokens, 0u);  // the call's own entry carries the tokens
  EXPECT_EQ(entries[1].step, 4u);
  EXPECT_EQ(entries[1].call, "sp");
  EXPECT_THAT(entries[1].links, ElementsAre(PageLink{"docs", "https://docs.example/"}));
  EXPECT_EQ(entries[2].key, "report:sp:3");
  EXPECT_TRUE(entries[2].links.empty());
  EXPECT_EQ(entries[3].key, "call:bare");

  // A cleared answer's reports are shown cleared too, and keep their keys.
  sprout.kind = "cleared";
  const std::vector<ContextMapPart> cleared = context_map_entries(state, {sprout});
  ASSERT_EQ(cleared.size(), 3u);
  EXPECT_TRUE(cleared[0].cleared);
  EXPECT_EQ(cleared[1].key, "report:sp:1");
  EXPECT_TRUE(cleared[1].cleared);
}

// A helper the person named reports in a message of its own: the entry is found
// by the message's words, so it holds wherever the message stands; a note
// that isn't a helper's, or a helper that wrote nothing, has none.
TEST(ContextMap, ANamedHelpersReportFollowsItsMessage) {
  TurnState state("t", "/tmp", "m", TaskOptions{}, nullptr);
  const std::string words = "(The person handed this message to their agent looker...)\nSprout 1 reported:\n# Found";
  state.messages.push_back(json::Json{{"role", "user"}, {"content", "summary"}, {"tovrin_part", "summary"}});
  state.messages.push_back(json::Json{{"role", "user"}, {"content", words}, {"tovrin_part", "helper"}});
  state.messages.push_back(json::Json{{"role", "user"}, {"content", words}, {"tovrin_part", "cut"}});
  state.messages.push_back(json::Json{{"role", "user"}, {"content", "other words"}, {"tovrin_part", "helper"}});
  state.named_helper_reports[text_key_hex12(words)] = {HelperReportLinks{1, "Found", {{"a", "https://a.example/"}}}};

  std::vector<PromptPart> parts;
  for (std::size_t i = 1; i < 4; ++i) {
    PromptPart p;
    p.message_index = i;
    p.kind = "rozadu";
    p.step = 2;
    p.text = json::string_at(state.messages[i], "content") ? *json::string_at(state.messages[i], "content") : "";
    parts.push_back(p);
  }
  const std::vector<ContextMapPart> entries = context_map_entries(state, parts);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[1].key, "report:" + text_key_hex12(words) + ":1");
  EXPECT_EQ(entries[1].kind, "report");
  EXPECT_EQ(entries[1].label, "Found");
  EXPECT_EQ(entries[1].step, 2u);
  EXPECT_FALSE(entries[1].call);
  EXPECT_THAT(entries[1].links, ElementsAre(PageLink{"a", "https://a.example/"}));
  EXPECT_NE(entries[2].kind, "report") << "the same words in a note that isn't a helper's";
  EXPECT_NE(entries[3].kind, "report") << "a helper message with no report kept";
}

TEST(ContextMap, HelperReportsAsARecordKeepsThem) {
  const std::vector<HelperReportLinks> reports{HelperReportLinks{2, "Config", {{"docs", "https://docs.example/"}}},
                                               HelperReportLinks{5, "helper 5's report", {}}};
  const json::Json kept = helper_reports_json(reports);
  EXPECT_EQ(kept.dump(), R"([{"helper":2,"links":[["docs","https://docs.example/"]],"title":"Config"},)"
                         R"({"helper":5,"links":[],"title":"helper 5's report"}])");
  const std::vector<HelperReportLinks> back = helper_reports_from_json(kept);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].number, 2u);
  EXPECT_EQ(back[0].title, "Config");
  EXPECT_EQ(back[0].links, reports[0].links);
  EXPECT_EQ(back[1].title, "helper 5's report");
  // Entries that aren't whole are left out, a link that isn't a pair too.
  const json::Json odd = json::Json::parse(
      R"([{"helper":-1,"title":"x"},{"helper":4294967296,"title":"x"},{"title":"x"},{"helper":1},7,)"
      R"({"helper":3,"title":"t","links":[["w"],["w","https://w.example/"],[1,2]]}])");
  const std::vector<HelperReportLinks> some = helper_reports_from_json(odd);
  ASSERT_EQ(some.size(), 1u);
  EXPECT_EQ(some[0].number, 3u);
  EXPECT_EQ(some[0].links, (std::vector<std::pair<std::string, std::string>>{{"w", "https://w.example/"}}));
  EXPECT_TRUE(helper_reports_from_json(json::Json::object()).empty());
}

}  // namespace
}  // namespace tovrin::agent
