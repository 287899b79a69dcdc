// Prompt profiles by family, the provider models list and the measured numbers file.
#include "cli/agent/profile.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/model_name.hpp"
#include "base/text.hpp"

namespace tovrin::agent {

namespace {

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

bool open_weight_family(std::string_view lowered) { return contains(lowered, "gpt-oss") || contains(lowered, "qwen"); }

struct ApiModels {
  std::shared_mutex lock;  // "API models lock"
  std::vector<std::pair<std::string, ApiModelInfo>> list;
};

ApiModels& api_models() {
  static ApiModels models;
  return models;
}

}  // namespace

ApiModelInfo api_model_unlisted(std::string provider) {
  return ApiModelInfo{.provider = std::move(provider),
                      .reasoning_options = {},
                      .context_window = 128000,
                      .output_limit = 16000,
                      .reasoning = false,
                      .tools = true};
}

std::optional<std::string> normalize_model_family(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty() || trimmed.size() > 40) return std::nullopt;
  std::string out = ascii_lower(trimmed);
  for (char c : out) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) return std::nullopt;
  }
  return out;
}

std::optional<std::string> host_file_label(std::string_view id, const std::optional<std::string>& family) {
  if (family && id.size() >= 11 && id.starts_with("local-gguf/"))
    if (auto normal = normalize_model_family(*family)) return *normal + " (a file on the host)";
  return std::nullopt;
}

std::string model_label(std::string_view id, const std::optional<std::string>& family) {
  if (std::optional<std::string> label = host_file_label(id, family)) return std::move(*label);
  return short_model_name(id);
}

ModelPromptProfile model_profile_by_name(std::string_view name) {
  const std::string n = ascii_lower(name);
  ModelPromptProfile p;
  if (contains(n, "gpt-oss")) {
    p.max_window = 131072;
    p.reasoning_back = true;
    p.patch_edits = true;
    p.low_least_effort = true;
  } else if (contains(n, "qwen")) {
    if (contains(n, "qwen3")) {
      p.answer_cap = 32000;
      p.max_window = 262144;
    }
    p.plan_tool = true;
  } else {
    p.low_least_effort = true;
  }
  return p;
}

ModelPromptProfile listed_model_profile(std::string_view name, const ApiModelInfo& info) {
  const ModelPromptProfile base = model_profile_by_name(name);
  const bool family = open_weight_family(ascii_lower(name));
  ModelPromptProfile p;
  p.window = 24000;
  p.max_window = std::max<std::uint32_t>(info.context_window, 24000);
  p.reserve = 0;
  p.answer_limit = info.output_limit == 0 ? base.answer_limit : std::min<std::uint32_t>(info.output_limit, 32000);
  p.answer_cap = std::nullopt;
  p.plan_tool = family ? base.plan_tool : info.tools;
  p.reasoning_back = false;
  p.patch_edits = family ? base.patch_edits : false;
  p.helpers_help = false;
  p.low_least_effort = true;
  return p;
}

ModelPromptProfile model_prompt_profile(std::string_view name, std::optional<std::string_view> family) {
  if (auto info = api_models_lookup(name)) return listed_model_profile(name, *info);
  if (open_weight_family(ascii_lower(name))) return model_profile_by_name(name);
  if (family) {
    if (auto kept = normalize_model_family(*family); kept && (*kept == "gpt-oss" || kept->starts_with("qwen")))
      return model_profile_by_name(*kept);
  }
  return model_profile_by_name(name);
}

void api_models_register(std::string name, ApiModelInfo info) {
  ApiModels& m = api_models();
  std::unique_lock guard(m.lock);
  std::erase_if(m.list, [&](const auto& entry) { return entry.first == name; });
  m.list.emplace_back(std::move(name), std::move(info));
}

std::optional<ApiModelInfo> api_models_lookup(std::string_view name) {
  ApiModels& m = api_models();
  std::shared_lock guard(m.lock);
  for (const auto& [n, info] : m.list)
    if (n == name) return info;
  return std::nullopt;
}

ModelPromptProfile profile_fit_served_window(ModelPromptProfile profile, std::optional<std::uint32_t> served) {
  if (!served || *served == 0) return profile;
  profile.window = std::min(profile.max_window, *served);
  profile.reserve = std::max<std::uint32_t>(profile.window / 32, 1024);
  profile.answer_limit = std::min(profile.window / 4, profile.answer_cap.value_or(profile.answer_limit));
  return profile;
}

std::optional<double> profile_number_read(const std::filesystem::path& path, std::string_view model) {
  auto bytes = files::read_file(path);
  if (!bytes) return std::nullopt;
  auto parsed = json::parse_strict(*bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Json* value = json::member_at(*parsed, model);
  if (!value || !value->is_number()) return std::nullopt;
  const double number = value->get<double>();
  if (!(number >= 0.3 && number <= 1.5)) return std::nullopt;
  return number;
}

double profile_number_kept(double number) { return std::round(number * 1000.0) / 1000.0; }

void profile_number_save(const std::filesystem::path& path, std::string_view key, double number) {
  // Every session of a home keeps its models' numbers in one file: the read, the
  // change and the write go under its lock, so a session writing another model's
  // number at the same time doesn't write this one away. No lock, no write.
  auto lock = files::FileLock::acquire(files::lock_path_for(path), files::FileLock::Mode::Exclusive);
  if (!lock) return;
  json::Json object = json::Json::object();
  auto bytes = files::read_file(path);
  if (bytes) {
    if (auto parsed = json::parse_strict(*bytes); parsed && parsed->is_object()) object = std::move(*parsed);
  }
  const double rounded = profile_number_kept(number);  // std::round: halves away from zero
  object[std::string(key)] = std::isfinite(rounded) ? json::Json(rounded) : json::Json(nullptr);
  std::string text = json::dump_compact(object);
  // The file is written (and synced) only when what it holds changes.
  if (bytes && *bytes == text) return;
  (void)files::write_file_atomic(path, text);
}

}  // namespace tovrin::agent
