// Tests of the strict JSON parse, the writers and the record reader's errors.
#include "base/json.hpp"

#include <gtest/gtest.h>

namespace tovrin::json {
namespace {

TEST(JsonParse, ReadsValidDocuments) {
  auto r = parse_strict(R"( {"a": [1, -2, 3.5, 18446744073709551615, true, null, "x\u00e9\ud83d\ude00"],
                             "b": {"a": {}, "c": []}} )");
  ASSERT_TRUE(r) << r.error().text();
  const Json& j = *r;
  EXPECT_TRUE(j["a"][0].is_number_unsigned());
  EXPECT_EQ(j["a"][1].get<std::int64_t>(), -2);
  EXPECT_EQ(j["a"][3].get<std::uint64_t>(), 18446744073709551615ULL);
  EXPECT_EQ(j["a"][6].get<std::string>(), "x\u00e9\U0001F600");
  EXPECT_EQ(dump_compact(j), R"({"a":[1,-2,3.5,18446744073709551615,true,null,"xé😀"],"b":{"a":{},"c":[]}})");
  EXPECT_EQ(dump_compact(*parse_strict("7")), "7");
  EXPECT_EQ(dump_compact(*parse_strict("\"s\"\n")), "\"s\"");
}

TEST(JsonParse, RefusesRepeatedKeysAtAnyDepth) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"a":1,"a":2})", "duplicate field `a`"},
      {R"({"a":1,"b":{"c":1,"d":2,"c":3}})", "duplicate field `c`"},
      {R"([{"x":1},{"y":[{"z":1,"z":1}]}])", "duplicate field `z`"},
      {R"({"a":1,"\u0061":2})", "duplicate field `a`"},  // the same key once unescaped
      {R"({"":1,"":2})", "duplicate field ``"},
  };
  for (const auto& [text, want] : cases) {
    auto r = parse_strict(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().text(), want);
    auto o = parse_strict_ordered(text);
    ASSERT_FALSE(o) << text;
    EXPECT_EQ(o.error().text(), want);
  }
  // The same key in different objects is fine.
  EXPECT_TRUE(parse_strict(R"({"a":{"a":1},"b":[{"a":1},{"a":2}]})"));
}

TEST(JsonParse, InvalidJsonNamesLineAndColumn) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "invalid JSON at line 1, column 1: syntax error while parsing value - unexpected end of input; "
           "expected '[', '{', or a literal"},
      {"{} x", "invalid JSON at line 1, column 4: trailing characters"},
      {"{}{}", "invalid JSON at line 1, column 3: trailing characters"},
      {"7\n 8", "invalid JSON at line 2, column 2: trailing characters"},
      {"{\"a\":1,}", "invalid JSON at line 1, column 8: syntax error while parsing object key - unexpected '}'; "
                     "expected string literal"},
      {"{\"a\" 1}", "invalid JSON at line 1, column 6: syntax error while parsing object separator - "
                    "unexpected number literal; expected ':'"},
  };
  for (const auto& [text, want] : cases) {
    auto r = parse_strict(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().text(), want);
  }
  const char* refused[] = {"[1,\n 2,\n tru]", "// note\n1", "NaN", "[1,]", "'a'", "\"\xff\"", "\"a\x01\"",
                           "{\"a\":1}{}", "01", "\"\\x\""};
  for (const char* text : refused) {
    auto r = parse_strict(text);
    ASSERT_FALSE(r) << text;
    EXPECT_TRUE(r.error().text().starts_with("invalid JSON at line ")) << r.error().text();
  }
  EXPECT_TRUE(parse_strict("[1,\n 2,\n tru]").error().text().starts_with("invalid JSON at line 3, column 5:"));
  // An invalid byte in the input is not copied into the message.
  EXPECT_EQ(parse_strict("\"\xff\"").error().text().find('\xff'), std::string::npos);
}

