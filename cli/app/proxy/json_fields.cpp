#include "cli/app/proxy/json_fields.hpp"

#include <variant>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/agent/tools/repair.hpp"

namespace tovrin::app::proxy {

const nlohmann::json* field_of(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  if (it == value.end() || it->is_null()) return nullptr;
  return &*it;
}

const nlohmann::json& field_or_null(const nlohmann::json& value, std::string_view key) {
  static const nlohmann::json kNull;
  const nlohmann::json* field = json::member_at(value, key);
  return field ? *field : kNull;
}

std::string string_field(const nlohmann::json& value, std::string_view key) {
  const nlohmann::json* field = field_of(value, key);
  return field && field->is_string() ? field->get<std::string>() : std::string();
}

std::string quoted_text(std::string_view raw) {
  const std::string text = to_valid_utf8(raw);
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t c = decode_utf8_at(text, pos);
    switch (c) {
      case U'"': out += "\\\""; continue;
      case U'\\': out += "\\\\"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\r': out += "\\r"; continue;
      default: break;
    }
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) out += fmt::format("\\u{:04x}", std::uint32_t(c));
    else out.append(text, start, pos - start);
  }
  out += '"';
  return out;
}

std::string quoted_type(const nlohmann::json& value) { return quoted_text(string_field(value, "type")); }

std::string json_text(const nlohmann::json& value) { return json::dump_compact(value); }

nlohmann::json json_field_or(const nlohmann::json& value, std::string_view key, nlohmann::json fallback) {
  const nlohmann::json* field = field_of(value, key);
  return field ? *field : std::move(fallback);
}

std::optional<nlohmann::json> arguments_object(std::string_view arguments) {
  auto repaired = tools::repair_json_arguments(arguments);
  auto* object = std::get_if<tools::RepairedJson>(&repaired);
  if (!object || !object->object.is_object()) return std::nullopt;
  return std::move(object->object);
}

}  // namespace tovrin::app::proxy
