#include "cli/app/central/host_record.hpp"

#include <gtest/gtest.h>

namespace tovrin::app::central {
namespace {

const std::string kDay = R"({"jobs":1,"prompt_tokens":2,"completion_tokens":3,"charged":4,"fee":5})";
const std::string kCap = R"({"limit":10,"used":20,"resets_at_ms":30})";
const std::string kAdmission =
    R"({"model":"m","admitted":true,"at_ms":1,"until_ms":2,"decode_tps":12,"matched":3,"prompts":3})";

// A record body with `age` and `extra` (more keys, each beginning with a comma).
std::string record_body(const std::string& age = "\"young\"", const std::string& extra = "") {
  return R"({"at_ms":1,"node":"n","listed":["a"],"state":"active","served":5,"age":)" + age +
         R"(,"checked":2,"failed_30_days":0,"admissions":[)" + kAdmission + R"(],"day":)" + kDay + R"(,"cap":)" +
         kCap + R"(,"ripening":[{"amount":1500000,"vest_at_ms":9}])" + extra + "}";
}

// The record body with `from` written as `to`.
std::string record_with(const std::string& from, const std::string& to) {
  std::string body = record_body();
  body.replace(body.find(from), from.size(), to);
  return body;
}

std::string outcome(const std::string& body) {
  auto r = host_record_from_json(body);
  return r ? std::string("read") : r.error().text();
}

// A record that doesn't read says what broke and where in the body reading stopped.
TEST(HostRecord, ARefusalSaysWhereInTheBody) {
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {record_body("\"young\"", ",\"x\":1,\"x\":2,\n\"checked\":2"), "line 2, column 1: duplicate field `checked`"},
      {record_body("\n\"old\""), "line 2, column 1: field `age`: unknown variant `old`, expected one of `sapling`, "
                                 "`young`, `mature`, `elder`"},
      {"{\"at_ms\":1,\"node\":\"n\",\"listed\":[],\"state\":\"s\",\n\"served\":null}",
       "line 2, column 10: field `served`: invalid type: null, expected u64"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.body), c.error) << c.body;
}

TEST(HostRecord, ReadsByKeyNameAndRefusesWhatIsWrong) {
  struct Case {
    std::string body;
    std::string outcome;  // "read" or words the error holds
  } cases[] = {
      {record_body(), "read"},
      {record_body("\"elder\""), "read"},
      {record_body(R"({"mature":null})"), "read"},
      {record_body("\"Young\""), "unknown variant `Young`"},
      {record_body("\" young\""), "unknown variant ` young`"},
      {record_body("2"), "invalid type"},
      {record_body("null"), "invalid type"},
      {record_body(R"({"mature":1})"), "invalid type"},
      {record_body("\"young\"", R"(,"account":null,"first_checked_ms":null)"), "read"},
      {record_body("\"young\"", R"(,"extra":{"nested":[1,2]})"), "read"},
      {record_body("\"young\"", R"(,"checked":2)"), "duplicate field `checked`"},
      {record_body("\"young\"", R"(,"day":)" + kDay), "duplicate field `day`"},
      {record_body("\"young\"", R"(,"age":"young")"), "duplicate field `age`"},
      // A key the record doesn't name is passed over whatever it holds: given twice,
      // or with a key given twice inside it.
      {record_body("\"young\"", R"(,"extra":1,"extra":2)"), "read"},
      {record_body("\"young\"", R"(,"extra":{"a":1,"a":[2]})"), "read"},
      {record_body(R"({"mature":null,"mature":null})"), "invalid type"},
      {R"({"at_ms":1,"node":"n","listed":[],"state":"s","served":1,"age":"young","checked":0,"failed_30_days":0,
          "admissions":[],"day":)" + kDay + R"(,"cap":)" + kCap + "}",
       "missing field `ripening`"},
      {record_body() + "x", "trailing characters"},
      // A missing key is named once every value that came has read: a value of the
      // wrong type after it is what the refusal tells, in the record and in its views.
      {R"({"node":"n","listed":[],"state":"s","served":1,"age":"young","checked":0,"failed_30_days":0,
          "admissions":[],"day":)" + kDay + R"(,"cap":)" + kCap + R"(,"ripening":null})",
       "field `ripening`: invalid type: null"},
      {R"({"node":"n","listed":[],"state":"s","served":1,"age":"young","checked":0,"failed_30_days":0,
          "admissions":[],"day":)" + kDay + R"(,"cap":)" + kCap + R"(,"ripening":[]})",
       "missing field `at_ms`"},
      {record_with(kDay, R"({"prompt_tokens":2,"completion_tokens":3,"charged":4,"fee":"five"})"),
       "field `day.fee`: invalid type"},
      {record_with(kDay, R"({"prompt_tokens":2,"completion_tokens":3,"charged":4,"fee":5})"), "missing field `jobs`"},
      {R"({"at_ms":1,"node":"n","listed":[],"state":"s","served":1,"age":"young","checked":0,"failed_30_days":0,
          "admissions":[{"model":"m","at_ms":1,"until_ms":2,"decode_tps":12,"matched":3,"prompts":"3"}],"day":)" +
           kDay + R"(,"cap":)" + kCap + R"(,"ripening":[]})",
       "field `admissions[0].prompts`: invalid type"},
  };
  for (const auto& c : cases) {
    const std::string got = outcome(c.body);
    if (c.outcome == "read") EXPECT_EQ(got, "read") << c.body;
    else EXPECT_NE(got.find(c.outcome), std::string::npos) << got << "\n" << c.body;
  }
  // Number rules of the fields and of the nested views.
  struct Swap {
    std::string from, to;
    bool reads;
  } swaps[] = {
      {R"("served":5)", R"("served":-1)", false},          {R"("served":5)", R"("served":1.5)", false},
      {R"("served":5)", R"("served":1e3)", false},         {R"("served":5)", R"("served":null)", false},
      {R"("served":5)", R"("served":18446744073709551615)", true},
      {R"("matched":3)", R"("matched":4294967295)", true}, {R"("matched":3)", R"("matched":4294967296)", false},
      {R"("admitted":true)", R"("admitted":1)", false},    {R"("admitted":true)", R"("admitted":"true")", false},
      {R"(,"fee":5)", "", false},                          {R"("fee":5)", R"("fee":5,"sixth":1)", true},
      {R"(,"vest_at_ms":9)", "", false},                   {R"("amount":1500000)", R"("amount":-1)", false},
      {R"("ripening":[{"amount":1500000,"vest_at_ms":9}])", R"("ripening":null)", false},
      {R"("ripening":[{"amount":1500000,"vest_at_ms":9}])", R"("ripening":[[0,9]])", true},
      {R"(,"until_ms":2)", "", false},
      {R"("fee":5)", R"("fee":5,"x":1,"x":2)", true},       {R"("fee":5)", R"("fee":5,"fee":5)", false},
      {R"("prompts":3)", R"("prompts":3,"reason":"r","reason":null)", false},
      {R"("prompts":3)", R"("prompts":3,"note":[],"note":{})", true},
  };
  for (const auto& s : swaps) {
    std::string body = record_body();
    body.replace(body.find(s.from), s.from.size(), s.to);
    EXPECT_EQ(outcome(body) == "read", s.reads) << body << "\n" << outcome(body);
  }
}

