// Reading a project's .mcp.json without starting anything, its yes, its view lines.
#include "cli/agent/trust/mcp_file.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/agent/project/folders.hpp"
#include "cli/agent/project/script_words.hpp"
#include "cli/agent/trust/store.hpp"

namespace tovrin::agent {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kCommandShown = 60;

// The names of the "${NAME}" and "${NAME:-…}" references in a text, added once each.
void env_names_in(std::string_view text, std::vector<std::string>& names) {
  for (std::size_t at = text.find("${"); at != std::string_view::npos; at = text.find("${", at + 2)) {
    const std::size_t end = text.find('}', at + 2);
    if (end == std::string_view::npos) return;
    std::string_view name = text.substr(at + 2, end - at - 2);
    name = name.substr(0, name.find(":-"));
    if (tools::is_variable_name(name) && std::find(names.begin(), names.end(), name) == names.end())
      names.emplace_back(name);
  }
}

void env_names_of_value(const json::Json& value, std::vector<std::string>& names) {
  if (value.is_string()) env_names_in(value.get_ref<const std::string&>(), names);
  else if (value.is_array() || value.is_object())
    for (const json::Json& inner : value) env_names_of_value(inner, names);
}

std::string mcp_state_words(const McpServerView& v, bool project_allowed, bool file_changed) {
  using Live = McpServerView::Live;
  if (v.broken) return "can't start: " + *v.broken;
  if (!v.yours && !v.plugins && !project_allowed)
    return file_changed ? "its file changed since your yes; waiting for it again" : "waiting for your yes";
  if (v.note) return *v.note;
  switch (v.live) {
    case Live::not_started: return "not started; it starts when first used";
    case Live::running: return fmt::format("running, {} {}", v.tools, v.tools == 1 ? "tool" : "tools");
    case Live::failed:
      if (v.how == "it wants you signed in") return "needs you signed in: /mcp signin " + v.server.name;
      return "couldn't start: " + v.how;
    case Live::ended: return fmt::format("ended ({}); it starts again when next used", v.how);
  }
  return std::string();
}

}  // namespace

std::optional<std::vector<McpFileServer>> mcp_file_servers(std::string_view text) {
  Result<json::Json> doc = json::parse_strict(text, json::RepeatedKey::keep_last);
  if (!doc || !doc->is_object()) return std::nullopt;
  const json::Json* servers = json::member_at(*doc, "mcpServers");
  if (!servers) servers = json::member_at(*doc, "servers");
  if (!servers || !servers->is_object()) return std::nullopt;
  std::vector<McpFileServer> out;
  for (const auto& [name, settings] : servers->items()) {
    if (!settings.is_object()) continue;
    McpFileServer s;
    s.name = name;
    if (const std::string* command = json::string_at(settings, "command")) s.command = *command;
    if (const json::Json* args = json::member_at(settings, "args"); args && args->is_array())
      for (const json::Json& a : *args)
        if (a.is_string()) s.args.push_back(a.get<std::string>());
    if (const std::string* url = json::string_at(settings, "url")) s.url = *url;
    env_names_of_value(settings, s.env_names);
    out.push_back(std::move(s));
  }
  return out;
}

std::optional<std::vector<tools::McpCommand>> mcp_file_commands(std::string_view text) {
  std::optional<std::vector<McpFileServer>> servers = mcp_file_servers(text);
  if (!servers) return std::nullopt;
  std::vector<tools::McpCommand> out;
  for (McpFileServer& s : *servers)
    if (s.command) out.push_back(tools::McpCommand{s.name, *s.command, s.args});
  return out;
}

ProjectMcp project_mcp_read(const std::optional<fs::path>& file, const std::optional<fs::path>& home) {
  ProjectMcp mcp;
  if (!file) return mcp;
  mcp.file = *file;
  mcp.sha256 = tools::file_pin_sha256(*file).value_or("");
  if (home)
    if (Result<std::string> key = folder_key_hex16(file->parent_path()))
      mcp.pin = *home / "code" / "mcp" / (*key + ".json");
  if (mcp.pin && !mcp.sha256.empty()) mcp.allowed = yes_file_sha256(*mcp.pin) == mcp.sha256;
  return mcp;
}

std::variant<std::uint64_t, std::string> mcp_json_yes_store(ProjectMcp& mcp) {
  if (!mcp.file || mcp.sha256.empty()) return std::string("this project has no .mcp.json");
  if (!mcp.pin) return std::string(kNowhereToKeepYes);
  if (std::optional<std::string> failed = yes_file_write(*mcp.pin, "file", mcp.file->native(), mcp.sha256))
    return *failed;
  mcp.allowed = true;
  return mcp.servers;
}

std::vector<std::string> mcp_server_lines(const std::vector<McpServerView>& servers, bool project_allowed,
                                          bool file_changed) {
  std::vector<std::string> out;
  for (const McpServerView& v : servers) {
    const std::string whose = v.plugins ? "a plugin's" : v.yours ? "yours" : "this project's";
    std::string what;
    if (v.server.url) {
      what = fmt::format("at {}{}", tools::url_host(*v.server.url), v.signin_note);
    } else {
      std::string command = v.server.command.value_or("");
      for (const std::string& a : v.server.args) command += " " + a;
      const std::string cut = first_chars(command, kCommandShown);
      what = "runs " + (cut.size() < command.size() ? cut + "\u2026" : command);
    }
    std::string env;
    if (!v.server.env_names.empty()) {
      std::string names;
      for (std::size_t i = 0; i < v.server.env_names.size(); ++i) names += (i ? " and " : "") + v.server.env_names[i];
      env = fmt::format(", reading {} from your environment", names);
    }
    out.push_back(fmt::format("{} ({}, {}{}): {}", v.server.name, whose, what, env,
                              mcp_state_words(v, project_allowed, file_changed)));
  }
  return out;
}

}  // namespace tovrin::agent
