// The status summary's words and JSON from a snapshot, and the snapshot's
// central-server part against the stand-in.
#include "cli/app/status/snapshot.hpp"

#include <gtest/gtest.h>

#include "base/encodings.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "cli/app/settings/account_config.hpp"
#include "network/rings-core/records.hpp"
#include "testing/central_stand_in.hpp"
#include "testing/run.hpp"
#include "base/json.hpp"
#include "testing/account_home.hpp"

namespace tovrin::app::status {
namespace {

using tovrin::json::Json;
using testing::stand_in_answer;

constexpr std::uint64_t kSnapshotNewYear2026 = 1'767'225'600;

StatusSnapshot quiet_snapshot() {
  StatusSnapshot s;
  s.now = kSnapshotNewYear2026 + 12 * 3600;  // noon in London
  s.machine = "kitchen";
  s.species = hosting::Species::birch;
  s.hosting = hosting::host_state_line(std::nullopt);
  return s;
}

TEST(StatusSummary, WhatIsMissingIsSaid) {
  StatusSnapshot s = quiet_snapshot();
  s.note = "not set up on this computer yet: tovrin init";
  EXPECT_EQ(status_summary_lines(s),
            "kitchen is a Mac, asleep: not hosting; tovrin host lends it while you're away.\n"
            "Your credits couldn't be read.\n"
            "The public network's numbers aren't in yet.\n"
            "It's night in San Francisco, Tokyo and Sydney.\n"
            "Questions go to no model yet on the public network, and may cost up to 5 credits each.\n"
            "Note: not set up on this computer yet: tovrin init.\n");
  EXPECT_EQ(status_json(s),
            Json::parse(R"({"budget_micro_seeds":5000000,"forest":null,"hosting":{"doing":"not hosting; tovrin host )"
                        R"(lends it while you're away","jobs":null,"since":null,"state":"dormant"},"machine":"kitchen",)"
                        R"("model":null,"note":"not set up on this computer yet: tovrin init","seed":null,)"
                        R"("species":"birch","tier":"Dozovo"})"));
}

