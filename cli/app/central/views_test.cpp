#include "cli/app/central/views.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "cli/app/central/entries.hpp"
#include "cli/app/credits/words.hpp"

namespace tovrin::app::central {
namespace {

const std::string kSix = R"("account":"ab","nonce":1,"spendable":2,"promo":3,"earned":4,"held":5)";

template <class T>
std::string outcome(std::string_view text, Result<T> (*reader)(const json::Json&)) {
  auto r = view_from_text(text, reader);
  return r ? std::string("read") : r.error().text();
}
template <class T>
std::string outcome(std::string_view text, Result<T> (*reader)(std::string_view)) {
  auto r = reader(text);
  return r ? std::string("read") : r.error().text();
}

TEST(AccountView, ReadsByKeyNameAndRefusesWhatIsWrong) {
  struct Case {
    std::string body;
    std::string outcome;  // "read" or words the error holds
  } cases[] = {
      {"{" + kSix + "}", "read"},
      {"{" + kSix + ",\"pending\":null}", "invalid type: null"},
      {"{" + kSix + ",\"extra\":{\"any\":[1,2]}}", "read"},
      {R"({"nonce":1,"nonce":2})", "duplicate field `nonce`"},
      {"{" + kSix + ",\"devices\":null}", "invalid type: null"},
      {"{" + kSix + R"(,"devices":[{"key":"k","daily_cap":1,"spent_today":0,"expires_at_ms":9}]})",
       "missing field `label`"},
      // A device's values that came are read before a missing key is named.
      {"{" + kSix + R"(,"devices":[{"label":"l","daily_cap":-1,"spent_today":0,"expires_at_ms":9}]})",
       "invalid value"},
      {"{" + kSix + R"(,"devices":[{"key":"k","label":"l","spent_today":0,"expires_at_ms":"9"}]})",
       "invalid type"},
      {"{" + kSix + R"(,"devices":[{"key":"k","label":"l","daily_cap":1,"spent_today":0}]})",
       "missing field `expires_at_ms`"},
      {R"({"account":"ab","spendable":2,"promo":3,"earned":4,"held":5})", "missing field `nonce`"},
      // Every value that came is read before a missing key is named, the first
      // missing in the record's order.
      {R"({"nonce":"1"})", "invalid type"},
      {R"({"held":5,"pending":null})", "invalid type: null"},
      {R"({"devices":[{"key":"k"}]})", "missing field `label`"},
      {R"({"held":5,"nonce":1})", "missing field `account`"},
      {R"({"account":"a","nonce":18446744073709551615,"spendable":0,"promo":0,"earned":0,"held":0})", "read"},
      {R"({"account":"a","nonce":18446744073709551616,"spendable":0,"promo":0,"earned":0,"held":0})", "invalid"},
      {R"({"account":"a","nonce":1.0,"spendable":0,"promo":0,"earned":0,"held":0})", "invalid type"},
      {R"({"account":"a","nonce":-1,"spendable":0,"promo":0,"earned":0,"held":0})", "invalid value"},
      {R"({"account":"a","nonce":"1","spendable":0,"promo":0,"earned":0,"held":0})", "invalid type"},
      {R"(["a",1,2,3,4,5])", "read"},
      {R"(["a",1,2,3,4])", "invalid length 5, expected struct AccountView with 8 elements"},
      {R"("a")", "expected struct AccountView"},
      {"{" + kSix + "}\n", "read"},
      {"{" + kSix + "}{}", "trailing characters"},
      {"", "invalid JSON"},
  };
  for (const auto& c : cases) {
    std::string got = outcome(c.body, account_view_read);
    if (c.outcome == "read") EXPECT_EQ(got, "read") << c.body;
    else EXPECT_NE(got.find(c.outcome), std::string::npos) << c.body << " gave " << got;
  }
}

TEST(AccountView, KeepsDevicesInTheServersOrder) {
  auto v = view_from_text<AccountView>(
      "{" + kSix + R"(,"pending":7,"devices":[)"
          R"({"key":"AB","label":"b","daily_cap":1,"spent_today":9,"expires_at_ms":3,"new":true},)"
          R"(["cd","a",2,0,4]]})",
      account_view_read);
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(v->pending, 7u);
  ASSERT_EQ(v->devices.size(), 2u);
  EXPECT_EQ(v->devices[0], (DeviceView{"AB", "b", 1, 9, 3}));
  EXPECT_EQ(v->devices[1], (DeviceView{"cd", "a", 2, 0, 4}));
  EXPECT_EQ(json::dump_compact(device_view_to_json(v->devices[0])),
            R"({"daily_cap":1,"expires_at_ms":3,"key":"AB","label":"b","spent_today":9})");
  EXPECT_EQ(json::dump_compact(credits::credits_json(credits::balances_of(*v))),
            R"({"earned_micro_seeds":4,"held_micro_seeds":5,"ripening_micro_seeds":7,"spendable_micro_seeds":2,)"
            R"("welcome_micro_seeds":3})");
}

TEST(LogKeysAndReceipts, ReadStrictlyAndWriteBack) {
  struct Case {
    std::string body;
    std::string outcome;
  } log_keys[] = {
      {R"({"threshold":0,"rangers":[],"log_key":"AB","origin":"o"})", "read"},
      {R"({"origin":"o","log_key":"k","rangers":[["w","k"]],"threshold":1,"new":{"x":[1]}})", "read"},
      {R"({"origin":"o","log_key":"k","rangers":[["w"]],"threshold":1})", "invalid length 1"},
      {R"({"origin":"o","log_key":"k","rangers":[["w","k","x"]],"threshold":1})", "invalid length 3"},
      {R"({"origin":"o","log_key":"k","rangers":[{"name":"w","key":"k"}],"threshold":1})", "invalid type"},
      {R"({"origin":"o","log_key":"k","rangers":[],"threshold":-1})", "invalid value"},
      {R"({"origin":"o","log_key":"k","rangers":[],"threshold":1.5})", "invalid type"},
      {R"({"origin":"o","log_key":"k","rangers":[],"threshold":"1"})", "invalid type"},
      {R"({"origin":"o","rangers":[],"threshold":1})", "missing field `log_key`"},
      // A value of the wrong type, a ranger's too, is told ahead of a key that never came.
      {R"({"origin":"o","rangers":[],"threshold":"1"})", "invalid type"},
      {R"({"log_key":"k","rangers":[["w"]],"threshold":1})", "invalid length 1"},
      {R"({"threshold":1,"rangers":[],"log_key":"k"})", "missing field `origin`"},
      {R"({"threshold":1,"origin":"o"})", "missing field `log_key`"},
      {R"({"origin":"o","log_key":"k","rangers":[],"threshold":1}{})", "invalid JSON"},
  };
  for (const auto& c : log_keys) {
    std::string got = outcome(c.body, log_keys_read);
    if (c.outcome == "read") EXPECT_EQ(got, "read") << c.body;
    else EXPECT_NE(got.find(c.outcome), std::string::npos) << c.body << " gave " << got;
  }
  LogKeys keys{"o", "k", {{"w1", "a"}, {"w2", "b"}}, 2};
  EXPECT_EQ(log_keys_read(R"({"origin":"o","log_key":"k","rangers":[["w1","a"],["w2","b"]],"threshold":2})"), keys);

  auto receipt = receipt_view_read(R"({"entry":"00","log_index":3,"proof":[],"checkpoint":"c"})");
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->ring, 0u);
  EXPECT_FALSE(receipt_view_read(R"({"entry":"00","log_index":3,"proof":[],"checkpoint":"c","ring":null})"));
  EXPECT_TRUE(receipt_view_read(R"(["00",3,[],"c"])"));
  // One whole document: white space may follow it, nothing else.
  EXPECT_TRUE(receipt_view_read(" {\"entry\":\"00\",\"log_index\":3,\"proof\":[],\"checkpoint\":\"c\"}\r\n\t "));
  EXPECT_FALSE(receipt_view_read(R"({"entry":"00","log_index":3,"proof":[],"checkpoint":"c"} x)"));
  EXPECT_TRUE(log_keys_read("{\"origin\":\"o\",\"log_key\":\"k\",\"rangers\":[],\"threshold\":0}\n"));

