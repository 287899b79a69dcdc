// The proxy's chat forward to an opened group, through the proxy's group
// place: a picture goes to the group as it is, the text is scrubbed only when
// the proxy scrubs, the answer comes back whole, and the place's hold on the
// group is the same after each call.
#include "cli/app/serve/forward.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include "cli/app/groups/grove_models.hpp"
#include "cli/app/groups/pool.hpp"
#include "cli/app/serve/group_place.hpp"
#include "testing/groups/member_host.hpp"

namespace tovrin::app::serve {
namespace {

using json::Json;
using testing::ChatScript;
using testing::MemberScript;
using testing::ScriptedMemberHost;

struct GroupForwardCase {
  const char* what;
  bool scrub;
  bool home_sent;  // whether the home folder's text reached the member
};

TEST(ProxyGroupForward, APictureGoesToTheGroupAsItIsAndTheTextIsScrubbedOnlyWhenTheProxyScrubs) {
  const std::string home = "/home/someone-private";
  const std::string answer_text = R"({"choices":[{"message":{"content":"ok"}}]})";
  const std::vector<GroupForwardCase> cases = {
      {"scrubbing on: the home folder is hidden", true, false},
      {"scrubbing off: the text goes as it came", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto rt = std::move(*Runtime::create({2, 4}));
    std::vector<std::string> chats;
    long holds = 0;  // the group's owners after the calls: the test and the place
    auto got = rt->block_on([&]() -> Task<Result<proxy::ForwardedAnswer>> {
      auto started = co_await ScriptedMemberHost::start();
      auto host = TOVRIN_CO_TRY(std::move(started));
      ChatScript chat;
      chat.body = answer_text;
      MemberScript s;
      s.report = R"({"serves":true,"ratio":1,"lanes":1,"read":2000,"write":200,"continues":true,"species":"birch"})";
      s.chat = chat;
      host->script(s);
      auto grove = std::make_shared<groups::RoutingState>();
      net::SecretKey key{};
      randombytes_buf(key.data(), key.size());
      std::vector<std::string> none;
      auto bound = co_await net::net_endpoint_start(key, none, net::RelayMode::off, false);
      net::NetEndpoint endpoint = TOVRIN_CO_TRY(std::move(bound));
      grove->host_client = net::peer_client_host(net::EndpointSlot(endpoint));
      grove->whereabouts = std::make_shared<groups::Whereabouts>();
      grove->whereabouts->addresses.push_back(host->addr());
      grove->pool = groups::pool_table_new();
      grove->names = {"home"};
      grove->models = {std::chrono::steady_clock::now() + std::chrono::hours(1),
                       {{"m", std::nullopt, 8192u, host->addr(), std::nullopt}}};
      proxy::ProxyState state;
      state.home = home;
      state.scrub = c.scrub;
      Json content = Json::array({Json{{"type", "text"}, {"text", "look in " + home + "/notes"}},
                                  Json{{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,AAAA"}}}}});
      Json body{{"model", "m"}, {"stream", "yes"}, {"messages", Json::array({Json{{"role", "user"}, {"content", content}}})}};
      GroupPlace place(grove);
      std::string model = "m";  // named: g++ 12 mishandles temporaries among an awaited call's arguments
      proxy::ForwardedAnswer answer = co_await place.forward(state, std::move(body), model, std::nullopt);
      // A second call: each one leaves the place's hold on the group as it was.
      Json again{{"model", "m"}, {"messages", Json::array({Json{{"role", "user"}, {"content", "again"}}})}};
      proxy::ForwardedAnswer second = co_await place.forward(state, std::move(again), model, std::nullopt);
      EXPECT_TRUE(std::holds_alternative<proxy::ForwardWhole>(second));
      holds = grove.use_count();
      for (const auto& line : host->log())
        if (line.starts_with("POST /v1/chat/completions")) chats.push_back(line);
      host->stop();
      endpoint.close();
      co_return answer;
    }());
    rt->shutdown();
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(holds, 2);
    ASSERT_EQ(chats.size(), 2u);
    EXPECT_NE(chats[0].find("data:image/png;base64,AAAA"), std::string::npos) << chats[0];
    EXPECT_EQ(chats[0].find(home) != std::string::npos, c.home_sent) << chats[0];
    auto* whole = std::get_if<proxy::ForwardWhole>(&*got);
    ASSERT_NE(whole, nullptr) << "a \"stream\" that isn't true is answered whole";
    EXPECT_EQ(whole->body, answer_text);
    EXPECT_FALSE(whole->settlement_header) << "a group's answer has no settlement";
  }
}

}  // namespace
}  // namespace tovrin::app::serve
