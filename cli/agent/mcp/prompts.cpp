// The words of a prompt command and the text of a prompt's messages.
#include "cli/agent/mcp/prompts.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text.hpp"

namespace tovrin::agent::mcp {

std::string mcp_prompt_command_name(const OfferedPrompt& prompt) {
  return fmt::format("/mcp__{}__{}", prompt.server, prompt.name);
}

std::vector<std::string> prompt_words_split(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool begun = false;
  char32_t quote = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t at = pos;
    const char32_t c = decode_utf8_at(text, pos);
    const std::string_view bytes = text.substr(at, pos - at);
    if (quote) {
      if (c == quote) quote = 0;
      else word.append(bytes);
      continue;
    }
    if (is_white_space(c)) {
      if (begun) words.push_back(std::exchange(word, {}));
      begun = false;
    } else if (c == U'"' || c == U'\'') {
      quote = c;
      begun = true;
    } else {
      word.append(bytes);
      begun = true;
    }
  }
  if (begun) words.push_back(std::move(word));
  return words;
}

std::string mcp_prompt_usage_words(const OfferedPrompt& prompt) {
  std::vector<std::string> names;
  for (const OfferedPromptArgument& a : prompt.arguments) names.push_back(ascii_upper(a.name));
  return fmt::format("{}", fmt::join(names, " "));
}

std::variant<Json, std::string> mcp_prompt_args_parse(const OfferedPrompt& prompt, std::string_view words) {
  const std::string command = mcp_prompt_command_name(prompt);
  std::vector<std::string> split = prompt_words_split(words);
  const std::size_t declared = prompt.arguments.size();
  if (declared == 0) {
    if (split.empty()) return Json::object();
    return fmt::format("{} takes no words after it", command);
  }
  if (split.size() > declared) {
    std::vector<std::string> rest(split.begin() + static_cast<std::ptrdiff_t>(declared - 1), split.end());
    split.resize(declared - 1);
    split.push_back(fmt::format("{}", fmt::join(rest, " ")));
  }
  Json args = Json::object();
  for (std::size_t i = 0; i < split.size(); ++i) args[prompt.arguments[i].name] = split[i];
  std::vector<std::string> missing;
  for (std::size_t i = split.size(); i < declared; ++i)
    if (prompt.arguments[i].required) missing.push_back(prompt.arguments[i].name);
  if (missing.empty()) return args;
  std::string usage = fmt::format("{} {}", command, mcp_prompt_usage_words(prompt));
  std::vector<std::string> explained;
  for (const OfferedPromptArgument& a : prompt.arguments)
    if (!a.description.empty()) explained.push_back(fmt::format("{}: {}", ascii_upper(a.name), a.description));
  if (!explained.empty()) usage += fmt::format(" ({})", fmt::join(explained, "; "));
  return fmt::format("{} needs {}: {}", command, fmt::join(missing, " and "), trim_white_space(usage));
}

PromptTexts mcp_prompt_messages_text(const std::vector<Json>& contents) {
  PromptTexts out;
  auto field = [](const Json& o, const char* k) {
    const std::string* s = json::string_at(o, k);
    return s ? *s : std::string();
  };
  for (const Json& item : contents) {
    if (!item.is_object()) continue;
    const std::string type = field(item, "type");
    if (type == "text") out.texts.push_back(field(item, "text"));
    else if (type == "resource_link") out.texts.push_back(fmt::format("(a link: {}, {})", field(item, "name"), field(item, "uri")));
    else if (type == "image") out.left_out.push_back(fmt::format("a picture ({})", field(item, "mimeType")));
    else if (type == "audio") out.left_out.push_back(fmt::format("a sound ({})", field(item, "mimeType")));
    else if (type == "resource")
      if (const Json* r = json::member_at(item, "resource"); r && r->is_object()) {
        if (json::string_at(*r, "text")) out.texts.push_back(fmt::format("({}:)\n{}", field(*r, "uri"), field(*r, "text")));
        else out.left_out.push_back(fmt::format("the file {}", field(*r, "uri")));
      }
  }
  return out;
}

std::vector<Json> mcp_prompt_contents(const Json& answer) {
  std::vector<Json> contents;
  const Json* messages = answer.is_object() ? json::member_at(answer, "messages") : nullptr;
  if (!messages || !messages->is_array()) return contents;
  for (const Json& m : *messages) {
    const Json* c = m.is_object() ? json::member_at(m, "content") : nullptr;
    if (!c) continue;
    // One content object per message; a list of them is taken item by item.
    if (c->is_array())
      for (const Json& item : *c) contents.push_back(item);
    else
      contents.push_back(*c);
  }
  return contents;
}

}  // namespace tovrin::agent::mcp
