// Choosing another place for the chat's questions: a place that doesn't serve
// the asked-for model is tried once more with its own, and one that can't be
// reached at all leaves the settings as they were.
#include "cli/app/ask/commands.hpp"

#include <gtest/gtest.h>

#include "base/runtime.hpp"

namespace tovrin::app::ask {
namespace {

TEST(ChatPlaceSwitch, TriesOnceMoreWithoutTheAskedForModel) {
  struct Case {
    const char* name;
    std::optional<std::string> model;  // asked for before the switch
    std::vector<bool> answers;         // what each resolution gives, in turn
    std::vector<std::optional<std::string>> asked_with;  // the model each resolution saw
    bool switched;
    std::optional<std::string> model_after;
  };
  const std::vector<Case> cases = {
      {"the place serves the model", "big", {true}, {"big"}, true, "big"},
      {"the place chooses its own model", "big", {false, true}, {"big", std::nullopt}, true, std::nullopt},
      {"the place can't be reached at all", "big", {false, false}, {"big", std::nullopt}, false, "big"},
      {"no model asked for: one try", std::nullopt, {false}, {std::nullopt}, false, std::nullopt},
  };
  auto runtime = Runtime::create().value();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TalkArgs args;
    args.model = c.model;
    args.choice.forest = true;
    std::vector<std::optional<std::string>> seen;
    std::vector<std::optional<std::string>> groups;
    auto resolve = [&]() -> Task<bool> {
      seen.push_back(args.model);
      groups.push_back(args.choice.grove);
      co_return c.answers.at(seen.size() - 1);
    };
    auto switched = runtime->block_on([&]() -> Task<Result<bool>> {
      co_return co_await chat_place_switch(args, std::string("office"), resolve);
    }());
    ASSERT_TRUE(switched) << switched.error().text();
    EXPECT_EQ(*switched, c.switched);
    EXPECT_EQ(seen, c.asked_with);
    for (const auto& g : groups) EXPECT_EQ(g, "office");
    EXPECT_EQ(args.model, c.model_after);
    // A switch that took keeps the group; one that didn't leaves the public network.
    EXPECT_EQ(args.choice.grove, c.switched ? std::optional<std::string>("office") : std::nullopt);
    EXPECT_EQ(args.choice.forest, !c.switched);
  }
}

}  // namespace
}  // namespace tovrin::app::ask