  Case receipts[] = {
      // A value of the wrong type, the optional ring's too, is told ahead of a key that never came.
      {R"({"log_index":3,"proof":[1],"checkpoint":"c"})", "invalid type"},
      {R"({"entry":"00","proof":[],"checkpoint":"c","ring":"1"})", "invalid type"},
      {R"({"checkpoint":"c","proof":[],"ring":1})", "missing field `entry`"},
      {R"({"entry":"00","checkpoint":"c","ring":1})", "missing field `log_index`"},
  };
  for (const auto& c : receipts) {
    std::string got = outcome(c.body, receipt_view_read);
    EXPECT_NE(got.find(c.outcome), std::string::npos) << c.body << " gave " << got;
  }
}

TEST(RingsAndLinks, ReadLikeTheOtherViews) {
  const std::string supply = R"({"issued":1,"commons":2,"escrowed":3,"pending":4,"ledger_size":5,"balanced":true})";
  struct Case {
    std::string body;
    std::string outcome;
  } cases[] = {
      {R"({"ring":1,"checkpoint":"","supply":)" + supply + "}", "read"},
      {R"({"ring":1,"checkpoint":""})", "missing field `supply`"},
      {R"({"ring":1,"checkpoint":"","supply":{"issued":1,"commons":2,"escrowed":3,"pending":4,"balanced":true}})",
       "missing field `ledger_size`"},
      {R"({"ring":-1,"checkpoint":"","supply":)" + supply + "}", "invalid value"},
      {R"({"ring":7.0,"checkpoint":"","supply":)" + supply + "}", "invalid type"},
      {R"({"ring":1,"checkpoint":"","supply":{"issued":1,"commons":2,"escrowed":3,"pending":4,"ledger_size":5,)"
       R"("balanced":1}})",
       "invalid type"},
      {R"([1,"",)" + supply + "]", "read"},
      {R"(["",1,)" + supply + "]", "invalid type"},
      // A value of the wrong type is told ahead of a key that never came, at either level.
      {R"({"checkpoint":5,"supply":)" + supply + "}", "invalid type"},
      {R"({"ring":1,"supply":{"issued":"1","commons":2,"escrowed":3,"pending":4,"ledger_size":5,"balanced":true}})",
       "invalid type"},
      {R"({"ring":1,"checkpoint":"","supply":{"balanced":"yes"}})", "invalid type"},
      // The reader takes the answer's whole text: white space may follow the view, nothing else.
      {" \t" R"({"ring":1,"checkpoint":"","supply":)" + supply + "}\r\n ", "read"},
      {R"({"ring":1,"checkpoint":"","supply":)" + supply + "} x", "trailing characters"},
  };
  for (const auto& c : cases) {
    std::string got = outcome(c.body, rings_view_read);
    if (c.outcome == "read") EXPECT_EQ(got, "read") << c.body;
    else EXPECT_NE(got.find(c.outcome), std::string::npos) << c.body << " gave " << got;
  }
  auto link = link_view_read(R"({"good_until_ms":9,"code":"x"})");
  EXPECT_EQ(link, (LinkView{"x", 9}));
  EXPECT_NE(outcome(R"({"good_until_ms":9})", link_view_read).find("missing field `code`"), std::string::npos);
  EXPECT_NE(outcome(R"({"good_until_ms":-9})", link_view_read).find("invalid value"), std::string::npos);
  EXPECT_NE(outcome(R"({"code":"x","good_until_ms":9}{})", link_view_read).find("trailing characters"), std::string::npos);
}

TEST(PublicModels, NamesDigestsAndContextLengths) {
  auto answer = json::parse_strict(
      R"({"data":[{"id":7},{"object":"model"},"m0",{"id":"m1","sha256":")" + std::string(64, 'A') +
      R"(","context_length":4294967295},{"id":"m1","context_length":8},{"id":"m2","sha256":")" + std::string(63, 'a') +
      R"("},{"id":"m3","sha256":")" + std::string(63, 'a') + "g" + R"(","context_length":-1},)"
      R"({"id":"m4","context_length":4294967296},{"id":"m5","context_length":8192.0},{"id":"m6","context_length":"8"}]})");
  ASSERT_TRUE(answer);
  EXPECT_EQ(model_names(*answer), (std::vector<std::string>{"m1", "m1", "m2", "m3", "m4", "m5", "m6"}));
  auto models = network_models(*answer);
  ASSERT_EQ(models.size(), 7u);
  EXPECT_EQ(models[0].sha256, std::string(64, 'a'));
  EXPECT_FALSE(models[2].sha256);
  EXPECT_FALSE(models[3].sha256);
  EXPECT_EQ(model_context_length(*answer, "m1"), 4294967295u);
  for (auto name : {"m3", "m4", "m5", "m6", "M1", "nothing"}) EXPECT_FALSE(model_context_length(*answer, name)) << name;
  for (auto body : {R"({})", R"({"data":{}})", R"([])"}) EXPECT_TRUE(model_names(*json::parse_strict(body)).empty());
}


