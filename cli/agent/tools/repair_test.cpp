// Tests of JSON argument repair, tool-name aliases and field repairs.
#include "cli/agent/tools/repair.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"

namespace tovrin::tools {
namespace {

using tovrin::json::Json;

struct Outcome {
  std::string object_or_reason;
  std::vector<std::string> fixes;
};

Outcome repair(const std::string& text) {
  auto r = repair_json_arguments(text);
  if (auto* ok = std::get_if<RepairedJson>(&r)) return {tovrin::json::dump_compact(ok->object), ok->fixes};
  return {"reason: " + std::get<std::string>(r), {}};
}

TEST(JsonRepair, FixesAndReasons) {
  struct Case {
    std::string in, out;
    std::vector<std::string> fixes;
  };
  std::vector<Case> cases = {
      {"  ", "{}", {}},
      {"```json\n{\"a\":1}\n```", R"({"a":1})", {"a code fence around them"}},
      {"```json\n{\"a\":1}", R"({"a":1})", {"words around them"}},
      {"<args id=\"1\">{\"a\":1}</args>", R"({"a":1})", {"tags around them"}},
      // A text that begins with a closing tag isn't between tags.
      {"</args>{\"a\":1}", R"({"a":1})", {"words around them"}},
      {"Sure: {\"a\":1} done.", R"({"a":1})", {"words around them"}},
      {"{\"a\":1}}}", R"({"a":1})", {"a closing brace or bracket too many after them"}},
      // White space is Unicode's: a no-break space and an ideographic one among the extra closers.
      {"{\"a\":1} \u00a0}\u3000]", R"({"a":1})", {"a closing brace or bracket too many after them"}},
      {"{'a': 'it\\'s'}", R"({"a":"it's"})", {"single quotes"}},
      {"{a: True,}", R"({"a":true})", {"keys without quotes", "Python's True, False or None", "a trailing comma"}},
      {"{\"a\": [1, 2", R"({"a":[1,2]})", {"a closing brace or bracket missing at the end"}},
      {"{\"a\": [1, 2,", R"({"a":[1,2]})", {"a trailing comma", "a closing brace or bracket missing at the end"}},
      {"{\"a\":", "reason: a field has no value at the end, as if the call was cut off", {}},
      {"{\"a\": \"b", "reason: a string isn't closed, as if the call was cut off", {}},
      {"{\"a\": 1]", "reason: a ] where a } was due", {}},
      {"]", "reason: a ] closes nothing that was opened", {}},
      {"[1]", "reason: they're a list, not an object of named fields", {}},
      {"42", "reason: they're 42, not an object of named fields", {}},
      {"\"word\"", "reason: they're a string, not an object of named fields", {}},
      {R"("{\"a\":1}")", R"({"a":1})", {"the object written as a string"}},
      {R"("\"{}\"")", "reason: they're a string, not an object of named fields", {}},
      {"{,}", "reason: no field came through: they arrived as \"{,}\"", {}},
      // A repeated key reads as JSON reads it: the later value stands.
      {"{\"a\":1,\"a\":2}", R"({"a":2})", {}},
      {"{'a': 1, 'a': 2}", R"({"a":2})", {"single quotes"}},
      {"{\"a\": \"x\ty\x01\\q\"}", R"({"a":"x\ty\u0001\\q"})",
       {"a line break or tab inside a string", "a control character inside a string", "a backslash that escapes nothing"}},
  };
  for (const auto& c : cases) {
    Outcome o = repair(c.in);
    if (c.out.ends_with("isn't valid JSON")) {
      EXPECT_TRUE(o.object_or_reason.starts_with("reason: it isn't valid JSON (")) << c.in;
      continue;
    }
    EXPECT_EQ(o.object_or_reason, c.out) << c.in;
    EXPECT_EQ(o.fixes, c.fixes) << c.in;
  }
  Outcome two = repair(R"("```json\n\"{\\\"a\\\":1}\"\n```")");
  EXPECT_EQ(two.object_or_reason, R"({"a":1})");
  EXPECT_EQ(two.fixes, (std::vector<std::string>{"the object written as a string", "a code fence around them",
                                                 "the object written as a string"}));
  auto fence = [](const std::string& inner) { return "```\n" + tovrin::json::dump_compact(Json(inner)) + "\n```"; };
  std::string three = tovrin::json::dump_compact(Json(fence(fence(R"({"a":1})"))));
  EXPECT_EQ(repair(three).object_or_reason, "reason: they're a string inside a string, too deep to read");
  EXPECT_TRUE(repair("{\"a\":1} and {\"b\":2}").object_or_reason.starts_with("reason: it isn't valid JSON ("));
}

TEST(JsonRepair, BalancedEnd) {
  EXPECT_EQ(balanced_json_end("{\"a\":\"}\"} tail"), 9u);
  EXPECT_EQ(balanced_json_end("]{}"), std::nullopt);
  EXPECT_EQ(balanced_json_end("{[}"), std::nullopt);
  EXPECT_EQ(balanced_json_end(""), std::nullopt);
}

const std::vector<std::string> kOffered = {"read", "search", "edit", "write", "apply_patch", "run", "plan"};

TEST(ToolCallRepair, NamesAndNotes) {
  ToolCall same{"1", "read", "{ \"path\" : \"a\" }"};
  EXPECT_TRUE(repair_tool_call(same, kOffered, false).empty());
  EXPECT_EQ(same.arguments, "{ \"path\" : \"a\" }");

  ToolCall empty{"1", "read", "  "};
  EXPECT_TRUE(repair_tool_call(empty, kOffered, false).empty());
  EXPECT_EQ(empty.arguments, "  ");

  ToolCall alias{"1", "Read_File", R"({"file_path":"a.txt"})"};
  EXPECT_EQ(repair_tool_call(alias, kOffered, false),
            (std::vector<std::string>{"the tool Read_File taken as read", "its fields: file_path as path"}));
  EXPECT_EQ(alias.name, "read");
  EXPECT_EQ(alias.arguments, R"({"path":"a.txt"})");
  ToolCall not_offered{"1", "Read_File", R"({"file_path":"a.txt"})"};
  EXPECT_TRUE(repair_tool_call(not_offered, {"run"}, false).empty());

  ToolCall own{"1", "functions.edit:3", "{oops"};
  EXPECT_EQ(repair_tool_call(own, kOffered, false), (std::vector<std::string>{"the tool functions.edit:3 taken as edit"}));
  EXPECT_EQ(own.name, "edit");

  std::string patch = "*** Begin Patch\n*** Delete File: a\n*** End Patch";
  ToolCall raw{"1", "patch", patch};
  EXPECT_EQ(repair_tool_call(raw, kOffered, false),
            (std::vector<std::string>{"its patch written as plain text", "the tool patch taken as apply_patch"}));
  EXPECT_EQ(raw.arguments, tovrin::json::dump_compact(Json{{"input", patch}}));
  // The same patch sent as one JSON string: the string's content.
  ToolCall quoted{"1", "apply_patch", tovrin::json::dump_compact(Json(patch))};
  EXPECT_EQ(repair_tool_call(quoted, kOffered, false), (std::vector<std::string>{"its patch written as plain text"}));
  EXPECT_EQ(quoted.arguments, tovrin::json::dump_compact(Json{{"input", patch}}));
  ToolCall cut{"1", "apply_patch", patch};
  EXPECT_TRUE(repair_tool_call(cut, kOffered, true).empty());
  EXPECT_EQ(cut.arguments, patch);

  ToolCall editor{"1", "str_replace_based_edit_tool", R"({"command":"view","path":"a"})"};
  EXPECT_EQ(repair_tool_call(editor, kOffered, false),
            (std::vector<std::string>{"the tool str_replace_based_edit_tool taken as read"}));
  EXPECT_EQ(editor.name, "read");
  ToolCall failing{"1", "edit_file", R"({"path":"a"})"};
  EXPECT_TRUE(repair_tool_call(failing, kOffered, false).empty());
  EXPECT_EQ(failing.name, "edit_file");
  ToolCall insert{"1", "str_replace_based_edit_tool", R"({"command":"insert"})"};
  EXPECT_TRUE(repair_tool_call(insert, kOffered, false).empty());

  ToolCall fixed{"1", "run", "{'command': 'ls', 'timeout_ms': 1500}"};
  EXPECT_EQ(repair_tool_call(fixed, kOffered, false),
            (std::vector<std::string>{"its arguments repaired: single quotes", "its fields: timeout_ms as timeout, in seconds"}));
  EXPECT_EQ(fixed.arguments, R"({"command":"ls","timeout":2})");

  EXPECT_EQ(normalize_tool_name(" `Tools.Functions.Read-File:0` "), "functions.read_file");
  EXPECT_EQ(normalize_tool_name("functions.functions.default_api.x"), "x");
  EXPECT_TRUE(tool_name_known_after_repair("cat", Json{{"path", "a"}}, kOffered));
  EXPECT_FALSE(tool_name_known_after_repair("nothing", Json::object(), kOffered));
}

Json fields(const std::string& tool, const std::string& written, Json args, std::vector<std::string> want_notes) {
  auto notes = repair_tool_fields(tool, written, args);
  EXPECT_EQ(notes, want_notes) << tool;
  return args;
}

TEST(ToolFieldRepair, Rules) {
  EXPECT_EQ(fields("write", "write", {{"file_path", "a"}, {"contents", "x"}}, {"file_path as path", "contents as content"}),
            (Json{{"path", "a"}, {"content", "x"}}));
  fields("read", "read", {{"file", "a"}, {"filepath", "b"}}, {});
  EXPECT_EQ(fields("run", "bash", {{"command", {"bash", "-lc", "ls -la"}}}, {"the command's words as one line"})["command"],
            "ls -la");
  EXPECT_EQ(fields("run", "bash", {{"command", {"git", "commit", "-m", "fix it's"}}}, {"the command's words as one line"})["command"],
            "git commit -m 'fix it'\\''s'");
  EXPECT_EQ(fields("run", "run", {{"command", "ls"}, {"timeout", 5}, {"timeout_ms", 1}}, {}).contains("timeout_ms"), true);
  EXPECT_EQ(fields("run", "run", {{"command", "ls"}, {"sandbox_permissions", "require_escalated"}}, {"sandbox_permissions as outside"}),
            (Json{{"command", "ls"}, {"outside", true}}));
  EXPECT_EQ(fields("run", "run", {{"command", "ls"}, {"sandbox_permissions", "no"}}, {"sandbox_permissions as outside"}),
            (Json{{"command", "ls"}}));
  EXPECT_EQ(fields("run", "run", {{"command", "ls"}, {"workdir", "my dir"}}, {"workdir as a cd before the command"})["command"],
            "cd 'my dir' && ls");
  EXPECT_EQ(fields("run", "run", {{"command", "ls"}, {"workdir", "./"}}, {}), (Json{{"command", "ls"}}));
  EXPECT_EQ(fields("read", "read", {{"path", "a"}, {"offset", 10}, {"end_line", 20}}, {"offset as from", "end_line as lines"}),
            (Json{{"path", "a"}, {"from", 10}, {"lines", 11}}));
  EXPECT_EQ(fields("read", "read", {{"path", "a"}, {"view_range", {5, -1}}}, {"view_range as from and lines"}),
            (Json{{"path", "a"}, {"from", 5}}));
  fields("read", "read", {{"path", "a"}, {"view_range", {0, 10}}}, {});
  EXPECT_EQ(fields("edit", "edit", {{"expected_replacements", 3}}, {"expected_replacements as all"}), (Json{{"all", true}}));
  fields("edit", "edit", {{"expected_replacements", 1}}, {});
  EXPECT_EQ(fields("plan", "todowrite", {{"todos", {{{"content", "x"}, {"status", "In-Progress"}}}}},
                   {"todos as steps", "the steps' fields as step and state"}),
            (Json{{"steps", {{{"step", "x"}, {"state", "now"}}}}}));
  EXPECT_EQ(fields("search", "find_files", {{"pattern", "x"}}, {"pattern as text"}), (Json{{"text", "x"}, {"names", true}}));
  EXPECT_EQ(fields("search", "grep", {{"pattern", "x"}, {"path", "src/"}, {"glob", "*.rs"}}, {"pattern as text", "path and glob as in"}),
            (Json{{"text", "x"}, {"in", "src/**/*.rs"}}));
  // Milliseconds to whole seconds, rounded up, also where adding 999 would wrap.
  const struct {
    std::uint64_t ms, seconds;
  } timeouts[] = {{1, 1}, {1000, 1}, {1001, 2}, {0, 0}, {UINT64_MAX, UINT64_MAX / 1000 + 1}};
  for (const auto& t : timeouts)
    EXPECT_EQ(fields("run", "run", {{"command", "ls"}, {"timeout_ms", t.ms}}, {"timeout_ms as timeout, in seconds"})["timeout"],
              t.seconds)
        << t.ms;
  // A line range's bounds: signed integers that fit, anything else none.
  using Bound = std::optional<std::int64_t>;
  const struct {
    Json range;
    Bound first, second;
  } ranges[] = {
      {Json::array({5, -1}), 5, -1},
      {Json::array({7}), 7, std::nullopt},
      {Json::array(), std::nullopt, std::nullopt},
      {Json::array({1.5, "9"}), std::nullopt, std::nullopt},
      {Json::array({std::uint64_t{1} << 63, 3}), std::nullopt, 3},
      {Json{{"a", 1}}, std::nullopt, std::nullopt},
  };
  for (const auto& r : ranges) {
    auto [first, second] = range_bounds_of(r.range);
    EXPECT_EQ(first, r.first) << r.range.dump();
    EXPECT_EQ(second, r.second) << r.range.dump();
  }
  // Shown plain when nothing in it means anything to a shell; quoted otherwise.
  const struct {
    std::string_view word, shown, quoted;
  } words[] = {
      {"docs/readme.txt", "docs/readme.txt", "'docs/readme.txt'"},
      {"--name=value", "--name=value", "'--name=value'"},
      {"a b", "'a b'", "'a b'"},
      {"$x", "'$x'", "'$x'"},
      {"~x", "'~x'", "'~x'"},
      {"a^b", "'a^b'", "'a^b'"},
      {"", "''", "''"},
      {"it's", "'it'\\''s'", "'it'\\''s'"},
      {"tab\tand\nline \"q\" \\ `c` *", "'tab\tand\nline \"q\" \\ `c` *'", "'tab\tand\nline \"q\" \\ `c` *'"},
  };
  for (const auto& w : words) {
    EXPECT_EQ(shell_word_shown(w.word), w.shown) << w.word;
    EXPECT_EQ(shell_quote_word(w.word), w.quoted) << w.word;
  }
}

TEST(ToolFieldRepair, StoredCalls) {
  auto c = tool_call_from_record(Json{{"id", "1"}, {"name", "read"}});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->arguments, "{}");
  EXPECT_EQ(tool_call_from_record(Json{{"id", "1"}, {"name", "read"}, {"arguments", {{"a", 1}}}})->arguments, "{}");
  EXPECT_EQ(tool_call_from_record(Json{{"id", "1"}, {"name", "r"}, {"arguments", "{\"a\":1}"}})->arguments, "{\"a\":1}");
  EXPECT_FALSE(tool_call_from_record(Json{{"id", "1"}}));
  EXPECT_FALSE(tool_call_from_record(Json{{"id", 1}, {"name", "read"}}));
}

TEST(ToolFieldRepair, CallsFromObjectsAndChatRequests) {
  auto c = tool_call_from_object(Json{{"name", "read"}, {"path", "a"}}, kOffered);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->second, (Json{{"path", "a"}}));
  auto f = tool_call_from_object(Json{{"function", {{"name", "run"}, {"arguments", "{'command':'ls'}"}}}}, kOffered);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->second, (Json{{"command", "ls"}}));
  EXPECT_FALSE(tool_call_from_object(Json{{"name", "edit"}, {"bogus", 1}}, kOffered));

  Json req = {{"messages",
               {{{"tool_calls",
                  {{{"function", {{"arguments", "{'a': 1}"}}}}, {{"function", {{"arguments", "{\"a\""}}}},
                   {{"function", {{"arguments", "{\"a\": 1, \"a\": 2}"}}}}, {{"function", {{"arguments", " [1, 2] "}}}}}}}}}};
  chat_tool_arguments_repair(req);
  EXPECT_EQ(req["messages"][0]["tool_calls"][0]["function"]["arguments"], R"({"a":1})");
  EXPECT_EQ(req["messages"][0]["tool_calls"][1]["function"]["arguments"], R"({"unreadable_arguments":"{\"a\""})");
  // What reads as JSON, a repeated key or another kind of value, goes as it came.
  EXPECT_EQ(req["messages"][0]["tool_calls"][2]["function"]["arguments"], R"({"a": 1, "a": 2})");
  EXPECT_EQ(req["messages"][0]["tool_calls"][3]["function"]["arguments"], " [1, 2] ");
}

}  // namespace
}  // namespace tovrin::tools
