// The answer schema: what loading refuses, the validator's sentences and the
// check of a final answer (fences, words around the JSON, reading failures).
#include "cli/agent/schema/answer_schema.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/run.hpp"
#include "testing/sizeless_file.hpp"

namespace tovrin::agent {
namespace {

AnswerSchema loaded(std::string_view text) {
  Result<AnswerSchema> s = answer_schema_parse("s.json", text);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().text());
  return s ? std::move(*s) : AnswerSchema{};
}

std::vector<std::string> failures(std::string_view schema, std::string_view value) {
  AnswerSchema s = loaded(schema);
  std::vector<std::string> out;
  ValidationContext context{s.schema, s.patterns};
  schema_validate(context, json::Json::parse(value), s.schema, "", out);
  EXPECT_EQ(context.ref_depth, 0u);
  return out;
}

using V = std::vector<std::string>;

TEST(AnswerSchemaLoad, RefusesWhatItCannotApplyWithItsWords) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"$defs":{"a":{"$anchor":"x"}}})",
       "s.json: the schema at /$defs/a uses $anchor, which tovrin doesn't check, so an answer couldn't be checked "
       "against it"},
      {R"({"unevaluatedItems":false,"$dynamicRef":"#x"})",
       "s.json: the schema uses $dynamicRef, which tovrin doesn't check, so an answer couldn't be checked against it"},
      {R"({"exclusiveMinimum":true})",
       "s.json: the schema's exclusiveMinimum is true or false, as an older JSON Schema wrote it: give the number "
       "itself instead"},
      {R"({"$ref":"#/$defs/missing"})", "s.json: the schema's $ref leads to #/$defs/missing, which isn't in the file"},
      {R"({"$ref":"other.json#/a"})",
       "s.json: the schema's $ref leads to other.json#/a, outside this file: tovrin follows a $ref only within the "
       "file (#/$defs/NAME)"},
      {R"({"$ref":""})",
       "s.json: the schema's $ref leads to , outside this file: tovrin follows a $ref only within the file "
       "(#/$defs/NAME)"},
      {R"({"$ref":5})", "s.json: the schema's $ref should be text"},
      // A list index with a leading zero, and a "~" before anything but 0 or 1, name nothing.
      {R"({"allOf":[{}],"$ref":"#/allOf/00"})", "s.json: the schema's $ref leads to #/allOf/00, which isn't in the file"},
      {R"({"$defs":{"a~2":{}},"$ref":"#/$defs/a~2"})",
       "s.json: the schema's $ref leads to #/$defs/a~2, which isn't in the file"},
      {R"J({"properties":{"a":{"pattern":"(?=x)"}}})J",
       "s.json: the schema at /properties/a's pattern (?=x) uses what tovrin' regular expressions can't read "
       "(look-around or a back-reference, perhaps), so it couldn't be checked"},
      {R"J({"pattern":"(a)\\1"})J",
       "s.json: the schema's pattern (a)\\1 uses what tovrin' regular expressions can't read (look-around or a "
       "back-reference, perhaps), so it couldn't be checked"},
      {R"({"type":["string","text"]})",
       "s.json: the schema's type is [\"string\",\"text\"]: the types are null, boolean, object, array, number, "
       "string and integer"},
      {R"({"allOf":{}})", "s.json: the schema's allOf should be a list of schemas"},
      {R"({"properties":[]})", "s.json: the schema's properties should be an object of schemas"},
      {R"({"items":[5]})", "s.json: the schema at /items/0 should be a schema: an object, or true or false"},
      {R"([1])", "s.json isn't a JSON Schema: a schema is an object (or true or false)"},
      {"{\"a\":1,\n\"a\":2}", "s.json isn't JSON: duplicate field `a` (line 2, column 1)"},
      {"{\"type\": \"object\",}", "s.json isn't JSON: a comma comes before a closing bracket (line 1, column 19)"},
      {"{\"maximum\": 05}", "s.json isn't JSON: invalid number (line 1, column 14)"},
  };
  for (const auto& [text, words] : cases) {
    Result<AnswerSchema> s = answer_schema_parse("s.json", text);
    ASSERT_FALSE(s.has_value()) << text;
    EXPECT_EQ(s.error().text(), words) << text;
  }
}

