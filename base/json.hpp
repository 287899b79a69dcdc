// JSON at the edge: a strict parse (no duplicate keys, clear positions), a typed
// reading layer for records with serde-like error words, and writers that never
// throw. nlohmann::json underneath.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/json_instances.hpp"

namespace tovrin::json {

using Json = nlohmann::json;                // objects keep their keys in byte order
using OrderedJson = nlohmann::ordered_json;  // objects keep their keys in insertion order

/// Objects and arrays nested deeper than this are refused by the parse.
inline constexpr std::size_t kMaxDepth = 512;

/// What the parse does with a key its object holds already.
enum class RepeatedKey {
  refuse,     // "duplicate field `x`": state files and records
  keep_last,  // the later value stands, as most JSON readers do: texts others write
  mark,       // the key's value becomes the repeated-key mark: records that skip the keys
              // they don't name refuse a repeated key only where they read it
};

/// Whether `value` is the mark a `RepeatedKey::mark` parse leaves for a key given
/// more than once (a binary value, which no JSON text gives).
bool is_repeated_mark(const Json& value);

/// Parses one JSON text strictly: a repeated key in any object gives
/// "duplicate field `x`" (or keeps the later value); invalid JSON or anything
/// after the value gives "invalid JSON at line L, column C: …"; nesting past
/// kMaxDepth is refused ("invalid JSON: nested deeper than 512 levels"), so no
/// value read from outside is ever deep enough to exhaust a stack when it is
/// copied, compared or written. Every JSON text from outside is read here.
/// Never throws. Pure; any thread.
Result<Json> parse_strict(std::string_view text, RepeatedKey repeated = RepeatedKey::refuse);
/// The same, keeping the objects' keys in the order of the text.
Result<OrderedJson> parse_strict_ordered(std::string_view text, RepeatedKey repeated = RepeatedKey::refuse);
/// The text's value with repeated keys allowed, or nothing when it isn't JSON
/// (or is nested too deep): for texts whose errors nobody reads.
std::optional<Json> parse_or_none(std::string_view text);

/// One line, no spaces, keys in the object's order (byte order for Json).
/// Invalid UTF-8 in strings is written as U+FFFD; never throws.
std::string dump_compact(const Json& value);
std::string dump_compact(const OrderedJson& value);
/// `text` as it stands between a JSON string's quotes (escaped as dump_compact
/// writes it, invalid UTF-8 as U+FFFD): for putting it into JSON text.
std::string string_inside(std::string_view text);
/// A JSON text with DEL and the C1 controls (U+007F to U+009F), which JSON
/// lets stand as they are in a string, written as \u escapes: the same value,
/// and nothing a terminal would act on. Other bytes are kept as they are.
std::string escape_del_and_c1(std::string_view json_text);
/// Indented by two spaces, no final line end; otherwise as dump_compact.
std::string dump_pretty(const Json& value);
std::string dump_pretty(const OrderedJson& value);

/// Every string of the value, and every object key, cleaned with
/// outside_line (base/text.hpp): for documents from outside whose texts reach
/// a terminal. Keys that clean to the same text keep the later value.
void clean_outside_strings(Json& value);

/// The string at `key` of an object; null when `object` is not an object or
/// the value is missing or not a string.
const std::string* string_at(const Json& object, std::string_view key);
/// The value at `key` of an object; null when `object` is not an object or
/// the key is missing.
const Json* member_at(const Json& object, std::string_view key);

/// What a value is, in the words of type errors: "null", "boolean `true`",
/// "integer `5`", "floating point `1.5`", "string \"5\"", "sequence", "map".
std::string describe(const Json& value);
/// "invalid type: {describe(value)}, expected {expected}".
Error invalid_type(const Json& value, std::string_view expected);
/// "invalid value: {describe(value)}, expected {expected}" (right type, wrong value).
Error invalid_value(const Json& value, std::string_view expected);

/// A place in a text: line and column, both counted from 1 (columns in
/// characters).
struct TextPosition {
  std::size_t line = 1;
  std::size_t column = 1;
};

/// Where in `text` the reader's `error` points: the value a type or value error
/// names ("field `a.b[1]`"), the key an unknown-field error names, the closing
/// brace of the object a missing field is missing from, the first repeated
/// key. nullopt for other errors, or when the text doesn't lead there.
std::optional<TextPosition> error_position(std::string_view text, const Error& error);
/// The error with an outer "line L, column C" context line where
/// error_position finds one; a parse error, which has its position already,
/// is returned as it is.
Error with_position(Error error, std::string_view text);

class ObjectReader;

/// How a type is read from JSON. Specialised below for bool, std::string,
/// integers, double, Json, std::vector<T>, std::map<std::string, T>, and every
/// record type with `static Result<T> from_json(const ObjectReader&)`.
/// `from(value, path)`: path names the value for error context ("" at the top).
template <class T>
struct Read;

/// Reads `value` as T; a failure carries the path's context line when the path
/// is not empty.
template <class T>
Result<T> read(const Json& value, const std::string& path = {}) {
  return Read<T>::from(value, path);
}

/// A view of one JSON object for reading a record's fields. Holds a pointer to
/// the object: the Json must outlive the reader. Errors read:
///   missing:  "missing field `x`"          (context "in `path`" when nested)
///   unknown:  "unknown field `x`"          (context "in `path`" when nested)
///   type:     "invalid type: …, expected …" (context "field `path.x`")
///   range:    "invalid value: integer `300`, expected u8" (context "field `path.x`")
class ObjectReader {
 public:
  /// A reader over `value`, which must be an object ("invalid type: …,
  /// expected a map" otherwise). `path` names it in errors; "" for the top.
  static Result<ObjectReader> open(const Json& value, std::string path = {});

