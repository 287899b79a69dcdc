// The settings' JSON form, where they are read from, and config.json's layout.
#include "cli/app/settings/settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "cli/app/settings/account_config.hpp"
#include "testing/run.hpp"
#include "testing/account_home.hpp"

namespace tovrin::app {
namespace {

using testing::TempDir;

const std::string kMinimal =
    R"({"gateway":"g","account":"a","log_keys":{"origin":"o","log_key":"k","rangers":[["r1","k1"],["r2","k2"]],)"
    R"("threshold":2}})";

TEST(SettingsJson, OneBadValueMakesTheWholeObjectUnreadable) {
  struct Case {
    std::string text;
    bool readable;
  };
  const std::vector<Case> cases = {
      {R"({})", true},
      {R"({"view":"day","extra":[1,2]})", true},
      {R"({"power_watts":120,"power_price":0.5,"summary_point":255,"recovery_made_ms":18446744073709551615})", true},
      {R"({"grove":null,"view":null})", true},
      {R"({"notify":null})", false},
      {R"({"summary_point":70.5})", false},
      {R"({"summary_point":300})", false},
      {R"({"recovery_made_ms":-1})", false},
      {R"({"no_history":1})", false},
      {R"({"view":3})", false},
      {R"([])", false},
  };
  for (const auto& c : cases) {
    auto parsed = json::parse_strict(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(settings_from_json(*parsed).has_value(), c.readable) << c.text;
  }
}

TEST(SettingsJson, WrittenInRecordOrderWithNotifyAlways) {
  Settings s;
  EXPECT_EQ(json::dump_compact(settings_to_json(s)), R"({"notify":false})");
  s.no_history = true;
  s.grove = "home";
  s.recovery_made_ms = 5;
  s.summary_point = 70;
  EXPECT_EQ(json::dump_compact(settings_to_json(s)),
            R"({"notify":false,"grove":"home","recovery_made_ms":5,"no_history":true,"summary_point":70})");
  auto back = settings_from_json(json::Json::parse(json::dump_compact(settings_to_json(s))));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
}

TEST(LoadSettings, ConfigJsonWinsAndAnythingBrokenGivesTheDefaults) {
  TempDir dir;
  const auto home = dir.path() / "h";
  EXPECT_EQ(load_settings(home), Settings{});
  EXPECT_FALSE(std::filesystem::exists(home));
  dir.write("h/code/settings.json", R"({"view":"day","x":[1]})");
  EXPECT_EQ(load_settings(home).view, "day");
  dir.write("h/config.json", R"({"gateway":"g","account":"a","log_keys":{"origin":"o","log_key":"k","rangers":[],)"
                             R"("threshold":0},"settings":{"view":"night","notify":true}})");
  EXPECT_EQ(load_settings(home).view, "night");
  dir.write("h/config.json", "not json");
  EXPECT_EQ(load_settings(home), Settings{});
}

TEST(AccountConfig, MinimalFileLoadsAndSavesInItsLayout) {
  auto c = parse_account_config(kMinimal);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->log_keys.rangers, (std::vector<Ranger>{{"r1", "k1"}, {"r2", "k2"}}));
  EXPECT_FALSE(c->default_model);
  EXPECT_FALSE(c->device);
  EXPECT_EQ(render_account_config(*c),
            "{\n  \"gateway\": \"g\",\n  \"account\": \"a\",\n  \"log_keys\": {\n    \"origin\": \"o\",\n"
            "    \"log_key\": \"k\",\n    \"rangers\": [\n      [\n        \"r1\",\n        \"k1\"\n      ],\n      [\n"
            "        \"r2\",\n        \"k2\"\n      ]\n    ],\n    \"threshold\": 2\n"
            "  },\n  \"default_model\": null,\n  \"settings\": {\n    \"notify\": false\n  }\n}");
  c->device = true;
  c->country = "IN";
  auto again = parse_account_config(render_account_config(*c));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *c);
}

TEST(AccountConfig, ExtraKeysAndDefaultsReadAsAbsent) {
  auto extra = parse_account_config(kMinimal.substr(0, kMinimal.size() - 1) +
                                    R"(,"theme":3,"device":false,"default_model":null})");
  ASSERT_TRUE(extra) << extra.error().text();
  auto plain = parse_account_config(kMinimal);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*extra, *plain);
  EXPECT_EQ(render_account_config(*extra).find("theme"), std::string::npos);
}