TEST(JsonParse, RefusesNestingPastTheLimit) {
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_strict(nested(kMaxDepth)));
  auto deep = parse_strict(nested(kMaxDepth + 1));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().text(), "invalid JSON: nested deeper than 512 levels");
  EXPECT_FALSE(parse_strict(std::string(100000, '[')));
  // The limit holds whatever the parse does with repeated keys, for objects too.
  const auto objects = [](std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += R"({"a":)";
    return text + "1" + std::string(depth, '}');
  };
  EXPECT_TRUE(parse_strict(objects(kMaxDepth), RepeatedKey::keep_last));
  for (const std::string& text : {nested(20000), objects(20000), R"({"x":)" + nested(kMaxDepth) + "}"}) {
    EXPECT_EQ(parse_strict(text, RepeatedKey::keep_last).error().text(), "invalid JSON: nested deeper than 512 levels");
    EXPECT_FALSE(parse_strict_ordered(text, RepeatedKey::keep_last));
    EXPECT_FALSE(parse_or_none(text));
  }
}

TEST(JsonParse, RepeatedKeysMayKeepTheLaterValue) {
  auto r = parse_strict(R"({"a":1,"b":{"c":1,"c":[2]},"a":3})", RepeatedKey::keep_last);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(dump_compact(*r), R"({"a":3,"b":{"c":[2]}})");
  auto o = parse_strict_ordered(R"({"z":1,"a":2,"z":3})", RepeatedKey::keep_last);
  ASSERT_TRUE(o);
  EXPECT_EQ(dump_compact(*o), R"({"z":3,"a":2})");
  EXPECT_EQ(dump_compact(*parse_or_none(R"({"k":1,"k":2})")), R"({"k":2})");
  for (const char* broken : {"", "{", "[1]x", "{\"a\":}"}) EXPECT_FALSE(parse_or_none(broken)) << broken;
}

TEST(JsonParse, RepeatedKeysMayBeMarkedForTheReaderOfThatKey) {
  // The mark stands in for every value of the key, also when a value nests its own
  // repeated keys or a third copy follows; the keys around it read as usual.
  auto r = parse_strict(R"({"a":1,"b":{"c":1,"c":{"d":[1,{"e":1,"e":2}]},"c":3},"a":{"x":[]},"f":"g"})",
                        RepeatedKey::mark);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(is_repeated_mark((*r)["a"]));
  EXPECT_TRUE(is_repeated_mark((*r)["b"]["c"]));
  EXPECT_EQ((*r)["f"], "g");
  EXPECT_FALSE(is_repeated_mark(Json::parse(R"({"a":null})")["a"]));
  auto reader = ObjectReader::open(*r);
  ASSERT_TRUE(reader);
  // Each reader's error words, or "read".
  auto words = [](const auto& result) { return result ? std::string("read") : result.error().text(); };
  EXPECT_EQ(words(reader->required<int>("a")), "duplicate field `a`");
  EXPECT_EQ(words(reader->optional<int>("a")), "duplicate field `a`");
  EXPECT_EQ(words(reader->named("a")), "duplicate field `a`");
  EXPECT_EQ(words(reader->object("a")), "duplicate field `a`");
  EXPECT_EQ(words(reader->object("b")->required<int>("c")), "in `b`: duplicate field `c`");
  EXPECT_EQ(words(reader->named("z")), "missing field `z`");
  EXPECT_EQ(*reader->required<std::string>("f"), "g");
}

TEST(JsonWrite, KeysInByteOrderOrAsListed) {
  Json j = {{"b", 1}, {"a", 2}, {"B", 3}, {"\u00e9", 4}, {"a b", 5}};
  EXPECT_EQ(dump_compact(j), R"({"B":3,"a":2,"a b":5,"b":1,"é":4})");
  OrderedJson o;
  o["version"] = 1;
  o["name"] = "x";
  o["after"] = nullptr;
  EXPECT_EQ(dump_compact(o), R"({"version":1,"name":"x","after":null})");
  EXPECT_EQ(dump_pretty(o), "{\n  \"version\": 1,\n  \"name\": \"x\",\n  \"after\": null\n}");
  auto kept = parse_strict_ordered(R"({"z":1,"a":{"y":2,"b":3}})");
  ASSERT_TRUE(kept);
  EXPECT_EQ(dump_compact(*kept), R"({"z":1,"a":{"y":2,"b":3}})");
}

