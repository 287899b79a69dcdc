// Job records: readers' strictness, compact writers and comment-line recognition.
#include "network/rings-core/jobs.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <optional>
#include <vector>

namespace tovrin::rings {
namespace {

constexpr std::string_view kSettlementRequired =
    R"({"job":"j1","hold_ledger_index":3,"settle_ledger_index":4,"prompt_tokens":10,"completion_tokens":20,"charged":30,"termination":"complete","basis":"counted"})";

TEST(JobRecords, HeldInAnyOrder) {
  const Held want{500, 7, "qwen", "small", 2, 8};
  for (std::string_view line : {
           R"(: tovrin-held {"max":500,"hold_ledger_index":7,"model":"qwen","class":"small","read_price":2,"write_price":8})",
           R"(: tovrin-held {"write_price":8,"read_price":2,"class":"small","model":"qwen","hold_ledger_index":7,"max":500})"}) {
    auto r = job_record_from_line(line);
    ASSERT_TRUE(r) << line;
    EXPECT_EQ(std::get<Held>(*r), want);
  }
  EXPECT_EQ(job_record_line(want),
            ": tovrin-held {\"max\":500,\"hold_ledger_index\":7,\"model\":\"qwen\",\"class\":\"small\",\"read_price\":2,"
            "\"write_price\":8}\n\n");
}

TEST(JobRecords, SettlementOptionalKeys) {
  auto s = settlement_read(kSettlementRequired);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->note);
  EXPECT_EQ(s->fee, 0u);
  EXPECT_EQ(s->thinking_tokens, 0u);
  const std::string written = settlement_json_write(*s);
  EXPECT_EQ(written.find("\"note\""), std::string::npos);
  EXPECT_NE(written.find(",\"fee\":0,\"thinking_tokens\":0}"), std::string::npos);
  EXPECT_EQ(*settlement_read(written), *s);

  std::string with_null(kSettlementRequired);
  with_null.insert(with_null.size() - 1, R"(,"note":null)");
  EXPECT_FALSE(settlement_read(with_null)->note);
  std::string with_note(kSettlementRequired);
  with_note.insert(with_note.size() - 1, R"(,"note":"hi\nthere")");
  auto n = settlement_read(with_note);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->note, "hi\nthere");
  // A line feed inside a text is written escaped, so the comment line reads back.
  const std::string line = job_record_line(*n);
  EXPECT_EQ(line.find('\n'), line.size() - 2);
  EXPECT_EQ(std::get<Settlement>(*job_record_from_line(line)), *n);
  EXPECT_TRUE(settlement_read(R"({"job":"j","hold_ledger_index":0,"settle_ledger_index":18446744073709551615,)"
                              R"("prompt_tokens":0,"completion_tokens":0,"charged":0,"termination":"t","basis":"b"})"));
}

