#include "cli/app/proxy/chat_clients.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/json.hpp"
#include "cli/app/runner/runner.hpp"

namespace tovrin::app::proxy {

std::string proxy_address(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}/v1", port); }

nlohmann::json chat_client_opencode_config(std::string_view address, std::string_view key, std::string_view model,
                                           std::optional<std::uint32_t> window) {
  nlohmann::json entry = {{"name", std::string(model) + " (tovrin)"}};
  if (window) entry["limit"] = {{"context", *window}, {"output", std::min<std::uint32_t>(*window / 2, 16384)}};
  nlohmann::json provider = {{"models", {{std::string(model), std::move(entry)}}},
                             {"name", "tovrin"},
                             {"npm", "@ai-sdk/openai-compatible"},
                             {"options", {{"apiKey", std::string(key)}, {"baseURL", std::string(address)}}}};
  return {{"$schema", "https://opencode.ai/config.json"},
          {"model", "tovrin/" + std::string(model)},
          {"provider", {{"tovrin", std::move(provider)}}}};
}

EnvPairs chat_client_goose_settings(std::uint16_t port, std::string_view key, std::string_view model,
                                    std::optional<std::uint32_t> window) {
  EnvPairs env = {{"GOOSE_PROVIDER", "openai"},
                  {"OPENAI_HOST", fmt::format("http://127.0.0.1:{}", port)},
                  {"OPENAI_BASE_PATH", "v1/chat/completions"},
                  {"OPENAI_API_KEY", std::string(key)},
                  {"GOOSE_MODEL", std::string(model)}};
  if (window) env.emplace_back("GOOSE_CONTEXT_LIMIT", std::to_string(*window));
  return env;
}

std::vector<std::string> chat_client_codex_config(std::string_view address, std::string_view model,
                                                  std::optional<std::uint32_t> window) {
  std::vector<std::string> lines = {
      fmt::format("model_providers.tovrin={{ name = {}, base_url = {}, env_key = {}, wire_api = {} }}",
                  toml_string_text("tovrin"), toml_string_text(address), toml_string_text("TOVRIN_PROXY_KEY"),
                  toml_string_text("responses")),
      "model_provider=" + toml_string_text("tovrin"), "model=" + toml_string_text(model),
      "web_search=" + toml_string_text("disabled")};
  if (window) lines.push_back(fmt::format("model_context_window={}", *window));
  return lines;
}

namespace {

bool is_config_option(std::string_view word) {
  if (word == "--config") return true;
  if (word.starts_with("--config=")) return true;
  return word.size() >= 2 && word.starts_with("-c");
}

}  // namespace

std::vector<std::string> chat_client_codex_args(const std::vector<std::string>& lines,
                                                const std::vector<std::string>& person) {
  std::vector<std::string> options;
  for (const auto& line : lines) {
    options.push_back("-c");
    options.push_back(line);
  }
  const auto end = std::find(person.begin(), person.end(), "--");
  std::size_t at = 0;
  for (auto it = end; it != person.begin();) {
    --it;
    if (is_config_option(*it)) {
      at = static_cast<std::size_t>(it - person.begin());
      break;
    }
  }
  std::vector<std::string> out(person.begin(), person.begin() + static_cast<std::ptrdiff_t>(at));
  out.insert(out.end(), options.begin(), options.end());
  out.insert(out.end(), person.begin() + static_cast<std::ptrdiff_t>(at), person.end());
  return out;
}

EnvPairs claude_code_env(std::string_view base, std::string_view key, std::string_view model,
                         std::optional<std::uint32_t> window) {
  const std::string m(model);
  EnvPairs env = {{"ANTHROPIC_BASE_URL", std::string(base)},
                  {"ANTHROPIC_AUTH_TOKEN", std::string(key)},
                  {"CLAUDE_CODE_DISABLE_EXPERIMENTAL_BETAS", "1"},
                  {"CLAUDE_CODE_ATTRIBUTION_HEADER", "0"},
                  {"ANTHROPIC_MODEL", m},
                  {"ANTHROPIC_DEFAULT_OPUS_MODEL", m},
                  {"ANTHROPIC_DEFAULT_SONNET_MODEL", m},
                  {"ANTHROPIC_DEFAULT_HAIKU_MODEL", m},
                  {"ANTHROPIC_DEFAULT_FABLE_MODEL", m},
                  {"CLAUDE_CODE_SUBAGENT_MODEL", m}};
  if (window) {
    env.emplace_back("CLAUDE_CODE_MAX_CONTEXT_TOKENS", std::to_string(*window));
    env.emplace_back("CLAUDE_CODE_MAX_OUTPUT_TOKENS", std::to_string(*window < 128000 ? *window / 4 : 32000));
  }
  return env;
}

}  // namespace tovrin::app::proxy
