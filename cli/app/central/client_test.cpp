// The central server's client against the stand-in, which checks every signature
// with PyNaCl as the server would.
#include "cli/app/central/client.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <poll.h>

#include <mutex>
#include <thread>

#include "base/encodings.hpp"
#include "network/rings-core/records.hpp"
#include "testing/central_stand_in.hpp"
#include "testing/scripted_server.hpp"
#include "testing/run.hpp"

namespace tovrin::app::central {
namespace {

using ClientJson = nlohmann::json;
using testing::CentralStandIn;
using testing::stand_in_answer;

rings::KeyPair key_of(std::uint8_t byte) {
  rings::Fixed<32> seed{};
  seed.fill(byte);
  return rings::KeyPair::from_seed(seed);
}

std::string hex(const rings::Key32& key) { return hex_encode(std::span<const std::uint8_t>(key)); }

struct CentralClient : ::testing::Test {
  std::unique_ptr<Runtime> runtime = Runtime::create().value();
  CentralStandIn server;
  rings::KeyPair account_key = key_of(2);
  rings::KeyPair device_key = key_of(3);
  rings::Id16 account = rings::account_id_of_key(account_key.public_key());

  std::shared_ptr<ServerClient> client(const rings::KeyPair& key, std::string base = {}) {
    return std::make_shared<ServerClient>(runtime->executor(), base.empty() ? server.base_url() : base, key, account);
  }
  Result<AccountView> account_record(const ServerClient& c) { return runtime->block_on(client_account_request(c)); }
  void open_account_with_device(std::uint64_t expires_at_ms) {
    server.script({{"accounts",
                    {{{"key", hex(account_key.public_key())},
                      {"promo", 7},
                      {"devices",
                       {{{"key", hex(device_key.public_key())}, {"label", "desk"}, {"daily_cap", 1},
                         {"spent_today", 0}, {"expires_at_ms", expires_at_ms}}}}}}}});
  }
};

TEST_F(CentralClient, AddressesAreTheBaseAndThePath) {
  for (const char* base : {"http://127.0.0.3:8080", "http://127.0.0.3:8080/", "http://127.0.0.3:8080//"}) {
    auto c = client(account_key, base);
    EXPECT_EQ(c->base(), "http://127.0.0.3:8080");
    EXPECT_EQ(client_url(*c, "/v1/rings"), "http://127.0.0.3:8080/v1/rings");
  }
  EXPECT_EQ(client_account_url(*client(account_key), "").url, server.base_url() + "/v1/accounts/" + client(account_key)->account_hex());
}

TEST_F(CentralClient, SignedReadsCheckOutAtTheServer) {
  open_account_with_device(UINT64_MAX / 2);
  auto own = account_record(*client(account_key));
  ASSERT_TRUE(own) << own.error().text();
  EXPECT_EQ(own->promo, 7u);
  EXPECT_EQ(own->account, hex_encode(std::span<const std::uint8_t>(account)));
  auto as_device = account_record(*client(device_key));
  ASSERT_TRUE(as_device) << as_device.error().text();
  ASSERT_EQ(as_device->devices.size(), 1u);
  auto seen = server.log();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& s : seen) {
    EXPECT_EQ(s["signature"], "good");
    const std::string header = s["headers"]["x-tovrin-account"];
    EXPECT_EQ(header.size(), 160u);
    EXPECT_EQ(header.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_EQ(s["path"], "/v1/accounts/" + hex_encode(std::span<const std::uint8_t>(account)));
  }
}

TEST_F(CentralClient, TheAccountKeysClientNamesTheKeysOwnAccount) {
  open_account_with_device(UINT64_MAX / 2);
  for (const rings::KeyPair* key : {&account_key, &device_key}) {
    auto c = client_for_account_key(runtime->executor(), server.base_url() + "/", *key);
    EXPECT_EQ(c->base(), server.base_url());
    EXPECT_EQ(c->public_key_hex(), hex(key->public_key()));
    EXPECT_EQ(c->account(), rings::account_id_of_key(key->public_key()));
    EXPECT_TRUE(client_key_matches_account(*c));
  }
  auto own = account_record(*client_for_account_key(runtime->executor(), server.base_url(), account_key));
  ASSERT_TRUE(own) << own.error().text();
  EXPECT_EQ(own->account, hex_encode(std::span<const std::uint8_t>(account)));
}

TEST_F(CentralClient, RefusalsOfSignedReads) {
  open_account_with_device(1);  // the device's right has run out
  auto expired = account_record(*client(device_key));
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().text(),
            "this computer's key isn't authorized for account " + hex_encode(std::span<const std::uint8_t>(account)).substr(0, 8) +
                " (or not any more): on the computer that holds the account, run tovrin account authorize " +
                hex(device_key.public_key()));
  const ClientJson forbidden = stand_in_answer(403, {{"error", {{"message", "not you"}}}});
  server.script({{"answers", {{"GET /v1/accounts/*", {forbidden}}}}});
  auto own = account_record(*client(account_key));
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().text(), "tovrin's server refused: not you");
  server.script({{"answers", {{"GET /v1/accounts/*", {stand_in_answer(401, {{"error", {{"message", "stale"}}}})}}}}});
  auto stale = account_record(*client(device_key));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().text(), "tovrin's server refused: stale");
}