  /// The field's value read as T; absent gives "missing field `key`". A null
  /// is read as T (and refused unless T accepts null).
  template <class T>
  Result<T> required(std::string_view key) const {
    const Json* v = find(key);
    if (!v) return std::unexpected(missing(key));
    if (is_repeated_mark(*v)) return std::unexpected(repeated(key));
    return read<T>(*v, child_path(key));
  }

  /// The field's value read as T, or nullopt when it is absent or null.
  template <class T>
  Result<std::optional<T>> optional(std::string_view key) const {
    const Json* v = find(key);
    if (!v || v->is_null()) return std::optional<T>();
    if (is_repeated_mark(*v)) return std::unexpected(repeated(key));
    auto r = read<T>(*v, child_path(key));
    if (!r) return std::unexpected(std::move(r).error());
    return std::optional<T>(std::move(*r));
  }

  /// The field's value read as T, or `fallback` when it is absent or null.
  template <class T>
  Result<T> or_default(std::string_view key, T fallback) const {
    auto r = optional<T>(key);
    if (!r) return std::unexpected(std::move(r).error());
    return r->has_value() ? std::move(**r) : std::move(fallback);
  }

  /// The field read as T into `out` when it came; an absent one leaves `out` as it
  /// is. A record read this way names a missing key only after every value that
  /// came has read (`all_came`), so a value of the wrong type is told first.
  template <class T>
  Status read_if_came(std::string_view key, T& out) const {
    if (!has(key)) return {};
    auto r = required<T>(key);
    if (!r) return std::unexpected(std::move(r).error());
    out = std::move(*r);
    return {};
  }

  /// "missing field `key`" for the first of `keys` (the record's order) that did
  /// not come.
  Status all_came(std::initializer_list<std::string_view> keys) const;

  /// A reader for a nested object field (required).
  Result<ObjectReader> object(std::string_view key) const;

  /// Refuses the first key (in the object's order) that is not in `known`:
  /// "unknown field `x`".
  Status deny_unknown(std::initializer_list<std::string_view> known) const;

  /// The raw value of a field, or nullptr when absent.
  const Json* find(std::string_view key) const;
  /// The raw value of a field that must be there once: "missing field `key`", or
  /// "duplicate field `key`" for the repeated-key mark.
  Result<const Json*> named(std::string_view key) const;
  bool has(std::string_view key) const { return find(key) != nullptr; }
  const Json& value() const { return *object_; }
  const std::string& path() const { return path_; }
  /// The path of a field of this object ("limits.max", or "max" at the top).
  std::string child_path(std::string_view key) const;

 private:
  ObjectReader(const Json* object, std::string path) : object_(object), path_(std::move(path)) {}
  Error missing(std::string_view key) const;
  Error repeated(std::string_view key) const;

