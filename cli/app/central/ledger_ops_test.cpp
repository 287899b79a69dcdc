// Ledger operations, receipts and entry pages against the stand-in, which checks
// every ticket and header with PyNaCl and signs its toy log's checkpoints.
#include "cli/app/central/ledger_ops.hpp"

#include <gtest/gtest.h>

#include "base/encodings.hpp"
#include "cli/app/central/receipts.hpp"
#include "network/rings-core/records.hpp"
#include "testing/central_stand_in.hpp"
#include "testing/run.hpp"

namespace tovrin::app::central {
namespace {

using LedgerJson = nlohmann::json;
using testing::CentralStandIn;
using testing::stand_in_answer;

// Runs a task that gives a plain value (not a Result) to its end.
template <class T>
T wait(Runtime& runtime, Task<T> task) {
  auto done = runtime.block_on([](Task<T> t) -> Task<Result<T>> { co_return co_await std::move(t); }(std::move(task)));
  return std::move(done).value();
}

struct LedgerOps : ::testing::Test {
  std::unique_ptr<Runtime> runtime = Runtime::create().value();
  CentralStandIn server;
  rings::KeyPair key = [] {
    rings::Fixed<32> seed{};
    seed.fill(2);
    return rings::KeyPair::from_seed(seed);
  }();
  std::shared_ptr<ServerClient> client = client_for_account_key(runtime->executor(), server.base_url(), key);