TEST(AnswerSchemaLoad, AcceptsTheFormsItCanApply) {
  for (std::string_view text :
       {"true", "false", "{}", R"({"$ref":"#"})", R"({"exclusiveMinimum":0})", R"({"items":[{}],"additionalItems":false})",
        R"({"format":"date","title":"t","dependentRequired":{"a":["b"]}})",
        R"({"$defs":{"a b":{"type":"string"}},"$ref":"#/$defs/a%20b"})"}) {
    Result<AnswerSchema> s = answer_schema_parse("s.json", text);
    EXPECT_TRUE(s.has_value()) << text << ": " << (s ? "" : s.error().text());
  }
}

// A schema holding more than its size said (the kernel's symbol list says 0) is
// told as too large once the read passes the limit.
TEST(AnswerSchemaLoad, AFileHoldingMoreThanItsSizeSaidIsTooLarge) {
  const auto big = tovrin::testing::sizeless_file_holding_more_than(40000);
  if (!big) GTEST_SKIP() << "no /proc/kallsyms of that much here";
  Result<AnswerSchema> read = answer_schema_load(*big, "kallsyms");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().text(), "kallsyms is 32 KB, and a schema goes to the model with the task: 32 KB at most");
}

TEST(AnswerSchemaLoad, TheFileIsAtMost32KiBOfUtf8) {
  testing::TempDir dir;
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir.path() / name, std::ios::binary) << text;
    return dir.path() / name;
  };
  const std::string padded = "{" + std::string(32766, ' ') + "}";
  EXPECT_TRUE(answer_schema_load(write("fits.json", padded), "fits.json").has_value());
  Result<AnswerSchema> big = answer_schema_load(write("big.json", padded + " "), "big.json");
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().text(), "big.json is 32 KB, and a schema goes to the model with the task: 32 KB at most");
  Result<AnswerSchema> bytes = answer_schema_load(write("b.json", "{\"a\":\"\xff\"}"), "b.json");
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error().text(), "b.json isn't text (UTF-8)");
  Result<AnswerSchema> missing = answer_schema_load(dir.path() / "none.json", "none.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().text().starts_with("none.json couldn't be read: ")) << missing.error().text();
}