  const Json* object_;
  std::string path_;
};

/// Adds the "field `path`" context line to a type or value error of a leaf.
Error at_field(Error e, const std::string& path);

namespace detail {

template <class T>
constexpr const char* integer_name() {
  if constexpr (std::is_unsigned_v<T>) {
    if constexpr (sizeof(T) == 1) return "u8";
    else if constexpr (sizeof(T) == 2) return "u16";
    else if constexpr (sizeof(T) == 4) return "u32";
    else return "u64";
  } else {
    if constexpr (sizeof(T) == 1) return "i8";
    else if constexpr (sizeof(T) == 2) return "i16";
    else if constexpr (sizeof(T) == 4) return "i32";
    else return "i64";
  }
}

template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                  !std::same_as<T, char8_t> && !std::same_as<T, char16_t> && !std::same_as<T, char32_t> &&
                  !std::same_as<T, wchar_t>;

template <class T>
concept Record = requires(const ObjectReader& r) {
  { T::from_json(r) } -> std::same_as<Result<T>>;
};

}  // namespace detail

template <>
struct Read<bool> {
  static Result<bool> from(const Json& v, const std::string& path) {
    if (!v.is_boolean()) return std::unexpected(at_field(invalid_type(v, "a boolean"), path));
    return v.get<bool>();
  }
};

template <>
struct Read<std::string> {
  static Result<std::string> from(const Json& v, const std::string& path) {
    if (!v.is_string()) return std::unexpected(at_field(invalid_type(v, "a string"), path));
    return v.get_ref<const std::string&>();
  }
};

template <>
struct Read<double> {
  // Integers are read as doubles too, as a number field may be written "5".
  static Result<double> from(const Json& v, const std::string& path) {
    if (!v.is_number()) return std::unexpected(at_field(invalid_type(v, "f64"), path));
    return v.get<double>();
  }
};

template <>
struct Read<Json> {
  static Result<Json> from(const Json& v, const std::string&) { return v; }
};

template <detail::Integer T>
struct Read<T> {
  static Result<T> from(const Json& v, const std::string& path) {
    constexpr const char* name = detail::integer_name<T>();
    if (v.is_number_unsigned()) {
      const auto x = v.get<std::uint64_t>();
      if (x > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return std::unexpected(at_field(invalid_value(v, name), path));
      return static_cast<T>(x);
    }
    if (v.is_number_integer()) {
      // Values built in code may hold a non-negative number as signed.
      const auto x = v.get<std::int64_t>();
      const bool fits = std::is_unsigned_v<T>
                            ? x >= 0 && static_cast<std::uint64_t>(x) <= std::numeric_limits<T>::max()
                            : x >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
                                  x <= static_cast<std::int64_t>(std::numeric_limits<T>::max());
      if (!fits) return std::unexpected(at_field(invalid_value(v, name), path));
      return static_cast<T>(x);
    }
    return std::unexpected(at_field(invalid_type(v, name), path));
  }
};

template <class T>
struct Read<std::vector<T>> {
  static Result<std::vector<T>> from(const Json& v, const std::string& path) {
    if (!v.is_array()) return std::unexpected(at_field(invalid_type(v, "a sequence"), path));
    std::vector<T> out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      auto item = read<T>(v[i], path + "[" + std::to_string(i) + "]");
      if (!item) return std::unexpected(std::move(item).error());
      out.push_back(std::move(*item));
    }
    return out;
  }
};

template <class T>
struct Read<std::map<std::string, T>> {
  static Result<std::map<std::string, T>> from(const Json& v, const std::string& path) {
    if (!v.is_object()) return std::unexpected(at_field(invalid_type(v, "a map"), path));
    std::map<std::string, T> out;
    for (const auto& [key, item] : v.items()) {
      auto r = read<T>(item, path.empty() ? key : path + "." + key);
      if (!r) return std::unexpected(std::move(r).error());
      out.emplace(key, std::move(*r));
    }
    return out;
  }
};

template <detail::Record T>
struct Read<T> {
  static Result<T> from(const Json& v, const std::string& path) {
    auto reader = ObjectReader::open(v, path);
    if (!reader) return std::unexpected(std::move(reader).error());
    return T::from_json(*reader);
  }
};

}  // namespace tovrin::json
