// tovrin ask and tovrin chat in lines on the public network, against the central
// server's stand-in: holds signed and checked with PyNaCl, their nonce and amount
// mended on refusals, streamed answers, kept conversations and kept receipts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "testing/central_stand_in.hpp"
#include "testing/run.hpp"
#include "tests/cli/support.hpp"
#include "base/json.hpp"

namespace tovrin::testing {
namespace {

namespace fs = std::filesystem;
using tovrin::json::Json;

struct AskChat : ::testing::Test {
  CentralStandIn server;
  TempDir dir;
  std::map<std::string, std::string> env = hermetic_env(dir.path());
  fs::path home() const { return dir.path() / "home" / ".tovrin"; }
  RunResult tovrin(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) const {
    fs::create_directories(dir.path() / "work");
    RunOptions o;
    o.args = std::move(args);
    o.env = env;
    o.cwd = dir.path() / "work";
    o.stdin_text = std::move(input);
    return run(TOVRIN_BINARY, o);
  }
  void SetUp() override {
    server.script({{"models", {"m"}}, {"chat", {{"answer", "Hello"}, {"charged", 1200}, {"fee", 180}}}});
    RunResult r = tovrin({"init", "--country", "de", "--adult", "--gateway", server.base_url()});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  std::string account() const { return Json::parse(read_file(home() / "config.json"))["account"]; }
  std::vector<Json> posts() const {
    std::vector<Json> out;
    for (const Json& seen : server.log())
      if (seen["path"] == "/v1/chat/completions") out.push_back(seen);
    return out;
  }
  std::vector<Json> since(std::size_t from) const {
    auto all = server.log();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
  }
  // No hold, signed header or key reached what the program printed.
  void expect_no_secrets(const RunResult& r) const {
    for (const Json& seen : server.log())
      for (const char* name : {"x-tovrin-hold", "x-tovrin-account"})
        if (seen["headers"].contains(name)) {
          const std::string secret = seen["headers"][name];
          EXPECT_EQ(r.out.find(secret.substr(10, 30)), std::string::npos);
          EXPECT_EQ(r.err.find(secret.substr(10, 30)), std::string::npos);
        }
  }
};

TEST_F(AskChat, ChatInLinesAsksKeepsAndGoesOn) {
  RunResult r = tovrin({"chat", "--plain"}, "hi\n\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Hello\n");
  EXPECT_NE(r.err.find("  may cost up to 5 credits \u00b7 public network \u00b7 m \u00b7 thinking: low\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("  one question per line; an empty line or the end of input ends the conversation\n"),
            std::string::npos);
  auto sent = posts();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["signature"], "good") << "the hold must check out with PyNaCl";
  EXPECT_EQ(sent[0]["hold"]["account"], account());
  EXPECT_EQ(sent[0]["hold"]["nonce"], 1);
  EXPECT_EQ(sent[0]["hold"]["amount"], 5000000);
  const Json body = Json::parse(sent[0]["body"].get<std::string>());
  EXPECT_EQ(body["model"], "m");
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["reasoning_effort"], "low");
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_EQ(body["messages"][0]["content"].get<std::string>().size(), 391u);
  EXPECT_EQ(body["messages"][1], Json({{"role", "user"}, {"content", "hi"}}));
  expect_no_secrets(r);

  RunResult again = tovrin({"chat", "--continue", "--plain"}, "again\n");
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "Hello\n");
  EXPECT_NE(again.err.find("  going on from a kept conversation: 1 question so far\n"), std::string::npos) << again.err;
  sent = posts();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["hold"]["nonce"], 2);
  const Json messages = Json::parse(sent[1]["body"].get<std::string>())["messages"];
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0]["role"], "system");
  EXPECT_EQ(messages[1], Json({{"role", "user"}, {"content", "hi"}}));
  EXPECT_EQ(messages[2], Json({{"role", "assistant"}, {"content", "Hello"}}));
  EXPECT_EQ(messages[3], Json({{"role", "user"}, {"content", "again"}}));

  RunResult none = tovrin({"chat", "--continue", "2", "--plain"}, "more\n");
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "(x_x)  no conversation to go on with: tovrin history lists what's kept\n");
  EXPECT_EQ(posts().size(), 2u) << "nothing is asked";
}

