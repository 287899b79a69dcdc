// Loading an answer schema and checking a final answer against it.
#include "cli/agent/schema/answer_schema.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "cli/agent/search/matcher.hpp"

namespace tovrin::agent {
namespace {

constexpr std::size_t kMaxSchemaBytes = 32768;

std::string place_text(const std::string& path) { return path.empty() ? "the schema" : "the schema at " + path; }

// Compiles a pattern into `patterns` unless it is there already.
std::optional<std::string> schema_pattern_compile(const std::string& pattern, const std::string& place,
                                                  SchemaPatterns& patterns) {
  if (patterns.contains(pattern)) return std::nullopt;
  RE2::Options options;
  options.set_log_errors(false);
  options.set_encoding(RE2::Options::EncodingUTF8);
  auto re = std::make_shared<const RE2>(search::pattern_facts(pattern).pattern, options);
  if (!re->ok())
    return fmt::format("{}'s pattern {} uses what tovrin' regular expressions can't read (look-around or a "
                       "back-reference, perhaps), so it couldn't be checked",
                       place, pattern);
  patterns.emplace(pattern, std::move(re));
  return std::nullopt;
}

std::optional<std::string> check_refused_keywords(const json::Json& schema, const std::string& place) {
  static constexpr std::string_view kRefused[] = {"$anchor",          "$dynamicAnchor",   "$dynamicRef",
                                                  "$recursiveAnchor", "$recursiveRef",    "unevaluatedItems",
                                                  "unevaluatedProperties"};
  // The object's keys are in byte order, so the first refused one met is the first in that order.
  for (const auto& [key, value] : schema.items())
    for (std::string_view refused : kRefused)
      if (key == refused)
        return fmt::format("{} uses {}, which tovrin doesn't check, so an answer couldn't be checked against it",
                           place, key);
  for (std::string_view key : {"exclusiveMinimum", "exclusiveMaximum"})
    if (const json::Json* v = json::member_at(schema, key); v && v->is_boolean())
      return fmt::format("{}'s {} is true or false, as an older JSON Schema wrote it: give the number itself instead",
                         place, key);
  return std::nullopt;
}

std::optional<std::string> check_ref(const json::Json& schema, const json::Json& root, const std::string& place) {
  const json::Json* ref = json::member_at(schema, "$ref");
  if (!ref) return std::nullopt;
  if (!ref->is_string()) return fmt::format("{}'s $ref should be text", place);
  const std::string& text = ref->get_ref<const std::string&>();
  if (!text.starts_with('#'))
    return fmt::format("{}'s $ref leads to {}, outside this file: tovrin follows a $ref only within the file "
                       "(#/$defs/NAME)",
                       place, text);
  if (!schema_ref_resolve(root, text)) return fmt::format("{}'s $ref leads to {}, which isn't in the file", place, text);
  return std::nullopt;
}

bool type_name_known(const json::Json& v) {
  static constexpr std::string_view kTypes[] = {"null", "boolean", "object", "array", "number", "string", "integer"};
  if (!v.is_string()) return false;
  for (std::string_view t : kTypes)
    if (v.get_ref<const std::string&>() == t) return true;
  return false;
}

std::optional<std::string> check_type(const json::Json& schema, const std::string& place) {
  const json::Json* type = json::member_at(schema, "type");
  if (!type) return std::nullopt;
  bool fine = type_name_known(*type);
  if (type->is_array()) {
    fine = true;
    for (const json::Json& t : *type) fine = fine && type_name_known(t);
  }
  if (fine) return std::nullopt;
  return fmt::format("{}'s type is {}: the types are null, boolean, object, array, number, string and integer", place,
                     json::dump_compact(*type));
}

// Steps 6 to 10 of the check: the keywords that hold schemas.
std::optional<std::string> check_children(const json::Json& schema, const json::Json& root, const std::string& path,
                                          const std::string& place, SchemaPatterns& patterns) {
  for (std::string_view key : {"items", "additionalItems", "contains", "additionalProperties", "propertyNames", "not",
                               "if", "then", "else"}) {
    const json::Json* v = json::member_at(schema, key);
    if (!v) continue;
    if (key == "items" && v->is_array()) {
      for (std::size_t i = 0; i < v->size(); ++i)
        if (auto e = schema_check((*v)[i], root, fmt::format("{}/items/{}", path, i), patterns)) return e;
      continue;
    }
    if (auto e = schema_check(*v, root, fmt::format("{}/{}", path, key), patterns)) return e;
  }
  for (std::string_view key : {"prefixItems", "allOf", "anyOf", "oneOf"}) {
    const json::Json* v = json::member_at(schema, key);
    if (!v) continue;
    if (!v->is_array()) return fmt::format("{}'s {} should be a list of schemas", place, key);
    for (std::size_t i = 0; i < v->size(); ++i)
      if (auto e = schema_check((*v)[i], root, fmt::format("{}/{}/{}", path, key, i), patterns)) return e;
  }
  for (std::string_view key : {"properties", "$defs", "definitions", "dependentSchemas"}) {
    const json::Json* v = json::member_at(schema, key);
    if (!v) continue;
    if (!v->is_object()) return fmt::format("{}'s {} should be an object of schemas", place, key);
    for (const auto& [name, sub] : v->items())
      if (auto e = schema_check(sub, root, fmt::format("{}/{}/{}", path, key, name), patterns)) return e;
  }
  if (const json::Json* v = json::member_at(schema, "patternProperties")) {
    if (!v->is_object()) return fmt::format("{}'s patternProperties should be an object of schemas", place);
    for (const auto& [key, sub] : v->items()) {
      if (auto e = schema_pattern_compile(key, place, patterns)) return e;
      if (auto e = schema_check(sub, root, fmt::format("{}/patternProperties/{}", path, key), patterns)) return e;
    }
  }
  if (const json::Json* v = json::member_at(schema, "dependencies"); v && v->is_object())
    for (const auto& [key, sub] : v->items())
      if (!sub.is_array())
        if (auto e = schema_check(sub, root, fmt::format("{}/dependencies/{}", path, key), patterns)) return e;
  return std::nullopt;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    const int hi = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
    const int lo = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  if (to_valid_utf8(out) != out) return std::nullopt;
  return out;
}

// One reference token with "~1" and "~0" put back; none when a "~" stands
// before anything else (a pointer can't hold it).
std::optional<std::string> pointer_segment(std::string_view raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '~') {
      out.push_back(raw[i]);
      continue;
    }
    if (i + 1 >= raw.size() || (raw[i + 1] != '0' && raw[i + 1] != '1')) return std::nullopt;
    out.push_back(raw[i + 1] == '0' ? '~' : '/');
    ++i;
  }
  return out;
}