TEST(StatusSummary, EverythingKnown) {
  StatusSnapshot s = quiet_snapshot();
  s.species = hosting::Species::oak;
  s.hosting = {"serving Qwen3 to other people", 1, "09:30", hosting::StateKind::working};
  s.served = Served{1, "09:30"};
  s.credits = credits::Balances{2'500'000, 1'000'000, 1'500'000, 250'000, 0};
  s.forest = central::ForestView{};
  s.forest->awake = {1, 0, 2};
  s.forest->jobs_last_hour = 1;
  s.model = "Qwen3";
  s.place = "forest";
  s.budget = 1'500'000;
  EXPECT_EQ(status_summary_lines(s),
            "kitchen is another computer, working: serving Qwen3 to other people.\n"
            "It has served 1 job since 09:30.\n"
            "You can spend 2.5 credits (1 starting, 1.5 earned).\n"
            "0.25 credits are reserved for answers still running.\n"
            "The public network now: 3 computers online (1 Mac, 0 NVIDIA, 2 others); 1 job in the last hour.\n"
            "It's night in San Francisco, Tokyo and Sydney.\n"
            "Questions go to Qwen3 in private group forest, and may cost up to 1.5 credits each.\n");
  const Json report = status_json(s);
  EXPECT_EQ(report["hosting"], Json::parse(R"({"doing":"serving Qwen3 to other people","jobs":1,"since":"09:30",)"
                                           R"("state":"working"})"));
  EXPECT_EQ(report["seed"]["spendable_micro_seeds"], 2'500'000);
  EXPECT_EQ(report["seed"]["welcome_micro_seeds"], 1'000'000);
  EXPECT_EQ(report["forest"]["awake"], Json::parse(R"({"birch":1,"oak":2,"pine":0})"));
  EXPECT_EQ(report["species"], "oak");
  EXPECT_EQ(report["tier"], "forest");
  EXPECT_EQ(report["model"], "Qwen3");
}

// The summary's first line says the state word once, whatever the hosting line begins with.
TEST(StatusSummary, TheStateWordIsSaidOnce) {
  using hosting::StateKind;
  const std::vector<std::pair<hosting::StateLine, std::string>> cases = {
      {{"paused: this computer is on battery", 0, "09:30", StateKind::resting},
       "kitchen is a Mac, paused: this computer is on battery.\n"},
      {{"asleep: idle; the model is released", 0, "09:30", StateKind::dormant},
       "kitchen is a Mac, asleep: idle; the model is released.\n"},
      {{"stopped: the engine ended", 0, std::nullopt, StateKind::stopped},
       "kitchen is a Mac, stopped: the engine ended.\n"},
      {{"paused: ", 0, "09:30", StateKind::resting}, "kitchen is a Mac, paused: .\n"},
      {{"getting ready to serve Qwen3", 0, std::nullopt, StateKind::working},
       "kitchen is a Mac, working: getting ready to serve Qwen3.\n"},
  };
  for (const auto& [line, first] : cases) {
    StatusSnapshot s = quiet_snapshot();
    s.hosting = line;
    const std::string text = status_summary_lines(s);
    EXPECT_EQ(text.substr(0, text.find('\n') + 1), first);
    EXPECT_EQ(status_json(s)["hosting"]["doing"], line.text);
  }
}

rings::KeyPair key_of(std::uint8_t byte) { return testing::seeded_key_pair(byte); }

std::string hex(std::span<const std::uint8_t> bytes) { return hex_encode(bytes); }

using Home = testing::AccountHome;

Task<Result<StatusSnapshot>> snapshot_of(std::filesystem::path home, std::chrono::milliseconds limit) {
  co_return co_await status_snapshot(std::move(home), limit);
}

struct Snapshot : ::testing::Test {
  std::unique_ptr<Runtime> runtime = Runtime::create().value();
  testing::CentralStandIn server;
  rings::KeyPair account_key = key_of(2);
  rings::KeyPair device_key = key_of(3);

  StatusSnapshot take(const std::filesystem::path& home, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return runtime->block_on(snapshot_of(home, limit)).value();
  }
  void open_account() {
    server.script({{"accounts",
                    {{{"key", hex(account_key.public_key())},
                      {"promo", 2'500'000},
                      {"devices",
                       {{{"key", hex(device_key.public_key())}, {"label", "desk"}, {"daily_cap", 1'000'000},
                         {"spent_today", 0}, {"expires_at_ms", 4'102'444'800'000}}}}}}}});  // 1 Jan 2100: the device outlasts every run of the test
  }
};

TEST_F(Snapshot, WithoutAnAccountNothingIsAsked) {
  testing::TempDir empty;
  StatusSnapshot none = take(empty.path());
  EXPECT_EQ(none.note, "not set up on this computer yet: tovrin init");
  EXPECT_FALSE(none.credits || none.entries || none.forest || none.model);
  Home groups(server.base_url(), 2, account_key, false, true);
  EXPECT_EQ(take(groups.dir.path()).note,
            "set up for private groups only: your groups answer, and the public network needs an account");
  EXPECT_TRUE(server.log().empty());
}

TEST_F(Snapshot, TheServersViewsFillIt) {
  open_account();
  set_fixed_utc_offset_minutes(0);
  Home own(server.base_url(), 2, account_key, false);
  StatusSnapshot s = take(own.dir.path());
  EXPECT_EQ(s.note, std::nullopt);
  ASSERT_TRUE(s.credits);
  EXPECT_EQ(s.credits->spendable, 2'500'000u);
  ASSERT_TRUE(s.entries);
  EXPECT_TRUE(s.entries->empty());
  ASSERT_TRUE(s.forest);
  EXPECT_EQ(s.model, "m-a");
  std::string devices;
  for (const auto& r : s.account_summary)
    if (r.heading == "DEVICES") devices = r.text;
  EXPECT_EQ(devices, "desk: up to 1 credit a day, 0 used today, until 1 Jan") << "no mark on the account's own computer";

  Home device(server.base_url(), 3, account_key, true);
  for (const auto& r : take(device.dir.path()).account_summary)
    if (r.heading == "DEVICES") devices = r.text;
  EXPECT_EQ(devices, "desk (this computer): up to 1 credit a day, 0 used today, until 1 Jan");
  set_fixed_utc_offset_minutes(std::nullopt);
}

TEST_F(Snapshot, RefusalsAndSlowness) {
  Home device(server.base_url(), 3, account_key, true);
  Home own(server.base_url(), 2, account_key, false);
  server.script({{"answers", {{"GET /v1/accounts/*", {stand_in_answer(403, {{"error", {{"message", "no"}}}})}}}}});
  StatusSnapshot refused = take(device.dir.path());
  EXPECT_EQ(refused.note, "this computer isn't authorized to spend for the account: see tovrin whoami");
  EXPECT_TRUE(refused.forest) << "the other views still came";
  EXPECT_EQ(take(own.dir.path()).note, "your credits couldn't be read from tovrin's server");

  Json slow = stand_in_answer(200, Json::object());
  slow["delay_ms"] = 5'000;
  server.script({{"answers", {{"GET /v1/forest", {slow}}}}});
  StatusSnapshot late = take(own.dir.path(), std::chrono::milliseconds(200));
  EXPECT_EQ(late.note, "tovrin's server didn't answer within 3 s");
  EXPECT_FALSE(late.credits || late.entries || late.forest || late.model);
}

}  // namespace
}  // namespace tovrin::app::status
