// A later attempt of a task spread over the group's computers: the computer
// that answers it has its work counted in give-and-take, as the pool counts a
// first attempt's, at what its receipt signed.
#include <gtest/gtest.h>

#include "base/encodings.hpp"
#include "base/files.hpp"
#include "base/http_server.hpp"
#include "cli/app/groups/friends.hpp"
#include "cli/app/groups/grove_models.hpp"
#include "cli/app/groups/pool.hpp"
#include "cli/app/route/route.hpp"
#include "network/net/own_socket.hpp"
#include "network/proto/model_list.hpp"
#include "network/rings-core/records.hpp"
#include "testing/groups/grove_test_support.hpp"
#include "testing/groups/member_host.hpp"

namespace tovrin::app {
namespace {

namespace fs = std::filesystem;
using json::Json;
using testing::ChatScript;
using testing::MemberScript;
using testing::ScriptedMemberHost;

// A model of the built-in list with rates, so an answer from it can be counted.
std::string pg_counted_model_sha() {
  const proto::ModelList& list = proto::compiled_model_list();
  for (const auto& f : list.files)
    if (auto rates = groups::model_list_rates(list, f.sha256); rates && rates->read_per_s > 0 && rates->write_per_s > 0) return f.sha256;
  return {};
}

std::string pg_receipt(std::uint8_t signer, const std::string& sha) {
  rings::Receipt r;
  auto bytes = hex_decode(sha);
  std::copy(bytes->begin(), bytes->end(), r.model_sha256.begin());
  r.prompt_tokens = 40;
  r.generated_tokens = 20;
  return rings::receipt_text(rings::sign_receipt(r, groups::test_support::seeded_key(signer)));
}

// Later attempts each start from another computer; one that this computer
// serves itself counts as taken by this computer.
TEST(PrivateGroupRoute, LaterAttemptsStartFromTheComputerTheirNumberNames) {
  struct Case {
    const char* what;
    std::vector<std::string> candidates;
    std::uint64_t n;
    bool own;
    std::vector<std::string> tried;
  };
  const std::vector<Case> cases = {
      {"the first attempt keeps the table's order", {"A", "B", "C"}, 0, false, {"A", "B", "C"}},
      {"the second attempt starts from the second", {"A", "B", "C"}, 1, false, {"B", "C", "A"}},
      {"the third from the third", {"A", "B", "C"}, 2, false, {"C", "A", "B"}},
      {"past the last it goes round", {"A", "B", "C"}, 4, false, {"B", "C", "A"}},
      {"this computer serving took the second attempt's turn", {"A", "B"}, 1, true, {"A", "B"}},
      {"and the third starts from the second member", {"A", "B"}, 2, true, {"B", "A"}},
      {"no candidates stay none", {}, 3, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(group_attempt_rotation(c.candidates, c.n, c.own), c.tried);
  }
}

// Routes one chat for `session` through the group's computers in `entries`, from
// an endpoint of this computer's own, and gives the answer's body whole (or the
// refusal's words).
Task<Result<std::string>> pg_route_and_read(std::shared_ptr<groups::RoutingState> grove, fs::path home,
                                            std::vector<groups::HostModelEntry> entries, std::string session) {
  net::SecretKey mine{};
  randombytes_buf(mine.data(), mine.size());
  std::vector<std::string> none;
  auto bound = co_await net::net_endpoint_start(mine, none, net::RelayMode::off, false);
  net::NetEndpoint endpoint = TOVRIN_CO_TRY(std::move(bound));
  grove->host_client = net::peer_client_host(net::EndpointSlot(endpoint));
  grove->pool = groups::pool_table_new();
  grove->names = {"home"};
  grove->home = home;
  grove->clock = [] { return groups::test_support::wall_ms(); };
  grove->models = {std::chrono::steady_clock::now() + std::chrono::hours(1), std::move(entries)};
  Json request{{"model", "m"}, {"messages", Json::array({Json{{"role", "user"}, {"content", "hi"}}})}};
  auto routed = co_await route_private_group(std::move(session), grove, request, false);
  std::string body;
  if (!routed) {
    body = "refused: " + routed.error().message;
  } else {
    for (;;) {
      auto piece = co_await routed->next();
      if (!piece || !*piece) break;
      body += **piece;
    }
  }
  endpoint.close();
  co_return body;
}

struct PgCase {
  const char* what;
  std::vector<int> statuses;        // each computer's answer, in the table's order
  std::string session;
  std::size_t answering;            // the computer whose answer comes back
  std::vector<std::size_t> chats;   // the chats each computer got
};

TEST(PrivateGroupRoute, ALaterAttemptsAnswerIsCountedForTheComputerThatGaveIt) {
  const std::string sha = pg_counted_model_sha();
  ASSERT_FALSE(sha.empty()) << "no model on the built-in list has rates";
  const std::vector<PgCase> cases = {
      {"the second attempt starts from the second computer", {200, 200}, "task.attempt2", 1, {0, 1}},
      {"and moves on to the first when the second is busy", {200, 503}, "task.attempt2", 0, {1, 1}},
  };
  std::uint8_t seed = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    const fs::path home = dir.path() / "h";
    groups::test_support::home_with_keys(home, 1, 2);
    const std::string me = hex_encode(groups::test_support::seeded_id(2));
    auto rt = std::move(*Runtime::create({2, 4}));
    std::vector<std::string> labels;
    auto got = rt->block_on([&]() -> Task<Result<std::string>> {
      std::vector<std::shared_ptr<ScriptedMemberHost>> hosts;
      auto grove = std::make_shared<groups::RoutingState>();
      std::vector<groups::HostModelEntry> entries;
      grove->whereabouts = std::make_shared<groups::Whereabouts>();
      for (std::size_t i = 0; i < c.statuses.size(); ++i) {
        const std::uint8_t fill = seed++;
        net::SecretKey key{};
        key.fill(fill);
        auto h = co_await ScriptedMemberHost::start(key);
        hosts.push_back(TOVRIN_CO_TRY(std::move(h)));
        ChatScript chat;
        chat.status = c.statuses[i];
        chat.body = c.statuses[i] == 200 ? R"({"choices":[{"message":{"content":"hello"}}]})"
                                         : R"({"error":{"message":"busy"}})";
        chat.headers.push_back({"x-tovrin-receipt", pg_receipt(fill, sha)});
        MemberScript s;
        s.chat = chat;
        hosts.back()->script(s);
        EXPECT_EQ(hosts.back()->id(), groups::test_support::seeded_id(fill));
        labels.push_back("friend-" + std::to_string(i));
        grove->peers.labels[hosts.back()->id()] = labels.back();
        grove->whereabouts->addresses.push_back(hosts.back()->addr());
        entries.push_back({"m", std::nullopt, 8192u, hosts.back()->addr(), std::nullopt});
      }
      std::string session = c.session;
      Result<std::string> read = co_await pg_route_and_read(grove, home, entries, std::move(session));
      std::string body = TOVRIN_CO_TRY(std::move(read));
      for (std::size_t i = 0; i < hosts.size(); ++i) {
        std::size_t chats = 0;
        for (const auto& line : hosts[i]->log())
          if (line.starts_with("POST /v1/chat/completions")) ++chats;
        EXPECT_EQ(chats, c.chats[i]) << "computer " << i;
        hosts[i]->stop();
      }
      co_return body;
    }());
    rt->shutdown();
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, R"({"choices":[{"message":{"content":"hello"}}]})");
    auto text = files::read_state_file(home / "give-and-take.json");
    ASSERT_TRUE(text && *text) << "nothing was counted";
    const Json record = Json::parse(**text);
    ASSERT_TRUE(record["computers"].contains(me)) << **text;
    const Json& mine = record["computers"][me];
    for (std::size_t i = 0; i < labels.size(); ++i) {
      if (i != c.answering) {
        EXPECT_FALSE(mine.contains(labels[i])) << **text;
        continue;
      }
      ASSERT_TRUE(mine.contains(labels[i])) << **text;
      std::uint64_t done = 0;
      for (const auto& [day, counts] : mine[labels[i]].items()) done += counts.value("for_you", std::uint64_t(0));
      EXPECT_GT(done, 0u) << **text;
    }
  }
}


// A computer whose error answer falls silent part way holds the rotation no
// longer than the member reads' bound: the next computer takes the job.
TEST(PrivateGroupRoute, AnErrorBodyThatFallsSilentDoesNotHoldTheNextComputerBack) {
  testing::TempDir dir;
  const fs::path home = dir.path() / "h";
  groups::test_support::home_with_keys(home, 1, 2);
  auto rt = std::move(*Runtime::create({2, 4}));
  const auto began = std::chrono::steady_clock::now();
  auto got = rt->block_on([&]() -> Task<Result<std::string>> {
    std::vector<std::shared_ptr<ScriptedMemberHost>> hosts;
    auto grove = std::make_shared<groups::RoutingState>();
    std::vector<groups::HostModelEntry> entries;
    grove->whereabouts = std::make_shared<groups::Whereabouts>();
    for (std::uint8_t i = 0; i < 2; ++i) {
      net::SecretKey key{};
      key.fill(static_cast<std::uint8_t>(70 + i));
      auto h = co_await ScriptedMemberHost::start(key);
      hosts.push_back(TOVRIN_CO_TRY(std::move(h)));
      ChatScript chat;
      if (i == 0) {
        chat.body = R"({"choices":[{"message":{"content":"hello"}}]})";
      } else {
        // The second attempt starts here: a 503 whose body stops coming.
        chat.status = 503;
        chat.frames = {{R"({"error":{"message":"bu)", std::chrono::milliseconds(0)}};
        chat.silence = std::chrono::seconds(40);
      }
      MemberScript m;
      m.chat = chat;
      hosts.back()->script(m);
      grove->whereabouts->addresses.push_back(hosts.back()->addr());
      entries.push_back({"m", std::nullopt, 8192u, hosts.back()->addr(), std::nullopt});
    }
    std::string session = "task.attempt2";
    Result<std::string> read = co_await pg_route_and_read(grove, home, entries, std::move(session));
    std::string body = TOVRIN_CO_TRY(std::move(read));
    for (auto& h : hosts) h->stop();
    co_return body;
  }());
  const auto took = std::chrono::steady_clock::now() - began;
  rt->shutdown();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, R"({"choices":[{"message":{"content":"hello"}}]})");
  EXPECT_LT(took, std::chrono::seconds(30)) << "the silent body was waited out";
}


// A member's refusal of a first attempt whose body falls silent part way comes
// back with what it sent, read as the pool reads one: each piece within 4 s.
TEST(PrivateGroupRoute, ARefusalWhoseBodyFallsSilentComesBackWithWhatItSent) {
  testing::TempDir dir;
  const fs::path home = dir.path() / "h";
  groups::test_support::home_with_keys(home, 1, 2);
  auto rt = std::move(*Runtime::create({2, 4}));
  const auto began = std::chrono::steady_clock::now();
  auto got = rt->block_on([&]() -> Task<Result<std::string>> {
    auto grove = std::make_shared<groups::RoutingState>();
    grove->whereabouts = std::make_shared<groups::Whereabouts>();
    net::SecretKey key{};
    key.fill(90);
    auto started = co_await ScriptedMemberHost::start(key);
    std::shared_ptr<ScriptedMemberHost> host = TOVRIN_CO_TRY(std::move(started));
    ChatScript chat;
    chat.status = 422;
    chat.frames = {{R"({"error":{"message":"bu)", std::chrono::milliseconds(0)}};
    chat.silence = std::chrono::seconds(40);
    MemberScript m;
    m.chat = chat;
    host->script(m);
    grove->whereabouts->addresses.push_back(host->addr());
    std::vector<groups::HostModelEntry> entries{{"m", std::nullopt, 8192u, host->addr(), std::nullopt}};
    Result<std::string> read = co_await pg_route_and_read(grove, home, std::move(entries), "task");
    host->stop();
    co_return read;
  }());
  const auto took = std::chrono::steady_clock::now() - began;
  rt->shutdown();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, R"(refused: {"error":{"message":"bu)");
  EXPECT_LT(took, std::chrono::seconds(30)) << "the silent body was waited out";
}

// A later attempt that only this computer serves goes to hosting's own socket
// expecting the answer length of the job's shape: the request's own limit, else
// the kind's length (600 for an ask, 400 for a helper's job).
TEST(PrivateGroupRoute, ALaterAttemptOnThisComputerExpectsItsJobsAnswerLength) {
  struct Case {
    const char* what;
    std::optional<int> max_tokens;
    bool helper;
    std::string expect;
  };
  const std::vector<Case> cases = {
      {"an ask without a limit", std::nullopt, false, "out=600; cached=0"},
      {"a helper's job", std::nullopt, true, "out=400; cached=0"},
      {"a request's own limit", 100, false, "out=100; cached=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    const fs::path folder = dir.path() / "s";
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    const fs::path socket = folder / "h.sock";
    auto rt = std::move(*Runtime::create({2, 4}));
    auto got = rt->block_on([&]() -> Task<Result<std::string>> {
      auto seen = std::make_shared<std::string>("(no header)");
      auto router = std::make_shared<http::Router>();
      router->add("POST", "/v1/chat/completions", [seen](http::ServerRequest r) -> Task<http::ServerResponse> {
        if (auto h = r.header("x-tovrin-expect")) *seen = std::string(*h);
        co_return http::text_response(200, R"({"choices":[{"message":{"content":"hello"}}]})", "application/json");
      });
      const Executor ex = co_await boost::asio::this_coro::executor;
      auto opened = co_await run_blocking([&] { return net::open_host_socket(ex, socket, router); });
      net::OwnSocket own = TOVRIN_CO_TRY(std::move(opened));
      auto grove = std::make_shared<groups::RoutingState>();
      grove->whereabouts = std::make_shared<groups::Whereabouts>();
      grove->pool = groups::pool_table_new();
      grove->names = {"home"};
      grove->current = groups::CurrentModel{"m", ""};
      grove->host_socket = socket;
      grove->models = {std::chrono::steady_clock::now() + std::chrono::hours(1), {}};
      Json request{{"model", "m"}, {"messages", Json::array({Json{{"role", "user"}, {"content", "hi"}}})}};
      if (c.max_tokens) request["max_tokens"] = *c.max_tokens;
      auto routed = co_await route_private_group(std::string("task.attempt2"), grove, request, c.helper);
      own.stop();
      if (!routed) co_return fail("refused: " + routed.error().message);
      for (;;) {
        auto piece = co_await routed->next();
        if (!piece || !*piece) break;
      }
      co_return *seen;
    }());
    rt->shutdown();
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.expect);
  }
}

}  // namespace
}  // namespace tovrin::app