// The public network's numbers in table order, without the last key.
const std::string kForest =
    R"("at_ms":5,"awake":{"birch":1,"pine":2,"oak":3},"evergreen":4,"regions":[{"region":"de","hosts":2}],)"
    R"("jobs_last_hour":6,"models":[{"model":"org/m-GGUF","class":"big","hosts":2,"read_price":3,"written_price":9}],)"
    R"("ledger_size":7)";

TEST(ForestView, ReadsByKeyNameWithItsThreeDefaults) {
  struct Case {
    std::string body;
    std::string outcome;  // "read" or words the error holds
  } cases[] = {
      {"{" + kForest + "}", "read"},
      {"{" + kForest + ",\"ring\":null}", "invalid type: null"},
      {"{" + kForest + ",\"ninth\":{\"a\":[1,2]},\"tenth\":[3,4]}", "read"},
      {R"({"at_ms":5,"awake":{"birch":1,"pine":2,"oak":3},"regions":[],"jobs_last_hour":6,"models":[],"ledger_size":7})",
       "missing field `evergreen`"},
      {R"({"at_ms":5,"awake":{"birch":1,"pine":2,"oak":3},"evergreen":{"birch":1},"regions":[],"jobs_last_hour":6,)"
       R"("models":[],"ledger_size":7})",
       "invalid type"},
      {"{" + kForest + ",\"jobs_last_hour\":6}", "duplicate field `jobs_last_hour`"},
      // A value of the wrong type refuses the record before a key found missing
      // when the object ends, in the numbers and in each record nested in them.
      {R"({"at_ms":5,"awake":{"birch":1,"pine":2,"oak":3},"regions":[],"jobs_last_hour":6,"models":{},)"
       R"("ledger_size":7})",
       "field `models`: invalid type: map, expected a sequence"},
      {R"({"at_ms":5,"awake":{"oak":-1,"birch":1},"evergreen":0,"regions":[],"jobs_last_hour":6,"models":[],)"
       R"("ledger_size":7})",
       "field `awake.oak`: invalid value"},
      {R"({"at_ms":5,"awake":[1,2,3],"evergreen":0,"regions":[{"hosts":-1}],"jobs_last_hour":6,"models":[],)"
       R"("ledger_size":7})",
       "invalid value"},
      {R"({"at_ms":5,"awake":[1,2,3],"evergreen":0,"regions":[],"jobs_last_hour":6,)"
       R"("models":[{"model":"m","hosts":"2"}],"ledger_size":7})",
       "invalid type: string"},
      {R"({"at_ms":5,"awake":{"birch":1,"pine":2},"evergreen":0,"regions":[],"jobs_last_hour":6,"models":[],)"
       R"("ledger_size":7})",
       "missing field `oak`"},
      {R"({"at_ms":5,"awake":{"birch":-1,"pine":2,"oak":3},"evergreen":0,"regions":[],"jobs_last_hour":6,)"
       R"("models":[],"ledger_size":7})",
       "invalid value"},
      {R"({"at_ms":5,"awake":{"birch":1.5,"pine":2,"oak":3},"evergreen":0,"regions":[],"jobs_last_hour":6,)"
       R"("models":[],"ledger_size":7})",
       "invalid type"},
      {R"({"at_ms":5,"awake":[1,2,3],"evergreen":0,"regions":[],"jobs_last_hour":6,"models":[{"model":"m","hosts":1}],)"
       R"("ledger_size":7})",
       "missing field `class`"},
      {R"({"at_ms":5,"awake":[1,2,3],"evergreen":0,"regions":[["de"]],"jobs_last_hour":6,"models":[],"ledger_size":7})",
       "invalid length 1"},
      {R"([5,[1,2,3],0,[],6,[],7])", "read"},
      {R"([5,[1,2,3],0,[],6,[]])", "invalid length 6"},
      {R"([5,[1,2,3],0,[],6,[],7,8,9])", "invalid length 9"},
      {"{" + kForest + "} x", "invalid JSON"},
      {"{" + kForest + "} \t\r\n", "read"},
  };
  for (const auto& c : cases) {
    std::string got = outcome(c.body, forest_view_read);
    if (c.outcome == "read") EXPECT_EQ(got, "read") << c.body;
    else EXPECT_NE(got.find(c.outcome), std::string::npos) << c.body << " gave " << got;
  }
}

