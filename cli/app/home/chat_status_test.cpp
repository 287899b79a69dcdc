// The chat screen's status task against the central server's stand-in: the
// note of each look, what an answer fills in, and how the task ends.
#include "cli/app/home/chat_status.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "base/encodings.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "cli/app/settings/setting_words.hpp"
#include "network/rings-core/records.hpp"
#include "testing/account_home.hpp"
#include "testing/central_stand_in.hpp"
#include "testing/run.hpp"

namespace tovrin::app::home {
namespace {

using nlohmann::json;
using testing::stand_in_answer;

rings::KeyPair key_of(std::uint8_t byte) { return testing::seeded_key_pair(byte); }

std::string hex(std::span<const std::uint8_t> bytes) { return hex_encode(bytes); }

using Home = testing::AccountHome;

std::string devices_row(const ChatViewState& s) {
  for (const auto& r : s.account_lines)
    if (r.heading == "DEVICES") return r.text;
  return {};
}

struct ChatStatus : ::testing::Test {
  std::unique_ptr<Runtime> runtime = Runtime::create().value();
  testing::CentralStandIn server;
  rings::KeyPair account_key = key_of(2);
  rings::KeyPair device_key = key_of(3);

  // The states the task sends until it ends: `wanted` of them are taken, then
  // the screen has gone (the send fails) or, with `stop_after`, the command
  // stops the task instead.
  std::vector<ChatViewState> run(const std::filesystem::path& home, std::size_t wanted, ChatStatusTimes times,
                                 bool stop_after = false) {
    std::vector<ChatViewState> states;
    StopSignal stop;
    ChatStateSend send = [&](ChatViewState s) {
      if (states.size() == wanted) return false;
      states.push_back(std::move(s));
      if (stop_after && states.size() == wanted) stop.request();
      return true;
    };
    auto task = [](std::filesystem::path home, ChatStateSend send, StopSignal stop, ChatStatusTimes times) -> Task<Status> {
      co_await chat_status_task(std::move(home), std::move(send), std::move(stop), times);
      co_return Status{};
    };
    EXPECT_TRUE(runtime->block_on(task(home, send, stop, times)));
    return states;
  }
  std::size_t account_requests() const {
    std::size_t n = 0;
    for (const auto& r : server.log())
      if (r["path"].get<std::string>().starts_with("/v1/accounts/")) ++n;
    return n;
  }
  void open_account() {
    server.script({{"accounts",
                    {{{"key", hex(account_key.public_key())},
                      {"promo", 2'500'000},
                      {"devices",
                       {{{"key", hex(device_key.public_key())}, {"label", "desk"}, {"daily_cap", 1'000'000},
                         {"spent_today", 0}, {"expires_at_ms", 4'102'444'800'000}}}}}}}});
  }
};

constexpr ChatStatusTimes kQuick{std::chrono::seconds(30), std::chrono::milliseconds(1)};

TEST_F(ChatStatus, WithoutAnAccountClientTheNoteSaysWhyAndNothingIsAsked) {
  testing::TempDir empty;
  Home groups(server.base_url(), 2, account_key, false, true);
  struct Case {
    std::filesystem::path home;
    bool has_account;
    std::string note;
  };
  const std::vector<Case> cases = {
      {empty.path(), false, "not set up on this computer yet: tovrin init"},
      {groups.dir.path(), true,
       "set up for private groups only: your groups answer, and the public network needs an account"},
  };
  for (const Case& c : cases) {
    const auto states = run(c.home, 1, kQuick);
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].note, c.note);
    EXPECT_EQ(states[0].has_account, c.has_account);
    EXPECT_FALSE(states[0].account);
    EXPECT_EQ(states[0].place, "Dozovo");
    EXPECT_EQ(states[0].budget_micro_credits, 5'000'000u);
  }
  EXPECT_EQ(account_requests(), 0u);
}