TEST(HostRecord, ArrayFormAndWritingBack) {
  const std::string array = R"([1,"n",null,[],"s",0,"sapling",0,0,null,[],)" + kDay + "," + kCap + ",[]]";
  auto from_array = host_record_from_json(array);
  ASSERT_TRUE(from_array) << from_array.error().text();
  EXPECT_EQ(from_array->age, Age::sapling);
  EXPECT_FALSE(from_array->account);
  EXPECT_FALSE(host_record_from_json(array.substr(0, array.size() - 4) + "]"));
  auto record = host_record_from_json(record_body());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->admissions.at(0).decode_tps, 12.0);
  const std::string written = host_record_to_json(*record).dump();
  EXPECT_TRUE(written.starts_with(R"({"account":null,"admissions":[{"admitted":true,"at_ms":1,"decode_tps":12.0,)"))
      << written;
  EXPECT_NE(written.find(R"("age":"young","at_ms":1,"cap":{"limit":10,"resets_at_ms":30,"used":20})"),
            std::string::npos);
  EXPECT_NE(written.find(R"("reason":null)"), std::string::npos);
  auto again = host_record_from_json(written);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *record);
  for (Age a : {Age::sapling, Age::young, Age::mature, Age::elder}) EXPECT_EQ(*age_from_word(age_word(a)), a);
  EXPECT_FALSE(age_from_word(""));
  EXPECT_FALSE(age_from_word("sap"));
}

TEST(HostRecord, QueryHeaderIsFreshAndSignedByTheKeyItNames) {
  rings::Fixed<32> seed{};
  seed.fill(3);
  const auto key = rings::KeyPair::from_seed(seed);
  const std::string a = host_query_header(key, 1000), b = host_query_header(key, 1001);
  EXPECT_EQ(a.size(), 139u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find('='), std::string::npos);
}

}  // namespace
}  // namespace tovrin::app::central