TEST(ForestView, KeyOrderDoesNotMatterAndListsKeepTheirs) {
  auto in_order = forest_view_read("{" + kForest + R"(,"ring":8})");
  auto reversed = forest_view_read(
      R"({"ring":8,"ledger_size":7,"models":[{"written_price":9,"read_price":3,"hosts":2,"class":"big",)"
      R"("model":"org/m-GGUF"}],"jobs_last_hour":6,"regions":[{"hosts":2,"region":"de"}],"evergreen":4,)"
      R"("awake":{"oak":3,"pine":2,"birch":1},"at_ms":5})");
  ASSERT_TRUE(in_order) << in_order.error().text();
  ASSERT_TRUE(reversed) << reversed.error().text();
  EXPECT_EQ(*in_order, *reversed);
  auto unpriced = forest_view_read(
      R"([5,[1,2,3],0,[["de",2],["XX",1]],6,[["a","c",1],{"model":"b","class":"c","hosts":2,"read_price":4}],7])");
  ASSERT_TRUE(unpriced) << unpriced.error().text();
  EXPECT_EQ(unpriced->ring, 0u);
  EXPECT_EQ(unpriced->regions, (std::vector<RegionCount>{{"de", 2}, {"XX", 1}}));
  EXPECT_EQ(unpriced->models, (std::vector<ModelCount>{{"a", "c", 1, 0, 0}, {"b", "c", 2, 4, 0}}));
  EXPECT_EQ(json::dump_compact(forest_view_to_json(*in_order)),
            R"({"at_ms":5,"awake":{"birch":1,"oak":3,"pine":2},"evergreen":4,"jobs_last_hour":6,"ledger_size":7,)"
            R"("models":[{"class":"big","hosts":2,"model":"org/m-GGUF","read_price":3,"written_price":9}],)"
            R"("regions":[{"hosts":2,"region":"de"}],"ring":8})");
}

