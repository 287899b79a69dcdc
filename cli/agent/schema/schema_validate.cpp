// The JSON Schema validator: one value against one schema, every failure a
// sentence for the model that names the place, what the schema asks and what
// the answer has.
#include <cmath>
#include <limits>
#include <map>

#include <re2/re2.h>
#include <utf8proc.h>

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/agent/schema/answer_schema.hpp"

namespace tovrin::agent {
namespace {

constexpr std::uint32_t kMaxRefDepth = 64;

using Failures = std::vector<std::string>;

std::string where(const std::string& path) { return path.empty() ? "the answer" : "`" + path + "`"; }

bool plain_name(std::string_view key) {
  if (key.empty() || (key.front() >= '0' && key.front() <= '9')) return false;
  std::size_t i = 0;
  while (i < key.size()) {
    const char32_t ch = decode_utf8_at(key, i);
    if (ch != '-' && ch != '_' && !char_is_letter_or_number(ch)) return false;
  }
  return true;
}

std::string member_path(const std::string& path, const std::string& key) {
  if (plain_name(key)) return path.empty() ? key : path + "." + key;
  return fmt::format("{}[{}]", path, json::dump_compact(json::Json(key)));
}

std::string type_name(const json::Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "boolean";
  if (v.is_number_integer()) return "integer";
  if (v.is_number_float()) {
    const double d = v.get<double>();
    return std::isfinite(d) && d == std::floor(d) ? "integer" : "number";
  }
  if (v.is_string()) return "string";
  if (v.is_array()) return "array";
  return "object";
}

std::string number_text(const json::Json& v) { return json::dump_compact(v); }

// "a, b or c".
std::string either(const std::vector<std::string>& items) {
  if (items.empty()) return {};
  std::string out;
  for (std::size_t i = 0; i + 1 < items.size(); ++i) out += (i ? ", " : "") + items[i];
  return items.size() == 1 ? items[0] : out + " or " + items.back();
}

// A non-negative whole number written without fraction or exponent.
std::optional<std::uint64_t> count_value(const json::Json* v) {
  if (!v || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  const std::int64_t n = v->get<std::int64_t>();
  return n < 0 ? std::nullopt : std::optional<std::uint64_t>(std::uint64_t(n));
}

// A count keyword's value (minItems, maxContains, minProperties …): a
// non-negative integer, which includes a whole number written 2.0 or 2e0;
// `text` is the number as JSON writes it, for the count phrase.
struct CountKeyword {
  std::uint64_t n = 0;
  std::string text;
};
std::optional<CountKeyword> count_keyword(const json::Json* v) {
  if (std::optional<std::uint64_t> n = count_value(v)) return CountKeyword{*n, std::to_string(*n)};
  if (!v || !v->is_number_float()) return std::nullopt;
  const double d = v->get<double>();
  if (!std::isfinite(d) || d < 0 || d != std::floor(d)) return std::nullopt;
  const std::uint64_t n = d >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max() : std::uint64_t(d);
  return CountKeyword{n, json::dump_compact(*v)};
}

// A count keyword written with a fraction or an exponent (2.0, 2e0) keeps
// the number as JSON writes it.
std::string count_phrase(const CountKeyword& c, std::string_view singular, std::string_view plural) {
  if (c.n == 1 || c.text == std::to_string(c.n)) return count_words(c.n, singular, plural);
  return fmt::format("{} {}", c.text, plural);
}

bool both_integers(const json::Json& a, const json::Json& b) { return a.is_number_integer() && b.is_number_integer(); }

// Compares two numbers: exactly when both are integers, else as doubles.
int compare_numbers(const json::Json& a, const json::Json& b) {
  if (both_integers(a, b)) {
    if (a.is_number_unsigned() || b.is_number_unsigned()) {
      const bool a_neg = !a.is_number_unsigned() && a.get<std::int64_t>() < 0;
      const bool b_neg = !b.is_number_unsigned() && b.get<std::int64_t>() < 0;
      if (a_neg != b_neg) return a_neg ? -1 : 1;
      if (a_neg) {
        const auto x = a.get<std::int64_t>(), y = b.get<std::int64_t>();
        return x < y ? -1 : x > y ? 1 : 0;
      }
      const auto x = a.get<std::uint64_t>(), y = b.get<std::uint64_t>();
      return x < y ? -1 : x > y ? 1 : 0;
    }
    const auto x = a.get<std::int64_t>(), y = b.get<std::int64_t>();
    return x < y ? -1 : x > y ? 1 : 0;
  }
  const double x = a.get<double>(), y = b.get<double>();
  return x < y ? -1 : x > y ? 1 : 0;
}

bool fits_i64(const json::Json& v) {
  return v.is_number_integer() &&
         (!v.is_number_unsigned() || v.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()));
}

bool is_multiple(const json::Json& value, const json::Json& d) {
  if (fits_i64(value) && fits_i64(d) && d.get<std::int64_t>() != 0) {
    const std::int64_t div = d.get<std::int64_t>();
    return div == -1 || value.get<std::int64_t>() % div == 0;
  }
  const double dv = d.get<double>();
  if (dv == 0) return true;
  const double q = value.get<double>() / dv;
  return std::fabs(q - std::round(q)) <= 1e-9 * std::max(std::fabs(q), 1.0);
}

void number_keywords(const json::Json& value, const json::Json& schema, const std::string& path, Failures& out) {
  const std::string w = where(path);
  struct Bound {
    std::string_view key;
    std::string_view words;
    bool (*fails)(int);
  };
  static constexpr Bound kBounds[] = {
      {"minimum", "at least", [](int c) { return c < 0; }},
      {"maximum", "at most", [](int c) { return c > 0; }},
      {"exclusiveMinimum", "more than", [](int c) { return c <= 0; }},
      {"exclusiveMaximum", "less than", [](int c) { return c >= 0; }},
  };
  for (const Bound& b : kBounds) {
    const json::Json* m = json::member_at(schema, b.key);
    if (m && m->is_number() && b.fails(compare_numbers(value, *m)))
      out.push_back(fmt::format("{} should be {} {}, and is {}", w, b.words, number_text(*m), number_text(value)));
  }
  if (const json::Json* d = json::member_at(schema, "multipleOf"); d && d->is_number() && !is_multiple(value, *d))
    out.push_back(fmt::format("{} should be a multiple of {}, and is {}", w, number_text(*d), number_text(value)));
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) (void)decode_utf8_at(text, i);
  return n;
}

bool pattern_finds(const SchemaPatterns& patterns, const std::string& pattern, const std::string& text, bool& known) {
  auto it = patterns.find(pattern);
  known = it != patterns.end();
  return known && RE2::PartialMatch(text, *it->second);
}

void string_keywords(ValidationContext& c, const std::string& text, const json::Json& schema, const std::string& path,
                     Failures& out) {
  const std::string w = where(path);
  const std::size_t length = char_count(text);
  if (auto n = count_value(json::member_at(schema, "minLength")); n && length < *n)
    out.push_back(fmt::format("{} should be at least {} long, and is {}", w,
                              count_words(*n, "character", "characters"), length));
  if (auto n = count_value(json::member_at(schema, "maxLength")); n && length > *n)
    out.push_back(fmt::format("{} should be at most {} long, and is {}", w,
                              count_words(*n, "character", "characters"), length));
  if (const std::string* pattern = json::string_at(schema, "pattern")) {
    bool known = false;
    if (!pattern_finds(c.patterns, *pattern, text, known) && known)
      out.push_back(fmt::format("{} is {}, which doesn't match the pattern {}", w, json_value_brief(json::Json(text)),
                                *pattern));
  }
}

bool passes(ValidationContext& c, const json::Json& value, const json::Json& schema, const std::string& path) {
  Failures separate;
  schema_validate(c, value, schema, path, separate);
  return separate.empty();
}

void schema_validate_array(ValidationContext& c, const json::Json& value, const json::Json& schema, const std::string& path,
                    Failures& out) {
  const std::string w = where(path);
  if (auto n = count_keyword(json::member_at(schema, "minItems")); n && value.size() < n->n)
    out.push_back(
        fmt::format("{} should have at least {}, and has {}", w, count_phrase(*n, "item", "items"), value.size()));
  if (auto n = count_keyword(json::member_at(schema, "maxItems")); n && value.size() > n->n)
    out.push_back(
        fmt::format("{} should have at most {}, and has {}", w, count_phrase(*n, "item", "items"), value.size()));
  if (const json::Json* u = json::member_at(schema, "uniqueItems"); u && u->is_boolean() && u->get<bool>()) {
    bool found = false;
    for (std::size_t i = 0; i < value.size() && !found; ++i)
      for (std::size_t j = i + 1; j < value.size() && !found; ++j)
        if (json_values_equal(value[i], value[j])) {
          found = true;
          out.push_back(fmt::format("{} should hold each item once, and items {} and {} are the same", w, i, j));
        }
  }
  const json::Json* prefix = json::member_at(schema, "prefixItems");
  const json::Json* items = json::member_at(schema, "items");
  const json::Json* tuple = prefix && prefix->is_array() ? prefix : items && items->is_array() ? items : nullptr;
  const std::size_t tuple_size = tuple ? tuple->size() : 0;
  for (std::size_t k = 0; k < tuple_size && k < value.size(); ++k)
    schema_validate(c, value[k], (*tuple)[k], fmt::format("{}[{}]", path, k), out);
  const json::Json* rest = nullptr;
  if (items && !items->is_array()) rest = items;
  if (items && items->is_array()) rest = json::member_at(schema, "additionalItems");
  if (rest)
    for (std::size_t k = tuple_size; k < value.size(); ++k)
      schema_validate(c, value[k], *rest, fmt::format("{}[{}]", path, k), out);
  if (const json::Json* contains = json::member_at(schema, "contains")) {
    std::uint64_t count = 0;
    for (std::size_t k = 0; k < value.size(); ++k)
      if (passes(c, value[k], *contains, fmt::format("{}[{}]", path, k))) ++count;
    const CountKeyword least = count_keyword(json::member_at(schema, "minContains")).value_or(CountKeyword{1, "1"});
    if (count < least.n)
      out.push_back(fmt::format("{} should hold at least {} that matches the schema's contains, and holds {}", w,
                                count_phrase(least, "item", "items"), count));
    if (auto most = count_keyword(json::member_at(schema, "maxContains")); most && count > most->n)
      out.push_back(fmt::format("{} should hold at most {} that matches the schema's contains, and holds {}", w,
                                count_phrase(*most, "item", "items"), count));
  }
}

void required_members(const json::Json& value, const json::Json& schema, const std::string& w, Failures& out) {
  if (const json::Json* required = json::member_at(schema, "required"); required && required->is_array())
    for (const json::Json& name : *required)
      if (name.is_string() && !value.contains(name.get_ref<const std::string&>()))
        out.push_back(fmt::format("{} has no `{}`, which it should", w, name.get_ref<const std::string&>()));
  std::map<std::string, std::vector<std::string>> needs;
  auto gather = [&needs](const json::Json* from) {
    if (!from || !from->is_object()) return;
    for (const auto& [trigger, list] : from->items()) {
      if (!list.is_array()) continue;
      std::vector<std::string>& names = needs[trigger];
      for (const json::Json& n : list)
        if (n.is_string()) names.push_back(n.get<std::string>());
    }
  };
  gather(json::member_at(schema, "dependentRequired"));
  gather(json::member_at(schema, "dependencies"));
  for (const auto& [trigger, names] : needs) {
    if (!value.contains(trigger)) continue;
    for (const std::string& name : names)
      if (!value.contains(name)) out.push_back(fmt::format("{} has `{}`, so it should have `{}` too", w, trigger, name));
  }
}

void schema_validate_object(ValidationContext& c, const json::Json& value, const json::Json& schema, const std::string& path,
                     Failures& out) {
  const std::string w = where(path);
  if (auto n = count_keyword(json::member_at(schema, "minProperties")); n && value.size() < n->n)
    out.push_back(
        fmt::format("{} should have at least {}, and has {}", w, count_phrase(*n, "field", "fields"), value.size()));
  if (auto n = count_keyword(json::member_at(schema, "maxProperties")); n && value.size() > n->n)
    out.push_back(
        fmt::format("{} should have at most {}, and has {}", w, count_phrase(*n, "field", "fields"), value.size()));
  required_members(value, schema, w, out);
  if (const json::Json* deps = json::member_at(schema, "dependencies"); deps && deps->is_object())
    for (const auto& [name, sub] : deps->items())
      if (!sub.is_array() && value.contains(name)) schema_validate(c, value, sub, path, out);
  if (const json::Json* deps = json::member_at(schema, "dependentSchemas"); deps && deps->is_object())
    for (const auto& [name, sub] : deps->items())
      if (value.contains(name)) schema_validate(c, value, sub, path, out);
  const json::Json* properties = json::member_at(schema, "properties");
  const json::Json* pattern_props = json::member_at(schema, "patternProperties");
  const json::Json* additional = json::member_at(schema, "additionalProperties");
  const json::Json* names = json::member_at(schema, "propertyNames");
  for (const auto& [key, member] : value.items()) {
    const std::string child = member_path(path, key);
    bool covered = false;
    if (properties && properties->is_object())
      if (const json::Json* sub = json::member_at(*properties, key)) {
        schema_validate(c, member, *sub, child, out);
        covered = true;
      }
    if (pattern_props && pattern_props->is_object())
      for (const auto& [pattern, sub] : pattern_props->items()) {
        bool known = false;
        if (!pattern_finds(c.patterns, pattern, key, known)) continue;
        schema_validate(c, member, sub, child, out);
        covered = true;
      }
    if (!covered && additional) {
      if (additional->is_boolean() && !additional->get<bool>())
        out.push_back(fmt::format("{} has `{}`, which the schema doesn't allow", w, key));
      else if (additional->is_object())
        schema_validate(c, member, *additional, child, out);
    }
    if (names && !passes(c, json::Json(key), *names, child))
      out.push_back(fmt::format("{} has a field named {}, which the schema's propertyNames doesn't allow", w,
                                json_value_brief(json::Json(key))));
  }
}

void type_keyword(const json::Json& value, const json::Json& type, const std::string& path, Failures& out) {
  std::vector<std::string> names;
  if (type.is_string()) names.push_back(type.get<std::string>());
  if (type.is_array())
    for (const json::Json& t : type)
      if (t.is_string()) names.push_back(t.get<std::string>());
  if (names.empty()) return;
  const std::string actual = type_name(value);
  for (const std::string& n : names)
    if (n == actual || (n == "number" && actual == "integer")) return;
  std::vector<std::string> phrases;
  for (const std::string& n : names) phrases.push_back(schema_type_phrase(n));
  out.push_back(fmt::format("{} should be {}, and is {}", where(path), either(phrases), schema_type_phrase(actual)));
}

void enum_keyword(const json::Json& value, const json::Json& list, const std::string& path, Failures& out) {
  for (const json::Json& e : list)
    if (json_values_equal(e, value)) return;
  std::vector<std::string> briefs;
  for (std::size_t i = 0; i < list.size() && i < 8; ++i) briefs.push_back(json_value_brief(list[i]));
  std::string expected;
  if (list.empty()) {
    out.push_back(fmt::format("{} can't be anything: the schema's enum lists no values, and it is {}", where(path),
                              json_value_brief(value)));
    return;
  }
  if (list.size() > 8) {
    std::string first;
    for (std::size_t i = 0; i < briefs.size(); ++i) first += (i ? ", " : "") + briefs[i];
    expected = fmt::format("{} or {} more", first, list.size() - 8);
  } else {
    expected = either(briefs);
  }
  out.push_back(fmt::format("{} should be {}, and is {}", where(path), expected, json_value_brief(value)));
}

// Steps 7 to 11: the keywords that combine schemas.
void combining_keywords(ValidationContext& c, const json::Json& value, const json::Json& schema, const std::string& path,
                        Failures& out) {
  const std::string w = where(path);
  if (const json::Json* all = json::member_at(schema, "allOf"); all && all->is_array())
    for (const json::Json& sub : *all) schema_validate(c, value, sub, path, out);
  if (const json::Json* any = json::member_at(schema, "anyOf"); any && any->is_array()) {
    bool passed = false;
    Failures last;
    for (const json::Json& sub : *any) {
      last.clear();
      schema_validate(c, value, sub, path, last);
      if (last.empty()) {
        passed = true;
        break;
      }
    }
    if (!passed && any->size() == 1) out.insert(out.end(), last.begin(), last.end());
    if (!passed && any->size() != 1)
      out.push_back(fmt::format("{} matches none of the {} choices the schema gives it (anyOf)", w, any->size()));
  }
  if (const json::Json* one = json::member_at(schema, "oneOf"); one && one->is_array()) {
    std::size_t k = 0;
    for (const json::Json& sub : *one) k += passes(c, value, sub, path) ? 1 : 0;
    if (k == 0) out.push_back(fmt::format("{} matches none of the {} choices the schema gives it (oneOf)", w, one->size()));
    if (k > 1) out.push_back(fmt::format("{} should match exactly one of the schema's choices (oneOf), and matches {}", w, k));
  }
  if (const json::Json* n = json::member_at(schema, "not"); n && passes(c, value, *n, path))
    out.push_back(fmt::format("{} is what the schema excludes (not)", w));
  if (const json::Json* condition = json::member_at(schema, "if")) {
    const json::Json* branch = json::member_at(schema, passes(c, value, *condition, path) ? "then" : "else");
    if (branch) schema_validate(c, value, *branch, path, out);
  }
}

}  // namespace

