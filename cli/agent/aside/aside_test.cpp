// Asides: answered in a step of their own that is counted and paid for, with
// the conversation left as it was; the refusals before any step; the empty
// answer that counts but keeps the last aside; keeping an aside for the next
// step, twice in a row.
#include "cli/agent/aside/aside.hpp"

#include <gtest/gtest.h>

#include "testing/agent/loop_test_support.hpp"
#include "testing/scripted_model_client.hpp"

namespace tovrin::agent::test {
namespace {

using tovrin::testing::scripted_failure;
using tovrin::testing::scripted_text;
using tovrin::testing::scripted_until_stopped;
using Answer = std::variant<PendingAside, std::string>;

class AsideTest : public LoopTest {
 protected:
  Answer ask(std::string question, std::vector<tovrin::testing::ScriptedReply> replies) {
    client = std::make_shared<tovrin::testing::ScriptedModelClient>(std::move(replies));
    auto job = [](TurnState* s, std::shared_ptr<ModelClient> c, std::string q, StopSignal st) -> Task<Result<Answer>> {
      co_return co_await aside_job(*s, std::move(c), std::move(q), std::move(st));
    };
    return runtime->block_on(job(state.get(), client, std::move(question), stop)).value();
  }
};

TEST_F(AsideTest, AnsweredBesideTheTaskWithoutChangingItsConversation) {
  const std::vector<json::Json> before = state->messages.all();
  const std::uint32_t steps = state->steps;
  Answer a = ask("  what does ^\\d+$ match?  ", {scripted_text("  Digits, one or more.\n", costing(700))});
  ASSERT_TRUE(std::holds_alternative<PendingAside>(a)) << std::get<std::string>(a);
  const PendingAside& aside = std::get<PendingAside>(a);
  EXPECT_EQ(aside.question, "what does ^\\d+$ match?");
  EXPECT_EQ(aside.answer, "Digits, one or more.");
  EXPECT_EQ(aside.n, 1u);
  EXPECT_EQ(aside.step, steps + 1);
  EXPECT_EQ(aside.cost, 700u);
  EXPECT_EQ(state->messages.all(), before);
  EXPECT_EQ(state->steps, steps + 1);
  EXPECT_EQ(state->spent_micro_credits, 700u);
  // The request: no tools, 2048 tokens, low effort, the question last.
  const StepRequest sent = client->requests().at(0);
  EXPECT_TRUE(sent.tools.empty());
  EXPECT_EQ(sent.max_tokens, 2048u);
  EXPECT_EQ(sent.reasoning_effort, "low");
  EXPECT_EQ(sent.messages.back()["content"], std::string(kAsideLead) + "what does ^\\d+$ match?");
  const std::vector<json::Json> kept = records("aside");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0]["n"], 1);
  EXPECT_EQ(kept[0]["answer"], "Digits, one or more.");
  EXPECT_EQ(kept[0]["cost"]["micro_credits"], 700);
  // An empty answer counts and is paid for, and leaves the last aside as it was.
  Answer empty = ask("and this?", {scripted_text("   ", costing(5))});
  EXPECT_EQ(std::get<std::string>(empty), "the aside came back with no answer; it's paid for, as a step is");
  EXPECT_EQ(state->kept.asides, 2u);
  ASSERT_TRUE(state->kept.pending_aside);
  EXPECT_EQ(state->kept.pending_aside->n, 1u);
  EXPECT_EQ(records("aside").size(), 2u);
}

TEST_F(AsideTest, RefusalsBeforeAnyStep) {
  const std::uint32_t steps = state->steps;
  EXPECT_EQ(std::get<std::string>(ask("   ", {})), "/aside QUESTION asks a question on the side of the task");
  state->yours.clear();
  EXPECT_EQ(std::get<std::string>(ask("why?", {})),
            "an aside is a question beside the task, and it has no message yet: send your first message, and ask on "
            "the side after");
  turn_push_person_message(*state, json::Json{{"role", "user"}, {"content", "again"}});
  // A priced place with nothing left of the budget: no call is made.
  state->options.budget_micro_credits = state->spent_micro_credits;
  const std::string refused = std::get<std::string>(ask("why?", {}));
  EXPECT_TRUE(refused.starts_with("the aside may cost up to ")) << refused;
  EXPECT_TRUE(refused.ends_with(" are left of the budget: /budget N raises it")) << refused;
  EXPECT_EQ(client->calls(), 0u);
  // With prices of 0 the ceiling is 0, and it goes ahead.
  state->step_prices = {0, 0};
  EXPECT_TRUE(std::holds_alternative<PendingAside>(ask("why?", {scripted_text("Because.")})));
  EXPECT_EQ(state->steps, steps + 1);
}

TEST_F(AsideTest, StoppedAndFailedAsidesCountTheStep) {
  const std::uint32_t steps = state->steps;
  stop.request();
  EXPECT_EQ(std::get<std::string>(ask("why?", {scripted_until_stopped(costing(40))})),
            "you stopped the aside; what was written is paid for");
  stop = StopSignal{};
  EXPECT_EQ(std::get<std::string>(ask("why?", {scripted_failure(StepFailureKind::other, "the place is down")})),
            "the aside didn't come back: the place is down");
  EXPECT_EQ(state->steps, steps + 2);
  EXPECT_FALSE(state->kept.pending_aside);
}

TEST_F(AsideTest, KeepingTakesTheAnswerIntoTheNextStep) {
  EXPECT_EQ(std::get<std::string>(aside_keep(*state)), "there's no aside to keep: /aside QUESTION asks one");
  ASSERT_TRUE(std::holds_alternative<PendingAside>(ask(" first? ", {scripted_text("One.")})));
  ASSERT_TRUE(std::holds_alternative<PendingAside>(aside_keep(*state)));
  EXPECT_EQ(std::get<std::string>(aside_keep(*state)), "there's no aside to keep: /aside QUESTION asks one");
  ASSERT_TRUE(std::holds_alternative<PendingAside>(ask("second?", {scripted_text("Two.")})));
  ASSERT_TRUE(std::holds_alternative<PendingAside>(aside_keep(*state)));
  EXPECT_EQ(state->note, "(Earlier, on the side, the person asked: \"first?\" The answer was:)\nOne.\n"
                         "(Earlier, on the side, the person asked: \"second?\" The answer was:)\nTwo.");
  const std::vector<json::Json> kept = records("aside_kept");
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[1]["n"], 2);
}

}  // namespace
}  // namespace tovrin::agent::test
