// The Chat Completions model stand-in as the real model client reads it: its
// streamed pieces, raw tool-call arguments, comment lines, usage and refusals.
#include <gtest/gtest.h>

#include "base/http_client.hpp"
#include "cli/agent/model_watch.hpp"
#include "cli/app/client/model_client.hpp"
#include "cli/app/places/direct.hpp"
#include "testing/boxed_task.hpp"
#include "testing/model_stand_in.hpp"

namespace tovrin::app {
namespace {

using StandInJson = nlohmann::json;

class ModelStandIn : public ::testing::Test {
 protected:
  // One step of the real client against the stand-in, with the given steps scripted.
  std::vector<agent::StepResult> steps(const std::vector<StandInJson>& script, std::size_t calls) {
    model = std::make_unique<testing::ModelStandIn>(script);
    auto place = std::make_shared<const places::DirectPlace>(
        places::direct_place_new(runtime->executor(), model->v1_url(), "your server stand-in", std::nullopt, "stub"));
    auto client = rozadu_client_new(runtime->executor(), place, "stub", false, std::nullopt, std::nullopt);
    std::vector<agent::StepResult> out;
    for (std::size_t i = 0; i < calls; ++i) {
      agent::ModelHandle handle;
      agent::StepRequest request;
      request.messages = {StandInJson{{"role", "user"}, {"content", "hi"}}};
      auto got = runtime->block_on(testing::boxed(client->call(request, handle)));
      EXPECT_TRUE(got.has_value());
      out.push_back(got ? std::move(*got) : agent::StepResult(std::unexpected(agent::StepFailure{})));
    }
    return out;
  }

  std::unique_ptr<Runtime> runtime = Runtime::create({.io_threads = 2, .blocking_threads = 2}).value();
  std::unique_ptr<testing::ModelStandIn> model;
};

TEST_F(ModelStandIn, StreamsReasoningTextUsageAndItsCommentLines) {
  StandInJson step = testing::model_step::text(std::vector<std::string>{"hel", "lo"}, 120, 7);
  step["reasoning"] = StandInJson::array({"think", "ing"});
  step["usage"]["reasoning_tokens"] = 3;
  step["comments"] = StandInJson::array({R"(tovrin-machine {"label":"desk","finish_ms":12,"terms":[1,2,3,4,5]})"});
  const auto got = steps({step}, 1);
  ASSERT_TRUE(got[0].has_value()) << got[0].error().words;
  EXPECT_EQ(got[0]->text, "hello");
  EXPECT_EQ(got[0]->reasoning, "thinking");
  EXPECT_EQ(got[0]->finish, agent::FinishReason::stop);
  EXPECT_EQ(got[0]->usage.read, 120u);
  EXPECT_EQ(got[0]->usage.written, 7u);
  EXPECT_EQ(got[0]->usage.thinking, 3u);
  EXPECT_EQ(got[0]->usage.machine, "desk");
  const auto bodies = model->chat_bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(StandInJson::parse(bodies[0])["messages"][0]["content"], "hi");
}

TEST_F(ModelStandIn, ToolCallArgumentsComeAsTheRawTextScripted) {
  StandInJson step = testing::model_step::tool_call("c7", "read", "");
  step["tool_calls"][0]["arguments"] = StandInJson::array({R"({"path": "a.)", R"(txt")"});  // cut short: not JSON
  const auto got = steps({step, testing::model_step::tool_call("c8", "run", R"({"command":"ls"})")}, 2);
  ASSERT_TRUE(got[0].has_value()) << got[0].error().words;
  EXPECT_EQ(got[0]->finish, agent::FinishReason::tool_calls);
  ASSERT_EQ(got[0]->calls.size(), 1u);
  EXPECT_EQ(got[0]->calls[0].name, "read");
  EXPECT_EQ(got[0]->calls[0].arguments, R"({"path": "a.txt")");
  ASSERT_TRUE(got[1].has_value());
  ASSERT_EQ(got[1]->calls.size(), 1u);
  EXPECT_EQ(got[1]->calls[0].id, "c8");
  EXPECT_EQ(got[1]->calls[0].arguments, R"({"command":"ls"})");
}

TEST_F(ModelStandIn, RefusalsCarryTheirStatusAndTheLastStepRepeats) {
  const auto got = steps({testing::model_step::status(402), testing::model_step::status(403),
                          testing::model_step::status(429, "7"), testing::model_step::status(503)},
                         5);
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_FALSE(got[i].has_value()) << i;
  EXPECT_NE(got[0].error().words.find("402"), std::string::npos) << got[0].error().words;
  EXPECT_NE(got[1].error().words.find("403"), std::string::npos) << got[1].error().words;
  ASSERT_TRUE(got[2].error().wait.has_value()) << got[2].error().words;
  EXPECT_EQ(*got[2].error().wait, std::chrono::seconds(7));
  EXPECT_EQ(got[3].error().kind, got[4].error().kind);
  EXPECT_NE(got[4].error().words.find("503"), std::string::npos);
  EXPECT_EQ(model->chat_bodies().size(), 5u);
}

TEST_F(ModelStandIn, ListsItsModels) {
  testing::ModelStandIn stand_in(std::vector<StandInJson>{}, {"stub", "other"});
  auto http = std::make_shared<http::Client>(runtime->executor());
  http::Request request;
  request.url = stand_in.v1_url() + "/models";
  auto fetch = [](std::shared_ptr<http::Client> c, http::Request r) -> tovrin::Task<Result<http::Response>> {
    co_return co_await c->fetch(std::move(r));
  };
  auto got = runtime->block_on(fetch(http, request));
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->status, 200);
  const StandInJson listing = StandInJson::parse(got->body);
  ASSERT_EQ(listing["data"].size(), 2u);
  EXPECT_EQ(listing["data"][1]["id"], "other");
}

}  // namespace
}  // namespace tovrin::app