TEST_F(AskChat, ChatWithEmptyInputKeepsNothing) {
  RunResult r = tovrin({"chat", "--plain"}, "");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(posts().empty());
  RunResult again = tovrin({"chat", "--continue", "--plain"}, "x\n");
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "(x_x)  no conversation to go on with: tovrin history lists what's kept\n");
  // The question settings are read before the kept conversation is looked for:
  // a relay word that isn't one is what the person is told.
  RunResult bad = tovrin({"chat", "--continue", "--grove-relays", "sideways", "--plain"}, "x\n");
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("sideways"), std::string::npos) << bad.err;
  EXPECT_EQ(bad.err.find("no conversation to go on with"), std::string::npos) << bad.err;
  EXPECT_TRUE(posts().empty());
}

// Standard input that can't be read (here a folder) ends the conversation with
// the system's words for it, after nothing was asked.
// On a device of the account, one question may spend no more than the device
// may still spend today; with nothing left, no question is sent at all.
TEST_F(AskChat, ADevicesQuestionIsCappedByWhatItMayStillSpendToday) {
  const struct {
    std::uint64_t spent_today;
    std::optional<std::uint64_t> hold;  // none: refused before anything is sent
  } cases[] = {{6'000'000, 4'000'000}, {0, 5'000'000}, {10'000'000, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spent_today);
    TempDir device;
    RunOptions o;
    o.env = hermetic_env(device.path());
    fs::create_directories(device.path() / "work");
    o.cwd = device.path() / "work";
    o.args = {"--json", "init", "--device-of", account(), "--gateway", server.base_url()};
    const RunResult joined = run(TOVRIN_BINARY, o);
    ASSERT_EQ(joined.status, 0) << joined.err;
    const std::string key = Json::parse(joined.out)["device"];
    server.script({{"devices",
                    {{account(),
                      {{{"key", key}, {"label", "desk"}, {"daily_cap", 10'000'000}, {"spent_today", c.spent_today},
                        {"expires_at_ms", 4'102'444'800'000}}}}}}});
    const std::size_t before = posts().size();
    o.args = {"ask", "hi"};
    const RunResult asked = run(TOVRIN_BINARY, o);
    const std::vector<Json> sent = posts();
    if (c.hold) {
      ASSERT_EQ(asked.status, 0) << asked.err;
      ASSERT_EQ(sent.size(), before + 1);
      EXPECT_EQ(sent.back()["hold"]["amount"], *c.hold);
    } else {
      EXPECT_EQ(asked.status, 1);
      EXPECT_EQ(asked.err, "(x_x)  this computer has used its daily limit for the account (10 credits a day): it "
                           "starts again at midnight UTC, or the account's owner can raise it with tovrin account "
                           "authorize " + key + " --daily N\n");
      EXPECT_EQ(sent.size(), before);
    }
  }
}

TEST_F(AskChat, AReadErrorOfStandardInputEndsTheChatWithIt) {
  fs::create_directories(dir.path() / "work");
  RunOptions o;
  o.args = {"-c", "exec \"$0\" chat --plain < \"$1\"", TOVRIN_BINARY, dir.path().string()};
  o.env = env;
  o.cwd = dir.path() / "work";
  RunResult r = run("/bin/sh", o);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("(x_x)  reading standard input: Is a directory\n"), std::string::npos) << r.err;
  EXPECT_TRUE(posts().empty());
}

TEST_F(AskChat, AskJsonReportsTheBudgetStop) {
  server.script({{"chat", {{"lines", {{{"error", {{"message", "over"}, {"code", "budget"}}}}}}, {"charged", nullptr}}}});
  RunResult r = tovrin({"ask", "--json", "hi"});
  EXPECT_EQ(r.status, 1);
  const std::string text = "the answer reached the most it could cost, and stopped there: --budget allows more";
  ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  const Json report = Json::parse(r.out);
  std::vector<std::string> keys;
  const auto ordered = nlohmann::ordered_json::parse(r.out);
  for (const auto& [key, value] : ordered.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"answer", "model", "tier", "grove", "species", "cost_micro_seeds",
                                            "fee_micro_seeds", "read", "written", "thinking", "termination", "entry",
                                            "stopped", "error"}));
  EXPECT_EQ(report["tier"], "forest");
  EXPECT_EQ(report["answer"], "");
  EXPECT_EQ(report["error"], text);
  EXPECT_TRUE(report["entry"].is_null());
  EXPECT_TRUE(r.err.ends_with("(x_x)  " + text + "\n")) << r.err;
}

