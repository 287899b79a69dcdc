#include "cli/app/proxy/text_parts.hpp"

#include <gtest/gtest.h>

namespace tovrin::app::proxy {
namespace {

using Json = nlohmann::json;

enum class Reader { system, instruction, assistant };

struct PartsCase {
  const char* what;
  Reader reader;
  const char* list;
  std::vector<std::string> texts;  // when not refused
  std::optional<std::string> refusal;
};

std::vector<std::string_view> tp_read(Reader reader, const Json& list, std::optional<std::string>& refusal) {
  switch (reader) {
    case Reader::system: return system_block_text(list, refusal);
    case Reader::instruction: return instruction_part_text(list, "developer", refusal);
    case Reader::assistant: break;
  }
  return assistant_part_text(list, refusal);
}

TEST(RequestTextParts, ReadOrRefuseEachElement) {
  const PartsCase cases[] = {
      {"empty list", Reader::system, "[]", {}, std::nullopt},
      {"text blocks in order", Reader::system, R"([{"type":"text","text":"a"},{"type":"text","text":"b"}])",
       {"a", "b"}, std::nullopt},
      {"a text block without text", Reader::system, R"([{"type":"text"}])", {""}, std::nullopt},
      {"a picture block", Reader::system, R"([{"type":"text","text":"a"},{"type":"image"}])", {},
       "a system prompt can hold only text blocks, not \"image\""},
      {"no type", Reader::system, R"([{"text":"a"}])", {}, "a system prompt can hold only text blocks, not \"\""},
      {"not an object", Reader::system, R"(["a"])", {}, "a system prompt can hold only text blocks, not \"\""},
      {"types are case-sensitive", Reader::system, R"([{"type":"Text","text":"a"}])", {},
       "a system prompt can hold only text blocks, not \"Text\""},
      {"a quote in the type", Reader::system, R"([{"type":"a\"b\n"}])", {},
       "a system prompt can hold only text blocks, not \"a\\\"b\\n\""},
      {"the three text types", Reader::instruction,
       R"([{"type":"text","text":"a"},{"type":"input_text","text":"b"},{"type":"output_text","text":"c"}])",
       {"a", "b", "c"}, std::nullopt},
      {"a refusal in a developer message", Reader::instruction, R"([{"type":"refusal","refusal":"no"}])", {},
       "a developer message can hold only text, not \"refusal\""},
      {"a refusal in an assistant message", Reader::assistant,
       R"([{"type":"output_text","text":"a"},{"type":"refusal","refusal":"no"},{"type":"refusal"}])",
       {"a", "no", ""}, std::nullopt},
      {"a picture in an assistant message", Reader::assistant, R"([{"type":"output_text","text":"a"},{"type":"input_image"}])",
       {}, "an assistant message can't hold \"input_image\" for tovrin' places"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Json list = Json::parse(c.list);
    std::optional<std::string> refusal = std::string("an earlier message");
    if (!c.refusal) refusal.reset();
    const auto texts = tp_read(c.reader, list, refusal);
    EXPECT_EQ(refusal, c.refusal);
    if (!c.refusal) {
      EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.end()), c.texts);
    }
  }
}

TEST(RequestTextParts, TextsAreViewsIntoTheRequest) {
  const Json list = Json::parse(R"([{"type":"text","text":"kept where it is"}])");
  std::optional<std::string> refusal;
  const auto texts = system_block_text(list, refusal);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].data(), list[0]["text"].get_ref<const std::string&>().data());
  EXPECT_EQ(join_texts({"a", "b", "c"}, "\n\n"), "a\n\nb\n\nc");
  EXPECT_EQ(join_texts({}, "\n"), "");
}

}  // namespace
}  // namespace tovrin::app::proxy
