// tovrin credits, credits give, credits statement, ledger, ledger verify and
// history --receipts as a person uses them, against the central server's
// stand-in: it checks every ticket and header with PyNaCl and keeps a toy
// transparency log whose checkpoints are signed and cosigned like the real one's.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "testing/central_test.hpp"
#include "testing/run.hpp"
#include "base/json.hpp"

namespace tovrin::testing {
namespace {

namespace fs = std::filesystem;
using tovrin::json::Json;

constexpr std::uint64_t kSept5 = 1788604200000;  // 2026-09-05 10:30 UTC
constexpr std::uint64_t kOct2 = 1790928000000;   // 2026-10-02 08:00 UTC
constexpr std::uint64_t kAug20 = 1787270340000;  // 2026-08-20 23:59 UTC

struct Credits : CentralTest {
  fs::path work() const {
    fs::create_directories(dir.path() / "work");
    return dir.path() / "work";
  }
  RunResult tovrin(std::vector<std::string> args) const { return run_tovrin(std::move(args), work()); }
  void init() const {
    RunResult r = init_account();
    ASSERT_EQ(r.status, 0) << r.err;
  }
  std::string account() const { return Json::parse(read_file(home() / "config.json"))["account"]; }
  // What the stand-in saw after the first `from` requests.
  std::vector<Json> seen_since(std::size_t from) const {
    auto all = server.log();
    return {all.begin() + std::min(from, all.size()), all.end()};
  }
  // Nothing secret in what the program printed: no signed header, no ticket.
  void expect_no_secrets(const RunResult& r) const {
    for (const auto& seen : server.log()) {
      std::string secret;
      if (seen["headers"].contains("x-tovrin-account")) secret = seen["headers"]["x-tovrin-account"];
      else if (seen["path"] == "/v1/accounts/donate") secret = Json::parse(seen["body"].get<std::string>())["ticket"];
      if (secret.size() < 40) continue;
      EXPECT_EQ(r.out.find(secret.substr(10, 30)), std::string::npos);
      EXPECT_EQ(r.err.find(secret.substr(10, 30)), std::string::npos);
    }
  }
};

TEST_F(Credits, GivingRetriesOnceOnABadNonceWithAFreshNonce) {
  init();
  server.script({{"answers",
                  {{"POST /v1/accounts/donate",
                    {stand_in_answer(400, {{"error", {{"message", " bad nonce "}}}}),
                     stand_in_answer(200, {{"ledger_index", 1234}})}}}}});
  const std::size_t before = server.log().size();
  RunResult r = tovrin({"credits", "give", "1", "--to", "Commons"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "(-_-)  now --to shared: --to Commons works until the next version\n");
  EXPECT_EQ(r.out,
            "(^_^)  1 credit given to the shared account · entry 1,234\n"
            "       the shared account pays for allowances, and later for students' credits\n"
            "       tovrin ledger verify 1234 checks it once the witnesses have signed it\n");
  auto seen = seen_since(before);
  ASSERT_EQ(seen.size(), 4u);
  for (std::size_t i : {0u, 2u}) {
    EXPECT_EQ(seen[i]["method"], "GET");
    EXPECT_EQ(seen[i]["path"], "/v1/accounts/" + account());
    EXPECT_EQ(seen[i]["signature"], "good");
  }
  for (std::size_t i : {1u, 3u}) {
    EXPECT_EQ(seen[i]["method"], "POST");
    EXPECT_EQ(seen[i]["path"], "/v1/accounts/donate");
    EXPECT_EQ(seen[i]["signature"], "good") << "the ticket must check out with PyNaCl";
    EXPECT_EQ(seen[i]["ticket"]["tag"], 9);
    EXPECT_EQ(seen[i]["ticket"]["account"], account());
    EXPECT_EQ(seen[i]["ticket"]["amount"], 1000000);
    EXPECT_EQ(seen[i]["ticket"]["nonce"], 1) << "the account's nonce (0) + 1, fetched again after the refusal";
    EXPECT_EQ(seen[i]["headers"].count("x-tovrin-account"), 0u);
    EXPECT_EQ(seen[i]["body"].get<std::string>().rfind("{\"ticket\":", 0), 0u);
  }
  RunResult as_json = tovrin({"--json", "credits", "give", "1", "--to", "shared"});
  ASSERT_EQ(as_json.status, 0) << as_json.err;
  EXPECT_EQ(as_json.out, "{\"given\":1000000,\"ledger_index\":1234,\"to\":\"commons\"}\n");
  EXPECT_EQ(as_json.err, "");
  expect_no_secrets(r);
}

TEST_F(Credits, GivingAgainstTheLedgerMovesTheNonceOn) {
  init();
  RunResult first = tovrin({"credits", "give", "0.5", "--to", " shared "});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out.substr(0, first.out.find('\n')), "(^_^)  0.5 credits given to the shared account · entry 101");
  const std::size_t before = server.log().size();
  RunResult second = tovrin({"credits", "give", "0.0000005", "--to", "SHARED"});
  ASSERT_EQ(second.status, 0) << second.err;
  auto seen = seen_since(before);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1]["ticket"]["nonce"], 2) << "the server's nonce after the first gift, + 1";
  EXPECT_EQ(seen[1]["ticket"]["amount"], 1);
}

