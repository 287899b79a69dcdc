// Message text.
#include "cli/agent/turn/shaped_text.hpp"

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

std::string content_text(const json::Json& content) {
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

}  // namespace tovrin::agent