TEST(JsonWrite, InvalidUtf8IsReplacedNotThrown) {
  Json j = {{"k", std::string("a\xff" "b\xe2\x82")}};
  EXPECT_EQ(dump_compact(j), "{\"k\":\"a\uFFFDb\uFFFD\"}");
  EXPECT_EQ(dump_pretty(Json("\xc0")), "\"\uFFFD\"");
  EXPECT_EQ(dump_compact(Json("tab\tquote\"nl\n")), R"("tab\tquote\"nl\n")");
}

// DEL and C1 written as escapes keep the value a reader parses, and leave the
// characters around them (a C2 that leads a letter, the bytes of "…") alone.
TEST(JsonWrite, DelAndC1AsEscapesKeepTheValue) {
  const std::string value = "a\x7f" "b\xc2\x85" "c\xc2\x9b[31m\xc2\xa0\xe2\x80\xa6\xc2\x80\xc2\x9f";
  const std::string escaped = escape_del_and_c1(dump_compact(Json{{"k", value}}));
  EXPECT_EQ(escaped, "{\"k\":\"a\\u007fb\\u0085c\\u009b[31m\xc2\xa0\xe2\x80\xa6\\u0080\\u009f\"}");
  EXPECT_EQ(parse_strict(escaped)->at("k"), value);
  for (const std::string plain : {"", "plain", "\xc2", "caf\xc3\xa9 \xe2\x80\x9c\xc2\xa9"})
    EXPECT_EQ(escape_del_and_c1(plain), plain);
}