TEST_F(Credits, GivingRefusalsInThePersonsWords) {
  init();
  struct Case {
    std::vector<std::string> args;
    Json answer;  // null: nothing may be sent
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"credits", "give", "0.0000004", "--to", "shared"}, nullptr, "give at least a millionth of a credit"},
      // A negative amount reaches the runner only after "--"; it is less than a millionth.
      {{"credits", "give", "--to", "shared", "--", "-1"}, nullptr, "give at least a millionth of a credit"},
      {{"credits", "give", "--to", "shared", "--", "-0.5"}, nullptr, "give at least a millionth of a credit"},
      {{"credits", "give", "1", "--to", "bob"}, nullptr,
       "credits can be given to the shared account only: tovrin credits give N --to shared"},
      {{"credits", "give", "9", "--to", "shared"},
       stand_in_answer(400, {{"error", {{"message", "insufficient earned credits"}}}}),
       "only earned credits can be given, and there aren't that many: starting credits stay yours to spend"},
      {{"credits", "give", "2", "--to", "shared"}, stand_in_answer(503, "<html>down</html>"),
       "tovrin' server refused the gift: <html>down</html>"},
      // Accepted, but naming no entry: no refusal, so the post's own words.
      {{"credits", "give", "2", "--to", "shared"}, stand_in_answer(200, {{"ledger_index", -1}}),
       "tovrin's server didn't say where it was recorded"},
  };
  for (const auto& c : cases) {
    if (!c.answer.is_null()) server.script({{"answers", {{"POST /v1/accounts/donate", {c.answer}}}}});
    const std::size_t before = server.log().size();
    RunResult r = tovrin(c.args);
    EXPECT_EQ(r.status, 1) << c.error;
    EXPECT_EQ(r.out, "") << c.error;
    EXPECT_EQ(r.err, "(x_x)  " + c.error + "\n");
    if (c.answer.is_null()) {
      EXPECT_TRUE(seen_since(before).empty()) << c.error;
    }
  }
}

