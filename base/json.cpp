// The strict JSON parse (a SAX builder that refuses repeated keys), the
// never-throwing writers, and the record reader's error words.
#include "base/json.hpp"
#include "base/json_whole.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <deque>

#include <fmt/format.h>

#include "base/text.hpp"

namespace tovrin::json {

namespace {

// Builds the document from parser events, refusing a key that its object
// already holds and nesting past kMaxDepth. Open containers are kept as
// pointers: a parent never grows while its child is open, so they stay valid.
template <class J>
class StrictBuilder {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  bool null() { return put(J(nullptr)); }
  bool boolean(bool v) { return put(J(v)); }
  bool number_integer(number_integer_t v) { return put(J(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(J(v)); }
  bool number_float(number_float_t v, const string_t& written) {
    // A whole number written without sign, fraction or exponent that is too
    // large for 64 bits: kept as the largest one, when the reader asks so.
    if (saturate_whole_ && !written.empty() &&
        std::all_of(written.begin(), written.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return put(J(std::numeric_limits<number_unsigned_t>::max()));
    return put(J(v));
  }
  bool string(string_t& v) { return put(J(std::move(v))); }
  bool binary(binary_t& v) { return put(J::binary(std::move(v))); }
  bool start_object(std::size_t) { return open(J::object()); }
  bool start_array(std::size_t) { return open(J::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  StrictBuilder(RepeatedKey repeated, bool saturate_whole) : repeated_(repeated), saturate_whole_(saturate_whole) {}

  bool key(string_t& k) {
    J& object = *open_.back();
    if (repeated_ != RepeatedKey::keep_last && object.contains(k)) {
      if (repeated_ == RepeatedKey::refuse) {
        error_ = fmt::format("duplicate field `{}`", to_valid_utf8(k));
        return false;
      }
      // The value is still parsed (into a slot of its own, which stays put while
      // its containers fill) and then dropped; the key holds the mark.
      object[std::move(k)] = J::binary({});
      slot_ = &dropped_.emplace_back();
      return true;
    }
    slot_ = &object[std::move(k)];
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = clean_parse_error(ex.what());
    return false;
  }

  J& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  J* put(J&& value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    J& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    *slot_ = std::move(value);
    return slot_;
  }
  bool open(J&& container) {
    if (open_.size() >= kMaxDepth) {
      error_ = fmt::format("invalid JSON: nested deeper than {} levels", kMaxDepth);
      return false;
    }
    open_.push_back(put(std::move(container)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  // nlohmann's words are "[json.exception.parse_error.101] parse error at line
  // 1, column 5: syntax error …"; keep the position and the description.
  static std::string clean_parse_error(std::string_view what) {
    if (auto at = what.find("] "); at != std::string_view::npos) what.remove_prefix(at + 2);
    constexpr std::string_view kPrefix = "parse error ";
    if (what.starts_with(kPrefix)) what.remove_prefix(kPrefix.size());
    // Something after the one whole value: said in those words, at its place.
    constexpr std::string_view kEnd = "; expected end of input";
    if (what.ends_with(kEnd))
      if (const auto colon = what.find(": "); colon != std::string_view::npos)
        return "invalid JSON " + to_valid_utf8(what.substr(0, colon)) + ": trailing characters";
    return "invalid JSON " + to_valid_utf8(what);
  }

  RepeatedKey repeated_;
  bool saturate_whole_;
  std::deque<J> dropped_;  // the values of repeated keys under RepeatedKey::mark
  J root_;
  std::vector<J*> open_;
  J* slot_ = nullptr;
  std::string error_;
};

template <class J>
Result<J> parse_with(std::string_view text, RepeatedKey repeated, bool saturate_whole = false) {
  try {
    StrictBuilder<J> builder(repeated, saturate_whole);
    const bool ok = J::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
    if (!ok) return fail(builder.error().empty() ? std::string("invalid JSON") : builder.error());
    return std::move(builder.root());
  } catch (const std::exception& e) {
    return fail(fmt::format("invalid JSON: {}", e.what()));
  }
}

template <class J>
std::string dump_with(const J& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
}

}  // namespace

Result<Json> parse_strict(std::string_view text, RepeatedKey repeated) { return parse_with<Json>(text, repeated); }
Result<OrderedJson> parse_strict_ordered(std::string_view text, RepeatedKey repeated) {
  return parse_with<OrderedJson>(text, repeated);
}
Result<Json> parse_strict_whole_saturated(std::string_view text, RepeatedKey repeated) {
  return parse_with<Json>(text, repeated, true);
}

std::optional<Json> parse_or_none(std::string_view text) {
  Result<Json> parsed = parse_with<Json>(text, RepeatedKey::keep_last);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::string dump_compact(const Json& value) { return dump_with(value, -1); }
std::string dump_compact(const OrderedJson& value) { return dump_with(value, -1); }
std::string dump_pretty(const Json& value) { return dump_with(value, 2); }

std::string string_inside(std::string_view text) {
  std::string quoted = dump_compact(Json(std::string(text)));
  return quoted.substr(1, quoted.size() - 2);
}
std::string dump_pretty(const OrderedJson& value) { return dump_with(value, 2); }

std::string escape_del_and_c1(std::string_view json_text) {
  std::string out;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < json_text.size(); ++i) {
    const auto c = static_cast<unsigned char>(json_text[i]);
    unsigned code = 0;
    std::size_t length = 0;
    if (c == 0x7f) {
      code = c, length = 1;
    } else if (c == 0xc2 && i + 1 < json_text.size()) {
      // 0xC2 only ever leads a character: U+0080 to U+009F are C2 80 to C2 9F.
      const auto next = static_cast<unsigned char>(json_text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) code = next, length = 2;
    }
    if (length == 0) continue;
    out.append(json_text, kept, i - kept);
    out += fmt::format("\\u{:04x}", code);
    i += length - 1;
    kept = i + 1;
  }
  if (kept == 0) return std::string(json_text);
  out.append(json_text, kept);
  return out;
}

void clean_outside_strings(Json& value) {
  if (value.is_string()) {
    std::string& text = value.get_ref<std::string&>();
    if (has_control_characters(text) || to_valid_utf8(text) != text) text = outside_line(text);
  } else if (value.is_array()) {
    for (Json& item : value) clean_outside_strings(item);
  } else if (value.is_object()) {
    Json cleaned = Json::object();
    for (auto& [key, item] : value.items()) {
      clean_outside_strings(item);
      cleaned[outside_line(key)] = std::move(item);
    }
    value = std::move(cleaned);
  }
}

const std::string* string_at(const Json& object, std::string_view key) {
  const Json* value = member_at(object, key);
  return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

const Json* member_at(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_float: {
      // Written with a point, so 100.0 doesn't read as an integer.
      const double d = value.get<double>();
      std::string number = shortest_decimal(d);
      if (std::isfinite(d) && number.find('.') == std::string::npos) number += ".0";
      return fmt::format("floating point `{}`", number);
    }
    case Json::value_t::string: return "string " + dump_compact(value);
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "bytes";
    case Json::value_t::discarded: break;
  }
  return "nothing";
}

Error invalid_type(const Json& value, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}", describe(value), expected));
}

Error invalid_value(const Json& value, std::string_view expected) {
  return Error(fmt::format("invalid value: {}, expected {}", describe(value), expected));
}

Error at_field(Error e, const std::string& path) {
  if (!path.empty()) e.context(fmt::format("field `{}`", path));
  return e;
}

// ---- ObjectReader ----

Result<ObjectReader> ObjectReader::open(const Json& value, std::string path) {
  if (!value.is_object()) return std::unexpected(at_field(invalid_type(value, "a map"), path));
  return ObjectReader(&value, std::move(path));
}

const Json* ObjectReader::find(std::string_view key) const {
  auto it = object_->find(key);
  return it == object_->end() ? nullptr : &*it;
}

std::string ObjectReader::child_path(std::string_view key) const {
  return path_.empty() ? std::string(key) : fmt::format("{}.{}", path_, key);
}

bool is_repeated_mark(const Json& value) { return value.is_binary(); }

Result<const Json*> ObjectReader::named(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return std::unexpected(missing(key));
  if (is_repeated_mark(*v)) return std::unexpected(repeated(key));
  return v;
}

Error ObjectReader::repeated(std::string_view key) const {
  Error e(fmt::format("duplicate field `{}`", key));
  if (!path_.empty()) e.context(fmt::format("in `{}`", path_));
  return e;
}

Error ObjectReader::missing(std::string_view key) const {
  Error e(fmt::format("missing field `{}`", key));
  if (!path_.empty()) e.context(fmt::format("in `{}`", path_));
  return e;
}

Result<ObjectReader> ObjectReader::object(std::string_view key) const {
  const Json* v = TOVRIN_TRY(named(key));
  return open(*v, child_path(key));
}

Status ObjectReader::all_came(std::initializer_list<std::string_view> keys) const {
  for (std::string_view key : keys)
    if (!has(key)) return std::unexpected(missing(key));
  return {};
}

Status ObjectReader::deny_unknown(std::initializer_list<std::string_view> known) const {
  for (const auto& [key, _] : object_->items()) {
    bool listed = false;
    for (std::string_view k : known) listed |= (k == key);
    if (listed) continue;
    Error e(fmt::format("unknown field `{}`", key));
    if (!path_.empty()) e.context(fmt::format("in `{}`", path_));
    return std::unexpected(std::move(e));
  }
  return {};
}

}  // namespace tovrin::json