TEST(JsonDescribe, SerdeLikeWords) {
  const std::pair<Json, const char*> cases[] = {
      {Json(nullptr), "null"},
      {Json(true), "boolean `true`"},
      {Json(5u), "integer `5`"},
      {Json(-5), "integer `-5`"},
      {Json(1.5), "floating point `1.5`"},
      {Json(100.0), "floating point `100.0`"},
      {Json("5"), "string \"5\""},
      {Json("a\"b"), "string \"a\\\"b\""},
      {Json::array(), "sequence"},
      {Json::object(), "map"},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(describe(value), want);
}

// A small record shaped like the program's state files.
struct Limits {
  std::uint32_t max = 0;
  std::optional<std::int64_t> floor;
  static Result<Limits> from_json(const ObjectReader& r) {
    Limits l;
    l.max = TOVRIN_TRY(r.required<std::uint32_t>("max"));
    l.floor = TOVRIN_TRY(r.optional<std::int64_t>("floor"));
    TOVRIN_TRY_STATUS(r.deny_unknown({"max", "floor"}));
    return l;
  }
};

struct Settings {
  std::string name;
  std::uint64_t budget_micros = 0;
  std::uint8_t level = 0;
  bool quiet = false;
  double ratio = 0;
  std::vector<std::string> tags;
  std::map<std::string, std::uint16_t> ports;
  std::optional<Limits> limits;
  std::uint64_t spent = 0;
  static Result<Settings> from_json(const ObjectReader& r) {
    Settings s;
    s.name = TOVRIN_TRY(r.required<std::string>("name"));
    s.budget_micros = TOVRIN_TRY(r.required<std::uint64_t>("budget_micros"));
    s.level = TOVRIN_TRY(r.or_default<std::uint8_t>("level", 3));
    s.quiet = TOVRIN_TRY(r.or_default<bool>("quiet", false));
    s.ratio = TOVRIN_TRY(r.or_default<double>("ratio", 1.0));
    s.tags = TOVRIN_TRY(r.or_default<std::vector<std::string>>("tags", {}));
    s.ports = TOVRIN_TRY((r.or_default<std::map<std::string, std::uint16_t>>("ports", {})));
    s.limits = TOVRIN_TRY(r.optional<Limits>("limits"));
    s.spent = TOVRIN_TRY(r.or_default<std::uint64_t>("spent", 0));
    return s;
  }
};

Result<Settings> read_settings(std::string_view text) {
  auto j = TOVRIN_TRY(parse_strict(text));
  return read<Settings>(j);
}

TEST(ObjectReader, ReadsARecord) {
  auto s = read_settings(R"({"name":"n","budget_micros":18446744073709551615,"ratio":2,"tags":["a","b"],
                             "ports":{"web":8080},"limits":{"max":4294967295,"floor":-9223372036854775808},
                             "spent":null,"extra":"kept quiet"})");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->name, "n");
  EXPECT_EQ(s->budget_micros, 18446744073709551615ULL);
  EXPECT_EQ(s->level, 3);  // absent: the default
  EXPECT_EQ(s->ratio, 2.0);  // an integer reads as a double
  EXPECT_EQ(s->tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s->ports.at("web"), 8080);
  ASSERT_TRUE(s->limits);
  EXPECT_EQ(s->limits->max, 4294967295u);
  EXPECT_EQ(s->limits->floor, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(s->spent, 0u);  // null: the default
}

TEST(ObjectReader, ErrorsNameWhatWasWrongAndWhere) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"budget_micros":1})", "missing field `name`"},
      {R"({"name":"n"})", "missing field `budget_micros`"},
      {R"({"name":5,"budget_micros":1})", "field `name`: invalid type: integer `5`, expected a string"},
      {R"({"name":"n","budget_micros":"5"})", "field `budget_micros`: invalid type: string \"5\", expected u64"},
      {R"({"name":"n","budget_micros":-1})", "field `budget_micros`: invalid value: integer `-1`, expected u64"},
      {R"({"name":"n","budget_micros":1.0})",
       "field `budget_micros`: invalid type: floating point `1.0`, expected u64"},
      {R"({"name":"n","budget_micros":18446744073709551616})",
       "field `budget_micros`: invalid type: floating point `18446744073709552000.0`, expected u64"},
      {R"({"name":"n","budget_micros":1,"level":256})", "field `level`: invalid value: integer `256`, expected u8"},
      {R"({"name":"n","budget_micros":1,"quiet":"yes"})",
       "field `quiet`: invalid type: string \"yes\", expected a boolean"},
      {R"({"name":"n","budget_micros":1,"ratio":"x"})", "field `ratio`: invalid type: string \"x\", expected f64"},
      {R"({"name":"n","budget_micros":1,"tags":["a",7]})", "field `tags[1]`: invalid type: integer `7`, expected a string"},
      {R"({"name":"n","budget_micros":1,"tags":{}})", "field `tags`: invalid type: map, expected a sequence"},
      {R"({"name":"n","budget_micros":1,"ports":{"web":70000}})",
       "field `ports.web`: invalid value: integer `70000`, expected u16"},
      {R"({"name":"n","budget_micros":1,"limits":[]})", "field `limits`: invalid type: sequence, expected a map"},
      {R"({"name":"n","budget_micros":1,"limits":{}})", "in `limits`: missing field `max`"},
      {R"({"name":"n","budget_micros":1,"limits":{"max":1,"mix":2}})", "in `limits`: unknown field `mix`"},
      {R"({"name":"n","budget_micros":1,"limits":{"max":true}})",
       "field `limits.max`: invalid type: boolean `true`, expected u32"},
      {R"({"name":"n","budget_micros":1,"limits":{"max":1,"floor":9223372036854775808}})",
       "field `limits.floor`: invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"name":null,"budget_micros":1})", "field `name`: invalid type: null, expected a string"},
      {R"([1])", "invalid type: sequence, expected a map"},
  };
  for (const auto& [text, want] : cases) {
    auto s = read_settings(text);
    ASSERT_FALSE(s) << text;
    EXPECT_EQ(s.error().text(), want) << text;
  }
}