bool char_is_letter(char32_t ch) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(ch))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
      return true;
    default:
      return false;
  }
}

bool char_is_letter_or_number(char32_t ch) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(ch))) {
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return char_is_letter(ch);
  }
}

bool json_values_equal(const json::Json& a, const json::Json& b) {
  if (a.is_number() && b.is_number()) return compare_numbers(a, b) == 0;
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!json_values_equal(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (const auto& [key, member] : a.items()) {
      const json::Json* other = json::member_at(b, key);
      if (!other || !json_values_equal(member, *other)) return false;
    }
    return true;
  }
  return a == b;
}

std::string json_value_brief(const json::Json& value) {
  const std::string text = json::dump_compact(value);
  if (char_count(text) <= 40) return text;
  if (value.is_object()) return "an object";
  if (value.is_array()) return fmt::format("a list of {}", value.size());
  if (value.is_string()) return "a long string";
  return first_chars(text, 40) + "…";
}

std::string schema_type_phrase(std::string_view type) {
  if (type == "null") return "null";
  if (type == "array" || type == "object" || type == "integer") return fmt::format("an {}", type);
  return fmt::format("a {}", type);
}

void schema_validate(ValidationContext& c, const json::Json& value, const json::Json& schema, const std::string& path,
                     Failures& out) {
  if (schema.is_boolean()) {
    if (!schema.get<bool>()) out.push_back(fmt::format("{} isn't allowed there by the schema", where(path)));
    return;
  }
  if (!schema.is_object()) return;
  if (const std::string* ref = json::string_at(schema, "$ref")) {
    if (c.ref_depth >= kMaxRefDepth) {
      out.push_back(
          fmt::format("{}: the schema's $ref {} leads round and round, so it couldn't be checked", where(path), *ref));
      return;
    }
    if (const json::Json* target = schema_ref_resolve(c.root, *ref)) {
      ++c.ref_depth;
      schema_validate(c, value, *target, path, out);
      --c.ref_depth;
    }
  }
  if (const json::Json* type = json::member_at(schema, "type")) type_keyword(value, *type, path, out);
  if (const json::Json* e = json::member_at(schema, "enum"); e && e->is_array()) enum_keyword(value, *e, path, out);
  if (const json::Json* k = json::member_at(schema, "const"); k && !json_values_equal(*k, value))
    out.push_back(fmt::format("{} should be {}, and is {}", where(path), json_value_brief(*k), json_value_brief(value)));
  if (value.is_number()) number_keywords(value, schema, path, out);
  if (value.is_string()) string_keywords(c, value.get_ref<const std::string&>(), schema, path, out);
  if (value.is_array()) schema_validate_array(c, value, schema, path, out);
  if (value.is_object()) schema_validate_object(c, value, schema, path, out);
  combining_keywords(c, value, schema, path, out);
}

}  // namespace tovrin::agent
