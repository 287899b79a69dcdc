// The scrubber: the pattern table, placeholders, restoring whole and streamed
// texts, JSON and tool-call arguments, and the --key-env check.
#include "cli/app/secrets/scrub.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"

namespace tovrin::app {
namespace {

const std::string kKey = "sk-proj-" + std::string(24, 'A');

TEST(Scrub, PatternTableFindsEachKind) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"-----BEGIN RSA PRIVATE KEY-----\nabc\n-----END RSA PRIVATE KEY----- tail", "‹PRIVATE_KEY_1› tail"},
      {"key " + kKey + "!", "key ‹SECRET_1›!"},
      {"ghp_" + std::string(36, 'a'), "‹SECRET_1›"},
      {"github_pat_" + std::string(22, '_'), "‹SECRET_1›"},
      {"xoxb-1234567890", "‹SECRET_1›"},
      {"gsk_" + std::string(40, 'z'), "‹SECRET_1›"},
      {"xai-" + std::string(40, 'z'), "‹SECRET_1›"},
      {"hf_" + std::string(30, 'x'), "‹SECRET_1›"},
      {"npm_" + std::string(36, 'x'), "‹SECRET_1›"},
      {"npm_" + std::string(37, 'x'), "npm_" + std::string(37, 'x')},
      {"glpat-" + std::string(20, '-'), "‹SECRET_1›"},
      {"pypi-" + std::string(50, 'p'), "‹SECRET_1›"},
      {"sk_live_" + std::string(20, '1'), "‹SECRET_1›"},
      {"AKIAABCDEFGHIJKLMNOP", "‹SECRET_1›"},
      {"AKIAabcdefghijklmnop", "AKIAabcdefghijklmnop"},
      {"AIza" + std::string(34, '-') + "z x", "‹SECRET_1› x"},
      {"AIza" + std::string(35, '-') + " x", "AIza" + std::string(35, '-') + " x"},
      {"eyJhbGciOiJIUzI1.eyJzdWIiOiIx.c2lnbmF0dXJl", "‹SECRET_1›"},
      {"password: hunter22", "password: ‹SECRET_1›"},
      {"PASSWORD='hunter22'", "PASSWORD='‹SECRET_1›'"},
      {"password: hunter2", "password: hunter2"},
      {"mail anna.b+x@example.co.in now", "mail ‹EMAIL_1› now"},
      {"pan ABCDE1234F.", "pan ‹PAN_1›."},
      {"id 2345 6789 0123", "id ‹AADHAAR_1›"},
      {"id 123456789012", "id 123456789012"},
      {"call +91 98765 43210", "call ‹PHONE_1›"},
      {"call +44 20 7946 0958", "call ‹PHONE_1›"},
      {"plain words, nothing here", "plain words, nothing here"},
      {"\xff\xfe broken bytes " + kKey, "\xff\xfe broken bytes ‹SECRET_1›"},
  };
  EXPECT_EQ(scrub_patterns().size(), 21u);
  for (const auto& c : cases) {
    Scrubber s = scrubber_new(std::nullopt, std::nullopt);
    EXPECT_EQ(scrub_text(s, c.text), c.want) << c.text;
  }
}

TEST(Scrub, WordBoundariesAreUnicode) {
  // A letter outside ASCII is a word character, so no boundary before "sk-".
  Scrubber s = scrubber_new(std::nullopt, std::nullopt);
  EXPECT_EQ(scrub_text(s, "é" + kKey), "é" + kKey);
  EXPECT_EQ(scrub_text(s, "«" + kKey), "«‹SECRET_1›");
}

TEST(Scrub, PersonalTermsAndNumbering) {
  Scrubber s = scrubber_new("/home/anna", "anna");
  EXPECT_EQ(scrub_text(s, "/home/anna/x by anna"), "‹HOME›/x by ‹GIT_NAME›");
  EXPECT_EQ(scrub_text(s, "a@b.org and c@d.org"), "‹EMAIL_1› and ‹EMAIL_2›");
  EXPECT_EQ(scrub_text(s, "again a@b.org"), "again ‹EMAIL_1›");
  // A value that already holds a placeholder stays as it is.
  EXPECT_EQ(scrub_text(s, "secret=/home/anna/keys"), "secret=‹HOME›/keys");
  const auto summary = scrub_summary(s);
  EXPECT_EQ(summary.at("EMAIL"), 2u);
  EXPECT_EQ(summary.at("HOME"), 1u);
  EXPECT_EQ(summary.at("GIT_NAME"), 1u);

  Scrubber short_terms = scrubber_new("/h", "bob");
  EXPECT_EQ(short_terms.personal.size(), 1u);
  EXPECT_EQ(scrub_text(short_terms, "/h bob"), "/h ‹GIT_NAME›");
}