TEST_F(CentralClient, ADevicesRefusalIsToldFromTheHeadAlone) {
  // The body's first piece comes at once, the rest not within the whole-request limit:
  // the sentence must come without waiting for the body.
  const ClientJson pieces = ClientJson::array({ClientJson{{"text", "{\"error\":"}},
                                               ClientJson{{"text", "{}}"}, {"delay_ms", 600000}}});
  const ClientJson answer = {{"status", 403}, {"chunks", pieces}};
  const ClientJson route = {{"method", "GET"}, {"path", "/v1/accounts/"}, {"prefix", true},
                            {"answers", ClientJson::array({answer})}};
  testing::ScriptedServer slow(ClientJson{{"routes", ClientJson::array({route})}});
  auto refused = account_record(*client(device_key, slow.base_url()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "this computer's key isn't authorized for account " + hex_encode(std::span<const std::uint8_t>(account)).substr(0, 8) +
                " (or not any more): on the computer that holds the account, run tovrin account authorize " +
                hex(device_key.public_key()));
  EXPECT_EQ(slow.requests().size(), 1u);
}

TEST_F(CentralClient, AnswersAreOneWholeJsonDocument) {
  const std::string keys = R"({"origin":"o","log_key":"k","rangers":[],"threshold":1})";
  struct Case {
    std::string body;
    bool reads;
  } cases[] = {{keys, true}, {keys + "\n", true}, {"", false}, {keys + keys, false}, {R"({"origin":"o"})", false}};
  for (const auto& c : cases) {
    server.script({{"answers", {{"GET /v1/log/keys", {stand_in_answer(200, c.body)}}}}});
    auto got = runtime->block_on(client_log_keys(*client(account_key)));
    EXPECT_EQ(got.has_value(), c.reads) << c.body;
  }
  server.script({{"answers", {{"GET /v1/log/keys", {stand_in_answer(502, std::string(5000, 'x'))}}}}});
  auto refused = runtime->block_on(client_log_keys(*client(account_key)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "tovrin's server answered 502 Bad Gateway: " + std::string(300, 'x'));
}

TEST_F(CentralClient, FollowsNoRedirectAndSendsKeysOnlyOverHttps) {
  ClientJson moved = stand_in_answer(302, "");
  moved["headers"] = {{"Location", server.base_url() + "/v1/models"}};
  server.script({{"answers", {{"GET /v1/accounts/*", {moved}}}}});
  auto r = account_record(*client(account_key));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "tovrin's server answered 302 Found: ");
  EXPECT_EQ(server.log().size(), 1u);

  // 192.0.2.1 is a documentation address: the request must never be tried.
  auto plain = account_record(*client(account_key, "http://192.0.2.1:9"));
  ASSERT_FALSE(plain);
  EXPECT_NE(plain.error().text().find("doesn't begin with https://"), std::string::npos);
  EXPECT_EQ(plain.error().http_failure(), nullptr);
  EXPECT_TRUE(gateway_address_check("https://tovrin.example"));
  EXPECT_TRUE(gateway_address_check("http://localhost:8080"));
  EXPECT_TRUE(gateway_address_check("http://[::1]/"));
  EXPECT_FALSE(gateway_address_check("ftp://127.0.0.1"));
}

TEST_F(CentralClient, PublicModelsAndThePick) {
  server.script({{"models", {"m1", "m2"}}});
  auto c = client(account_key);
  EXPECT_EQ(runtime->block_on(client_models(*c)), (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(runtime->block_on(client_pick_public_model(std::nullopt, std::nullopt, *c)), "m1");
  auto nowhere = client(account_key, "http://127.0.0.1:" + std::to_string(testing::closed_port()));
  const std::size_t before = server.log().size();
  EXPECT_EQ(runtime->block_on(client_pick_public_model("asked", "default", *nowhere)), "asked");
  EXPECT_EQ(runtime->block_on(client_pick_public_model(std::nullopt, "", *nowhere)), "");
  auto failed = runtime->block_on(client_pick_public_model(std::nullopt, std::nullopt, *nowhere));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().http_failure(), nullptr);
  EXPECT_EQ(server.log().size(), before);
  server.script({{"models", ClientJson::array()}});
  auto none = runtime->block_on(client_pick_public_model(std::nullopt, std::nullopt, *c));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), kNoPublicModel);
  server.script({{"answers", {{"GET /v1/models", {stand_in_answer(503, "down")}}}}});
  auto length = runtime->block_on([&]() -> Task<Result<std::optional<std::uint32_t>>> {
    co_return co_await client_public_models(*c, "m1");
  }());
  ASSERT_TRUE(length);
  EXPECT_FALSE(length->has_value());
}

