// How each other coding agent is pointed at the local proxy: opencode's
// configuration, goose's and Claude Code's environment, Codex's "-c" options
// merged into the person's own words. Pure builders; none fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovrin::app::proxy {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

/// "http://127.0.0.1:{port}/v1".
std::string proxy_address(std::uint16_t port);

/// opencode's configuration: one provider "tovrin" speaking Chat Completions at
/// `address` with `key`, and its one model (with its limits when the window is known).
nlohmann::json chat_client_opencode_config(std::string_view address, std::string_view key, std::string_view model,
                                           std::optional<std::uint32_t> window);

/// goose's environment, in order.
EnvPairs chat_client_goose_settings(std::uint16_t port, std::string_view key, std::string_view model,
                                    std::optional<std::uint32_t> window);

/// Codex's configuration lines, in order (four, or five with a window); the texts
/// are TOML basic strings.
std::vector<std::string> chat_client_codex_config(std::string_view address, std::string_view model,
                                                  std::optional<std::uint32_t> window);

/// Codex's whole argument list: each line as "-c" and the line, put before the
/// person's last configuration option, never after a "--".
std::vector<std::string> chat_client_codex_args(const std::vector<std::string>& lines,
                                                const std::vector<std::string>& person);

/// Claude Code's environment on the proxy: `base` is "http://127.0.0.1:{port}"
/// without "/v1"; the sizes only when the window is known.
EnvPairs claude_code_env(std::string_view base, std::string_view key, std::string_view model,
                         std::optional<std::uint32_t> window);

/// What is taken out of the inherited environment before Claude Code starts.
inline constexpr std::string_view kClaudeCodeDroppedEnv[] = {
    "ANTHROPIC_API_KEY",       "ANTHROPIC_CUSTOM_HEADERS", "CLAUDE_CODE_USE_BEDROCK",       "CLAUDE_CODE_USE_VERTEX",
    "CLAUDE_CODE_USE_FOUNDRY", "CLAUDE_CODE_USE_ANTHROPIC_AWS", "CLAUDE_CODE_USE_MANTLE"};

}  // namespace tovrin::app::proxy
