// What a server offers besides tools, as the catalog and the prompt command
// read it: the count words, the catalog's lines, the typed words of a prompt
// command, its arguments and the text of its messages.
#include <gtest/gtest.h>

#include "cli/agent/mcp/offers.hpp"
#include "cli/agent/mcp/prompts.hpp"

namespace tovrin::agent::mcp {
namespace {

McpResource resource(std::string uri, std::string name, std::optional<std::string> title = std::nullopt,
                     std::optional<std::string> description = std::nullopt) {
  return McpResource{std::move(uri), std::move(name), std::move(title), std::move(description)};
}

TEST(McpOffers, CountWords) {
  auto offers = [](std::size_t resources, std::size_t prompts) {
    ServerOffers o;
    o.resources.resize(resources);
    o.prompts.resize(prompts);
    return o;
  };
  struct Case {
    std::size_t resources, prompts;
    std::string words;
  } cases[] = {{0, 0, ""}, {1, 0, ", 1 resource"}, {0, 2, ", 2 prompts"}, {3, 1, ", 3 resources and 1 prompt"}};
  for (const Case& c : cases) EXPECT_EQ(mcp_offer_kind_words(offers(c.resources, c.prompts)), c.words);
}

TEST(McpOffers, TheCatalogHoldsTheUsableServersAndTheLiveOnesOffers) {
  McpClientSet set;
  auto entry = [&](std::string name, bool personal, std::optional<std::string> error = std::nullopt) {
    McpServerEntry e;
    e.name = std::move(name);
    e.personal = personal;
    e.expand_error = std::move(error);
    e.transport = StdioTransport{"x", {}, {}};
    set.entries.push_back(std::move(e));
  };
  entry("docs", true);
  entry("idle", true);
  entry("theirs", false);
  entry("broken", true, "it needs X");
  auto connection = std::make_shared<McpConnection>();
  connection->offers.resources = {
      resource("a://1", "one", "Title", "  runs over\n  two   lines "),
      resource("a://2", "two", std::nullopt, "   "),
      resource("a://3", std::string(90, 'n')),
      resource("a://4", "four", std::string(), "said"),
  };
  McpPrompt review{"review", "Review", "  ", {{"pr", "the pull request", true}, {"style", std::nullopt, false}}};
  McpPrompt plain{"plain", "Plain", std::nullopt, {}};
  connection->offers.prompts = {review, plain};
  set.states["docs"] = McpLive{connection};
  set.states["theirs"] = McpLive{connection};

  McpOffers catalog = mcp_offers_catalog(set);
  ASSERT_EQ(catalog.servers.size(), 2u) << "a project's server waits for the yes; a broken entry can't be used";
  EXPECT_EQ(catalog.servers[0].name, "docs");
  EXPECT_TRUE(catalog.servers[0].live);
  EXPECT_EQ(catalog.servers[1].name, "idle");
  EXPECT_FALSE(catalog.servers[1].live);
  ASSERT_EQ(catalog.resources.size(), 4u);
  EXPECT_EQ(catalog.resources[0].text, "Title: runs over two lines");
  EXPECT_EQ(catalog.resources[1].text, "two");
  EXPECT_EQ(catalog.resources[2].text, std::string(80, 'n') + "\u2026");
  EXPECT_EQ(catalog.resources[3].text, ": said") << "an empty title is still the label";
  EXPECT_EQ(catalog.resources[0].server, "docs");
  EXPECT_EQ(catalog.resources[0].uri, "a://1");
  ASSERT_EQ(catalog.prompts.size(), 2u);
  EXPECT_EQ(catalog.prompts[0].text, "") << "a blank description is used, not the title";
  EXPECT_EQ(catalog.prompts[1].text, "Plain");
  ASSERT_EQ(catalog.prompts[0].arguments.size(), 2u);
  EXPECT_TRUE(catalog.prompts[0].arguments[0].required);
  EXPECT_FALSE(catalog.prompts[0].arguments[1].required);
  EXPECT_EQ(catalog.prompts[0].arguments[1].description, "");

  set.project_yes = true;
  EXPECT_EQ(mcp_offers_catalog(set).servers.size(), 3u);
  EXPECT_EQ(mcp_offers_catalog(set).prompts.size(), 4u);
}

TEST(McpPromptWords, TypedWordsSplitAtBlanksOutsideQuotes) {
  struct Case {
    std::string typed;
    std::vector<std::string> words;
  } cases[] = {
      {"a \"b c\" d", {"a", "b c", "d"}},
      {"  x\ty\u00a0z ", {"x", "y", "z"}},
      {"'it''s'", {"its"}},
      {"\"\"", {""}},
      {"say \"it's\" 'so \"he\" said'", {"say", "it's", "so \"he\" said"}},
      {"open \"to the end", {"open", "to the end"}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(prompt_words_split(c.typed), c.words) << c.typed;
}

TEST(McpPromptWords, ArgumentsFromTheTypedWords) {
  OfferedPrompt review{"gh", "review", "", {{"pr", "the pull request", true}, {"style", "", false}}};
  OfferedPrompt none{"gh", "plain", "", {}};
  OfferedPrompt two{"gh", "two", "", {{"a", "", true}, {"b", "", true}}};
  auto args = [](const OfferedPrompt& p, std::string_view words) { return mcp_prompt_args_parse(p, words); };
  EXPECT_EQ(std::get<Json>(args(review, "12")), (Json{{"pr", "12"}}));
  EXPECT_EQ(std::get<Json>(args(review, "12 terse and  short")), (Json{{"pr", "12"}, {"style", "terse and short"}}));
  EXPECT_EQ(std::get<Json>(args(review, "\"\"")), (Json{{"pr", ""}})) << "an empty word is given";
  EXPECT_EQ(std::get<std::string>(args(review, "")),
            "/mcp__gh__review needs pr: /mcp__gh__review PR STYLE (PR: the pull request)");
  EXPECT_EQ(std::get<std::string>(args(two, "")), "/mcp__gh__two needs a and b: /mcp__gh__two A B");
  EXPECT_EQ(std::get<Json>(args(none, "")), Json::object());
  EXPECT_EQ(std::get<std::string>(args(none, "x")), "/mcp__gh__plain takes no words after it");
}

TEST(McpPromptWords, MessagesGiveTheirTextAndNameWhatIsLeftOut) {
  const Json answer = Json::parse(R"({"description": "not used", "messages": [
      {"role": "user", "content": {"type": "text", "text": "first"}},
      {"role": "assistant", "content": {"type": "image", "mimeType": "image/png", "data": "AAAA"}},
      {"role": "user", "content": {"type": "resource", "resource": {"uri": "a://t", "text": "inside"}}},
      {"role": "user", "content": {"type": "resource", "resource": {"uri": "a://b", "blob": "AAAA"}}},
      {"role": "user", "content": {"type": "resource_link", "name": "n", "uri": "a://l"}},
      {"role": "user", "content": {"type": "audio", "mimeType": "audio/wav", "data": "AAAA"}}]})");
  PromptTexts t = mcp_prompt_messages_text(mcp_prompt_contents(answer));
  EXPECT_EQ(t.texts, (std::vector<std::string>{"first", "(a://t:)\ninside", "(a link: n, a://l)"}));
  EXPECT_EQ(t.left_out, (std::vector<std::string>{"a picture (image/png)", "the file a://b", "a sound (audio/wav)"}));
  EXPECT_TRUE(mcp_prompt_contents(Json::object()).empty());
}

TEST(McpResourceParts, TextAndBinaryContents) {
  const Json answer = Json::parse(R"({"contents": [{"uri": "a://1", "mimeType": "text/markdown", "text": "# hi"},
                                                   {"uri": "a://2", "mimeType": "image/png", "blob": "AAAA"},
                                                   {"uri": "a://3", "blob": "AAAA"}]})");
  std::vector<ResourcePart> parts = mcp_resource_parts(answer);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].text, std::optional<std::string>("# hi"));
  EXPECT_FALSE(parts[1].text);
  EXPECT_EQ(parts[1].mime_type, std::optional<std::string>("image/png"));
  EXPECT_FALSE(parts[2].mime_type);
  EXPECT_TRUE(mcp_resource_parts(Json::parse(R"({"contents": "no"})")).empty());
}

}  // namespace
}  // namespace tovrin::agent::mcp
