// Building a language server's confined command line and its environment.
#include "cli/agent/lsp/sandboxed.hpp"

#include <algorithm>

#include "cli/agent/run/env.hpp"
#include "cli/agent/sandbox/bubblewrap.hpp"
#include "cli/agent/tools/repair.hpp"

namespace tovrin::agent::lsp {
namespace fs = std::filesystem;

std::vector<std::pair<std::string, std::string>> lsp_child_env(const CommandContext& c) {
  return child_env_list(c.environment, {c.settings.temporary, c.settings.package_cache});
}

void command_set_envs(LspCommand& command, const std::vector<std::pair<std::string, std::string>>& pairs) {
  for (const auto& [name, value] : pairs) command.env[name] = value;
}

fs::path lsp_private_folder(const CommandContext& c, std::string_view name) {
  return c.settings.temporary / "language-servers" / std::string(name);
}

namespace {

std::string lsp_filled(std::string value, const std::string& folder) {
  for (std::size_t at = 0; (at = value.find("{tmp}", at)) != std::string::npos; at += folder.size())
    value.replace(at, 5, folder);
  return value;
}

}  // namespace

std::variant<LspCommand, std::string> lsp_sandbox_env(const CommandContext& c, const fs::path& program,
                                                          const std::vector<std::string>& args,
                                                          const std::vector<std::pair<std::string, std::string>>& spec_env,
                                                          const fs::path& private_folder) {
  using Out = std::variant<LspCommand, std::string>;
  if (!c.settings.runs_in_sandbox)
    return Out(std::in_place_index<1>, "tovrin code runs language servers only in the sandbox, and it's off");
  const SandboxKind& kind = c.kind_override ? *c.kind_override : sandbox_kind();
  if (auto* missing = std::get_if<SandboxMissing>(&kind))
    return Out(std::in_place_index<1>, "there's no sandbox here: " + missing->reason);
  if (std::holds_alternative<SandboxSeatbelt>(kind))
    return Out(std::in_place_index<1>, std::string("there's no sandbox here: the macOS sandbox runs only on macOS"));
  const auto& bw = std::get<SandboxBubblewrap>(kind);
  std::optional<fs::path> home;
  if (auto it = c.environment.find("HOME"); it != c.environment.end()) home = fs::path(it->second);
  auto layout = sandbox_layout_new(c.settings.project, c.settings.temporary, c.settings.program_home, home, bw.helper);
  if (!layout) return Out(std::in_place_index<1>, layout.error().text());
  sandbox_layout_add_folders(*layout, c.settings.added);
  SandboxLayout l = sandbox_layout_finish(std::move(*layout), c.settings.package_cache, std::nullopt);
  // Of the places a command may write, only the task's temporary folder stays
  // writable: the project, the added folders and the cache are bound again read-only.
  std::vector<fs::path> kept_read_only{l.project};
  kept_read_only.insert(kept_read_only.end(), l.added.begin(), l.added.end());
  if (l.cache) kept_read_only.push_back(*l.cache);
  l.read_only.insert(l.read_only.begin(), kept_read_only.begin(), kept_read_only.end());
  l.missing_git.reset();
  std::string line = "exec " + tools::shell_quote_word(program.native());
  for (const std::string& a : args) line += " " + tools::shell_quote_word(a);
  LspCommand command;
  command.program = bw.bwrap.string();
  command.args = bubblewrap_args(l, line);
  command.cwd = c.settings.project;
  // The environment is cleared and set anew: the task's filtered one, then the
  // server's three, then the server's own catalogue pairs with "{tmp}" filled in.
  command.env.clear();
  command_set_envs(command, lsp_child_env(c));
  const std::string folder = private_folder.string();
  command_set_envs(command, {{"CARGO_NET_OFFLINE", "true"}, {"RUSTUP_AUTO_INSTALL", "0"}, {"XDG_CACHE_HOME", folder + "/cache"}});
  std::vector<std::pair<std::string, std::string>> own;
  for (const auto& [name, value] : spec_env) own.emplace_back(name, lsp_filled(value, folder));
  command_set_envs(command, own);
  return Out(std::in_place_index<0>, std::move(command));
}

}  // namespace tovrin::agent::lsp