TEST_F(CentralClient, GatewayCheckReadsTheServersClock) {
  auto c = client(account_key);
  auto check = runtime->block_on(client_gateway_info(*c));
  ASSERT_TRUE(check) << check.error().text();
  ASSERT_TRUE(check->clock_offset_ms);
  EXPECT_LT(std::abs(*check->clock_offset_ms), 120'000);  // the same machine's clock, to the second
  server.script({{"answers", {{"GET /v1/gateway", {stand_in_answer(503, "{}")}}}}});
  auto down = runtime->block_on(client_gateway_info(*c));
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().text(), "tovrin's server answered 503");
}

TEST(HttpDate, ThreeFormsAndTheOffset) {
  const std::uint64_t example = 784111777000;  // Sun, 06 Nov 1994 08:49:37 GMT
  EXPECT_EQ(http_date_ms("Sun, 06 Nov 1994 08:49:37 GMT"), example);
  EXPECT_EQ(http_date_ms("Sunday, 06-Nov-94 08:49:37 GMT"), example);
  EXPECT_EQ(http_date_ms("Sun Nov  6 08:49:37 1994"), example);
  for (auto bad : {"", "yesterday", "Sun, 06 Nov 1994 08:49:37 GMT\x01", "Sun, 06 Nov 1994 08:49:37 UTC",
                   "Sun, 31 Feb 1994 08:49:37 GMT", "Thu, 01 Jan 1960 00:00:00 GMT", "Sun, 06 Nov 1994 08:49:37"})
    EXPECT_FALSE(http_date_ms(bad)) << bad;
  using std::chrono::milliseconds;
  EXPECT_EQ(clock_offset_ms(1'000'000, milliseconds(100), 1'000'000 - 50), 0);
  EXPECT_EQ(clock_offset_ms(1'060'000, milliseconds(0), 1'000'000), 60'000);
  EXPECT_EQ(clock_offset_ms(940'000, milliseconds(0), 1'000'000), -60'000);
  EXPECT_EQ(clock_offset_ms(10, milliseconds(100), 5), -5);
}

TEST_F(CentralClient, LedgerOperationsTakeTheNonceOneAtATime) {
  auto c = client(account_key);
  std::atomic<int> inside{0}, overlaps{0}, done{0};
  auto one = [&]() -> Task<Status> {
    auto held = co_await c->next_nonce.hold();
    if (!held) co_return std::unexpected(held.error());
    if (++inside > 1) ++overlaps;
    co_await sleep_for(std::chrono::milliseconds(5));
    held->value() = held->value().value_or(0) + 1;
    --inside;
    ++done;
    co_return Status{};
  };
  Status all = runtime->block_on([&]() -> Task<Status> {
    auto executor = co_await boost::asio::this_coro::executor;
    for (int i = 0; i < 4; ++i) boost::asio::co_spawn(executor, one(), boost::asio::detached);
    co_await one();
    while (done < 5) co_await sleep_for(std::chrono::milliseconds(5));
    auto held = co_await c->next_nonce.hold();
    if (!held) co_return std::unexpected(held.error());
    EXPECT_EQ(held->value(), 5u);
    co_return Status{};
  }());
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(overlaps, 0);
}

TEST_F(CentralClient, ACallerInLineIsToldTheNonceItWillFindWhenEveryHolderAheadTakesOne) {
  auto c = client(account_key);
  std::vector<std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>>> guessed_found;
  Status all = runtime->block_on([&]() -> Task<Status> {
    EXPECT_FALSE(c->next_nonce.line_up().guess) << "nothing is known yet";
    {
      auto held = co_await c->next_nonce.hold();
      if (!held) co_return std::unexpected(held.error());
      held->value() = 7;
    }
    // One strand, so that the three wait in the order they lined up.
    auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
    std::atomic<int> done{0};
    {
      // One holds the slot (it finds 7); three line up behind it, each taking the next number.
      auto held = co_await c->next_nonce.hold();
      if (!held) co_return std::unexpected(held.error());
      for (int i = 0; i < 3; ++i) {
        const HoldNonce::Place place = c->next_nonce.line_up();
        boost::asio::co_spawn(
            strand,
            [&, place]() -> Task<void> {
              auto mine = co_await c->next_nonce.hold(place);
              if (mine) {
                guessed_found.emplace_back(place.guess, mine->value());
                mine->value() = *mine->value() + 1;
              }
              ++done;
            },
            boost::asio::detached);
      }
      held->value() = 8;
    }
    while (done < 3) co_await sleep_for(std::chrono::milliseconds(2));
    // A holder that lost the number (a refusal) makes the next guess wrong: the
    // holder finds nothing and fetches the number again.
    {
      auto held = co_await c->next_nonce.hold();
      if (!held) co_return std::unexpected(held.error());
      held->value().reset();
    }
    const HoldNonce::Place after = c->next_nonce.line_up();
    auto held = co_await c->next_nonce.hold(after);
    if (!held) co_return std::unexpected(held.error());
    guessed_found.emplace_back(after.guess, held->value());
    co_return Status{};
  }());
  ASSERT_TRUE(all) << all.error().text();
  using Pair = std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>>;
  EXPECT_EQ(guessed_found, (std::vector<Pair>{{8, 8}, {9, 9}, {10, 10}, {12, std::nullopt}}));
}

// The slot passes in the order callers came to wait. A turn left to the slot runs on
// the slot's own thread, with the value as the holder ahead left it: done there, the
// slot passes on with the value the turn set; left to its caller, the caller holds
// the slot. A caller whose wait is cancelled in line leaves it without its turn ever
// running; one cancelled while its turn runs ends the turn (its descriptor is
// readable) and lets the slot go with the value unknown.
TEST_F(CentralClient, TheNoncePassesInLineAndATurnLeftToTheSlotRunsOnItsOwnThread) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto c = client(account_key);
  struct Ran {
    std::string who;
    std::optional<std::uint64_t> value;
    std::thread::id thread;
  };
  std::mutex mu;
  std::vector<Ran> ran;
  std::vector<std::string> outcomes;
  std::optional<std::uint64_t> last_found = 0;
  std::atomic<int> done{0};
  const auto note = [&](std::string what) {
    std::lock_guard lock(mu);
    outcomes.push_back(std::move(what));
  };
  Status all = runtime->block_on([&]() -> Task<Status> {
    auto held = co_await c->next_nonce.hold();
    if (!held) co_return std::unexpected(held.error());
    auto executor = co_await boost::asio::this_coro::executor;
    auto strand = boost::asio::make_strand(executor);
    // Each caller lines up in the order spawned (one strand), behind the holder.
    auto turn_of = [&](std::string who, bool does_it) {
      return [&, who, does_it](std::optional<std::uint64_t>& value, int, const std::function<void()>&) {
        {
          std::lock_guard lock(mu);
          ran.push_back({who, value, std::this_thread::get_id()});
        }
        if (does_it) value = *value + 1;
        return does_it;
      };
    };
    const auto spawn = [&](auto body) { boost::asio::co_spawn(strand, std::move(body), boost::asio::detached); };
    spawn([&]() -> Task<void> {
      auto taken = co_await c->next_nonce.take_turn(c->next_nonce.line_up(), turn_of("b", true));
      note(!taken ? "b: error" : *taken ? "b: held" : "b: done");
      ++done;
    });
    spawn([&]() -> Task<void> {
      auto taken = co_await c->next_nonce.take_turn(c->next_nonce.line_up(), turn_of("c", false));
      if (taken && *taken) {
        note("c: held, found " + std::to_string(*(*taken)->value()));
        (*taken)->value() = 10;
      } else {
        note("c: not held");
      }
      ++done;
    });
    spawn([&]() -> Task<void> {
      auto raced = co_await (c->next_nonce.take_turn(c->next_nonce.line_up(), turn_of("cancelled in line", true)) ||
                             sleep_for(std::chrono::milliseconds(1)));
      note(raced.index() == 0 ? "cancelled in line: not cancelled" : "cancelled in line");
      ++done;
    });
    spawn([&]() -> Task<void> {
      auto taken = co_await c->next_nonce.hold();
      note(taken ? "d: held, found " + std::to_string(*taken->value()) : "d: error");
      ++done;
    });
    while (done < 1) co_await sleep_for(std::chrono::milliseconds(2));
    held->value() = 5;
    { auto freed = std::move(*held); }
    while (done < 4) co_await sleep_for(std::chrono::milliseconds(2));

    // A caller that stops waiting once its turn is running, blocked on the descriptor.
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> started(executor, 1);
    std::atomic<bool> stop_seen{false};
    auto raced = co_await (
        c->next_nonce.take_turn(c->next_nonce.line_up(),
                             [&](std::optional<std::uint64_t>&, int stop_fd, const std::function<void()>&) {
                               started.try_send(boost::system::error_code{});
                               pollfd p{stop_fd, POLLIN, 0};
                               stop_seen = ::poll(&p, 1, 20'000) == 1;
                               return false;
                             }) ||
        started.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable)));
    EXPECT_EQ(raced.index(), 1u);
    auto last = co_await c->next_nonce.hold();
    if (!last) co_return std::unexpected(last.error());
    EXPECT_TRUE(stop_seen) << "the turn was told to end";
    last_found = last->value();
    co_return Status{};
  }());
  ASSERT_TRUE(all) << all.error().text();
  ASSERT_EQ(ran.size(), 2u) << "no turn for a caller that stopped waiting in line";
  EXPECT_EQ(ran[0].who, "b");
  EXPECT_EQ(ran[0].value, 5u);
  EXPECT_EQ(ran[1].who, "c");
  EXPECT_EQ(ran[1].value, 6u) << "the value as the turn ahead left it";
  EXPECT_EQ(ran[0].thread, ran[1].thread) << "both on the slot's thread";
  EXPECT_NE(ran[0].thread, std::this_thread::get_id());
  EXPECT_EQ(outcomes,
            (std::vector<std::string>{"cancelled in line", "b: done", "c: held, found 6", "d: held, found 10"}));
  EXPECT_EQ(last_found, std::nullopt) << "what the stopped turn did is not known";
}