TEST(JobRecords, UnknownKeysSkippedDuplicatesRefused) {
  const std::string base = R"("tier":"group","species":"pine","attempt":2,"continued":true)";
  for (std::string extra : {R"("x":1)", R"("x":"s")", R"("x":null)", R"("x":{"a":[1,{"b":null}]})"})
    EXPECT_TRUE(routed_read("{" + base + "," + extra + "}")) << extra;
  EXPECT_FALSE(routed_read("{" + base + R"(,"tier":"group"})"));
  // A key outside the table is passed over also when it comes twice or holds a key
  // twice; a key of the table given twice, optional ones too, is refused.
  struct Case {
    std::string record;
    bool reads;
  } cases[] = {
      {"{" + base + R"(,"x":1,"x":[2]})", true},
      {"{" + base + R"(,"x":{"y":1,"y":2}})", true},
      {"{" + base + R"(,"continued":true})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(routed_read(c.record).has_value(), c.reads) << c.record;
  const std::string settlement(kSettlementRequired);
  for (std::string twice : {R"(,"fee":1,"fee":1)", R"(,"note":"a","note":"a")", R"(,"thinking_tokens":0,"thinking_tokens":0)"}) {
    std::string text = settlement;
    text.insert(text.size() - 1, twice);
    auto read = settlement_read(text);
    ASSERT_FALSE(read) << twice;
    EXPECT_NE(read.error().text().find("duplicate field"), std::string::npos) << read.error().text();
  }
  std::string unknown_twice = settlement;
  unknown_twice.insert(unknown_twice.size() - 1, R"(,"extra":1,"extra":2)");
  EXPECT_TRUE(job_record_from_line(": tovrin-settlement " + unknown_twice)) << unknown_twice;
}

TEST(JobRecords, RoutedReadsAnObjectOrItsFourValues) {
  auto obj = routed_read(R"({"tier":"group","species":"oak","attempt":2,"continued":false,"x":1})");
  ASSERT_TRUE(obj);
  EXPECT_EQ(*obj, (Routed{"group", "oak", 2, false}));
  auto array = routed_read(R"( ["group","oak",2,false] )");
  ASSERT_TRUE(array) << array.error().text();
  EXPECT_EQ(*array, *obj);
  EXPECT_TRUE(job_record_from_line(R"(: tovrin-routed ["group","oak",2,false])"));
  struct Case { std::string text, words; } cases[] = {
      {R"({"tier":"group","species":"oak","attempt":2})", "missing field `continued`"},
      // A value of the wrong kind is told ahead of a key that never came; of two missing
      // keys the first in the record's order is named.
      {R"({"species":"oak","attempt":2,"continued":1})", "field `continued` is not true or false"},
      {R"({"continued":false,"attempt":2})", "missing field `tier`"},
      {R"(["group","oak",2])", "invalid length 3, expected struct Routed with 4 elements"},
      {R"(["group","oak",2,false,1])", "invalid length 5, expected struct Routed with 4 elements"},
      {R"("x")", "invalid type: string \"x\", expected struct Routed"},
  };
  for (const auto& c : cases) {
    auto r = routed_read(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.words) << c.text;
  }
  for (std::string bad : {R"(["group","oak",-1,false])", R"(["group","oak",1.5,false])", R"(["group","oak",4294967296,false])",
                          R"(["group",1,1,false])", R"(["group","oak",1,"no"])"})
    EXPECT_FALSE(routed_read(bad)) << bad;
}

TEST(JobRecords, NumberAndTypeRules) {
  auto routed = [](std::string attempt, std::string continued = "false") {
    return routed_read(R"({"tier":"t","species":"s","attempt":)" + attempt + R"(,"continued":)" + continued + "}");
  };
  EXPECT_EQ(routed("4294967295")->attempt, 4294967295u);
  for (std::string bad : {"4294967296", "1.0", "-1", "1e3", "\"1\"", "null", "true"})
    EXPECT_FALSE(routed(bad)) << bad;
  for (std::string bad : {"1", "\"true\"", "null"}) EXPECT_FALSE(routed("1", bad)) << bad;

  std::string tokens(kSettlementRequired);
  const auto at = tokens.find("10");
  for (std::string bad : {"1.0", "-1", "1e3", "\"10\"", "18446744073709551616"}) {
    std::string t = tokens;
    t.replace(at, 2, bad);
    EXPECT_FALSE(settlement_read(t)) << bad;
  }
  EXPECT_FALSE(counted_read(R"({"read":1,"written":2,"thinking":3})"));
  EXPECT_FALSE(counted_read(R"({"read":1,"written":2,"thinking":3,"cost":4} x)"));
  EXPECT_TRUE(counted_read(" \t{\"read\":1,\"written\":2,\"thinking\":3,\"cost\":4}\r\n"));
  // Only space, tab, line feed and carriage return may stand around the object: a
  // byte order mark or another space before it is no part of the record's text.
  const std::string object = R"({"read":1,"written":2,"thinking":3,"cost":4})";
  for (std::string before : {"\xEF\xBB\xBF", " \xEF\xBB\xBF", "\u00a0", "\v", "\f"}) {
    EXPECT_FALSE(counted_read(before + object)) << before;
    EXPECT_FALSE(job_record_from_line(": tovrin-counted " + before + object)) << before;
  }
  EXPECT_FALSE(routed_read("\xEF\xBB\xBF" R"({"tier":"t","species":"s","attempt":1,"continued":false})"));
  EXPECT_FALSE(routed_read("\xEF\xBB\xBF" R"(["t","s",1,false])"));
}

TEST(JobRecords, MissingKeyNamedOnlyAfterEveryValueThatCame) {
  using Reader = std::function<Status(std::string_view)>;
  const auto status = [](auto read) -> Reader {
    return [read](std::string_view text) -> Status {
      auto r = read(text);
      if (!r) return std::unexpected(r.error());
      return {};
    };
  };
  const std::string required(kSettlementRequired);
  const std::string no_job = "{" + required.substr(required.find("\"hold_ledger_index\""));
  const std::string no_charged_basis = R"({"job":"j1","hold_ledger_index":3,"settle_ledger_index":4,)"
                                       R"("prompt_tokens":10,"completion_tokens":20,"termination":"complete"})";
  struct Case {
    Reader read;
    std::string text, words;
  } cases[] = {
      {status(held_read), R"({"hold_ledger_index":7,"model":"q","class":"s","read_price":"2","write_price":8})",
       "field `read_price` is not a whole number"},
      {status(held_read), R"({"write_price":8,"model":"q","class":"s","read_price":2})", "missing field `max`"},
      {status(counted_read), R"({"read":1,"thinking":3,"cost":-4})", "field `cost` is not a whole number"},
      {status(counted_read), R"({"cost":4,"read":1})", "missing field `written`"},
      {status(settlement_read), no_job.substr(0, no_job.size() - 1) + R"(,"fee":"1"})",
       "field `fee` is not a whole number"},
      {status(settlement_read), no_job.substr(0, no_job.size() - 1) + R"(,"note":5})", "field `note` is not a string"},
      {status(settlement_read), no_charged_basis, "missing field `charged`"},
  };
  for (const auto& c : cases) {
    auto r = c.read(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.words) << c.text;
  }
}

TEST(JobRecords, LineRecognition) {
  const std::string counted = R"({"read":1,"written":2,"thinking":0,"cost":4})";
  EXPECT_TRUE(job_record_from_line(": tovrin-counted " + counted + "\r\n"));
  EXPECT_TRUE(job_record_from_line(": tovrin-counted " + counted + "   \u00a0"));
  for (const std::string& bad : std::vector<std::string>{": tovrin-counted " + counted + " x", " : tovrin-counted " + counted,
                          ": TOVRIN-COUNTED " + counted, ": tovrin-counted" + counted,
                          ": tovrin-held " + counted, std::string(": tovrin-machine desk"), std::string("data: {}"),
                          std::string(": tovrin-routed {}"), std::string(""),
                          std::string(": tovrin-counted {\"read\":1,\"read\":1,\"written\":2,\"thinking\":0,\"cost\":4}")})
    EXPECT_FALSE(job_record_from_line(bad)) << bad;

  const Routed r{"group", "birch", 1, false};
  const std::string line = job_record_line(r);
  EXPECT_EQ(line, ": tovrin-routed {\"tier\":\"group\",\"species\":\"birch\",\"attempt\":1,\"continued\":false}\n\n");
  EXPECT_EQ(std::get<Routed>(*job_record_from_line(line)), r);
  EXPECT_EQ(std::get<Counted>(*job_record_from_line(job_record_line(Counted{1, 2, 3, 4}))), (Counted{1, 2, 3, 4}));
}

// The machine record read back: the object in any order or the same by position.
TEST(JobRecords, MachineRecordsReadBack) {
  using Terms = std::array<std::uint64_t, 5>;
  struct Case {
    std::string_view text;
    std::optional<Machine> want;  // none: it does not decode
  };
  const std::vector<Case> cases = {
      {R"({"label":"x","finish_ms":null,"terms":null})", Machine{"x", std::nullopt, std::nullopt}},
      {R"(["x"])", Machine{"x", std::nullopt, std::nullopt}},
      {R"(["x",5])", Machine{"x", 5, std::nullopt}},
      {R"(["x",5,[1,2,3,4,5]])", Machine{"x", 5, Terms{1, 2, 3, 4, 5}}},
      {R"( {"terms":[0,0,0,0,1],"label":"m","finish_ms":1} )", Machine{"m", 1, Terms{0, 0, 0, 0, 1}}},
      {R"({"label":"x","other":[1,{"a":2}]})", Machine{"x", std::nullopt, std::nullopt}},
      {R"({"label":"x","finish_ms":18446744073709551615})", Machine{"x", UINT64_MAX, std::nullopt}},
      {R"({"finish_ms":5})", std::nullopt},
      {R"({"label":"x","terms":[1,2,3,4]})", std::nullopt},
      {R"({"label":"x","terms":[1,2,3,4,5,6]})", std::nullopt},
      {R"({"label":"x","terms":[1,2,null,4,5]})", std::nullopt},
      {R"({"label":"x","label":"y"})", std::nullopt},
      {R"({"label":"x","finish_ms":null,"finish_ms":3})", std::nullopt},
      {R"({"label":null})", std::nullopt},
      {R"({"label":"x","finish_ms":1.5})", std::nullopt},
      {R"({"label":"x","finish_ms":1.0})", std::nullopt},
      {R"({"label":"x","finish_ms":1e3})", std::nullopt},
      {R"({"label":"x","finish_ms":-1})", std::nullopt},
      {R"({"label":"x","finish_ms":18446744073709551616})", std::nullopt},
      {R"([])", std::nullopt},
      {R"(["x",1,null,4])", std::nullopt},
      {R"("x")", std::nullopt},
      {R"(null)", std::nullopt},
      {R"({"label":"x"} y)", std::nullopt},
      {R"({"label":"x")", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = machine_from_json(c.text);
    if (!c.want) {
      EXPECT_FALSE(got) << c.text;
      continue;
    }
    ASSERT_TRUE(got) << c.text << ": " << got.error().text();
    EXPECT_EQ(*got, *c.want) << c.text;
  }
  // What the pool writes reads back as it was.
  const Machine full{"desk \"a\"", 1834, Terms{0, 412, 1422, 0, 0}};
  const std::string line = machine_comment_line(full);
  const std::string_view rest = std::string_view(line).substr(17, line.size() - 19);
  ASSERT_TRUE(machine_from_json(rest));
  EXPECT_EQ(*machine_from_json(rest), full);
}

TEST(JobRecords, StringEscapes) {
  std::string out;
  append_json_string(out, std::string("a\"\\\b\t\n\f\r\x01\x1f\x7f\u00e9", 13));
  EXPECT_EQ(out, "\"a\\\"\\\\\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\u00e9\"");
  EXPECT_EQ(species_label("birch"), "Mac");
  EXPECT_EQ(species_label("pine"), "NVIDIA computer");
  EXPECT_EQ(species_label("oak"), "computer");
}

}  // namespace
}  // namespace tovrin::rings