// A key the record doesn't name is passed over whatever it holds, repeated or
// holding repeated keys; a repeated key is refused where the record reads it.
TEST(AccountConfig, RepeatedKeysAreRefusedOnlyWhereTheRecordReads) {
  const std::string open = kMinimal.substr(0, kMinimal.size() - 1);
  auto plain = parse_account_config(kMinimal);
  ASSERT_TRUE(plain);
  for (std::string extra : {R"(,"theme":3,"theme":4})", R"(,"theme":{"a":1,"a":2}})", R"(,"x":[{"b":1,"b":1}]})"}) {
    auto read = parse_account_config(open + extra);
    ASSERT_TRUE(read) << extra << ": " << read.error().text();
    EXPECT_EQ(*read, *plain) << extra;
  }
  // The same inside the settings object: a key it doesn't read, given twice, is passed over.
  for (std::string extra : {R"(,"settings":{"notify":true,"theme":1,"theme":2}})",
                            R"(,"settings":{"theme":{"a":1,"a":2},"notify":true}})"}) {
    auto read = parse_account_config(open + extra);
    ASSERT_TRUE(read) << extra << ": " << read.error().text();
    EXPECT_TRUE(read->settings.notify) << extra;
  }
  struct Case {
    std::string text;
    std::string words;
  };
  const std::vector<Case> cases = {
      {open + R"(,"device":true,"device":false})", "duplicate field `device`"},
      {open + R"(,"settings":{"notify":true,"notify":false}})", "duplicate field `notify`"},
      {open + R"(,"theme":1,"country":"IN","country":"FR"})", "duplicate field `country`"},
      {R"({"gateway":"g","account":"a","log_keys":{"origin":"o","origin":"p","log_key":"k","rangers":[],)"
       R"("threshold":0}})",
       "duplicate field `origin`"},
  };
  for (const auto& c : cases) {
    auto r = parse_account_config(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().text().find(c.words), std::string::npos) << c.text << " gave " << r.error().text();
  }
}

// `log_keys` is read as the server's log-keys answer is: the values in declared
// order read like the object, and a key it doesn't name is passed over.
TEST(AccountConfig, LogKeysReadAsTheServerSendsThem) {
  const std::string top = R"({"gateway":"g","account":"a","log_keys":)";
  auto object = parse_account_config(top + R"({"origin":"o","log_key":"k","rangers":[["r","rk"]],"threshold":1}})");
  ASSERT_TRUE(object) << object.error().text();
  for (std::string keys : {R"(["o","k",[["r","rk"]],1])",
                           R"({"threshold":1,"rangers":[["r","rk"]],"log_key":"k","origin":"o","extra":{"x":[1]}})"}) {
    auto read = parse_account_config(top + keys + "}");
    ASSERT_TRUE(read) << keys << ": " << read.error().text();
    EXPECT_EQ(read->log_keys, object->log_keys) << keys;
  }
  auto short_array = parse_account_config(top + R"(["o","k",[]]})");
  ASSERT_FALSE(short_array);
  EXPECT_NE(short_array.error().text().find("field `log_keys`: invalid length 3"), std::string::npos)
      << short_array.error().text();
}