TEST(Restore, StreamHoldsBackCutPlaceholders) {
  Scrubber s = scrubber_new(std::nullopt, std::nullopt);
  scrub_text(s, "my " + kKey);
  RestoreStream st = scrub_restorer_new(s);
  EXPECT_EQ(scrub_restore_text(st, "use ‹SEC"), "use ");
  EXPECT_EQ(scrub_restore_text(st, "RET_1› now"), kKey + " now");
  // Cut inside the bytes of ‹ itself.
  EXPECT_EQ(scrub_restore_text(st, " \xE2\x80"), " ");
  EXPECT_EQ(scrub_restore_text(st, "\xB9SECRET_1›"), kKey);
  const std::string long_tail = "‹" + std::string(40, 'x');
  EXPECT_EQ(scrub_restore_text(st, long_tail), long_tail);
  EXPECT_EQ(scrub_restore_text(st, "end ‹SEC"), "end ");
  EXPECT_EQ(scrub_restorer_finish(st), "‹SEC");
  EXPECT_EQ(restore_whole_text(s, "a ‹SECRET_1› ‹SECRET_9› ‹SEC"), "a " + kKey + " ‹SECRET_9› ‹SEC");
}

TEST(Restore, JsonAndToolArguments) {
  Scrubber s = scrubber_new("/home/anna", std::nullopt);
  scrub_text(s, "/home/anna say \"hi\"");
  const RestoreMap& m = s.restore;
  EXPECT_EQ(restore_call_arguments(m, R"({"b": 1, "a": "‹HOME›/x"})"), R"({"a":"/home/anna/x","b":1})");
  EXPECT_EQ(restore_call_arguments(m, R"({"b": "‹NOPE_1›", "a": 1})"), R"({"a":1,"b":"‹NOPE_1›"})");
  EXPECT_EQ(restore_call_arguments(m, "not json ‹HOME›"), "not json /home/anna");
  EXPECT_EQ(restore_call_arguments(m, R"({"‹HOME›":1})"), R"({"‹HOME›":1})");  // keys stay
  EXPECT_EQ(restore_call_arguments(m, R"({"b": 1,  "a": 2})"), R"({"b": 1,  "a": 2})");
  // A key given twice is still JSON (the later value stands), so a restored value
  // with a quote comes back escaped, never as broken JSON.
  const RestoreMap quoted = {{"\u2039SECRET_1\u203a", "p\"q"}};
  EXPECT_EQ(restore_call_arguments(quoted, R"({"path": "x", "path": "‹SECRET_1›"})"), R"({"path":"p\"q"})");

  auto answer = json::Json::parse(R"({"choices":[{"message":{"content":"in ‹HOME›","reasoning":"‹HOME›",
      "tool_calls":[{"function":{"name":"‹HOME›","arguments":"{\"p\":\"‹HOME›\"}"}}]}},{"message":null}]})");
  restore_chat_answer(m, answer);
  const auto& msg = answer["choices"][0]["message"];
  EXPECT_EQ(msg["content"], "in /home/anna");
  EXPECT_EQ(msg["reasoning"], "/home/anna");
  EXPECT_EQ(msg["tool_calls"][0]["function"]["arguments"], "{\"p\":\"/home/anna\"}");
  EXPECT_EQ(msg["tool_calls"][0]["function"]["name"], "‹HOME›");
  // A hidden key block has line breaks and a value may have quotes: the whole
  // answer's arguments stay JSON that reads back to the values.
  const RestoreMap block = {{"\u2039PRIVATE_KEY_1\u203a", "-----BEGIN\nk\"ey"}};
  auto keyed = json::Json::parse(R"({"choices":[{"message":{"tool_calls":[{"function":{"arguments":
      "{\"text\": \"‹PRIVATE_KEY_1›\"}"}},{"function":{"arguments":"not json ‹PRIVATE_KEY_1›"}}]}}]})");
  restore_chat_answer(block, keyed);
  const auto& calls = keyed["choices"][0]["message"]["tool_calls"];
  EXPECT_EQ(json::Json::parse(calls[0]["function"]["arguments"].get<std::string>())["text"], "-----BEGIN\nk\"ey");
  EXPECT_EQ(calls[1]["function"]["arguments"], "not json -----BEGIN\nk\"ey");

  auto nested = json::Json::parse(R"({"‹HOME›":["‹HOME›",{"k":"‹HOME›"},3]})");
  restore_json_strings(m, nested);
  EXPECT_EQ(json::dump_compact(nested), R"({"‹HOME›":["/home/anna",{"k":"/home/anna"},3]})");
}

TEST(KeyEnv, Check) {
  EXPECT_EQ(*check_key_env_option("LAB_KEY"), "LAB_KEY");
  EXPECT_EQ(*check_key_env_option("  LAB_KEY \t"), "LAB_KEY");
  EXPECT_EQ(*check_key_env_option("_X1"), "_X1");
  const std::string never =
      "--key-env takes the name of the environment variable that holds the key, such as LAB_KEY, never the key: "
      "tovrin keeps only the name";
  EXPECT_EQ(check_key_env_option("1LAB").error().text(),
            "1LAB isn't an environment variable's name: --key-env takes one such as LAB_KEY");
  EXPECT_EQ(check_key_env_option(kKey).error().text(), never);
  EXPECT_EQ(check_key_env_option(std::string(65, 'A')).error().text(), never);
}

}  // namespace
}  // namespace tovrin::app