  void SetUp() override {
    server.script({{"accounts", {{{"key", hex_encode(std::span<const std::uint8_t>(key.public_key()))}}}}});
  }
  LedgerPost give(std::uint64_t amount) {
    const rings::Id16 account = client->account();
    return wait(*runtime, client_ledger_op_submit(*client, "/v1/accounts/donate", [=](std::uint64_t nonce) {
      return rings::LedgerOp(rings::OpDonate{account, nonce, amount});
    }));
  }
  // The donate posts and account reads seen after `from` requests, as "GET" or "POST n".
  std::vector<std::string> trace(std::size_t from = 0) {
    std::vector<std::string> out;
    auto log = server.log();
    for (std::size_t i = from; i < log.size(); ++i)
      out.push_back(log[i]["method"] == "GET" ? std::string("GET")
                                               : "POST " + std::to_string(log[i]["ticket"]["nonce"].get<int>()));
    return out;
  }
};

TEST_F(LedgerOps, TheNonceIsFetchedOnceAndThenMovesOn) {
  auto first = give(5);
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(*first, 101u);
  auto second = give(6);
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(*second, 102u);
  EXPECT_EQ(trace(), (std::vector<std::string>{"GET", "POST 1", "POST 2"}));
  for (const auto& seen : server.log()) EXPECT_EQ(seen["signature"], "good");
}

TEST_F(LedgerOps, AnswersWithoutAnIndexStillMoveTheNonce) {
  for (LedgerJson body : {LedgerJson::object(), LedgerJson{{"ledger_index", -1}}, LedgerJson{{"ledger_index", 2.5}}}) {
    server.script({{"answers", {{"POST /v1/accounts/donate", {stand_in_answer(200, body)}}}}});
    auto r = give(1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "tovrin's server didn't say where it was recorded") << body.dump();
    EXPECT_FALSE(r.error().refused) << "an accepted post is no refusal";
  }
  EXPECT_EQ(trace(), (std::vector<std::string>{"GET", "POST 1", "POST 2", "POST 3"}));
}

TEST_F(LedgerOps, ABadNonceIsPostedExactlyOnceMoreWithAFreshNonce) {
  auto refused = give(1);  // moves the slot to 2 while the server stays at 1
  ASSERT_TRUE(refused);
  server.script({{"answers",
                  {{"POST /v1/accounts/donate", {stand_in_answer(400, {{"error", {{"message", " bad nonce "}}}})}}}}});
  const std::size_t from = server.log().size();
  auto r = give(1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "bad nonce");
  EXPECT_TRUE(r.error().refused);
  EXPECT_EQ(trace(from), (std::vector<std::string>{"POST 2", "GET", "POST 2"}));
  server.script({{"answers", {{"POST /v1/accounts/donate", {stand_in_answer(400, std::string(400, 'x'))}}}}});
  auto long_body = give(1);
  ASSERT_FALSE(long_body);
  EXPECT_EQ(long_body.error().text, std::string(300, 'x'));
}

TEST_F(LedgerOps, AnUnreachableServerKeepsTheHeldNonce) {
  ASSERT_TRUE(give(1));
  auto gone = std::make_shared<ServerClient>(runtime->executor(),
                                             "http://127.0.0.1:" + std::to_string(testing::closed_port()), key,
                                             client->account());
  {
    auto held = runtime->block_on(gone->next_nonce.hold());
    held->value() = 9;
  }
  const rings::Id16 account = client->account();
  auto r = wait(*runtime, client_ledger_op_post(*gone, "/v1/accounts/donate", [=](std::uint64_t n) {
    return rings::LedgerOp(rings::OpDonate{account, n, 1});
  }));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text.rfind("reaching tovrin's server: ", 0), 0u) << r.error().text;
  EXPECT_FALSE(r.error().refused) << "no answer is no refusal";
  auto held = runtime->block_on(gone->next_nonce.hold());
  EXPECT_EQ(held->value(), std::optional<std::uint64_t>(9));
}

TEST_F(LedgerOps, ABodyThatBreaksOffIsTheTransportsWordsAndKeepsTheHeldNonce) {
  ASSERT_TRUE(give(1));  // the slot now holds 2
  for (int status : {200, 400}) {
    server.script({{"answers", {{"POST /v1/accounts/donate",
                                 {{{"status", status}, {"body", std::string(2000, 'x')}, {"cut", true}}}}}}});
    auto r = give(1);
    ASSERT_FALSE(r) << status;
    EXPECT_FALSE(r.error().text.starts_with("reaching tovrin's server")) << r.error().text;
    EXPECT_NE(r.error().text, "tovrin's server didn't say where it was recorded");
    EXPECT_NE(r.error().text, std::string(300, 'x')) << status;
  }
  server.script({{"answers", {{"POST /v1/accounts/donate", {stand_in_answer(200, {{"ledger_index", 5}})}}}}});
  const std::size_t from = server.log().size();
  ASSERT_TRUE(give(1));
  EXPECT_EQ(trace(from), (std::vector<std::string>{"POST 2"}));
}

// The toy log: a settle at 7 and a hold at 9, two witnesses, threshold 2.
struct Receipts : LedgerOps {
  LogKeys keys;
  void SetUp() override {
    LedgerOps::SetUp();
    tlog({});
    auto got = runtime->block_on(client_log_keys(*client));
    ASSERT_TRUE(got);
    keys = *got;
  }
  void tlog(LedgerJson changes) {
    LedgerJson t = {{"witnesses", 2}, {"threshold", 2},
              {"entries", {{{"index", 7}, {"op", {{"kind", "settle"}, {"charged", 5}, {"hosts", 0}}}},
                           {{"index", 9}, {"op", {{"kind", "hold"}, {"max", 5}}}}}}};
    if (changes.is_object()) t.update(changes);
    server.script({{"tlog", t}});
  }
  ReceiptOutcome fetch(std::uint64_t entry, std::chrono::milliseconds budget, std::optional<ReceiptKeep> keep = {}) {
    return wait(*runtime, receipt_fetch_checked(std::move(keep), budget, *client, keys, entry));
  }
  std::size_t receipt_requests() {
    std::size_t n = 0;
    for (const auto& seen : server.log()) n += seen["path"].get<std::string>().starts_with("/v1/receipts/");
    return n;
  }
};

TEST_F(Receipts, ACheckedReceiptIsKeptWithItsJob) {
  testing::TempDir dir;
  auto outcome = fetch(7, std::chrono::seconds(5), ReceiptKeep{dir.path(), LedgerJson{{"model", "org/m-GGUF"}}});
  ASSERT_TRUE(std::holds_alternative<ReceiptChecked>(outcome));
  EXPECT_EQ(std::get<ReceiptChecked>(outcome).witnesses, 2u);
  auto lines = receipts_read(dir.path());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["host"], nullptr) << "a settle with no hosts";
  EXPECT_EQ(lines[0]["job"]["model"], "org/m-GGUF");
  EXPECT_EQ(lines[0]["charged"], 5);
  for (const auto& seen : server.log()) {
    if (seen["path"] == "/v1/receipts/7") {
      EXPECT_EQ(seen["signature"], "good");
    }
  }
  // A hold is checked but not kept.
  auto hold = fetch(9, std::chrono::seconds(5), ReceiptKeep{dir.path(), nullptr});
  EXPECT_TRUE(std::holds_alternative<ReceiptChecked>(hold));
  EXPECT_EQ(receipts_count(dir.path()), 1u);
}

TEST_F(Receipts, FailuresAreWordedAndNotRetried) {
  struct Case {
    LedgerJson changes;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{{"corrupt", "other_entry"}}, "the receipt for entry 7 proves entry 9 instead"},
      {{{"cosign", 1}},
       "entry 7: the receipt does not verify against the pinned log and witness keys: log: only 1 of the required 2 "
       "ranger cosignatures"},
  };
  for (const auto& c : cases) {
    tlog(c.changes);
    const std::size_t before = receipt_requests();
    auto outcome = fetch(7, std::chrono::seconds(8));
    ASSERT_TRUE(std::holds_alternative<ReceiptFailed>(outcome)) << c.text;
    EXPECT_EQ(std::get<ReceiptFailed>(outcome).text, c.text);
    EXPECT_EQ(receipt_requests() - before, 1u);
  }
}

