// The answer's footer and the entry check of the credits view, against the
// stand-in's toy log (checkpoints signed and cosigned with PyNaCl).
#include "cli/app/credits/answer_receipt.hpp"

#include <gtest/gtest.h>

#include "base/encodings.hpp"
#include "base/files.hpp"
#include "cli/app/credits/commands.hpp"
#include "testing/central_stand_in.hpp"
#include "testing/run.hpp"
#include "testing/account_home.hpp"

namespace tovrin::app::credits {
namespace {

using ReceiptJson = nlohmann::json;
using testing::CentralStandIn;
using testing::stand_in_answer;

// A home set up for an account on the stand-in, whose toy log holds a settle (7)
// and a hold (9) cosigned by two witnesses, threshold 2.
struct AnswerReceipt : ::testing::Test {
  std::unique_ptr<Runtime> runtime = Runtime::create().value();
  CentralStandIn server;
  testing::TempDir dir;
  std::filesystem::path home = dir.path() / ".tovrin";
  rings::KeyPair key = [] {
    rings::Fixed<32> seed{};
    seed.fill(7);
    return rings::KeyPair::from_seed(seed);
  }();
  std::shared_ptr<central::ServerClient> client =
      central::client_for_account_key(runtime->executor(), server.base_url(), key);
  central::LogKeys keys;

  void SetUp() override {
    server.script({{"accounts", {{{"key", hex_encode(std::span<const std::uint8_t>(key.public_key()))}}}}});
    tlog({});
    keys = runtime->block_on(central::client_log_keys(*client)).value();
    rings::Fixed<32> seed{};
    seed.fill(7);
    ASSERT_TRUE(files::ensure_private_dir(home));
    ASSERT_TRUE(files::write_private_file(home / "account.key",
                                          std::string_view(reinterpret_cast<const char*>(seed.data()), 32)));
    Config config;
    config.gateway = server.base_url();
    config.account = client->account_hex();
    config.log_keys.origin = keys.origin;
    config.log_keys.log_key = keys.log_key;
    for (const auto& [name, k] : keys.rangers) config.log_keys.rangers.push_back({name, k});
    config.log_keys.threshold = keys.threshold;
    ASSERT_TRUE(testing::write_account_config(home, config));
  }
  void tlog(ReceiptJson changes) {
    ReceiptJson t = {{"witnesses", 2}, {"threshold", 2},
              {"entries", {{{"index", 7}, {"op", {{"kind", "settle"}, {"charged", 5}}}},
                           {{"index", 9}, {"op", {{"kind", "hold"}, {"max", 5}}}}}}};
    if (changes.is_object()) t.update(changes);
    server.script({{"tlog", t}});
  }
  std::string footer(AnsweredBy answer, AskedWhere where, bool terminal) {
    std::string text;
    ReceiptCheckInputs inputs{client, keys, home, ReceiptJson{{"model", "m"}}};
    runtime->block_on([&]() -> Task<Result<int>> {
      co_await print_answer_receipt(answer, where, inputs, terminal, [&](const std::string& s) { text += s; });
      co_return 0;
    }());
    return text;
  }
};

rings::Settlement settled(std::uint64_t entry) {
  rings::Settlement s;
  s.settle_ledger_index = entry;
  s.prompt_tokens = 1234;
  s.completion_tokens = 56;
  s.charged = 2000000;
  s.fee = 300000;
  s.termination = "complete";
  return s;
}

TEST_F(AnswerReceipt, TheFooterSaysWhoAnsweredAndWhatItCost) {
  AnsweredBy pipe{std::nullopt, "pine", settled(7), false};
  pipe.settlement->thinking_tokens = 7;
  pipe.settlement->termination = "stopped_by_limit";
  EXPECT_EQ(footer(pipe, {AskedWhere::Kind::public_network, {}}, false),
            "  an NVIDIA computer answered · public network · 2 credits, 0.3 of them to the shared account\n"
            "  1,234 read, 56 written, 7 of them thinking · entry 7 · ended: stopped by limit\n"
            "  tovrin ledger verify 7 checks it once the witnesses have signed it\n");
  EXPECT_TRUE(server.log().size() <= 2u) << "nothing fetched in a pipe";
  AnsweredBy no_entry{std::nullopt, std::nullopt, settled(0), false};
  EXPECT_EQ(footer(no_entry, {AskedWhere::Kind::public_network, {}}, true),
            "  the answer · public network · 2 credits, 0.3 of them to the shared account\n"
            "  1,234 read, 56 written\n");
  EXPECT_EQ(footer({"cut short", "birch", std::nullopt, false}, {AskedWhere::Kind::group, "home"}, true),
            "  (x_x) cut short\n");
  EXPECT_EQ(footer({std::nullopt, "birch", std::nullopt, false}, {AskedWhere::Kind::group, "home"}, true),
            "  private group home answered · free · tovrin saw nothing\n");
  EXPECT_EQ(footer({std::nullopt, "oak", settled(7), false}, {AskedWhere::Kind::elsewhere, {}}, true), "");
}

TEST_F(AnswerReceipt, OnATerminalTheVerdictFollows) {
  AnsweredBy answer{std::nullopt, "oak", settled(7), false};
  std::string text = footer(answer, {AskedWhere::Kind::public_network, {}}, true);
  EXPECT_EQ(text.substr(text.rfind("  ", text.size() - 2)), "  signed by 2 witnesses, and checked on this computer\n");
  auto kept = central::receipts_read(home);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0]["job"]["model"], "m");
  tlog({{"corrupt", "other_entry"}});
  text = footer(answer, {AskedWhere::Kind::public_network, {}}, true);
  EXPECT_EQ(text.substr(text.rfind("  (x_x)")), "  (x_x) the receipt for entry 7 proves entry 9 instead\n");
}

