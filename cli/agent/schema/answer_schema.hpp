// The JSON Schema a task's final answer must match: loading it (with the
// keywords it refuses and the patterns it compiles), the validator that lists
// every mismatch as a sentence for the model, and the check of a final answer.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace re2 {
class RE2;
}

namespace tovrin::agent {

/// The patterns of a schema, each compiled once at load, by their text.
using SchemaPatterns = std::map<std::string, std::shared_ptr<const re2::RE2>, std::less<>>;

/// A loaded answer schema. `name` is the path as the person wrote it.
struct AnswerSchema {
  std::string name;
  json::Json schema;  // an object or a boolean
  SchemaPatterns patterns;
};

/// Loads the schema file: at most 32,768 bytes of UTF-8 holding one JSON value
/// that is a schema this validator can apply. The error is one sentence for the
/// person, naming the file by `name`. Blocking (reads the file).
Result<AnswerSchema> answer_schema_load(const std::filesystem::path& path, std::string_view name);
/// The same from the file's text.
Result<AnswerSchema> answer_schema_parse(std::string_view name, std::string_view text);

/// Checks one subschema at `path` and everything below it, compiling the
/// patterns it reaches into `patterns`; the first problem's words.
std::optional<std::string> schema_check(const json::Json& schema, const json::Json& root, const std::string& path,
                                        SchemaPatterns& patterns);
/// The subschema a "#..." reference names within `root` (a JSON Pointer,
/// percent-decoded); none for anything else.
const json::Json* schema_ref_resolve(const json::Json& root, std::string_view ref);

/// A JSON text read with the answer's rules (only white space after the value,
/// nesting at most 128); on failure the reader's words with line and column.
struct JsonReading {
  std::optional<json::Json> value;
  std::string words;             // "it ends too soon (line 4, column 1)"; empty when read
  bool trailing_words = false;   // a complete value was followed by other text
};
JsonReading json_read_for_schema(std::string_view text);

/// One run of the validator: the root schema (for following "$ref"), the
/// loaded patterns, and the number of references being followed (0 at the start
/// and again after every return).
struct ValidationContext {
  const json::Json& root;
  const SchemaPatterns& patterns;
  std::uint32_t ref_depth = 0;
};

/// Applies `schema` to `value` at the instance path `path`, appending every
/// failure to `failures`; used again for every subschema.
void schema_validate(ValidationContext& context, const json::Json& value, const json::Json& schema,
                     const std::string& path, std::vector<std::string>& failures);

/// Equality of JSON values with numbers compared by value (1 equals 1.0).
bool json_values_equal(const json::Json& a, const json::Json& b);
/// A value in a few words: its compact JSON up to 40 characters, else "an
/// object", "a list of N", "a long string" or its first 40 characters and "…".
std::string json_value_brief(const json::Json& value);
/// "null", "a boolean", "an integer", "a number", "a string", "an array", "an object".
std::string schema_type_phrase(std::string_view type);

/// Unicode letters (L*) and, for the second, numbers (N*) as well.
bool char_is_letter(char32_t c);
bool char_is_letter_or_number(char32_t c);

/// What the check of a final answer found: problems in order, and the JSON as
/// the model wrote it (trimmed, out of its code fence) when it was JSON.
struct AnswerCheck {
  std::vector<std::string> problems;
  std::optional<std::string> json;
  bool matches() const { return json.has_value() && problems.empty(); }
};
AnswerCheck answer_schema_check(const AnswerSchema& schema, std::string_view answer);

/// "Your final answer must be only JSON that matches … : {problems joined by
/// "; "}. Answer again with only the JSON."
std::string answer_schema_retry_text(const std::vector<std::string>& problems);

}  // namespace tovrin::agent
