// The proxy's way to the public network before anything is paid: pictures are
// refused, and a central server that can't be reached is a bad gateway.
#include "cli/app/serve/public_place.hpp"

#include <gtest/gtest.h>

#include "testing/run.hpp"
#include "base/json.hpp"

namespace tovrin::app::serve {
namespace {

using tovrin::json::Json;

struct PublicPlace : ::testing::Test {
  std::unique_ptr<Runtime> runtime = Runtime::create().value();
  testing::TempDir dir;

  proxy::ForwardedAnswer forward(Json request) {
    rings::Fixed<32> seed{};
    seed.fill(7);
    auto client = std::make_shared<central::ServerClient>(
        runtime->executor(), "http://127.0.0.1:" + std::to_string(testing::closed_port()),
        rings::KeyPair::from_seed(seed), rings::Id16{});
    auto place = std::make_shared<PublicNetworkPlace>(client, dir.path(), central::LogKeys{});
    auto state = std::make_shared<proxy::ProxyState>();
    state->budget_micro = 1'000'000;
    auto call = [](std::shared_ptr<PublicNetworkPlace> place, std::shared_ptr<proxy::ProxyState> state,
                   Json request) -> Task<Result<proxy::ForwardedAnswer>> {
      auto answer = co_await place->forward(*state, std::move(request), "m", std::nullopt);
      co_return answer;
    };
    auto answer = runtime->block_on(call(place, state, std::move(request)));
    EXPECT_TRUE(answer);
    return std::move(*answer);
  }
};

TEST_F(PublicPlace, RefusesPicturesAndAnUnreachableServerInWordsOfTheirOwn) {
  struct Case {
    Json content;
    int status;
    std::string_view message;
  };
  const Case cases[] = {
      {Json::array({{{"type", "image_url"}, {"image_url", {{"url", "http://x/y.png"}}}}}), 400, kNoPictureForPublic},
      {"data:image/png;base64,AAAA", 400, kNoPictureForPublic},
      {"hello", 502, kServerUnreachable},
  };
  for (const Case& c : cases) {
    auto answer = forward({{"model", "m"}, {"stream", true}, {"messages", {{{"role", "user"}, {"content", c.content}}}}});
    auto* refused = std::get_if<proxy::ForwardError>(&answer);
    ASSERT_NE(refused, nullptr) << c.content;
    EXPECT_EQ(refused->status, c.status);
    EXPECT_EQ(refused->message, c.message);
  }
}

}  // namespace
}  // namespace tovrin::app::serve
