// The agents command: reading the kinds that apply here, showing one, making a
// new kind's file and removing one.
#include "cli/app/code/agents_command.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/agent/plugins/plugin.hpp"
#include "cli/agent/project/folders.hpp"
#include "cli/agent/sprout/kinds.hpp"
#include "cli/app/settings/home.hpp"
#include "cli/agent/turn/mentions.hpp"
#include "cli/agent/turn/sprout_tool.hpp"
#include "cli/app/groups/command_callbacks.hpp"
#include "cli/app/terminal/terminal.hpp"
#include "cli/tui/agents/agents_screen.hpp"
#include "cli/tui/draw/clean.hpp"

namespace tovrin::app::code {
namespace {

namespace fs = std::filesystem;
using agent::AgentKind;
using agent::AgentKindSource;
using agent::PermissionMode;

// A file read whole as it comes, a pipe's too; a failure to open it or to read
// it is told with the path as given and the system's words.
Result<std::string> whole_file_read(const std::string& path) {
  const auto failed = [&](int err) {
    return fail(fmt::format("{} couldn't be read: {}", to_valid_utf8(path), std::strerror(err)));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failed(errno);
  std::string text;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      text.append(chunk, std::size_t(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      const int err = errno;
      ::close(fd);
      return failed(err);
    }
  }
  ::close(fd);
  return text;
}

// The path relative to the folder when it lies inside it; nothing otherwise.
std::optional<std::string> path_inside(const fs::path& path, const fs::path& folder) {
  const std::string text = path.lexically_normal().lexically_relative(folder.lexically_normal()).native();
  if (text.empty() || text == ".." || text.starts_with("../")) return std::nullopt;
  return to_valid_utf8(text);
}

std::string whose_words(const AgentKind& kind) {
  switch (kind.source) {
    case AgentKindSource::yours: return "yours";
    case AgentKindSource::project: return "this project's";
    case AgentKindSource::plugin: return "a plugin's";
  }
  return "yours";
}

std::string model_words(const std::optional<std::string>& model) {
  if (agent::kind_model_inherits(model)) return "the task's model";
  return fmt::format("its own model, {}, where reachable", trim_white_space(*model));
}

agent::sprout::AgentKindsRead agents_here(const AgentsCommandIo& io) {
  const fs::path root = agent::find_git_root(io.folder);
  agent::sprout::AgentKindsRead read = agent::sprout::agents_load(io.folder, root, io.home, true, nullptr);
  // Then every plugin's kinds, said yes to or not, as the project's are listed
  // before the folder is trusted: the list says what is there.
  for (const auto& plugin : agent::plugins::plugins_find(root, io.folder, io.home).plugins)
    agent::sprout::agents_merge(read, agent::sprout::plugin_agents_read(plugin));
  return read;
}

json::Json agent_json(const AgentKind& kind) {
  const agent::KindRights rights = agent::agent_kind_tool_flags(kind);
  return json::Json{{"asks_first", kind.permission_mode == PermissionMode::asks_first},
                    {"description", kind.description},
                    {"edit", rights.changes_files},
                    {"file", to_valid_utf8(kind.file.native())},
                    {"max_turns", kind.max_turns ? json::Json(*kind.max_turns) : json::Json()},
                    {"may", agent::kind_rights_words(rights)},
                    {"model", kind.model ? json::Json(*kind.model) : json::Json()},
                    {"name", kind.name},
                    {"not_used", kind.notes},
                    {"run", rights.runs_commands},
                    {"whose", whose_words(kind)}};
}

std::string names_of(const std::vector<AgentKind>& kinds) {
  std::string out;
  for (const AgentKind& k : kinds) out += (out.empty() ? "" : ", ") + k.name;
  return out;
}

Result<AgentKind> agent_looked_up(const Code& code, std::string_view word, const AgentsCommandIo& io) {
  const std::string name(trim_white_space(code.which.value_or("")));
  if (name.empty())
    return fail(fmt::format("tovrin code agents {} NAME, with the agent's name from tovrin code agents list", word));
  const agent::sprout::AgentKindsRead read = agents_here(io);
  if (const AgentKind* found = agent::agent_kind_find(read.kinds, name)) return *found;
  if (read.kinds.empty())
    return fail(fmt::format("there's no agent {} here, nor any other yet: tovrin code agents new --name NAME "
                            "--description WORDS makes one, or /agents in tovrin code",
                            name));
  return fail(fmt::format("there's no agent {} here; the agents are {}", name, names_of(read.kinds)));
}

Status agents_list(bool json, const AgentsCommandIo& io) {
  const agent::sprout::AgentKindsRead read = agents_here(io);
  if (json) {
    json::Json agents = json::Json::array();
    for (const AgentKind& k : read.kinds) agents.push_back(agent_json(k));
    io.print(json::dump_compact(json::Json{{"agents", std::move(agents)}, {"problems", read.refusals}}));
    return {};
  }
  if (read.kinds.empty())
    io.print("no agents here yet: tovrin code agents new --name NAME --description WORDS makes one, or /agents in "
             "tovrin code");
  bool any_project = false;
  for (const AgentKind& k : read.kinds) {
    any_project = any_project || k.source == AgentKindSource::project;
    std::string details = fmt::format("{} \u00b7 {}", agent::kind_rights_words(agent::agent_kind_tool_flags(k)),
                                      model_words(k.model));
    if (k.permission_mode == PermissionMode::plan) details += " \u00b7 plan mode";
    if (k.permission_mode == PermissionMode::asks_first) details += " \u00b7 asks first";
    if (k.max_turns) details += fmt::format(" \u00b7 at most {} steps", *k.max_turns);
    io.print(tui::strip_terminal_controls(fmt::format("{} ({}): {}", k.name, whose_words(k), details)));
    io.print(tui::strip_terminal_controls("    " + k.description));
    if (const std::optional<std::string> not_used = tui::kind_not_used_line(k.notes))
      io.print(tui::strip_terminal_controls("    " + *not_used));
    io.print(tui::strip_terminal_controls("    " + agent_path_shown(k.file, io.folder)));
  }
  for (const std::string& problem : read.refusals) io.print(tui::strip_terminal_controls(problem));
  if (any_project)
    io.print("a project's agent is used once you trust the folder on tovrin code's trust screen, and each time it "
             "changes");
  return {};
}

Status agents_show(const Code& code, bool json, const AgentsCommandIo& io) {
  AgentKind kind = TOVRIN_TRY(agent_looked_up(code, "show", io));
  std::string text = to_valid_utf8(TOVRIN_TRY(whole_file_read(kind.file.native())));
  if (json) {
    json::Json out = agent_json(kind);
    out["text"] = text;
    io.print(json::dump_compact(out));
    return {};
  }
  io.print(tui::strip_terminal_controls(fmt::format("{} ({}), in {}: {}", kind.name, whose_words(kind),
                                               agent_path_shown(kind.file, io.folder),
                                               agent::kind_rights_words(agent::agent_kind_tool_flags(kind)))));
  io.print("");
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    std::string_view line = std::string_view(text).substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    io.print(tui::strip_terminal_controls(line));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return {};
}

// The description's words, its full stops at the end taken away and one put back.
std::string sentence_of(std::string_view description) {
  std::string_view d = trim_white_space(description);
  while (d.ends_with('.')) d.remove_suffix(1);
  return std::string(d) + ".";
}

Status agents_new(const Code& code, bool json, const AgentsCommandIo& io) {
  // A name given blank goes on: the description's check, then the name's own, say what is wrong with it.
  if (!code.agent_name && !code.which)
    return fail("tovrin code agents new --name NAME --description WORDS, and --may look, edit or run, --model, --where "
                "project or yours, --instructions or --instructions-file");
  const std::string name(trim_white_space(code.agent_name ? *code.agent_name : *code.which));
  const std::string description(trim_white_space(code.description.value_or("")));
  if (description.empty())
    return fail(fmt::format("--description says when tovrin code should hand {} a job: the model reads it", name));
  agent::sprout::AgentSpec spec;
  spec.name = name;
  spec.description = description;
  const std::string may = code.may.value_or("look");
  if (may == "edit") spec.may_edit = true;
  else if (may == "run") spec.may_edit = spec.may_run = true;
  else if (may != "look") return fail(fmt::format("--may is look, edit or run, not {}", may));
  const std::string where = code.agent_place.value_or("project");
  fs::path folder;
  if (where == "project") folder = agent::sprout::agents_folder_project(io.folder);
  else if (where == "yours") folder = agent::sprout::agents_folder_yours(io.home);
  else return fail(fmt::format("--where is project or yours, not {}", where));
  if (code.instructions) {
    spec.instructions = *code.instructions;
  } else if (code.instructions_file) {
    if (*code.instructions_file == "-") {
      if (!io.read_stdin) return fail("standard input couldn't be read");
      spec.instructions = TOVRIN_TRY(io.read_stdin());
    } else {
      spec.instructions = TOVRIN_TRY(whole_file_read(*code.instructions_file));
    }
  } else {
    spec.instructions = fmt::format(
        "You are {}, a helper for this project. {}\n\nWork through the job step by step. When you're done, report what "
        "you found or changed, each place as path:line, and what you couldn't do.",
        name, sentence_of(description));
  }
  if (trim_white_space(spec.instructions).empty())
    return fail("the instructions are empty: give --instructions, or a file that holds them");
  if (code.model && !trim_white_space(*code.model).empty()) spec.model = *code.model;
  std::variant<fs::path, std::string> made = agent::sprout::agent_make(spec, folder);
  if (auto* refused = std::get_if<std::string>(&made)) return fail(*refused);
  const fs::path& file = std::get<fs::path>(made);
  const std::string may_words(agent::kind_rights_words(agent::KindRights{spec.may_edit, spec.may_run}));
  if (json) {
    io.print(json::dump_compact(
        json::Json{{"file", to_valid_utf8(file.native())}, {"made", name}, {"may", may_words}}));
    return {};
  }
  io.print(tui::strip_terminal_controls(fmt::format("made the agent {} in {}: it {}, on {}", name,
                                                    agent_path_shown(folder, io.folder), may_words,
                                                    model_words(spec.model))));
  io.print(path_inside(folder, io.folder) ? "tovrin code's trust screen asks about it the next time tovrin code opens here; then @NAME in a "
                    "message, or the model, hands it a job"
                  : "@NAME in a message, or the model, hands it a job");
  return {};
}

Status agents_remove(const Code& code, bool json, const AgentsCommandIo& io) {
  AgentKind kind = TOVRIN_TRY(agent_looked_up(code, "remove", io));
  if (kind.source == AgentKindSource::plugin)
    return fail(fmt::format("{} is the plugin {}'s: it goes with the plugin", kind.name, kind.plugin));
  const std::string shown = agent_path_shown(kind.file, io.folder);
  if (!code.yes) {
    std::optional<bool> yes = io.ask ? io.ask(tui::strip_terminal_controls(fmt::format("Remove the agent {} ({})? [y/N] ", kind.name, shown)))
                                     : std::nullopt;
    if (!yes) return fail(fmt::format("tovrin code agents remove {} --yes removes it without asking", kind.name));
    if (!*yes) {
      io.print("nothing removed");
      return {};
    }
  }
  std::error_code ec;
  // A file gone already (while the person was asked, say) was not removed here:
  // that is told in the system's words, never as a removal.
  if (!fs::remove(kind.file, ec) && !ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
  if (ec) return fail(ec.message());
  if (json) io.print(json::dump_compact(json::Json{{"file", shown}, {"removed", kind.name}}));
  else io.print(tui::strip_terminal_controls(fmt::format("removed the agent {} ({})", kind.name, shown)));
  return {};
}

}  // namespace

std::string agent_path_shown(const fs::path& path, const fs::path& folder) {
  if (auto rel = path_inside(path, folder)) return *rel;
  return path_for_display(path.lexically_normal());
}

Status agents_command(const Code& code, bool json, const AgentsCommandIo& io) {
  const std::string word = code.from.value_or("list");
  if (word == "list") return agents_list(json, io);
  if (word == "show") return agents_show(code, json, io);
  if (word == "new") return agents_new(code, json, io);
  if (word == "remove") return agents_remove(code, json, io);
  return fail(fmt::format("tovrin code agents takes list, show NAME, new or remove NAME, not {}", word));
}

Task<Status> agents_command_run(fs::path home, Code code, bool json) {
  // Named before it is awaited: g++ would destroy the awaited call's temporaries twice.
  std::function<Status()> body = [home = std::move(home), code = std::move(code), json]() -> Status {
    AgentsCommandIo io;
    std::error_code ec;
    io.folder = fs::current_path(ec);
    if (ec) return fail("the current folder couldn't be read: " + ec.message());
    io.home = home;
    io.ask = [](std::string_view question) { return groups::ask_yes_no(question); };
    io.read_stdin = [] { return read_stdin_all(); };
    io.print = [](std::string_view line) { groups::print_line(line); };
    return agents_command(code, json, io);
  };
  Status done = co_await run_blocking(std::move(body));
  co_return done;
}

}  // namespace tovrin::app::code
