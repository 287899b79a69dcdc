// A language server's environment and its command in the task's sandbox: the
// project read only, only the server's private folder writable, no network.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "cli/agent/lsp/wire.hpp"
#include "cli/agent/run/command.hpp"

namespace tovrin::agent::lsp {

/// The environment every language server of the task starts from: the commands'
/// own filtered environment (no secret-looking names, none of the program's).
std::vector<std::pair<std::string, std::string>> lsp_child_env(const CommandContext& context);

/// Sets each (name, value) pair on the command's environment in order; a name
/// set again keeps its last value.
void command_set_envs(LspCommand& command, const std::vector<std::pair<std::string, std::string>>& pairs);

/// The private folder of a server: the task's temporary folder, language-servers, NAME.
std::filesystem::path lsp_private_folder(const CommandContext& context, std::string_view name);

/// The command that runs `program` with `args` as a server inside the task's
/// sandbox, its environment with the server's own pairs ("{tmp}" filled with
/// `private_folder`); or the reason it can't run. May block on the first sandbox probe.
std::variant<LspCommand, std::string> lsp_sandbox_env(const CommandContext& context,
                                                          const std::filesystem::path& program,
                                                          const std::vector<std::string>& args,
                                                          const std::vector<std::pair<std::string, std::string>>& spec_env,
                                                          const std::filesystem::path& private_folder);

}  // namespace tovrin::agent::lsp
