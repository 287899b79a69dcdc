// Group wire messages: key order, tolerance of unknown keys, refusals.
#include "network/rings-core/group_wire.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "base/json.hpp"

namespace tovrin::rings {
namespace {

TEST(GroupWire, WritesKeysInOrder) {
  EXPECT_EQ(group_message_text(JoinRequest{"ab", "desk \"1\"", "{\"id\":1}"}),
            R"({"secret":"ab","label":"desk \"1\"","addr":"{\"id\":1}"})");
  EXPECT_EQ(group_message_text(GiveAndTake{}), R"({"computers":{}})");
  GiveAndTake g;
  g.computers["b"]["ana"][10] = {1, 2};
  g.computers["b"]["ana"][9] = {3, 4};
  g.computers["b"]["Bo"][1] = {5, 6};
  g.computers["a"]["x\"y"][100] = {0, 0};
  EXPECT_EQ(group_message_text(g),
            R"({"computers":{"a":{"x\"y":{"100":{"for_them":0,"for_you":0}}},"b":{"Bo":{"1":{"for_them":5,"for_you":6}},"ana":{"9":{"for_them":3,"for_you":4},"10":{"for_them":1,"for_you":2}}}}})");
  EXPECT_EQ(group_message_text(Lists{{"x", "y"}}), R"({"lists":["x","y"]})");
}

TEST(GroupWire, RoundTrips) {
  const PairFinish f{"s", "l", "a", "c"};
  auto f2 = group_message_read<PairFinish>(group_message_text(f));
  ASSERT_TRUE(f2);
  EXPECT_EQ(group_message_text(*f2), group_message_text(f));
  const LinkReply r{"s", "sh", "c", "lab"};
  EXPECT_EQ(group_message_text(*group_message_read<LinkReply>(group_message_text(r))), group_message_text(r));
  GiveAndTake g;
  g.computers["desk"]["ana"][20000] = {5, 6};
  auto g2 = group_message_read<GiveAndTake>(group_message_text(g));
  ASSERT_TRUE(g2);
  EXPECT_EQ(g2->computers, g.computers);
  EXPECT_TRUE(group_message_from<PairDone>(json::Json{{"roster", "r"}, {"confirm", "c"}}));
}

TEST(GroupWire, ReadingRules) {
  // Keys a message doesn't list are passed over, given twice or holding a key twice.
  for (const char* t : {R"({"share":"x","other":[1,{}]})", R"({"other":1,"share":"x","other":2})",
                        R"({"share":"x","other":{"a":1,"a":2}})"})
    EXPECT_EQ(group_message_read<PairStart>(t)->share, "x") << t;
  auto twice = group_message_read<PairStart>(R"({"share":"x","share":"x"})");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().text(), "duplicate field `share`");
  const char* unreadable[] = {
      R"({"session":"s","label":"l","addr":"a"})",              // PairFinish without confirm
      R"({"session":"s","label":"l","addr":"a","confirm":1})",  // wrong type
      R"({"session":"s","session":"s","label":"l","addr":"a","confirm":"c"})",
      R"(["s","l","a","c"])",
      "not json",
  };
  for (const char* t : unreadable) EXPECT_FALSE(group_message_read<PairFinish>(t)) << t;
  // A value of the wrong type is told ahead of a key that never came; of two missing keys
  // the first in the message's order is named.
  const auto words = [](auto read) {
    return [read](std::string_view t) {
      auto r = read(t);
      return r ? std::string("read") : r.error().text();
    };
  };
  const auto finish = words(group_message_read<PairFinish>);
  const auto day = words(group_message_read<DayCounts>);
  const auto link = words(group_message_read<LinkReply>);
  struct Case {
    std::function<std::string(std::string_view)> read;
    std::string text, words;
  } told[] = {
      {finish, R"({"label":"l","addr":"a","confirm":1})", "field `confirm` is not a string"},
      {finish, R"({"confirm":"c","addr":"a"})", "missing field `session`"},
      {day, R"({"for_you":"1"})", "field `for_you` is not an unsigned integer"},
      {link, R"({"share":"s","group":2})", "field `group` is not a string"},
      {link, R"({"group":"g","share":"s","session":"s"})", "missing field `confirm`"},
  };
  for (const auto& c : told) EXPECT_EQ(c.read(c.text), c.words) << c.text;
  EXPECT_FALSE(group_message_read<DayCounts>(R"({"for_them":"1","for_you":0})"));
  EXPECT_TRUE(group_message_read<DayCounts>(R"({"for_them":0,"for_you":0})"));
  EXPECT_FALSE(group_message_read<GiveAndTake>(R"({"computers":{"a":{"f":{"x":{"for_them":0,"for_you":0}}}}})"));
  EXPECT_FALSE(group_message_read<GiveAndTake>(R"({"computers":{"a":{"f":{"4294967296":{"for_them":0,"for_you":0}}}}})"));
  // The two-level form of older builds (days straight under a computer) is refused.
  EXPECT_FALSE(group_message_read<GiveAndTake>(R"({"computers":{"a":{"7":{"for_them":0,"for_you":0}}}})"));
  EXPECT_FALSE(group_message_read<GiveAndTake>(R"({"computers":{"a":{"f":{"7":{"for_them":0}}}}})"));
  EXPECT_FALSE(group_message_read<GiveAndTake>(R"({})"));
  EXPECT_TRUE(group_message_read<GiveAndTake>(R"({"computers":{"a":{"f":{"4294967295":{"for_them":0,"for_you":0}}}},"extra":1})"));
  EXPECT_FALSE(group_message_read<Lists>(R"({"lists":[1]})"));
  EXPECT_FALSE(group_message_read<Lists>(R"({"lists":[],"lists":[]})"));
  // Below "computers" every key is read: a computer, friend, day or count given twice
  // is refused; a key a day's counts don't have is passed over, twice too.
  const char* refused[] = {
      R"({"computers":{"a":{"f":{"7":{"for_them":0,"for_you":0}}},"a":{}}})",
      R"({"computers":{"a":{"f":{"7":{"for_them":0,"for_you":0}},"f":{}}}})",
      R"({"computers":{"a":{"f":{"7":{"for_them":0,"for_you":0},"7":{"for_them":0,"for_you":0}}}}})",
      R"({"computers":{"a":{"f":{"7":{"for_them":0,"for_you":0,"for_you":1}}}}})",
      R"({"computers":{},"computers":{}})",
  };
  for (const char* t : refused) EXPECT_FALSE(group_message_read<GiveAndTake>(t)) << t;
  auto counts = group_message_read<GiveAndTake>(
      R"({"x":1,"computers":{"a":{"f":{"7":{"for_them":3,"y":[],"for_you":4,"y":{}}}}},"x":2})");
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->computers["a"]["f"][7], (DayCounts{3, 4}));
}

}  // namespace
}  // namespace tovrin::rings
