#include "cli/app/proxy/json_fields.hpp"

#include <variant>

#include "base/json.hpp"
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

std::string quoted_type(const nlohmann::json& value) { return json_text(string_field(value, "type")); }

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
