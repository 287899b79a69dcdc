// Small readers of request JSON shared by the proxy's conversions: a field
// that is there (null counts as absent), a string field, a value as JSON text,
// a tool call's arguments as an object.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tovrin::app::proxy {

/// The object's field when `value` is an object holding `key` with a value
/// other than null; else nullptr.
const nlohmann::json* field_of(const nlohmann::json& value, std::string_view key);

/// The object's field, or a null value when `value` is not an object or has no
/// such key; for chains of readers (`field_or_null(field_or_null(v, "a"), "b")`).
const nlohmann::json& field_or_null(const nlohmann::json& value, std::string_view key);

/// The field when it is a string, else "".
std::string string_field(const nlohmann::json& value, std::string_view key);

/// A text in double quotes for a refusal's words: a double quote or backslash
/// gets a backslash before it, tab, line feed and carriage return read \t, \n
/// and \r, any other control character (C0, DEL, C1) \u and its four hex digits.
std::string quoted_text(std::string_view text);

/// The field's "type" as `quoted_text`, `""` when missing or not a string.
std::string quoted_type(const nlohmann::json& value);

/// The value as compact JSON text (a string in double quotes, escaped).
std::string json_text(const nlohmann::json& value);

/// A copy of the object's field when present and not null, else `fallback`.
nlohmann::json json_field_or(const nlohmann::json& value, std::string_view key, nlohmann::json fallback);

/// A tool call's arguments as a JSON object, mended where the model wrote them
/// badly; nothing when no object can be made of them.
std::optional<nlohmann::json> arguments_object(std::string_view arguments);

}  // namespace tovrin::app::proxy