// The /v1/models answer: a key its readers don't name is passed over whatever it
// holds; a named key given twice refuses the whole answer.
TEST(PublicModels, RepeatedKeysCountOnlyWhereTheReadersReadThem) {
  struct Case {
    std::string body;
    std::string outcome;  // the names read, joined by spaces, or words the error holds
  } cases[] = {
      {R"({"object":"list","object":"list","data":[{"id":"a","x":1,"x":2},{"id":"b","meta":{"y":1,"y":2}}]})", "a b"},
      {R"({"data":[{"id":"a"}],"data":[{"id":"a"}]})", "duplicate field `data`"},
      {R"({"data":[{"id":"a"},{"id":"b","id":"c"}]})", "in `data[1]`: duplicate field `id`"},
      {R"({"data":[{"id":"a","sha256":"x","sha256":"x"}]})", "duplicate field `sha256`"},
      {R"({"data":[{"id":"a","context_length":8,"context_length":8}]})", "duplicate field `context_length`"},
      {R"({"data":[{"id":"a","price_class":"s","price_class":"m"}]})", "duplicate field `price_class`"},
      {R"({"data":["a",{"id":"b"}],"more":{"data":1,"data":2}})", "b"},
  };
  for (const auto& c : cases) {
    auto answer = models_answer_from_text(c.body);
    std::string got;
    if (answer) {
      for (const auto& name : model_names(*answer)) got += (got.empty() ? "" : " ") + name;
      EXPECT_EQ(got, c.outcome) << c.body;
    } else {
      got = answer.error().text();
      EXPECT_NE(got.find(c.outcome), std::string::npos) << c.body << " gave " << got;
    }
  }
}