TEST_F(ChatStatus, AnAnswerFillsTheAccountTheDevicesAndTheModel) {
  open_account();
  set_fixed_utc_offset_minutes(0);
  Home device(server.base_url(), 3, account_key, true, false, "public/qwen3-8b");
  const auto states = run(device.dir.path(), 1, kQuick);
  set_fixed_utc_offset_minutes(std::nullopt);
  ASSERT_EQ(states.size(), 1u);
  const ChatViewState& s = states[0];
  EXPECT_EQ(s.note, std::nullopt);
  ASSERT_TRUE(s.account);
  EXPECT_EQ(s.account->spendable, 2'500'000u);
  EXPECT_EQ(devices_row(s), "desk (this computer): up to 1 credit a day, 0 used today, until 1 Jan");
  EXPECT_EQ(s.model, short_model_name("public/qwen3-8b"));
  EXPECT_TRUE(s.has_account);
  EXPECT_FALSE(s.computer.empty());

  ChatScreenState chat;
  chat.notice = std::string(kAskingServerNotice);
  chat_view_state_apply(chat, s);
  EXPECT_EQ(chat.notice, std::nullopt) << "a clean look takes the waiting notice away";
  EXPECT_EQ(chat.spendable, 2'500'000u);
  EXPECT_EQ(chat.model, s.model);
}

TEST_F(ChatStatus, ARefusalIsWordedByWhoseComputerThisIs) {
  Home device(server.base_url(), 3, account_key, true);
  Home own(server.base_url(), 2, account_key, false);
  server.script({{"answers", {{"GET /v1/accounts/*", {stand_in_answer(403, {{"error", {{"message", "no"}}}})}}}}});
  const std::vector<std::pair<std::filesystem::path, std::string>> cases = {
      {device.dir.path(), "this computer isn't authorized to spend for the account: see tovrin whoami"},
      {own.dir.path(), "your credits couldn't be read from tovrin' server"},
  };
  for (const auto& [home, note] : cases) {
    const auto states = run(home, 1, kQuick);
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].note, note);
    EXPECT_FALSE(states[0].account);
  }
}

TEST_F(ChatStatus, ASilentServerLeavesItsNoteForThatLookOnly) {
  open_account();
  Home own(server.base_url(), 2, account_key, false);
  json slow = stand_in_answer(200, json::object());
  slow["delay_ms"] = 5'000;
  json in_time = stand_in_answer(200, {{"account", hex(rings::account_id_of_key(account_key.public_key()))},
                                       {"nonce", 0},
                                       {"spendable", 1'000'000},
                                       {"promo", 0},
                                       {"earned", 0},
                                       {"held", 0},
                                       {"pending", 0},
                                       {"devices", json::array()}});
  server.script({{"answers", {{"GET /v1/accounts/*", {slow, in_time}}}}});
  const auto states = run(own.dir.path(), 2, ChatStatusTimes{std::chrono::milliseconds(200), std::chrono::milliseconds(1)});
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].note, "tovrin' server didn't answer within 3 s");
  EXPECT_FALSE(states[0].account);
  EXPECT_EQ(states[1].note, std::nullopt) << "the next look starts afresh";
  ASSERT_TRUE(states[1].account);
  EXPECT_EQ(states[1].account->spendable, 1'000'000u);
}

TEST_F(ChatStatus, TheTaskEndsWhenTheScreenHasGoneOrTheCommandStopsIt) {
  testing::TempDir empty;
  // A send that finds the screen gone ends it at once: one look, not two.
  EXPECT_EQ(run(empty.path(), 0, kQuick).size(), 0u);
  // A stop during the pause ends the pause at once (an hour here).
  const auto states = run(empty.path(), 1, ChatStatusTimes{std::chrono::seconds(3), std::chrono::hours(1)}, true);
  EXPECT_EQ(states.size(), 1u);
}

TEST(ChatStatusWords, PublicKeysAsLowerCaseHexadecimal) {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 9 + 0xa0);
  const std::string words = public_key_hex(key);
  EXPECT_EQ(words.size(), 64u);
  EXPECT_EQ(words.substr(0, 8), "a0a9b2bb");
  EXPECT_EQ(words.substr(62), "b7");
}

}  // namespace
}  // namespace tovrin::app::home