TEST_F(Receipts, AMissingReceiptIsAskedForOnceASecondWithinTheBudget) {
  auto quick = fetch(8, std::chrono::milliseconds(500));
  EXPECT_TRUE(std::holds_alternative<ReceiptNotYet>(quick));
  EXPECT_EQ(receipt_requests(), 1u);
  auto waited = fetch(8, std::chrono::milliseconds(2500));
  EXPECT_TRUE(std::holds_alternative<ReceiptNotYet>(waited));
  // Asked at once, then after one and two seconds; a slow machine may fit one less.
  EXPECT_GE(receipt_requests(), 1u + 2u);
  EXPECT_LE(receipt_requests(), 1u + 3u);
}

TEST_F(Receipts, AnAskStillOnItsWayWhenTheBudgetEndsIsGivenUp) {
  // The server answers the receipt, but only long after the budget: the wait
  // ends with the budget, not with the request's own limit.
  server.script({{"slow_ms", 30'000}});
  auto outcome = fetch(7, std::chrono::milliseconds(1500));
  EXPECT_TRUE(std::holds_alternative<ReceiptNotYet>(outcome));
  server.script({{"slow_ms", 0}});
}

TEST_F(Receipts, PinnedKeysAreCheckedBeforeAnyProof) {
  auto receipt = wait(*runtime, client_receipt_get(*client, 7));
  ASSERT_TRUE(receipt);
  struct Case {
    std::function<void(LogKeys&, ReceiptView&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {[](LogKeys&, ReceiptView& r) { r.entry = "zz"; }, "bad entry hex"},
      {[](LogKeys&, ReceiptView& r) { r.proof.push_back("00"); }, "bad proof hash"},
      {[](LogKeys& k, ReceiptView&) { k.rangers[1].second = "ab"; }, "bad key hex"},
      {[](LogKeys& k, ReceiptView&) { k.origin = "two words"; }, "note: invalid key name"},
      {[](LogKeys& k, ReceiptView&) { k.origin = std::string(256, 'o'); }, "note: invalid key name"},
      {[](LogKeys&, ReceiptView& r) { r.log_index += 1; },
       "the receipt does not verify against the pinned log and witness keys: receipt does not verify"},
      {[](LogKeys& k, ReceiptView&) {
         for (auto& c : k.log_key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       ""},
  };
  for (const auto& c : cases) {
    LogKeys k = keys;
    ReceiptView r = *receipt;
    c.change(k, r);
    auto checked = receipt_verify(k, r);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error().text();
      continue;
    }
    ASSERT_FALSE(checked) << c.error;
    EXPECT_EQ(checked.error().text(), c.error);
  }
  auto cp = ledger_checkpoint_verify(keys, receipt->checkpoint);
  ASSERT_TRUE(cp) << cp.error().text();
  EXPECT_EQ(cp->tree_size, 5u);
  EXPECT_EQ(cp->cosigned_by, (std::vector<std::string>{"w1.test", "w2.test"}));
}

TEST_F(LedgerOps, EntryPagesAreSignedAndReadStrictly) {
  server.script({{"entries",
                  {{{"index", 9}, {"time_ms", 1}, {"kind", "open"}, {"change", 0}, {"ripening", 0}, {"paid", false}},
                   {{"index", 4}, {"time_ms", 1}, {"kind", "vest"}, {"change", 0}, {"ripening", -1500000},
                    {"paid", false}, {"ring", nullptr}, {"note", "x"}}}}});
  auto page = runtime->block_on(client_entries_page(*client, std::nullopt, 1));
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_TRUE(page->more);
  ASSERT_EQ(page->entries.size(), 1u);
  auto older = runtime->block_on(client_entries_page(*client, 9, 500));
  ASSERT_TRUE(older) << older.error().text();
  EXPECT_FALSE(older->more);
  ASSERT_EQ(older->entries.size(), 1u);
  EXPECT_EQ(older->entries[0].ripening, -1500000);
  EXPECT_FALSE(older->entries[0].ring);
  EXPECT_EQ(server.log().back()["path"], "/v1/accounts/" + client->account_hex() + "/entries?before=9&limit=500");
  EXPECT_EQ(server.log().back()["signature"], "good");
}

}  // namespace
}  // namespace tovrin::app::central