TEST(AccountConfig, RefusalsNameTheKey) {
  struct Case {
    std::string text;
    std::string words;
  };
  const std::vector<Case> cases = {
      {R"({"account":"a","log_keys":{"origin":"o","log_key":"k","rangers":[],"threshold":0}})", "missing field `gateway`"},
      {R"({"gateway":"g","account":"a","account":"b"})", "duplicate field `account`"},
      {R"([1])", "expected the account configuration"},
      {R"({"gateway":"g","account":"a"})", "missing field `log_keys`"},
      {kMinimal.substr(0, kMinimal.size() - 1) + R"(,"settings":null})", "invalid type: null"},
      {kMinimal.substr(0, kMinimal.size() - 1) + R"(,"device":"yes"})", "invalid type"},
      {"", "invalid JSON"},
      {kMinimal + "x", "invalid JSON"},
      {R"({"gateway":"g","account":"a","log_keys":{"origin":"o","log_key":"k","rangers":["r1"],"threshold":0}})",
       "field `log_keys.rangers[0]`: invalid type: string \"r1\", expected a pair of the witness's name and key"},
      {R"({"gateway":"g","account":"a","log_keys":{"origin":"o","log_key":"k","rangers":[["a","b","c"]],)"
       R"("threshold":0}})",
       "field `log_keys.rangers[0]`: invalid length 3, expected a pair of the witness's name and key"},
      {R"({"gateway":"g","account":"a","log_keys":{"origin":"o","log_key":"k","rangers":[{"name":"a","key":"b"}],)"
       R"("threshold":0}})",
       "field `log_keys.rangers[0]`: invalid type: map, expected a pair of the witness's name and key"},
      {R"({"gateway":"g","account":"a","log_keys":{"origin":"o","log_key":"k","rangers":[["a",1]],"threshold":0}})",
       "field `log_keys.rangers[0][1]`: invalid type: integer `1`, expected a string"},
      {R"({"gateway":"g","account":"a","log_keys":{"origin":"o","log_key":"k","rangers":[],"threshold":-1}})",
       "field `log_keys.threshold`: invalid value: integer `-1`, expected u64"},
  };
  for (const auto& c : cases) {
    auto r = parse_account_config(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().text().find(c.words), std::string::npos) << c.text << " gave " << r.error().text();
  }
}

TEST(AccountConfig, MissingDamagedAndPresent) {
  TempDir dir;
  const auto home = dir.path() / "h";
  auto missing = load_account_config(home);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), std::string(kNoAccountYet));
  auto none = load_account_config_if_present(home);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  dir.write("h/config.json", "");
  EXPECT_FALSE(load_account_config_if_present(home));
  ::chmod((home / "config.json").c_str(), 0);
  if (::geteuid() != 0) {
    EXPECT_FALSE(load_account_config_if_present(home));
  }
  std::filesystem::remove(home / "config.json");
  // A file that reads but doesn't parse gives the reader's words at their line
  // and column, after the file's path.
  for (const auto& [text, words] : std::vector<std::pair<std::string, std::string>>{
           {"", "invalid JSON"}, {R"({"gateway":"g"})", "missing field `account`"}, {"[1]", "invalid type"}}) {
    dir.write("h/config.json", text);
    auto damaged = load_account_config(home);
    ASSERT_FALSE(damaged) << text;
    const std::string said = damaged.error().text();
    EXPECT_NE(said.find(words), std::string::npos) << said;
    const std::string file = (home / "config.json").string();
    EXPECT_TRUE(said.starts_with(file + ": line ") || said.starts_with(file + ": " + words)) << said;
  }
  std::filesystem::remove(home / "config.json");
  std::filesystem::create_directory(home / "config.json");
  auto folder = load_account_config(home);
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().text().starts_with("tovrin couldn't read " + (home / "config.json").string()))
      << folder.error().text();
}

TEST(AccountConfig, SaveMakesAPrivateHomeAndKeepsAnExistingMode) {
  TempDir dir;
  const auto home = dir.path() / "a" / "h";
  auto c = parse_account_config(kMinimal);
  ASSERT_TRUE(c);
  ASSERT_TRUE(testing::write_account_config(home, *c));
  struct stat st {};
  ::stat(home.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::stat((home / "config.json").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::chmod((home / "config.json").c_str(), 0644);
  ::chmod(home.c_str(), 0755);
  c->settings.notify = true;
  ASSERT_TRUE(testing::write_account_config(home, *c));
  ::stat((home / "config.json").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ::stat(home.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto loaded = load_account_config(home);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->settings.notify);
  // Whole-file replacement leaves no temporary file behind, only the file's lock.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(home)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"config.json", "config.json.lock"}));
}

}  // namespace
}  // namespace tovrin::app
