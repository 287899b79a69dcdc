// Putting the chosen model into a conversation, and the conversation view's start.
#include "cli/app/talk/talk_conversation.hpp"

#include <gtest/gtest.h>

#include "testing/run.hpp"

namespace tovrin::app {
namespace {

TEST(TalkConversation, TheChosenModelReplacesTheOldAndClosesItsKeptFile) {
  testing::TempDir dir;
  TalkConversation c;
  c.model = "old-model";
  c.kept_path = dir.path() / "old.jsonl";
  c.kept_file.reset(std::fopen(c.kept_path->c_str(), "a"));
  ASSERT_TRUE(c.kept_file);

  TalkSettings none;
  c = apply_model_option(std::move(c), none);
  EXPECT_EQ(c.model, "old-model") << "no model chosen: unchanged";
  EXPECT_TRUE(c.kept_file);

  TalkSettings chosen;
  chosen.model_name = "qwen3-coder";
  c = apply_model_option(std::move(c), chosen);
  EXPECT_EQ(c.model, "qwen3-coder");
  EXPECT_FALSE(c.kept_file);
  EXPECT_FALSE(c.kept_path);

  // A conversation without a model keeps what it had open.
  TalkConversation fresh;
  fresh.kept_path = dir.path() / "kept.jsonl";
  fresh = with_model(std::move(fresh), "m");
  EXPECT_EQ(fresh.model, "m");
  EXPECT_EQ(fresh.kept_path, dir.path() / "kept.jsonl");
}

TEST(ChatScreenState, StartsWithWhatItIsGivenAndNothingElse) {
  const Place group{Place::Kind::Group, "home"};
  ChatScreenState s = chat_screen_state_new(group, std::nullopt, ThinkLevel::High, 5'000'000);
  EXPECT_EQ(s.place, group);
  EXPECT_FALSE(s.model);
  EXPECT_EQ(s.level, ThinkLevel::High);
  EXPECT_EQ(s.budget, 5'000'000u);
  EXPECT_FALSE(s.mark);
  EXPECT_EQ(s.offset, 0u);
  EXPECT_TRUE(s.entries.empty());
  EXPECT_TRUE(s.typing.empty());
  EXPECT_FALSE(s.notice);
  EXPECT_TRUE(s.names.empty());
  EXPECT_FALSE(s.busy);
  EXPECT_EQ(chat_screen_state_new(group, "m", ThinkLevel::Low, 0).model, "m");
}

}  // namespace
}  // namespace tovrin::app