TEST_F(Credits, AGiftWhoseAnswerBreaksOffIsNoRefusal) {
  init();
  Json cut = stand_in_answer(400, {{"error", {{"message", "insufficient earned credits"}}}});
  cut["cut"] = true;
  server.script({{"answers", {{"POST /v1/accounts/donate", {cut}}}}});
  RunResult r = tovrin({"credits", "give", "2", "--to", "shared"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  ASSERT_EQ(r.err.rfind("(x_x)  ", 0), 0u) << r.err;
  EXPECT_EQ(r.err.find("refused the gift"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("only earned credits"), std::string::npos) << r.err;
}

TEST_F(Credits, StatementWalksEveryPageAndKeepsThePeriod) {
  init();
  const std::string base = "GET /v1/accounts/" + account() + "/entries?";
  Json settle = {{"index", 7}, {"time_ms", kSept5}, {"kind", "settle"}, {"change", -2000000}, {"ripening", 0},
                 {"paid", true}, {"charged", 2000000}, {"fee", 300000}, {"ring", 3}};
  Json quoted = {{"index", 8}, {"time_ms", kSept5 + 60000}, {"kind", "hold"}, {"change", -1500000},
                 {"ripening", 0}, {"paid", false}, {"device", "the \"big\" one"}, {"note", "skipped"}};
  Json october = {{"index", 9}, {"time_ms", kOct2}, {"kind", "grant"}, {"change", 5000000}, {"ripening", 0},
                  {"paid", false}};
  Json august = {{"index", 3}, {"time_ms", kAug20}, {"kind", "open"}, {"change", 0}, {"ripening", 0},
                 {"paid", false}};
  server.script({{"answers",
                  {{base + "limit=500", {stand_in_answer(200, {{"entries", {october, quoted, settle}}, {"more", true}})}},
                   {base + "before=7&limit=500", {stand_in_answer(200, {{"entries", {august}}, {"more", false}})}}}}});
  const std::size_t before = server.log().size();
  RunResult r = tovrin({"credits", "statement", "2026-09"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "(^_^)  2 entries from 2026-09 in tovrin-credits-2026-09.csv\n");
  auto seen = seen_since(before);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["path"], "/v1/accounts/" + account() + "/entries?limit=500");
  EXPECT_EQ(seen[1]["path"], "/v1/accounts/" + account() + "/entries?before=7&limit=500");
  EXPECT_EQ(seen[1]["signature"], "good");
  const fs::path file = work() / "tovrin-credits-2026-09.csv";
  EXPECT_EQ(read_file(file),
            "date,time,entry,witnessed,what,change,pending,charged,fee to the shared account\n"
            "2026-09-05,10:30,7,yes,\"2 credits for an answer · 0.3 fee to the shared account\",-2,0,2,0.3\n"
            "2026-09-05,10:31,8,,\"hold, on the \"\"big\"\" one\",-1.5,0,,\n");
  struct stat st {};
  ::stat(file.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  RunResult year = tovrin({"--json", "credits", "statement", "2026", "--out", "all.csv"});
  ASSERT_EQ(year.status, 0) << year.err;
  EXPECT_EQ(year.out, "{\"entries\":4,\"file\":\"all.csv\",\"period\":\"2026\"}\n");
  EXPECT_EQ(read_file(work() / "all.csv").rfind("date,time,entry,witnessed,what,change,pending,charged,fee to the "
                                                "shared account\n2026-08-20,23:59,3,,\"your account opened\",0,0,,\n",
                                                0),
            0u);
  RunResult none = tovrin({"credits", "statement", "2025"});
  ASSERT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "(^_^)  0 entries from 2025 in tovrin-credits-2025.csv\n");
  EXPECT_EQ(read_file(work() / "tovrin-credits-2025.csv"),
            "date,time,entry,witnessed,what,change,pending,charged,fee to the shared account\n");
}

TEST_F(Credits, StatementRefusalsWriteNothing) {
  init();
  // The period comes back as a quoted string, its controls escaped.
  const std::vector<std::pair<std::string, std::string>> periods = {
      {"2026-9", "\"2026-9\""},   {"2026-13", "\"2026-13\""},     {"26-09", "\"26-09\""},
      {"2026-09-01", "\"2026-09-01\""}, {"+026", "\"+026\""},   {"2026-+9", "\"2026-+9\""},
      {"2026-00", "\"2026-00\""}, {"20\x1b[2J26", "\"20\\u{1b}[2J26\""}};
  for (const auto& [period, shown] : periods) {
    const std::size_t before = server.log().size();
    RunResult r = tovrin({"credits", "statement", period});
    EXPECT_EQ(r.status, 1) << period;
    EXPECT_EQ(r.err, "(x_x)  a statement covers a month (2026-09) or a year (2026), not " + shown + "\n");
    EXPECT_TRUE(seen_since(before).empty()) << period;
  }
  const std::string base = "GET /v1/accounts/" + account() + "/entries?";
  Json entry = {{"index", 7}, {"time_ms", kSept5}, {"kind", "open"}, {"change", 0}, {"ripening", 0}, {"paid", false}};
  server.script({{"answers",
                  {{base + "limit=500", {stand_in_answer(200, {{"entries", {entry}}, {"more", true}})}},
                   {base + "before=7&limit=500", {stand_in_answer(500, "broken")}}}}});
  RunResult failed = tovrin({"credits", "statement", "2026-09"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, "(x_x)  tovrin's server answered 500 Internal Server Error: broken\n");
  server.script({{"answers", {{base + "limit=500", {stand_in_answer(200, {{"entries", Json::array()}, {"more", true}})}}}}});
  RunResult endless = tovrin({"credits", "statement", "2026-09"});
  EXPECT_EQ(endless.status, 1);
  EXPECT_EQ(endless.err,
            "(x_x)  tovrin's server said older entries follow but sent none, so the statement can't go on\n");
  EXPECT_FALSE(fs::exists(work() / "tovrin-credits-2026-09.csv"));
}

TEST_F(Credits, TheViewShowsBalancesAndLatestEntries) {
  init();
  Json settle = {{"index", 1234}, {"time_ms", kSept5}, {"kind", "settle"}, {"change", -2000000}, {"ripening", 0},
                 {"paid", true}, {"charged", 2000000}, {"fee", 300000}};
  server.script({{"entries", {settle}}});
  RunResult r = tovrin({"credits"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "You can spend 5 credits (5 starting, 0 earned).\n"
            "Your latest entries, newest first:\n"
            "  5 Sep 10:30, entry 1,234: 2 credits for an answer; 0.3 fee to the shared account (not yet witnessed).\n");
  RunResult as_json = tovrin({"--json", "credits"});
  EXPECT_EQ(as_json.out,
            "{\"earned_micro_seeds\":0,\"entries\":[{\"change\":-2000000,\"charged\":2000000,\"fee\":300000,"
            "\"index\":1234,\"kind\":\"settle\",\"paid\":true,\"ripening\":0,\"time_ms\":1788604200000}],"
            "\"held_micro_seeds\":0,\"ripening_micro_seeds\":0,\"spendable_micro_seeds\":5000000,"
            "\"welcome_micro_seeds\":5000000}\n");
  // The view asks beside the account's requests for the network's unsigned ones,
  // in no set order: each account request is the signed one.
  std::size_t signed_asks = 0;
  for (const auto& seen : server.log()) {
    if (!seen["path"].get<std::string>().starts_with("/v1/accounts/")) continue;
    EXPECT_EQ(seen["signature"], "good") << seen["path"];
    ++signed_asks;
  }
  EXPECT_GT(signed_asks, 0u);
}

TEST_F(Credits, TheViewSaysWhatItCouldNotRead) {
  init();
  const std::string id = account();
  const std::string twice = "{\"account\":\"" + id +
                            "\",\"nonce\":0,\"nonce\":1,\"spendable\":1,\"promo\":1,\"earned\":0,\"held\":0}";
  server.script({{"answers", {{"GET /v1/accounts/" + id, {stand_in_answer(200, twice)}}}}});
  RunResult r = tovrin({"--json", "credits"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"entries\":[],\"error\":\"your credits couldn't be read from tovrin's server\"}\n");

  server.script({{"answers", {{"GET /v1/accounts/*", {{{"status", 200}, {"body", "{}"}, {"delay_ms", 4000}}}}}}});
  const auto start = std::chrono::steady_clock::now();
  RunResult slow = tovrin({"--json", "credits"});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(slow.status, 0) << slow.err;
  EXPECT_EQ(slow.out, "{\"entries\":null,\"error\":\"your credits couldn't be read from tovrin's server\"}\n");
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  RunResult text = tovrin({"credits"});
  EXPECT_EQ(text.out,
            "Your credits couldn't be read: tovrin's server didn't answer.\n"
            "Your history couldn't be read: tovrin's server didn't answer.\n");
}

// The toy log holds a settle (7), a hold (9) and a donate (12); init pins its keys.
struct Ledger : Credits {
  void SetUp() override { tlog({}); }
  void tlog(Json changes) const {
    Json t = {{"witnesses", 2},
              {"threshold", 2},
              {"ring", 3},
              {"entries",
               {{{"index", 7}, {"time_ms", kSept5}, {"op", {{"kind", "settle"}, {"charged", 2000000}}}},
                {{"index", 9}, {"time_ms", kSept5}, {"op", {{"kind", "hold"}, {"max", 2500000}}}},
                {{"index", 12}, {"time_ms", kOct2}, {"op", {{"kind", "donate"}, {"amount", 1000000}}}}}}};
    if (changes.is_object()) t.update(changes);
    server.script({{"tlog", t}});
  }
};

TEST_F(Ledger, VerifyingASettlementKeepsItsReceipt) {
  init();
  RunResult r = tovrin({"ledger", "verify", "7"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "entry 7 (settle) is on the ledger, signed by the witnesses, at log position 3.\n"
            "Checked on this computer: signed by tovrin.test/log and by at least 2 of the 2 witnesses, against the keys "
            "pinned at init.\n"
            "Settled 2 credits: the 15% fee to the shared account, the rest pending for the host.\n"
            "Kept here with your other receipts: tovrin history --receipts lists them.\n");
  auto seen = server.log();
  EXPECT_EQ(seen.back()["path"], "/v1/receipts/7");
  EXPECT_EQ(seen.back()["signature"], "good");
  struct stat st {};
  ASSERT_EQ(::stat((home() / "receipts.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_file(home() / "receipts.jsonl").substr(0, 1), "~") << "kept sealed with the history's key";

  RunResult listed = tovrin({"history", "--receipts"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out.substr(0, 5), "  1  ");
  EXPECT_NE(listed.out.find("  entry 7 · 2 credits · a job on the public network\n\nEach checked here"),
            std::string::npos)
      << listed.out;
  RunResult exported = tovrin({"--json", "history", "--receipts"});
  Json e = Json::parse(exported.out);
  EXPECT_EQ(e["checked_against"]["origin"], "tovrin.test/log");
  ASSERT_EQ(e["receipts"].size(), 1u);
  EXPECT_EQ(e["receipts"][0]["entry"], 7);
  EXPECT_EQ(e["receipts"][0]["charged"], 2000000);
  EXPECT_EQ(e["receipts"][0]["hold"], std::string(32, '1'));
  EXPECT_EQ(e["receipts"][0]["host"], std::string(32, '2'));
  EXPECT_EQ(e["receipts"][0]["settled_ms"], kSept5);
  EXPECT_EQ(e["receipts"][0]["receipt"]["log_index"], 3);

  RunResult as_json = tovrin({"--json", "ledger", "verify", "9"});
  ASSERT_EQ(as_json.status, 0) << as_json.err;
  EXPECT_EQ(as_json.out,
            "{\"checked_here\":true,\"entry\":9,\"kept\":false,\"kind\":\"hold\",\"log\":\"tovrin.test/log\","
            "\"log_position\":4,\"rangers_pinned\":2,\"rangers_required\":2,\"ring\":3}\n");
  RunResult hold = tovrin({"ledger", "verify", "9"});
  EXPECT_EQ(hold.out.substr(0, hold.out.find('\n')), "entry 9 (reserve) is on the ledger, signed by the witnesses, at log position 4.");
  EXPECT_NE(hold.out.find("\nUp to 2.5 credits reserved.\n"), std::string::npos);
  EXPECT_EQ(hold.out.find("Kept here"), std::string::npos);
}

TEST_F(Ledger, ReceiptsThatDoNotCheckOutKeepNothing) {
  init();
  struct Case {
    Json changes;
    std::string entry;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"corrupt", "witness"}}, "7",
       "the receipt does not verify against the pinned log and witness keys: log: note: invalid signature for key "
       "w1.test+"},
      {{{"cosign", 1}}, "7",
       "the receipt does not verify against the pinned log and witness keys: log: only 1 of the required 2 ranger "
       "cosignatures"},
      {{{"corrupt", "other_entry"}}, "7", "the receipt for entry 7 proves entry 9 instead"},
      {Json::object(), "8", "tovrin's server refused: the witnesses haven't signed this entry yet"},
  };
  for (const auto& c : cases) {
    tlog(c.changes);
    RunResult r = tovrin({"ledger", "verify", c.entry});
    EXPECT_EQ(r.status, 1) << c.error;
    EXPECT_EQ(r.out, "") << c.error;
    EXPECT_EQ(r.err.rfind("(x_x)  " + c.error, 0), 0u) << r.err;
    EXPECT_FALSE(fs::exists(home() / "receipts.jsonl")) << c.error;
  }
}

TEST_F(Ledger, TheLedgerViewChecksTheLatestCheckpoint) {
  init();
  RunResult r = tovrin({"ledger"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "◎ The first 6 entries of the public log are signed by 2 witnesses.\n"
            "Signed by w1.test and w2.test: 2 of the 2 this computer needs, enough, checked here against the keys "
            "pinned at init.\n"
            "Credits issued: 0.\nIn the shared account: 0.\nReserved for answers still running: 0.\n"
            "Pending for hosts: 0.\n0 entries on the ledger; the books balance: every credit is accounted for.\n");
  tlog({{"cosign", 1}});
  RunResult few = tovrin({"--json", "ledger"});
  ASSERT_EQ(few.status, 0) << few.err;
  EXPECT_EQ(few.out,
            "{\"cosigners\":[\"w1.test\"],\"log_size\":6,\"ring\":3,\"supply\":{\"balanced\":true,\"commons\":0,"
            "\"escrowed\":0,\"issued\":0,\"ledger_size\":0,\"pending\":0},\"threshold\":2}\n");
  RunResult text = tovrin({"ledger"});
  EXPECT_NE(text.out.find("Signed by w1.test: 1 of the 2 this computer needs, not enough yet,"), std::string::npos);
  tlog({{"corrupt", "witness"}});
  RunResult bad = tovrin({"ledger"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err.rfind("(x_x)  the ledger's latest signatures don't check out against the pinned log key: note: "
                          "invalid signature for key w1.test+",
                          0),
            0u)
      << bad.err;
  server.script({{"rings", {{"ring", 0}, {"checkpoint", ""},
                            {"supply", {{"issued", 1}, {"commons", 2}, {"escrowed", 3}, {"pending", 4},
                                        {"ledger_size", 1234}, {"balanced", false}}}}}});
  RunResult nothing = tovrin({"--json", "ledger"});
  EXPECT_EQ(nothing.out.rfind("{\"cosigners\":null,\"log_size\":null,\"ring\":0,", 0), 0u) << nothing.out;
  RunResult words = tovrin({"ledger"});
  EXPECT_EQ(words.out.substr(0, words.out.find('\n')), "Nothing is signed yet: the ledger's entries wait for the witnesses.");
  EXPECT_NE(words.out.find("1,234 entries on the ledger; the books don't balance, which should never happen: please "
                           "report it.\n"),
            std::string::npos);
}

TEST(CreditsWithoutAccount, OldWordsStillReachTheBodies) {
  TempDir dir;
  RunOptions o;
  o.env = hermetic_env(dir.path());
  auto tovrin = [&](std::vector<std::string> args) {
    o.args = std::move(args);
    return run(TOVRIN_BINARY, o);
  };
  RunResult seeds = tovrin({"seeds"});
  EXPECT_EQ(seeds.status, 0);
  EXPECT_EQ(seeds.err, "(-_-)  now tovrin credits: tovrin seeds works until the next version\n");
  EXPECT_EQ(seeds.out,
            "Your credits couldn't be read: tovrin's server didn't answer.\n"
            "Your history couldn't be read: tovrin's server didn't answer.\n");
  const std::string no_account = "(x_x)  this computer has no tovrin account yet: tovrin init sets one up\n";
  RunResult rings = tovrin({"rings", "verify", "3"});
  EXPECT_EQ(rings.status, 1);
  EXPECT_EQ(rings.err, "(-_-)  now tovrin ledger: tovrin rings works until the next version\n" + no_account);
  RunResult ledger = tovrin({"ledger"});
  EXPECT_EQ(ledger.err, no_account);
  RunResult give = tovrin({"credits", "give", "5", "--to", " Commons "});
  EXPECT_EQ(give.err, "(-_-)  now --to shared: --to Commons works until the next version\n" + no_account);
  RunResult receipts = tovrin({"history", "--receipts"});
  EXPECT_EQ(receipts.status, 0);
  EXPECT_EQ(receipts.out,
            "(-_-)  no receipts kept yet: each answer's receipt from the public network is kept here once the "
            "witnesses have signed it and it's checked\n");
  RunResult exported = tovrin({"--json", "history", "--receipts"});
  EXPECT_EQ(exported.out, "{\"checked_against\":null,\"receipts\":[]}\n");
}

}  // namespace
}  // namespace tovrin::testing