// A body that doesn't read says where reading stopped, past keys the view passes over.
TEST(ServerViews, AReadingErrorSaysWhereInTheBody) {
  struct Case {
    std::string body;
    std::function<std::string(std::string_view)> read;
    std::string error;
  } cases[] = {
      {"{\n" + kForest.substr(0, kForest.find(",\"evergreen\"")) + kForest.substr(kForest.find(",\"regions\"")) + "\n}",
       [](std::string_view t) { return outcome(t, forest_view_read); }, "line 3, column 1: missing field `evergreen`"},
      {"{" + kSix + ",\"x\":1,\n\"x\":2,\n\"nonce\":1}", [](std::string_view t) { return outcome(t, account_view_read); },
       "line 3, column 1: duplicate field `nonce`"},
      {"{" + kSix + ",\"devices\":[\n{\"key\":\"k\",\"label\":\"l\",\"label\":\"m\",\"daily_cap\":1,\"spent_today\":0,\"expires_at_ms\":9}]}",
       [](std::string_view t) { return outcome(t, account_view_read); }, "line 2, column 24: in `devices[0]`: duplicate field `label`"},
      {"{\"data\":[{\"id\":\"a\"},\n{\"id\":\"b\",\"id\":\"c\"}]}",
       [](std::string_view t) {
         auto read = models_answer_from_text(t);
         return read ? std::string("read") : read.error().text();
       },
       "line 2, column 11: in `data[1]`: duplicate field `id`"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.body), c.error) << c.body;
}

// A page of entries is read from the answer's bytes: one whole document, with
// only white space (space, tab, line feed, carriage return) around it.
TEST(EntriesView, APageIsOneWholeDocument) {
  const std::string page = R"({"entries":[{"index":1,"time_ms":2,"kind":"vest","change":0,"ripening":-1500000,)"
                           R"("paid":false,"ring":null,"note":"x"}],"more":true})";
  struct Case {
    std::string body;
    std::string outcome;  // "read" or words the error holds
  } cases[] = {
      {page, "read"},
      {" \t\r\n" + page + "\r\n \t", "read"},
      {page + "x", "line 1, column"},
      {page + " {}", "line 1, column"},
      {R"({"entries":[]})", "missing field `more`"},
      {R"({"more":false})", "missing field `entries`"},
  };
  for (const auto& c : cases) {
    auto read = entries_view_read(c.body);
    if (c.outcome == "read") {
      ASSERT_TRUE(read) << c.body << " gave " << read.error().text();
      EXPECT_TRUE(read->more);
      ASSERT_EQ(read->entries.size(), 1u);
      EXPECT_EQ(read->entries[0].ripening, -1500000);
      EXPECT_FALSE(read->entries[0].ring);
    } else {
      ASSERT_FALSE(read) << c.body;
      EXPECT_NE(read.error().text().find(c.outcome), std::string::npos) << c.body << " gave " << read.error().text();
    }
  }
}

