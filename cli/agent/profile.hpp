// How the agent plans requests for a model: its prompt profile by name, by the
// provider's catalog or by a reported family; the process-wide list of provider
// models; and one measured number per key kept in a small JSON file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin::agent {

/// A model's planning numbers and switches; a plain value.
struct ModelPromptProfile {
  std::optional<std::uint32_t> answer_cap;
  std::string effort = "medium";
  std::string high_effort = "high";
  std::uint32_t window = 24000;
  std::uint32_t max_window = 32768;
  std::uint32_t reserve = 0;
  std::uint32_t answer_limit = 8192;
  bool plan_tool = false;         // offer the "plan" tool even where the task would not
  bool reasoning_back = false;    // earlier answers' "reasoning_content" stays in the messages
  bool patch_edits = false;       // files change through apply_patch instead of edit and write
  bool helpers_help = false;      // helpers on by default: measuring showed they help
  bool low_least_effort = false;  // the least effort is sent as "low" (else "none")
  bool operator==(const ModelPromptProfile&) const = default;
};

/// What a provider's catalog says of one of its models, registered when the
/// provider's place is opened.
struct ApiModelInfo {
  std::string provider;
  std::vector<std::string> reasoning_options;  // the efforts the catalog offers
  std::uint32_t context_window = 0;    // tokens
  std::uint32_t output_limit = 0;      // tokens; 0 when the catalog gives none
  bool reasoning = false;
  bool tools = false;
  bool operator==(const ApiModelInfo&) const = default;
};

/// A model the provider's catalog does not list.
ApiModelInfo api_model_unlisted(std::string provider);

/// A family text made canonical: trimmed, ASCII lower-cased, kept only when at
/// most 40 bytes of a-z, 0-9, '-', '.', '_'. Pure.
std::optional<std::string> normalize_model_family(std::string_view text);

/// The words that name a model to the person, on every screen: "{family}
/// (a file on the host)" for a host's file ("local-gguf/…") whose family is
/// known (normalised, `host_file_label`), else its short name. Pure.
std::string model_label(std::string_view id, const std::optional<std::string>& family);
/// "{family} (a file on the host)" for a host's file whose family is known;
/// none for every other model. Pure.
std::optional<std::string> host_file_label(std::string_view id, const std::optional<std::string>& family);

/// The profile of a name's family ("gpt-oss", "qwen3", other "qwen", the rest). Pure.
ModelPromptProfile model_profile_by_name(std::string_view name);

/// The profile of a provider model from what its catalog said. Pure.
ModelPromptProfile listed_model_profile(std::string_view name, const ApiModelInfo& info);

/// A model's profile: the provider's record when one is registered under exactly
/// this name, else by the name, else by a reported family. Any thread.
ModelPromptProfile model_prompt_profile(std::string_view name, std::optional<std::string_view> family);

/// Keeps one record per name in the process-wide list (the newer replaces the
/// older). Takes the "API models lock" for writing; any thread.
void api_models_register(std::string name, ApiModelInfo info);
/// A copy of the record of exactly this name. Takes the lock for reading.
std::optional<ApiModelInfo> api_models_lookup(std::string_view name);

/// The profile narrowed to the window the place serves: the window in use the
/// smaller of the model's own and the served one, the margin a 32nd of it (at
/// least 1,024), the answer limit a quarter of it or the fixed (else current)
/// limit when smaller. Unchanged for no served window or 0. Pure.
ModelPromptProfile profile_fit_served_window(ModelPromptProfile profile, std::optional<std::uint32_t> served);

/// The model's token factor from the numbers file (a JSON object by model
/// name): a number from 0.3 to 1.5; nothing for a missing, unreadable or
/// unparsable file, a missing key or any other value. Blocking file work.
std::optional<double> profile_number_read(const std::filesystem::path& path, std::string_view model);

/// Sets `key` in the JSON object kept at `path` to `number` rounded to three
/// decimals (anything else there is replaced by an object); failures are ignored.
/// Blocking file work: run it off the I/O threads.
void profile_number_save(const std::filesystem::path& path, std::string_view key, double number);
/// The number as profile_number_save keeps it (to a thousandth).
double profile_number_kept(double number);

}  // namespace tovrin::agent
