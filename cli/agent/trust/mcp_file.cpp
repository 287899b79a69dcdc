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