// Those waiting take the slot in the order of their places, not of their coming to
// wait: a place taken first and brought late still goes first, and finds the value
// guessed for it.
TEST_F(CentralClient, WaitersTakeTheSlotInTheOrderOfTheirPlaces) {
  auto c = client(account_key);
  std::mutex mu;
  std::vector<std::pair<std::string, std::optional<std::uint64_t>>> found;
  std::atomic<int> done{0};
  std::optional<std::uint64_t> first_guess, second_guess;
  Status all = runtime->block_on([&]() -> Task<Status> {
    {
      // A holder that found 7 and took one: the places after it guess 8, then 9.
      auto held = co_await c->next_nonce.hold();
      if (!held) co_return std::unexpected(held.error());
      held->value() = 7;
    }
    auto held = co_await c->next_nonce.hold();
    if (!held) co_return std::unexpected(held.error());
    const central::HoldNonce::Place first = c->next_nonce.line_up();
    const central::HoldNonce::Place second = c->next_nonce.line_up();
    first_guess = first.guess;
    second_guess = second.guess;
    auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
    // The place and the name are the coroutine's parameters, kept in its frame.
    const auto wait_with = [&](central::HoldNonce::Place place, std::string who) -> Task<void> {
      // Named before it is awaited: g++ would destroy the awaited call's temporaries twice.
      central::HoldNonce::Turn turn = [&, who](std::optional<std::uint64_t>& value, int, const std::function<void()>&) {
        {
          std::lock_guard lock(mu);
          found.emplace_back(who, value);
        }
        value = *value + 1;
        return true;
      };
      auto taken = co_await c->next_nonce.take_turn(place, std::move(turn));
      EXPECT_TRUE(taken && !*taken) << who;
      ++done;
    };
    const auto strand_ran = [&]() -> Task<void> {
      co_await boost::asio::co_spawn(strand, []() -> Task<void> { co_return; }, boost::asio::use_awaitable);
    };
    boost::asio::co_spawn(strand, wait_with(second, "second"), boost::asio::detached);
    co_await strand_ran();
    boost::asio::co_spawn(strand, wait_with(first, "first"), boost::asio::detached);
    co_await strand_ran();
    held->value() = 8;
    { auto freed = std::move(*held); }
    while (done < 2) co_await sleep_for(std::chrono::milliseconds(2));
    co_return Status{};
  }());
  ASSERT_TRUE(all) << all.error().text();
  using Found = std::vector<std::pair<std::string, std::optional<std::uint64_t>>>;
  EXPECT_EQ(found, (Found{{"first", 8}, {"second", 9}}));
  EXPECT_EQ(first_guess, 8u);
  EXPECT_EQ(second_guess, 9u);
}

