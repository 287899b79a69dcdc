// Another coding agent (opencode, goose, Codex, Claude Code) started with a
// private local proxy behind it for one session, on the public network.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/process.hpp"
#include "base/runtime.hpp"
#include "cli/app/commands/records.hpp"
#include "cli/app/proxy/chat_clients.hpp"

namespace tovrin::app::code {

/// The sentence about Claude Code behind other models.
inline constexpr std::string_view kClaudeExperimental =
    "Claude Code with tovrin' models is experimental: Anthropic doesn't support other models behind it, and some of "
    "its features won't work";

/// `tovrin code opencode|goose|codex|claude [-- ARGS]`: checks, chooses the
/// model, serves a proxy on a port of 127.0.0.1 the system picks, runs the
/// agent in the foreground until it ends, then stops the proxy and takes its
/// spending key back. Success is the agent ending with status 0.
Task<Status> run_code_external(Code code, std::filesystem::path home);

/// The program and its words and environment for one agent. Pure.
struct AgentCommand {
  std::string program;  // a name looked up on PATH, or a path
  std::vector<std::string> args;
  Environment env;
};
/// Builds the agent's command over `inherited` (the person's environment);
/// nothing for a name other than the four.
std::optional<AgentCommand> agent_command(std::string_view tool, std::uint16_t port, std::string_view key,
                                          std::string_view model, std::optional<std::uint32_t> window,
                                          const std::vector<std::string>& words, Environment inherited);

}  // namespace tovrin::app::code
