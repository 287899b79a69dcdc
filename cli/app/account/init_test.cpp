// Opening an account when the server wants an invite code, with a person typing it.
#include <gtest/gtest.h>

#include <deque>

#include "cli/app/account/commands.hpp"
#include "testing/central_stand_in.hpp"
#include "testing/run.hpp"
#include "base/json.hpp"

namespace tovrin::app::account {
namespace {

using tovrin::json::Json;
using testing::stand_in_answer;

TEST(OpenAccount, AsksForAnInviteCodeOnlyWhenSomeoneCanType) {
  testing::CentralStandIn server;
  const Json by_invitation =
      stand_in_answer(403, {{"error", {{"code", "invite_required"}, {"message", "tovrin opens accounts by invitation"}}}});
  const Json opened = stand_in_answer(200, {{"account", std::string(32, 'c')}, {"nonce", 0}, {"spendable", 1},
                                            {"promo", 1}, {"earned", 0}, {"held", 0}});
  server.script({{"answers", {{"POST /v1/accounts/open", {by_invitation, opened}}}}});
  auto runtime = Runtime::create().value();
  std::deque<std::string> typed = {"  code-1 "};
  std::string seen;
  QuestionIo io{[&](std::string_view text) { seen += text; },
                [&]() -> Result<std::optional<std::string>> {
                  if (typed.empty()) return std::optional<std::string>();
                  std::string line = typed.front();
                  typed.pop_front();
                  return std::optional<std::string>(line);
                }};
  testing::TempDir home;
  Status done = runtime->block_on(open_account(home.path(), {server.base_url(), "ie", std::nullopt, true, true}, io));
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(seen, "       tovrin opens accounts by invitation during the alpha.\n  Your invite code, from the email: ");
  auto log = server.log();
  ASSERT_GE(log.size(), 2u);
  EXPECT_FALSE(Json::parse(log[0]["body"].get<std::string>()).contains("invite"));
  EXPECT_EQ(Json::parse(log[1]["body"].get<std::string>())["invite"], "code-1");
  EXPECT_EQ(load_account_config(home.path())->account, std::string(32, 'c'));

  // In a pipe the same refusal goes to the account already there, and there is none.
  testing::CentralStandIn quiet;
  quiet.script({{"answers", {{"POST /v1/accounts/open", {by_invitation}}}}});
  testing::TempDir other;
  Status refused = runtime->block_on(open_account(other.path(), {quiet.base_url(), "ie", std::nullopt, true, false}, io));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "opening the account: tovrin opens accounts by invitation");
}

TEST(ConfigAccountId, ThirtyTwoHexadecimalDigitsOfEitherCase) {
  struct Case {
    std::string account;
    bool reads;
  } cases[] = {
      {std::string(32, 'a'), true},  {std::string(32, 'F'), true},  {std::string(31, 'a'), false},
      {std::string(34, 'a'), false}, {std::string(30, 'a') + "ag", false}, {"", false},
  };
  for (const auto& c : cases) {
    Config config;
    config.account = c.account;
    auto id = config_account_id(config);
    EXPECT_EQ(id.has_value(), c.reads) << c.account;
    if (!id) {
      EXPECT_EQ(id.error().text(), "the config's account id is damaged") << c.account;
    }
  }
  Config upper;
  upper.account = "000102030405060708090A0B0C0D0E0F";
  EXPECT_EQ(config_account_id(upper)->back(), 0x0f);
}

}  // namespace
}  // namespace tovrin::app::account