TEST(ObjectReader, TopLevelUnknownFieldsAndIntegerRanges) {
  auto j = *parse_strict(R"({"max":1,"other":2})");
  auto r = *ObjectReader::open(j);
  EXPECT_EQ(r.deny_unknown({"max"}).error().text(), "unknown field `other`");
  EXPECT_TRUE(r.deny_unknown({"max", "other"}));
  EXPECT_TRUE(r.has("other"));
  EXPECT_EQ(r.find("none"), nullptr);
  EXPECT_EQ(r.object("max").error().text(), "field `max`: invalid type: integer `1`, expected a map");
  EXPECT_EQ(r.object("none").error().text(), "missing field `none`");

  // Values built in code may hold small numbers as signed.
  EXPECT_EQ(*read<std::uint8_t>(Json(255)), 255);
  EXPECT_EQ(read<std::uint8_t>(Json(-1)).error().text(), "invalid value: integer `-1`, expected u8");
  EXPECT_EQ(*read<std::int8_t>(Json(-128)), -128);
  EXPECT_EQ(read<std::int8_t>(Json(128)).error().text(), "invalid value: integer `128`, expected i8");
  EXPECT_EQ(read<std::int32_t>(Json(-2147483649LL)).error().text(),
            "invalid value: integer `-2147483649`, expected i32");
  EXPECT_EQ(*read<std::int64_t>(Json(9223372036854775807ULL)), 9223372036854775807LL);
  EXPECT_EQ(*read<Json>(Json::array({1, 2})), Json::array({1, 2}));
}

TEST(ErrorPosition, PointsAtWhatTheErrorNames) {
  struct Case {
    std::string text;
    std::string want;  // the whole error with its position line
  };
  const std::vector<Case> cases = {
      {"{\n  \"name\": \"n\",\n  \"budget_micros\": \"5\"\n}",
       "line 3, column 20: field `budget_micros`: invalid type: string \"5\", expected u64"},
      {"{\"name\":\"n\",\"budget_micros\":1,\n \"tags\": [\"a\",\n  7]}",
       "line 3, column 3: field `tags[1]`: invalid type: integer `7`, expected a string"},
      {"{\"name\":\"n\",\n \"budget_micros\":1,\"limits\":{\"max\":1,\n \"mix\":2}}",
       "line 3, column 8: in `limits`: unknown field `mix`"},
      {"{\"budget_micros\":1\n\n}", "line 3, column 1: missing field `name`"},
      {"{\"name\":\"n\",\"budget_micros\":1,\"limits\":{ }  }", "line 1, column 42: in `limits`: missing field `max`"},
      {"{\"name\":\"\xc3\xa9\xc3\xa9\",\"budget_micros\":true}",
       "line 1, column 30: field `budget_micros`: invalid type: boolean `true`, expected u64"},
      {"{\"name\":\"n\",\n\"name\":\"m\"}", "line 2, column 1: duplicate field `name`"},
      {"\n  [1]", "line 2, column 3: invalid type: sequence, expected a map"},
      {"{\"name\":\"n\",", "invalid JSON at line 1, column 13: syntax error while parsing object key - unexpected end of "
                       "input; expected string literal"},
  };
  for (const auto& c : cases) {
    auto s = read_settings(c.text);
    ASSERT_FALSE(s) << c.text;
    EXPECT_EQ(with_position(s.error(), c.text).text(), c.want) << c.text;
  }
  EXPECT_FALSE(error_position("{}", Error("some other failure")));
}

// A key given twice that a reader refuses is found by its name, in the object the
// error names: keys the reader passes over may come twice before it.
TEST(ErrorPosition, ARepeatedKeyIsTheOneTheErrorNames) {
  struct Case {
    std::string text;
    Error error;
    std::optional<std::size_t> column;
  };
  const std::vector<Case> cases = {
      {R"({"x":1,"x":2,"ring":1,"ring":2})", Error("duplicate field `ring`"), 23},
      {R"({"label":1,"d":[{"label":1,"x":0,"x":0,"label":2}]})",
       std::move(Error("duplicate field `label`").context("in `d[0]`")), 40},
      {R"({"x":1,"x":2})", Error("duplicate field `ring`"), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto at = error_position(c.text, c.error);
    EXPECT_EQ(at.has_value(), c.column.has_value()) << c.text;
    if (at && c.column) {
      EXPECT_EQ(at->line, 1u) << c.text;
      EXPECT_EQ(at->column, *c.column) << c.text;
    }
  }
}

}  // namespace
}  // namespace tovrin::json
