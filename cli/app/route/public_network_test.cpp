// The public road's holds under the nonce at many callers at once, against the
// central server's stand-in, which takes a hold only with the account's next nonce.
#include "cli/app/route/public_network.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/encodings.hpp"
#include "testing/central_stand_in.hpp"
#include "testing/run.hpp"

namespace tovrin::app {
namespace {

struct PublicNetworkRoad : ::testing::Test {
  std::unique_ptr<Runtime> runtime = Runtime::create(RuntimeOptions{.io_threads = 4}).value();
  testing::CentralStandIn server;
  rings::KeyPair key = [] {
    rings::Fixed<32> seed{};
    seed.fill(5);
    return rings::KeyPair::from_seed(seed);
  }();
  std::shared_ptr<central::ServerClient> client = central::client_for_account_key(runtime->executor(),
                                                                                   server.base_url(), key);

  PublicNetworkRoad() {
    server.script({{"accounts", {{{"key", hex_encode(std::span<const std::uint8_t>(key.public_key()))},
                                  {"promo", 1'000'000'000}}}},
                   {"chat", {{"answer", "Hello there"}}}});
    // As serve's client keeps them: a caller's connection is taken before its turn.
    client->keep_loopback_connections();
  }

  // `callers` requests at once, each answer read whole; with `behind`, lined up
  // behind a holder of the nonce that leaves that value in it.
  std::vector<std::string> at_once(int callers, std::optional<std::uint64_t> behind) {
    std::vector<std::string> out(static_cast<std::size_t>(callers));
    Status all = runtime->block_on([&]() -> Task<Status> {
      std::optional<central::HoldNonce::Held> held;
      if (behind) {
        auto taken = co_await client->next_nonce.hold();
        if (!taken) co_return std::unexpected(taken.error());
        held.emplace(std::move(*taken));
        held->value() = behind;
      }
      std::atomic<int> done{0};
      auto executor = co_await boost::asio::this_coro::executor;
      for (int i = 0; i < callers; ++i)
        boost::asio::co_spawn(
            executor,
            [&, i]() -> Task<void> {
              json::Json body = {{"model", "m"}, {"stream", true},
                                 {"messages", {{{"role", "user"}, {"content", "hi"}}}}};
              auto routed = co_await route_public_network(std::nullopt, 1000, client, std::move(body));
              std::string text;
              if (!routed) {
                text = "error: " + routed.error().message;
              } else {
                for (;;) {
                  auto piece = co_await routed->next();
                  if (!piece) {
                    text += "error: " + piece.error().text();
                    break;
                  }
                  if (!*piece) break;
                  text += **piece;
                }
              }
              out[static_cast<std::size_t>(i)] = std::move(text);
              ++done;
            },
            boost::asio::detached);
      // Time for the callers to line up behind the holder (their holds signed ahead
      // for the numbers after its own); what is checked holds however many did.
      if (held) {
        co_await sleep_for(std::chrono::milliseconds(200));
        held.reset();
      }
      while (done < callers) co_await sleep_for(std::chrono::milliseconds(5));
      co_return Status{};
    }());
    EXPECT_TRUE(all) << all.error().text();
    return out;
  }

  // How many holds the stand-in saw with each nonce.
  std::map<std::uint64_t, int> holds_seen() const {
    std::map<std::uint64_t, int> out;
    for (const auto& entry : server.log())
      if (entry["path"] == "/v1/chat/completions" && entry.contains("hold") && entry["hold"].is_object())
        ++out[entry["hold"]["nonce"].get<std::uint64_t>()];
    return out;
  }
};

// A holder's nonce refused as a bad one: it asks the account for the number, and every
// caller lined up behind it, its hold signed ahead for a number that is now wrong,
// signs again under the lock before anything is sent. Then, with the number known,
// a second line's holds go as they were signed ahead, each sent the moment the one
// ahead has its head; a third line's, one number off, are signed again as their
// turns come. Every hold takes one number of one sequence, and the only refusal is
// the first.
TEST_F(PublicNetworkRoad, CallersLinedUpBehindARefusedNonceSignAgainAndTheNextLineGoesAsSignedAhead) {
  constexpr int kCallers = 6;
  // What a holder before found, so that the line's guesses follow it.
  Status set = runtime->block_on([&]() -> Task<Status> {
    auto held = co_await client->next_nonce.hold();
    if (!held) co_return std::unexpected(held.error());
    held->value() = 41;
    co_return Status{};
  }());
  ASSERT_TRUE(set) << set.error().text();
  for (const std::string& text : at_once(kCallers, 41)) {
    EXPECT_NE(text.find("Hello"), std::string::npos) << text;
    EXPECT_EQ(text.find("error"), std::string::npos) << text;
  }
  std::map<std::uint64_t, int> expected{{41, 1}};
  for (std::uint64_t n = 1; n <= kCallers; ++n) expected[n] = 1;
  EXPECT_EQ(holds_seen(), expected) << "one refusal, then one hold a number";

  for (const std::string& text : at_once(kCallers, std::nullopt)) {
    EXPECT_NE(text.find("Hello"), std::string::npos) << text;
    EXPECT_EQ(text.find("error"), std::string::npos) << text;
  }
  for (std::uint64_t n = kCallers + 1; n <= 2 * kCallers; ++n) expected[n] = 1;
  EXPECT_EQ(holds_seen(), expected) << "no refusal when every hold was signed for its number";

  // A line behind a holder that takes no number: each hold signed ahead is one
  // number too far, and is signed again for the number found before it is sent.
  for (const std::string& text : at_once(kCallers, 2 * kCallers + 1)) {
    EXPECT_NE(text.find("Hello"), std::string::npos) << text;
    EXPECT_EQ(text.find("error"), std::string::npos) << text;
  }
  for (std::uint64_t n = 2 * kCallers + 1; n <= 3 * kCallers; ++n) expected[n] = 1;
  EXPECT_EQ(holds_seen(), expected) << "no refusal when the numbers guessed were wrong but known";
}

// A refusal whose body breaks off counts as one that said nothing: what did arrive
// is never read for the words that would send the hold again.
TEST_F(PublicNetworkRoad, ARefusalWhoseBodyBreaksOffSaysNothing) {
  server.script({{"answers",
                  {{"POST /v1/chat/completions",
                    {{{"status", 402},
                      {"cut", true},
                      {"body", "bad nonce, and then a tail of words long enough that the cut leaves it out"}}}}}}});
  std::optional<RouteError> refused;
  Status ran = runtime->block_on([&]() -> Task<Status> {
    json::Json body = {{"model", "m"}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}};
    RouteResult routed = co_await route_public_network(std::nullopt, 1000, client, std::move(body));
    if (!routed) refused = std::move(routed).error();
    co_return Status{};
  }());
  ASSERT_TRUE(ran) << ran.error().text();
  ASSERT_TRUE(refused) << "the refusal was taken for an answer";
  EXPECT_EQ(refused->message, "tovrin' server refused to reserve the credits: ");
  EXPECT_FALSE(refused->status);
  int sent = 0;
  for (const auto& entry : server.log()) sent += entry["path"] == "/v1/chat/completions";
  EXPECT_EQ(sent, 1) << "no second hold for words that never arrived whole";
}

}  // namespace
}  // namespace tovrin::app
