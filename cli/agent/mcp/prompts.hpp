// A server's prompt run as the person's command "/mcp__SERVER__PROMPT words":
// the typed words read into the prompt's arguments, and the prompt's messages
// turned into the text that becomes the person's message.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "cli/agent/mcp/offers.hpp"

namespace tovrin::agent::mcp {

/// "/mcp__{server}__{name}".
std::string mcp_prompt_command_name(const OfferedPrompt& prompt);

/// The words of a typed text: split at Unicode white space outside quotes; a
/// single or double quote opens a stretch that the same quote closes (and
/// begins a word, even an empty one); no escapes; an unclosed quote runs to
/// the end.
std::vector<std::string> prompt_words_split(std::string_view text);

/// The prompt's argument names in ASCII upper case, joined by one blank.
std::string mcp_prompt_usage_words(const OfferedPrompt& prompt);

/// The arguments object the words give (the last argument takes the rest of
/// the line), or the words for the person when they don't fit.
std::variant<Json, std::string> mcp_prompt_args_parse(const OfferedPrompt& prompt, std::string_view words);

/// A prompt's message contents divided into text parts and the descriptions
/// of what isn't text (pictures, sounds, binary files), each in order.
struct PromptTexts {
  std::vector<std::string> texts;
  std::vector<std::string> left_out;
};
PromptTexts mcp_prompt_messages_text(const std::vector<Json>& contents);

/// The contents of every message of a prompts/get answer, in order.
std::vector<Json> mcp_prompt_contents(const Json& answer);

}  // namespace tovrin::agent::mcp
