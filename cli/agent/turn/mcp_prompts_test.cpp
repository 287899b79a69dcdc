// A prompt's answer made into the person's next message: its texts joined, a
// long one cut with the line that says so, and what couldn't be sent named.
#include "cli/agent/turn/mcp_prompts.hpp"

#include <gtest/gtest.h>

namespace tovrin::agent {
namespace {

json::Json message(json::Json content) { return json::Json{{"role", "user"}, {"content", std::move(content)}}; }
json::Json text(std::string t) { return json::Json{{"type", "text"}, {"text", std::move(t)}}; }

TEST(McpPromptAnswer, TextsAreJoinedCutAndWhatIsLeftOutIsNamed) {
  std::string long_text;
  for (int i = 0; i < 2001; ++i) long_text += i ? "\nx" : "x";
  std::string kept;
  for (int i = 0; i < 2000; ++i) kept += "x\n";
  const json::Json picture{{"type", "image"}, {"mimeType", "image/png"}, {"data", "AAAA"}};
  struct Case {
    const char* name;
    json::Json messages;
    bool ok;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"two messages", json::Json::array({message(text("one")), message(text("two  \n"))}), true, "one\n\ntwo"},
      {"a text and a picture", json::Json::array({message(text("look")), message(picture)}), true,
       "look\n\n(a picture (image/png) left out: only text is sent.)"},
      {"pictures alone", json::Json::array({message(picture)}), false, "/mcp__docs__p: docs sent no words"},
      {"a long text", json::Json::array({message(text(long_text))}), true,
       kept + "\nthe first 4,000 of its 4,001 characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const McpPromptOutcome got = mcp_prompt_answer_text("/mcp__docs__p", "docs", json::Json{{"messages", c.messages}});
    EXPECT_EQ(got.ok, c.ok);
    EXPECT_EQ(got.text, c.text);
  }
}

}  // namespace
}  // namespace tovrin::agent