TEST(SchemaValidate, EachKeywordSaysWhereWhatAndWhatItIs) {
  struct Case {
    std::string schema, value;
    V expected;
  };
  const std::vector<Case> cases = {
      {R"({"type":"integer"})", "3", {}},
      {R"({"type":"integer"})", "3.0", {}},
      {R"({"type":"integer"})", "3.5", {"the answer should be an integer, and is a number"}},
      {R"({"type":"number"})", "3", {}},
      {R"({"type":["string","null"]})", "5", {"the answer should be a string or null, and is an integer"}},
      {R"({"type":"object"})", "null", {"the answer should be an object, and is null"}},
      {R"({"properties":{"tags":{"items":{"type":"string"}}}})", R"({"tags":["a",1]})",
       {"`tags[1]` should be a string, and is an integer"}},
      {R"({"properties":{"a b":{"type":"string"}}})", R"({"a b":1})", {"`[\"a b\"]` should be a string, and is an integer"}},
      {R"({"properties":{"address":{"properties":{"city":{"type":"string"}}}}})", R"({"address":{"city":2}})",
       {"`address.city` should be a string, and is an integer"}},
      {R"({"enum":["red","green","blue"]})", R"("pink")",
       {"the answer should be \"red\", \"green\" or \"blue\", and is \"pink\""}},
      {R"({"enum":[1,2,3,4,5,6,7,8,9,10,11]})", "0", {"the answer should be 1, 2, 3, 4, 5, 6, 7, 8 or 3 more, and is 0"}},
      {R"({"enum":[]})", "5", {"the answer can't be anything: the schema's enum lists no values, and it is 5"}},
      {R"({"const":1})", "1.0", {}},
      {R"({"uniqueItems":true})", "[1,1.0]", {"the answer should hold each item once, and items 0 and 1 are the same"}},
      {R"({"minLength":2})", "\"\xc3\xa9\"", {"the answer should be at least 2 characters long, and is 1"}},
      {R"({"minLength":1})", "\"\"", {"the answer should be at least 1 character long, and is 0"}},
      {R"({"minLength":2.5})", "\"\"", {}},
      {R"({"pattern":"b"})", R"("abc")", {}},
      {R"({"pattern":"^b"})", R"("abc")", {"the answer is \"abc\", which doesn't match the pattern ^b"}},
      {R"({"pattern":"^\\d+$"})", R"("١٢")", {}},
      {R"({"multipleOf":0.1})", "0.3", {}},
      {R"({"multipleOf":3})", "10", {"the answer should be a multiple of 3, and is 10"}},
      {R"({"multipleOf":0})", "10", {}},
      {R"({"minimum":2,"exclusiveMaximum":5})", "5",
       {"the answer should be less than 5, and is 5"}},
      {R"({"minimum":2.5})", "2", {"the answer should be at least 2.5, and is 2"}},
      {R"({"anyOf":[{"type":"string"}]})", "5", {"the answer should be a string, and is an integer"}},
      {R"({"anyOf":[{"type":"string"},{"type":"null"}]})", "5",
       {"the answer matches none of the 2 choices the schema gives it (anyOf)"}},
      {R"({"oneOf":[{"type":"number"},{"type":"integer"}]})", "2",
       {"the answer should match exactly one of the schema's choices (oneOf), and matches 2"}},
      {R"({"not":{"type":"string"}})", R"("x")", {"the answer is what the schema excludes (not)"}},
      {R"({"if":{"type":"string"},"then":{"minLength":3},"else":{"minimum":10}})", "4",
       {"the answer should be at least 10, and is 4"}},
      {R"({"required":["a","b"],"additionalProperties":false})", R"({"c":1})",
       {"the answer has no `a`, which it should", "the answer has no `b`, which it should",
        "the answer has `c`, which the schema doesn't allow"}},
      {R"({"dependentRequired":{"a":["b"]},"dependencies":{"a":["c"]}})", R"({"a":1})",
       {"the answer has `a`, so it should have `b` too", "the answer has `a`, so it should have `c` too"}},
      {R"({"patternProperties":{"^x":{"type":"string"}},"additionalProperties":false})", R"({"x1":1,"y":2})",
       {"`x1` should be a string, and is an integer", "the answer has `y`, which the schema doesn't allow"}},
      {R"({"propertyNames":{"maxLength":2}})", R"({"abc":1})",
       {"the answer has a field named \"abc\", which the schema's propertyNames doesn't allow"}},
      {R"({"$ref":"#/$defs/n","$defs":{"n":{"$ref":"#/$defs/n"}}})", "1",
       {"the answer: the schema's $ref #/$defs/n leads round and round, so it couldn't be checked"}},
      {R"({"contains":{"const":1}})", "[]",
       {"the answer should hold at least 1 item that matches the schema's contains, and holds 0"}},
      {R"({"contains":{"const":1},"minContains":0})", "[]", {}},
      // A count keyword's integer may be written as a whole number with a
      // fraction or an exponent (unlike minLength's); half a count is none.
      {R"({"minItems":2.0})", "[1]", {"the answer should have at least 2.0 items, and has 1"}},
      {R"({"maxProperties":1e0})", R"({"a":1,"b":2})", {"the answer should have at most 1 field, and has 2"}},
      {R"({"contains":{"const":1},"minContains":0.0})", "[]", {}},
      {R"({"contains":{"const":1},"maxContains":1.0})", "[1,1]",
       {"the answer should hold at most 1 item that matches the schema's contains, and holds 2"}},
      {R"({"minItems":1.5})", "[]", {}},
      {R"({"contains":{"const":1},"maxContains":1})", "[1,1]",
       {"the answer should hold at most 1 item that matches the schema's contains, and holds 2"}},
      {R"({"const":"short"})", R"("01234567890123456789012345678901234567890123456789")",
       {"the answer should be \"short\", and is a long string"}},
      {R"({"const":1})", "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30]",
       {"the answer should be 1, and is a list of 30"}},
      {R"({"prefixItems":[{"type":"string"}],"items":{"type":"integer"}})", R"(["a",1,"b"])",
       {"`[2]` should be an integer, and is a string"}},
      {R"({"items":[{"type":"string"}],"additionalItems":false})", R"(["a",1])",
       {"`[1]` isn't allowed there by the schema"}},
      {"false", "{}", {"the answer isn't allowed there by the schema"}},
  };
  for (const Case& c : cases) EXPECT_EQ(failures(c.schema, c.value), c.expected) << c.schema << " / " << c.value;
}