// A list's index is "0" or digits without a leading zero.
const json::Json* pointer_step(const json::Json& at, const std::string& segment) {
  if (at.is_object()) return json::member_at(at, segment);
  if (!at.is_array() || segment.empty() || segment.size() > 18) return nullptr;
  if (segment.size() > 1 && segment.front() == '0') return nullptr;
  for (char c : segment)
    if (c < '0' || c > '9') return nullptr;
  const std::size_t index = std::stoull(segment);
  return index < at.size() ? &at[index] : nullptr;
}

// The fence the model may put around its JSON, taken off when it holds nothing
// but a language tag on its first line.
std::string_view strip_code_fence(std::string_view text) {
  if (text.size() < 6 || !text.starts_with("```") || !text.ends_with("```")) return text;
  const std::string_view inner = text.substr(3, text.size() - 6);
  const std::size_t feed = inner.find('\n');
  const std::string_view first = trim_white_space(inner.substr(0, feed));
  const std::string_view rest = feed == std::string_view::npos ? std::string_view() : inner.substr(feed + 1);
  for (char c : first)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return text;
  if (rest.find("```") != std::string_view::npos) return text;
  return trim_white_space(rest);
}

bool first_word_all_letters(std::string_view text) {
  std::size_t i = 0;
  bool any = false;
  while (i < text.size()) {
    std::size_t next = i;
    const char32_t c = decode_utf8_at(text, next);
    if (is_white_space(c)) break;
    if (!char_is_letter(c)) return false;
    any = true;
    i = next;
  }
  if (!any) return false;
  const std::string_view word = text.substr(0, i);
  return word != "true" && word != "false" && word != "null";
}

std::string not_json_problem(std::string_view text, const JsonReading& reading) {
  if (reading.trailing_words) return "the answer isn't only JSON: it has words after the JSON";
  const char c = text.front();
  const bool can_begin = c == '{' || c == '[' || c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 't' ||
                         c == 'f' || c == 'n';
  if (!can_begin || first_word_all_letters(text)) return "the answer isn't JSON: it has words before or around the JSON";
  return "the answer isn't JSON: " + reading.words;
}

}  // namespace

