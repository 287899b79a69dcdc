// Message text.
#include "cli/agent/turn/shaped_text.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace tovrin::agent {

std::optional<std::string> content_part_text(const json::Json& part) {
  const std::string* type = part.is_object() ? json::string_at(part, "type") : nullptr;
  if (!type) return std::nullopt;
  if (*type == "image_url") return std::string("[the picture]");
  if (*type != "text") return std::nullopt;
  const std::string* text = json::string_at(part, "text");
  if (!text) return std::nullopt;
  return *text;
}

std::string message_content_text(const json::Json& content) {
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return "";
  std::string out;
  bool first = true;
  for (const json::Json& part : content) {
    auto text = content_part_text(part);
    if (!text) continue;
    if (!first) out += "\n";
    out += *text;
    first = false;
  }
  return out;
}

std::string room_text_cut(std::string_view text) {
  constexpr std::size_t kChars = 2000;
  std::string kept = first_chars(text, kChars);
  if (kept.size() == text.size()) return kept;
  std::size_t more = 0;
  for (std::size_t i = kept.size(); i < text.size(); ++more) (void)decode_utf8_at(text, i);
  return fmt::format("{} (and {} more characters)", kept, more);
}

namespace {

const std::string* text_member(const json::Json& object, std::string_view key) {
  return object.is_object() ? json::string_at(object, key) : nullptr;
}

void transcript_entry(const json::Json& m, std::vector<std::string>& entries) {
  const std::string* role = text_member(m, "role");
  if (!role) return;
  const json::Json* content = json::member_at(m, "content");
  const std::string text = content ? message_content_text(*content) : std::string();
  if (*role == "assistant") {
    if (!trim_white_space(text).empty()) entries.push_back("[The agent]: " + room_text_cut(text));
    if (const json::Json* calls = json::member_at(m, "tool_calls"); calls && calls->is_array())
      for (const json::Json& call : *calls) {
        const json::Json* function = call.is_object() ? json::member_at(call, "function") : nullptr;
        const std::string* name = function ? text_member(*function, "name") : nullptr;
        const std::string* arguments = function ? text_member(*function, "arguments") : nullptr;
        entries.push_back(fmt::format("[The agent called {}]: {}", name ? *name : std::string(),
                                      room_text_cut(arguments ? *arguments : std::string())));
      }
  } else if (*role == "user") {
    entries.push_back("[The person]: " + room_text_cut(text));
  } else if (*role == "tool") {
    const std::string* name = text_member(m, "name");
    entries.push_back(fmt::format("[{} gave back]: {}", name ? *name : std::string("the tool"), room_text_cut(text)));
  }
}

}  // namespace

std::string sprout_transcript_text(std::span<const json::Json> messages) {
  std::vector<std::string> entries;
  for (const json::Json& m : messages) transcript_entry(m, entries);
  std::string out;
  for (std::size_t i = 0; i < entries.size(); ++i) out += (i ? "\n\n" : "") + entries[i];
  return out;
}

}  // namespace tovrin::agent