TEST(AnswerSchemaCheck, FencesWordsAndReadingFailures) {
  const AnswerSchema any = loaded("{}");
  struct Case {
    std::string answer;
    std::optional<std::string> json;
    V problems;
  };
  const std::vector<Case> cases = {
      {"```json\n{\"a\":1}\n```", "{\"a\":1}", {}},
      {"```\n{\"a\":1}\n```", "{\"a\":1}", {}},
      {"```JSON\n[1]\n```", "[1]", {}},
      {"```jsonc\n[1]\n```", "[1]", {}},
      {"```json title\n[1]\n```", std::nullopt, {"the answer isn't JSON: it has words before or around the JSON"}},
      {"```json-ld\n[1]\n```", std::nullopt, {"the answer isn't JSON: it has words before or around the JSON"}},
      {"```{}```", std::nullopt, {"the answer isn't JSON: it has words before or around the JSON"}},
      {"```json```", std::nullopt, {"the answer is empty: it should be JSON"}},
      {"  \n ", std::nullopt, {"the answer is empty: it should be JSON"}},
      {"Here is the JSON: {\"a\":1}", std::nullopt, {"the answer isn't JSON: it has words before or around the JSON"}},
      {"{\"a\":1} Hope this helps", std::nullopt, {"the answer isn't only JSON: it has words after the JSON"}},
      {"[1,2,]", std::nullopt, {"the answer isn't JSON: a comma comes before a closing bracket (line 1, column 6)"}},
      {"nothing found", std::nullopt, {"the answer isn't JSON: it has words before or around the JSON"}},
      {"{\n\"a\": [1,\n2,\n", std::nullopt, {"the answer isn't JSON: it ends too soon (line 3, column 3)"}},
      {"{a:1}", std::nullopt, {"the answer isn't JSON: a key isn't in quotes (line 1, column 2)"}},
      {"[tru]", std::nullopt, {"the answer isn't JSON: expected ident (line 1, column 5)"}},
      {"\"a\\qb\"", std::nullopt, {"the answer isn't JSON: invalid escape (line 1, column 4)"}},
      {"[1e999]", std::nullopt, {"the answer isn't JSON: number out of range (line 1, column 2)"}},
      {"-01", std::nullopt, {"the answer isn't JSON: invalid number (line 1, column 3)"}},
      {"\"\\ud800x\"", std::nullopt, {"the answer isn't JSON: lone leading surrogate in hex escape (line 1, column 8)"}},
      {std::string(129, '[') + std::string(129, ']'), std::nullopt,
       {"the answer isn't JSON: recursion limit exceeded (line 1, column 129)"}},
      {"null", "null", {}},
  };
  for (const Case& c : cases) {
    AnswerCheck check = answer_schema_check(any, c.answer);
    EXPECT_EQ(check.json, c.json) << c.answer;
    EXPECT_EQ(check.problems, c.problems) << c.answer;
  }
}

TEST(AnswerSchemaCheck, KeepsFiveDistinctProblemsAndCountsTheRest) {
  const AnswerSchema seven = loaded(R"({"required":["a","b","c","d","e","f","g"]})");
  AnswerCheck check = answer_schema_check(seven, "{}");
  ASSERT_EQ(check.problems.size(), 6u);
  EXPECT_EQ(check.problems.back(), "and 2 more");
  const AnswerSchema twice = loaded(R"({"allOf":[{"type":"string"},{"type":"string"}]})");
  EXPECT_EQ(answer_schema_check(twice, "1").problems, V{"the answer should be a string, and is an integer"});
}

TEST(AnswerSchemaCheck, TheRetryTextJoinsTheProblems) {
  EXPECT_EQ(answer_schema_retry_text({"the answer has no `id`, which it should", "`n` should be an integer, and is a string"}),
            "Your final answer must be only JSON that matches the JSON Schema given with the task, and it doesn't: the "
            "answer has no `id`, which it should; `n` should be an integer, and is a string. Answer again with only "
            "the JSON.");
}

}  // namespace
}  // namespace tovrin::agent