TEST_F(AskChat, AskAnswersAndSaysWhatItCost) {
  RunResult r = tovrin({"ask", "why", "is", "the", "sky", "blue?"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Hello\n");
  EXPECT_NE(r.err.find("public network \u00b7 0.0012 credits"), std::string::npos) << r.err;
  const Json body = Json::parse(posts().at(0)["body"].get<std::string>());
  EXPECT_EQ(body["messages"][1]["content"], "why is the sky blue?");
}

// The old spellings choose what the new ones do: --thinking long asks for high
// thinking, and --grove NAME sends the question to that group, never to the
// public network.
TEST_F(AskChat, TheOldSpellingsOfThinkAndGroupAreHeeded) {
  RunResult r = tovrin({"ask", "--thinking", "long", "why?"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("\u00b7 thinking: high\n"), std::string::npos) << r.err;
  EXPECT_EQ(Json::parse(posts().at(0)["body"].get<std::string>())["reasoning_effort"], "high");
  const std::size_t asked = posts().size();
  RunResult grove = tovrin({"ask", "--grove", "nosuch", "why?"});
  EXPECT_EQ(grove.status, 1) << grove.err;
  EXPECT_NE(grove.err.find("nosuch"), std::string::npos) << grove.err;
  EXPECT_EQ(grove.out, "");
  EXPECT_EQ(posts().size(), asked);
}

// What came before a break is the answer: shown, kept, and gone on from. Only
// a break before any text fails the question.
TEST_F(AskChat, AnAnswerThatBreaksOffKeepsWhatCame) {
  server.script({{"chat", {{"answer", "Hello there"}, {"break", true}}}});
  RunResult r = tovrin({"ask", "hi"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Hello\n");
  EXPECT_NE(r.err.find("(x_x) the answer's stream broke off"), std::string::npos) << r.err;
  server.script({{"chat", {{"answer", "Hello"}}}});
  RunResult again = tovrin({"chat", "--continue", "--plain"}, "more\n");
  ASSERT_EQ(again.status, 0) << again.err;
  const Json messages = Json::parse(posts().back()["body"].get<std::string>())["messages"];
  ASSERT_EQ(messages.size(), 4u) << messages.dump();
  EXPECT_EQ(messages[1], Json({{"role", "user"}, {"content", "hi"}}));
  EXPECT_EQ(messages[2], Json({{"role", "assistant"}, {"content", "Hello"}}));

  server.script({{"chat", {{"lines", Json::array()}, {"break", true}}}});
  RunResult nothing = tovrin({"ask", "hi"});
  EXPECT_EQ(nothing.status, 1);
  EXPECT_EQ(nothing.out, "");
  EXPECT_NE(nothing.err.find("(x_x) the answer's stream broke off"), std::string::npos) << nothing.err;
}

// On a terminal chat opens its full-screen view (tests/cli/home_chat_test.cpp);
// with --json, --plain or NO_COLOR, on a dumb terminal, or with its questions
// coming from elsewhere than the terminal, it reads lines.
TEST_F(AskChat, ChatOnATerminal) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> more_env;
    bool lines;
  };
  const std::vector<Case> cases = {
      {{"chat"}, {}, true},  // standard input is /dev/null here
      {{"chat", "--json"}, {}, true},
      {{"chat", "--plain"}, {}, true},
      {{"chat"}, {{"NO_COLOR", "1"}}, true},
      {{"chat"}, {{"TERM", "dumb"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args) + (c.more_env.empty() ? "" : " with " + c.more_env.begin()->first));
    auto e = env;
    for (const auto& [name, value] : c.more_env) e[name] = value;
    const std::string shown = on_terminal(TOVRIN_BINARY, c.args, e, 200, true);
    if (!c.lines) {
      EXPECT_EQ(shown, "(x_x)  tovrin chat is not in this build yet\r\n");
      continue;
    }
    EXPECT_EQ(shown.find("not in this build"), std::string::npos) << shown;
    const bool Json = c.args.size() > 1 && c.args[1] == "--json";
    EXPECT_EQ(shown.find("one question per line") != std::string::npos, !Json) << shown;
  }
  EXPECT_TRUE(posts().empty()) << "no question in an empty input";
}

// The answer's pieces reach standard output as they come and nothing else does:
// thinking stays out, a terminal's escapes go, a placeholder split across two
// pieces comes back whole, and the scrub notice goes to standard error. With
// --json only the JSON lines are printed.
TEST_F(AskChat, AnswerPiecesAndNotesGoWhereTheyBelong) {
  Json lines = Json::array();
  const auto delta = [](Json d) { return Json{{"choices", {{{"index", 0}, {"delta", std::move(d)}}}}}; };
  lines.push_back(delta({{"reasoning_content", "thinking it over"}}));
  lines.push_back(delta({{"content", "Mail \u2039EMA"}}));
  lines.push_back(delta({{"content", "IL_1\u203a, in \x1b[31mred"}}));
  std::string rest;
  for (int n = 0; n < 300; ++n) {
    const std::string piece = fmt::format(" piece{:03}", n);
    lines.push_back(delta({{"content", piece}}));
    rest += piece;
  }
  const std::string expected = "Mail ann@example.org, in [31mred" + rest;
  server.script({{"chat", {{"lines", lines}}}});
  const std::string notice = "  1 email address taken out before sending; it comes back in the answer\n";

  RunResult asked = tovrin({"ask", "write", "to", "ann@example.org"});
  ASSERT_EQ(asked.status, 0) << asked.err;
  EXPECT_EQ(asked.out, expected + "\n");
  EXPECT_NE(asked.err.find(notice), std::string::npos) << asked.err;
  EXPECT_EQ(asked.err.find("thinking it over"), std::string::npos);

  RunResult chatted = tovrin({"chat", "--plain"}, "write to ann@example.org\nonce more\n\n");
  ASSERT_EQ(chatted.status, 0) << chatted.err;
  EXPECT_EQ(chatted.out, expected + "\n" + expected + "\n");
  EXPECT_NE(chatted.err.find(notice), std::string::npos) << chatted.err;

  for (const auto& args : {std::vector<std::string>{"ask", "--json", "write to ann@example.org"},
                           std::vector<std::string>{"chat", "--json"}}) {
    RunResult r = tovrin(args, "write to ann@example.org\n");
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    EXPECT_EQ(Json::parse(r.out)["answer"], "Mail ann@example.org, in \x1b[31mred" + rest) << args[0];
    EXPECT_EQ(r.err.find("taken out before sending"), std::string::npos) << r.err;
  }
}

// Without the history's key the kept conversation holds only what was sent.
TEST_F(AskChat, WithoutTheHistoryKeyOnlyScrubbedTextIsKept) {
  fs::create_directories(home() / "history.key");  // a key that can't be read
  RunResult r = tovrin({"chat", "--plain"}, "write to ann@example.org\n\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Hello\n");
  EXPECT_NE(r.err.find("  (-_-)  your history isn't sealed this time: "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("isn't sealed", r.err.find("isn't sealed") + 1), std::string::npos) << "said once";
  EXPECT_NE(r.err.find("  1 email address taken out before sending; it comes back in the answer\n"),
            std::string::npos)
      << r.err;
  const Json body = Json::parse(posts().at(0)["body"].get<std::string>());
  EXPECT_EQ(body["messages"][1]["content"], "write to \u2039EMAIL_1\u203a");
  std::vector<fs::path> kept;
  for (const auto& e : fs::directory_iterator(home() / "history"))
    if (e.path().extension() == ".jsonl") kept.push_back(e.path());
  ASSERT_EQ(kept.size(), 1u);
  const std::string text = read_file(kept[0]);
  EXPECT_NE(text.find("write to \u2039EMAIL_1\u203a"), std::string::npos) << text;
  EXPECT_EQ(text.find("ann@example.org"), std::string::npos) << text;
}

// The server's refusals of a hold, mended or put in the person's words.
TEST_F(AskChat, RefusedHolds) {
  struct Case {
    const char* name;
    Json refusals;
    int status;
    std::string error;        // the end of standard error; empty: success
    std::vector<std::uint64_t> amounts;  // of the holds sent
    std::size_t gets;         // account reads among the requests of the question
  };
  const std::string key_words = "refused to reserve the credits: bad nonce";
  const std::vector<Case> cases = {
      {"fewer credits", {{{"message", "insufficient funds"}, {"spendable", 250000}}}, 0, "", {5000000, 250000}, 3},
      {"no credits",
       {{{"message", "insufficient funds"}, {"spendable", 0}}},
       1,
       "(x_x)  not enough credits (spendable 0): tovrin credits shows yours, and hosting earns more (tovrin host); a "
       "private group of yours is free (--group)\n",
       {5000000},
       2},
      {"bad nonce three times",
       {{{"message", "bad nonce"}}, {{"message", "bad nonce"}}, {{"message", "bad nonce"}}},
       1,
       "(x_x)  tovrin' server refused to reserve the credits: bad nonce\n",
       {5000000, 5000000, 5000000},
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.script({{"chat", {{"answer", "Hello"}, {"refusals", c.refusals}}}});
    const std::size_t before = server.log().size();
    RunResult r = tovrin({"ask", "--json", "hi"});
    EXPECT_EQ(r.status, c.status) << r.err;
    if (!c.error.empty()) {
      EXPECT_TRUE(r.err.ends_with(c.error)) << r.err;
    }
    std::vector<std::uint64_t> amounts;
    std::size_t gets = 0;
    for (const Json& seen : since(before)) {
      if (seen["path"] == "/v1/chat/completions") amounts.push_back(seen["hold"]["amount"]);
      if (seen["method"] == "GET" && seen["path"] == "/v1/accounts/" + account()) ++gets;
    }
    EXPECT_EQ(amounts, c.amounts);
    EXPECT_EQ(gets, c.gets);
    expect_no_secrets(r);
  }
}

// On a terminal the footer waits for the witnesses, checks the receipt and keeps
// it; in a pipe it only says how to check it later.
TEST_F(AskChat, APaidAnswersReceiptIsKeptOnceItAppears) {
  server.script({{"tlog", {{"witnesses", 2}, {"threshold", 2}, {"ring", 3}, {"entries", Json::array()}}},
                 {"chat", {{"answer", "Hello"}, {"charged", 2000000}, {"receipt_delay_ms", 2000}}}});
  // The log's keys are pinned at init.
  fs::remove_all(home());
  RunResult init = tovrin({"init", "--country", "de", "--adult", "--gateway", server.base_url()});
  ASSERT_EQ(init.status, 0) << init.err;

  RunResult piped = tovrin({"ask", "hi"});
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_NE(piped.err.find("  tovrin ledger verify 102 checks it once the witnesses have signed it\n"),
            std::string::npos)
      << piped.err;
  EXPECT_FALSE(fs::exists(home() / "receipts.jsonl"));
  for (const Json& seen : server.log()) EXPECT_FALSE(seen["path"].get<std::string>().starts_with("/v1/receipts/"));

  const std::string shown = on_terminal(TOVRIN_BINARY, {"ask", "hi"}, env, 200, false);
  EXPECT_NE(shown.find("signed by 2 witnesses, and checked on this computer"), std::string::npos) << shown;
  ASSERT_TRUE(fs::exists(home() / "receipts.jsonl")) << shown;
  const std::string kept = read_file(home() / "receipts.jsonl");
  EXPECT_EQ(std::count(kept.begin(), kept.end(), '\n'), 1);
  EXPECT_EQ(kept.substr(0, 1), "~") << "kept sealed with the history's key";
  struct stat st {};
  ASSERT_EQ(::stat((home() / "receipts.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  RunResult listed = tovrin({"--json", "history", "--receipts"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  const auto ordered = nlohmann::ordered_json::parse(listed.out);
  ASSERT_EQ(ordered["receipts"].size(), 1u) << listed.out;
  EXPECT_EQ(ordered["receipts"][0]["job"]["model"], "m");
  EXPECT_EQ(ordered["receipts"][0]["job"]["species"], "nvidia");
  std::vector<std::string> keys;
  for (const auto& [key, value] : ordered["checked_against"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"log_key", "origin", "rangers", "threshold"}));
}

}  // namespace
}  // namespace tovrin::testing
