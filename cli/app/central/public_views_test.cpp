// A device's spending left (the road's read of it) and the joined request of the status screens, against
// the central server's stand-in.
#include "cli/app/central/public_views.hpp"

#include <gtest/gtest.h>

#include "base/encodings.hpp"
#include "cli/app/route/public_network.hpp"
#include "network/rings-core/records.hpp"
#include "testing/central_stand_in.hpp"

namespace tovrin::app::central {
namespace {

using ViewsJson = nlohmann::json;
using testing::CentralStandIn;
using testing::stand_in_answer;

rings::KeyPair public_views_key_of(std::uint8_t byte) {
  rings::Fixed<32> seed{};
  seed.fill(byte);
  return rings::KeyPair::from_seed(seed);
}

std::string public_views_hex(const rings::Key32& key) { return hex_encode(std::span<const std::uint8_t>(key)); }

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

using Left = std::optional<std::pair<std::uint64_t, std::uint64_t>>;

Task<Result<Left>> spend_left(std::shared_ptr<ServerClient> client) {
  const std::optional<SpendLeft> got = co_await app::client_device_spend_left(*client);
  if (!got) co_return Left{};
  co_return Left{{got->left, got->daily_cap}};
}

struct PublicViewsTest : ::testing::Test {
  std::unique_ptr<Runtime> runtime = Runtime::create().value();
  CentralStandIn server;
  rings::KeyPair account_key = public_views_key_of(2);
  rings::KeyPair device_key = public_views_key_of(3);
  rings::Id16 account = rings::account_id_of_key(account_key.public_key());

  std::shared_ptr<ServerClient> client(const rings::KeyPair& key) {
    return std::make_shared<ServerClient>(runtime->executor(), server.base_url(), key, account);
  }
  Left left(const rings::KeyPair& key) { return runtime->block_on(spend_left(client(key))).value(); }
  void open_with_device(const std::string& key, std::uint64_t cap, std::uint64_t spent) {
    server.script({{"accounts",
                    {{{"key", public_views_hex(account_key.public_key())},
                      {"devices",
                       {{{"key", key}, {"label", "desk"}, {"daily_cap", cap}, {"spent_today", spent},
                         {"expires_at_ms", UINT64_MAX / 2}}}}}}}});
  }
};

TEST_F(PublicViewsTest, ADeviceSpendsWhatIsLeftOfItsCap) {
  struct Case {
    std::uint64_t spent;
    Left left;
  } cases[] = {{7'000'000, Left{{0, 5'000'000}}}, {1'250'000, Left{{3'750'000, 5'000'000}}}, {0, Left{{5'000'000, 5'000'000}}}};
  for (const auto& c : cases) {
    open_with_device(public_views_hex(device_key.public_key()), 5'000'000, c.spent);
    EXPECT_EQ(left(device_key), c.left) << c.spent;
  }
}

TEST_F(PublicViewsTest, NoCapIsKnownForTheAccountItselfAnUnlistedKeyOrARefusal) {
  open_with_device(upper(public_views_hex(device_key.public_key())), 5'000'000, 0);
  EXPECT_EQ(left(device_key), std::nullopt);
  EXPECT_EQ(left(account_key), std::nullopt);
  auto seen = server.log();
  EXPECT_EQ(seen.size(), 1u) << "the account's own computer asks nothing";
  server.script({{"answers", {{"GET /v1/accounts/*", {stand_in_answer(403, {{"error", {{"message", "no"}}}})}}}}});
  EXPECT_EQ(left(device_key), std::nullopt);
}

TEST_F(PublicViewsTest, FourViewsAskedTogetherFailOneByOne) {
  server.script({{"forest", {{"at_ms", 1}, {"awake", {1, 0, 2}}, {"evergreen", 0}, {"regions", ViewsJson::array()},
                             {"jobs_last_hour", 1}, {"models", ViewsJson::array()}, {"ledger_size", 3}}},
                 {"answers", {{"GET /v1/accounts/*", {stand_in_answer(503, {{"error", {{"message", "busy"}}}})}}}}});
  auto views = runtime->block_on(public_views_fetch(*client(account_key), 50, 120));
  ASSERT_TRUE(views.forest) << views.forest.error().text();
  EXPECT_EQ(views.forest->awake, (SpeciesCounts{1, 0, 2}));
  ASSERT_TRUE(views.models);
  EXPECT_EQ(*views.models, (std::vector<std::string>{"m-a", "m-b"}));
  ASSERT_FALSE(views.account);
  EXPECT_EQ(views.account.error().text(), "tovrin's server answered 503 Service Unavailable: busy");
  EXPECT_FALSE(views.entries);
  bool asked_page = false;
  for (const auto& s : server.log())
    if (s["path"] == "/v1/accounts/" + hex_encode(std::span<const std::uint8_t>(account)) + "/entries?before=120&limit=50")
      asked_page = s["signature"] == "good";
  EXPECT_TRUE(asked_page);
}

}  // namespace
}  // namespace tovrin::app::central
