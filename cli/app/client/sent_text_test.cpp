// The messages text kept from step to step: every step's text is the plain
// join of its messages, whatever the last step sent, and a text still held by
// an earlier request never changes under it.
#include "cli/app/client/sent_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovrin::app {
namespace {

using agent::SentMessagePtr;

SentMessagePtr message(const std::string& words) {
  return std::make_shared<const agent::SentMessage>(nlohmann::json{{"role", "user"}, {"content", words}});
}

std::string joined(const std::vector<SentMessagePtr>& pieces) {
  std::string out = "[";
  for (const SentMessagePtr& p : pieces) out += (out.size() > 1 ? "," : "") + p->compact();
  return out + "]";
}

TEST(SentMessagesText, EachStepIsTheJoinOfItsMessagesAndOnlyNewOnesAreWritten) {
  const SentMessagePtr a = message("a"), b = message("b \u00e9"), c = message("c"), d = message("d"),
                       e = message("e"), b_edited = message("b, edited");
  struct Case {
    const char* name;
    std::vector<SentMessagePtr> pieces;
    std::size_t written;  // pieces whose text is asked for
    bool hold_last;       // the last text is still held by its request
  };
  const std::vector<Case> steps = {
      {"the first step: every message", {a, b}, 2, false},
      {"two more messages", {a, b, c, d}, 2, false},
      {"the same messages again", {a, b, c, d}, 0, false},
      {"the last message replaced", {a, b, c, e}, 1, true},
      {"a message in the middle changed", {a, b_edited, c, e}, 3, false},
      {"one dropped from the end", {a, b_edited, c}, 0, true},
      {"a summary: all new but the first", {a, d}, 1, false},
      {"none at all", {}, 0, false},
      {"after none", {e}, 1, false},
  };
  SentMessagesText kept;
  std::shared_ptr<const std::string> last;
  std::string last_bytes;
  for (const Case& step : steps) {
    SCOPED_TRACE(step.name);
    std::size_t asked = 0;
    auto text = kept.text(step.pieces, [&](const SentMessagePtr& p) -> std::string_view {
      ++asked;
      return p->compact();
    });
    EXPECT_EQ(*text, joined(step.pieces));
    EXPECT_EQ(asked, step.written);
    if (last) {
      EXPECT_EQ(*last, last_bytes) << "an earlier text changed after it was handed out";
    }
    if (step.hold_last) {
      last = text;
      last_bytes = *text;
    } else {
      last.reset();
    }
  }
}

TEST(SentMessagesText, AnEqualMessageMadeAfreshAfterTheOldOneWentIsWrittenAgain) {
  // Kept pieces are told apart by owner, not by words or address: an equal
  // message made again (a summary, an edit back) may be scrubbed differently.
  SentMessagesText kept;
  const auto system = message("system");
  auto first = message("same words");
  std::size_t asked = 0;
  const auto count = [&](const SentMessagePtr& p) -> std::string_view {
    ++asked;
    return p->compact();
  };
  (void)kept.text({system, first}, count);
  first.reset();
  asked = 0;
  const auto again = message("same words");
  auto text = kept.text({system, again}, count);
  EXPECT_EQ(asked, 1u);
  EXPECT_EQ(*text, joined({system, again}));
}

}  // namespace
}  // namespace tovrin::app