TEST_F(AnswerReceipt, TheCreditsViewChecksOneEntry) {
  auto check = [&](std::uint64_t entry) {
    return runtime
        ->block_on([](std::filesystem::path h, std::uint64_t n) -> Task<Result<EntryCheck>> {
          co_return co_await receipt_entry_check(std::move(h), n);
        }(home, entry))
        .value();
  };
  EntryCheck ok = check(7);
  EXPECT_EQ(ok.words, "entry 7 is signed by 2 witnesses, checked here against the keys pinned at init");
  EXPECT_FALSE(ok.failed);
  EntryCheck waiting = check(1234567);
  EXPECT_EQ(waiting.words, "entry 1,234,567 isn't signed by the witnesses yet: check again in a minute");
  EXPECT_FALSE(waiting.failed);
  server.script({{"answers", {{"GET /v1/receipts/5", {stand_in_answer(403, {{"error", {{"code", "not_allowed"}, {"message", "no"}}}})}}}}});
  EXPECT_EQ(check(5).words.rfind("entry 5 is the asker's, for an answer you hosted", 0), 0u);
  tlog({{"corrupt", "other_entry"}});
  EntryCheck other = check(7);
  EXPECT_EQ(other.words, "the receipt for entry 7 proves entry 9 instead");
  EXPECT_TRUE(other.failed);
  tlog({{"cosign", 1}});
  EntryCheck few = check(7);
  EXPECT_EQ(few.words.rfind("entry 7 did not check out: the receipt does not verify", 0), 0u) << few.words;
  EXPECT_TRUE(few.failed);
  Config groups = load_account_config(home).value();
  groups.groves_only = true;
  ASSERT_TRUE(testing::write_account_config(home, groups));
  EntryCheck unset = check(7);
  EXPECT_EQ(unset.words, "not set up on this computer yet: tovrin init");
  EXPECT_TRUE(unset.failed);
}

// The check runs under the credits view: a history key that can't be had is
// passed over without a line on standard error, which would land over the
// screen. A process of its own, so that no earlier test has set the sealing key.
TEST_F(AnswerReceipt, AHistoryKeyThatCantBeHadSaysNothingOverTheCreditsView) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ASSERT_TRUE(files::ensure_private_dir(home / "history.key"));  // a folder: it can't be read as the key
  EXPECT_EXIT(
      {
        EntryCheck ok = runtime
                            ->block_on([](std::filesystem::path h) -> Task<Result<EntryCheck>> {
                              co_return co_await receipt_entry_check(std::move(h), 7);
                            }(home))
                            .value();
        std::fflush(stderr);
        std::_Exit(ok.words.starts_with("entry 7 is signed by 2 witnesses") && !ok.failed ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "^$");
}

}  // namespace
}  // namespace tovrin::app::credits