const json::Json* schema_ref_resolve(const json::Json& root, std::string_view ref) {
  if (ref.empty() || ref.front() != '#') return nullptr;
  if (ref == "#") return &root;
  const std::optional<std::string> decoded = percent_decode(ref.substr(1));
  if (!decoded || !decoded->starts_with('/')) return nullptr;
  const json::Json* at = &root;
  std::string_view rest = std::string_view(*decoded).substr(1);
  while (at) {
    const std::size_t slash = rest.find('/');
    const std::optional<std::string> segment = pointer_segment(rest.substr(0, slash));
    at = segment ? pointer_step(*at, *segment) : nullptr;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return at;
}

std::optional<std::string> schema_check(const json::Json& schema, const json::Json& root, const std::string& path,
                                        SchemaPatterns& patterns) {
  const std::string place = place_text(path);
  if (schema.is_boolean()) return std::nullopt;
  if (!schema.is_object()) return fmt::format("{} should be a schema: an object, or true or false", place);
  if (auto e = check_refused_keywords(schema, place)) return e;
  if (auto e = check_ref(schema, root, place)) return e;
  if (const json::Json* pattern = json::member_at(schema, "pattern")) {
    if (!pattern->is_string()) return fmt::format("{}'s pattern should be text", place);
    if (auto e = schema_pattern_compile(pattern->get_ref<const std::string&>(), place, patterns)) return e;
  }
  if (auto e = check_children(schema, root, path, place, patterns)) return e;
  return check_type(schema, place);
}

Result<AnswerSchema> answer_schema_parse(std::string_view name, std::string_view text) {
  JsonReading reading = json_read_for_schema(text);
  if (!reading.value) return fail(fmt::format("{} isn't JSON: {}", name, reading.words));
  if (!reading.value->is_object() && !reading.value->is_boolean())
    return fail(fmt::format("{} isn't a JSON Schema: a schema is an object (or true or false)", name));
  AnswerSchema schema{std::string(name), std::move(*reading.value), {}};
  if (auto e = schema_check(schema.schema, schema.schema, "", schema.patterns))
    return fail(fmt::format("{}: {}", name, *e));
  return schema;
}

Result<AnswerSchema> answer_schema_load(const std::filesystem::path& path, std::string_view name) {
  // Told by its size only once it can be read: a file that can't be says so first.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && std::size_t(st.st_size) > kMaxSchemaBytes &&
      ::access(path.c_str(), R_OK) == 0)
    return fail(fmt::format("{} is {} KB, and a schema goes to the model with the task: {} KB at most", name,
                            std::size_t(st.st_size) / 1024, kMaxSchemaBytes / 1024));
  Result<std::string> text = files::read_file(path, kMaxSchemaBytes + 1);
  // A file that holds more than its size said (grown since, or a kernel file
  // that says 0) stops the read past the limit and is told as too large.
  if (!text && text.error().os_errno() == EFBIG)
    return fail(fmt::format("{} is {} KB, and a schema goes to the model with the task: {} KB at most", name,
                            (kMaxSchemaBytes + 1) / 1024, kMaxSchemaBytes / 1024));
  if (!text) {
    const int err = text.error().os_errno();
    return fail(fmt::format("{} couldn't be read: {}", name, err ? Error::from_errno(err).text() : text.error().text()));
  }
  if (text->size() > kMaxSchemaBytes)
    return fail(fmt::format("{} is {} KB, and a schema goes to the model with the task: {} KB at most", name,
                            text->size() / 1024, kMaxSchemaBytes / 1024));
  if (to_valid_utf8(*text) != *text) return fail(fmt::format("{} isn't text (UTF-8)", name));
  return answer_schema_parse(name, *text);
}

AnswerCheck answer_schema_check(const AnswerSchema& schema, std::string_view answer) {
  AnswerCheck check;
  const std::string_view text = strip_code_fence(trim_white_space(answer));
  if (text.empty()) {
    check.problems.push_back("the answer is empty: it should be JSON");
    return check;
  }
  JsonReading reading = json_read_for_schema(text);
  if (!reading.value) {
    check.problems.push_back(not_json_problem(text, reading));
    return check;
  }
  std::vector<std::string> failures;
  ValidationContext context{schema.schema, schema.patterns};
  schema_validate(context, *reading.value, schema.schema, "", failures);
  std::vector<std::string> unique;
  for (std::string& f : failures)
    if (std::find(unique.begin(), unique.end(), f) == unique.end()) unique.push_back(std::move(f));
  if (unique.size() > 5) {
    const std::size_t more = unique.size() - 5;
    unique.resize(5);
    unique.push_back(fmt::format("and {} more", more));
  }
  check.problems = std::move(unique);
  check.json = std::string(text);
  return check;
}

std::string answer_schema_retry_text(const std::vector<std::string>& problems) {
  std::string joined;
  for (std::size_t i = 0; i < problems.size(); ++i) joined += (i ? "; " : "") + problems[i];
  return fmt::format("Your final answer must be only JSON that matches the JSON Schema given with the task, and it "
                     "doesn't: {}. Answer again with only the JSON.",
                     joined);
}

}  // namespace tovrin::agent
