#include "cli/app/proxy/chat_messages.hpp"

#include "cli/app/proxy/json_fields.hpp"

namespace tovrin::app::proxy {

nlohmann::json parts_to_content(nlohmann::json parts) {
  for (const auto& part : parts)
    if (string_field(part, "type") != "text") return parts;
  std::string text;
  bool first = true;
  for (const auto& part : parts) {
    if (!first) text += '\n';
    first = false;
    text += string_field(part, "text");
  }
  return text;
}

void add_system_text(nlohmann::json& messages, std::string text) {
  if (text.empty()) return;
  if (!messages.is_array() || messages.empty()) {
    if (!messages.is_array()) messages = nlohmann::json::array();
    messages.push_back({{"role", "system"}, {"content", std::move(text)}});
    return;
  }
  auto& last = messages.back();
  const std::string role = string_field(last, "role");
  if (role != "system" && role != "user") {
    messages.push_back({{"role", "user"}, {"content", std::move(text)}});
    return;
  }
  auto it = last.find("content");
  if (it != last.end() && it->is_string()) {
    *it = it->get<std::string>() + "\n\n" + text;
  } else if (it != last.end() && it->is_array()) {
    it->push_back({{"type", "text"}, {"text", std::move(text)}});
  } else {
    last["content"] = std::move(text);
  }
}

void drop_earlier_reasoning(nlohmann::json& messages, std::optional<std::size_t> upto) {
  if (!upto || !messages.is_array()) return;
  const std::size_t n = std::min(*upto, messages.size());
  for (std::size_t i = 0; i < n; ++i)
    if (messages[i].is_object()) messages[i].erase("reasoning_content");
}

}  // namespace tovrin::app::proxy