// Every view: a key it doesn't name is passed over whatever it holds (given twice,
// or holding a key twice), and a key it names given twice is refused, also in a
// nested record.
TEST(ServerViews, RepeatedKeysCountOnlyWhereTheViewReadsThem) {
  using Reader = std::function<std::string(std::string_view)>;
  const auto with = [](auto reader) -> Reader {
    return [reader](std::string_view text) { return outcome(text, reader); };
  };
  const std::string supply = R"({"issued":1,"commons":2,"escrowed":3,"pending":4,"ledger_size":5,"balanced":true})";
  const std::string device = R"({"key":"k","label":"l","daily_cap":1,"spent_today":0,"expires_at_ms":9})";
  const std::string entry = R"({"index":1,"time_ms":2,"kind":"hold","change":-3,"ripening":0,"paid":false})";
  const std::string unnamed_twice = R"("x":1,"x":[2])";
  const std::string unnamed_holding_twice = R"("x":{"y":1,"y":2})";
  struct Case {
    std::string view;
    Reader read;
    std::string body;
    std::string outcome;  // "read" or words the error holds
  } cases[] = {
      {"account", with(account_view_read), "{" + kSix + "," + unnamed_twice + "}", "read"},
      {"account", with(account_view_read), "{" + kSix + "," + unnamed_holding_twice + "}", "read"},
      {"account", with(account_view_read), "{" + kSix + R"(,"devices":[)" + device + "]," + unnamed_twice + "}",
       "read"},
      {"account", with(account_view_read), "{" + kSix + R"(,"devices":[],"devices":[]})", "duplicate field `devices`"},
      {"account", with(account_view_read), "{" + kSix + R"(,"pending":1,"pending":1})", "duplicate field `pending`"},
      {"account", with(account_view_read),
       "{" + kSix + R"(,"devices":[{"key":"k","label":"l","label":"m","daily_cap":1,"spent_today":0,)"
                    R"("expires_at_ms":9}]})",
       "duplicate field `label`"},
      {"account", with(account_view_read),
       "{" + kSix + R"(,"devices":[{"key":"k","label":"l","daily_cap":1,"spent_today":0,"expires_at_ms":9,)" +
           unnamed_twice + "}]}",
       "read"},
      {"log keys", with(log_keys_read),
       R"({"origin":"o","log_key":"k","rangers":[],"threshold":0,)" + unnamed_twice + "}", "read"},
      {"log keys", with(log_keys_read), R"({"origin":"o","log_key":"k","rangers":[],"rangers":[],"threshold":0})",
       "duplicate field `rangers`"},
      {"receipt", with(receipt_view_read),
       R"({"entry":"00","log_index":3,"proof":[],"checkpoint":"c",)" + unnamed_holding_twice + "}", "read"},
      {"receipt", with(receipt_view_read), R"({"entry":"00","log_index":3,"proof":[],"checkpoint":"c","ring":1,"ring":1})",
       "duplicate field `ring`"},
      {"rings", with(rings_view_read), R"({"ring":1,"checkpoint":"","supply":)" + supply + "," + unnamed_twice + "}",
       "read"},
      {"rings", with(rings_view_read), R"({"ring":1,"checkpoint":"","supply":)" + supply + R"(,"supply":)" + supply + "}",
       "duplicate field `supply`"},
      {"rings", with(rings_view_read),
       R"({"ring":1,"checkpoint":"","supply":{"issued":1,"issued":1,"commons":2,"escrowed":3,"pending":4,)"
       R"("ledger_size":5,"balanced":true}})",
       "duplicate field `issued`"},
      {"link", with(link_view_read), R"({"code":"x","good_until_ms":9,)" + unnamed_twice + "}", "read"},
      {"link", with(link_view_read), R"({"code":"x","code":"y","good_until_ms":9})", "duplicate field `code`"},
      {"forest", with(forest_view_read), "{" + kForest + "," + unnamed_twice + "}", "read"},
      {"forest", with(forest_view_read), "{" + kForest + R"(,"awake":{"birch":1,"pine":2,"oak":3}})",
       "duplicate field `awake`"},
      {"forest", with(forest_view_read), "{" + kForest + R"(,"regions":[]})", "duplicate field `regions`"},
      {"forest", with(forest_view_read), "{" + kForest + R"(,"ring":1,"ring":2})", "duplicate field `ring`"},
      {"entries", with(entries_view_read), R"({"entries":[)" + entry + R"(],"more":false,)" + unnamed_twice + "}",
       "read"},
      {"entries", with(entries_view_read), R"({"entries":[],"entries":[],"more":false})", "duplicate field `entries`"},
      {"entries", with(entries_view_read),
       R"({"entries":[{"index":1,"time_ms":2,"kind":"hold","change":-3,"ripening":0,"paid":false,"fee":1,"fee":1}],)"
       R"("more":false})",
       "duplicate field `fee`"},
  };
  for (const auto& c : cases) {
    std::string got = c.read(c.body);
    if (c.outcome == "read") EXPECT_EQ(got, "read") << c.view << ": " << c.body;
    else EXPECT_NE(got.find(c.outcome), std::string::npos) << c.view << ": " << c.body << " gave " << got;
  }
}

}  // namespace
}  // namespace tovrin::app::central