// A turn done leaves its caller to be woken while the next turn waits for its answer
// (after that turn calls `before_waiting`), not between the two turns; a turn that
// never calls it has the caller ahead woken once it ends.
TEST_F(CentralClient, ADoneTurnsCallerWakesWhileTheNextTurnWaits) {
  auto c = client(account_key);
  std::atomic<bool> first_woken{false};
  std::atomic<bool> seen_while_waiting{false};
  std::atomic<int> done{0};
  Status all = runtime->block_on([&]() -> Task<Status> {
    auto held = co_await c->next_nonce.hold();
    if (!held) co_return std::unexpected(held.error());
    auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
    boost::asio::co_spawn(
        strand,
        [&]() -> Task<void> {
          central::HoldNonce::Turn turn = [](std::optional<std::uint64_t>& value, int, const std::function<void()>&) {
            value = *value + 1;
            return true;
          };
          auto taken = co_await c->next_nonce.take_turn(c->next_nonce.line_up(), std::move(turn));
          first_woken = taken && !*taken;
          ++done;
        },
        boost::asio::detached);
    boost::asio::co_spawn(
        strand,
        [&]() -> Task<void> {
          central::HoldNonce::Turn turn = [&](std::optional<std::uint64_t>& value, int,
                                              const std::function<void()>& before_waiting) {
            before_waiting();
            // The answer this turn waits for is the first caller's waking.
            for (int i = 0; i < 20'000 && !first_woken; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            seen_while_waiting = first_woken.load();
            value = *value + 1;
            return true;
          };
          auto taken = co_await c->next_nonce.take_turn(c->next_nonce.line_up(), std::move(turn));
          EXPECT_TRUE(taken && !*taken);
          ++done;
        },
        boost::asio::detached);
    // The strand runs in order: once this has run, both callers are in line.
    co_await boost::asio::co_spawn(strand, []() -> Task<void> { co_return; }, boost::asio::use_awaitable);
    held->value() = 1;
    { auto freed = std::move(*held); }
    while (done < 2) co_await sleep_for(std::chrono::milliseconds(2));
    auto last = co_await c->next_nonce.hold();
    if (!last) co_return std::unexpected(last.error());
    EXPECT_EQ(last->value(), 3u);
    co_return Status{};
  }());
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_TRUE(first_woken);
  EXPECT_TRUE(seen_while_waiting) << "the caller ahead is woken while the next turn waits";
}

}  // namespace
}  // namespace tovrin::app::central
