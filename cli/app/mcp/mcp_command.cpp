// `tovrin mcp add|list|remove`: one server added to or removed from a servers
// file, written whole with its keys sorted, and both files listed; and the
// start of `tovrin mcp serve`.
#include "cli/app/mcp/mcp_command.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/files.hpp"
#include "base/home_path.hpp"
#include "base/text.hpp"
#include "cli/agent/fetch/web_url.hpp"
#include "cli/agent/mcp/add.hpp"
#include "cli/agent/mcp/signins.hpp"
#include "cli/agent/mcp/words.hpp"
#include "cli/agent/project/fingerprints.hpp"
#include "cli/agent/project/folders.hpp"
#include "cli/agent/trust/gather.hpp"
#include "cli/app/code/signin_keeping.hpp"
#include "cli/app/code/streams.hpp"
#include "cli/app/mcp/serve.hpp"
#include "cli/app/settings/home.hpp"
#include "cli/app/settings/runner_helpers.hpp"
#include "cli/app/terminal/terminal.hpp"

namespace tovrin::app {
namespace {

namespace fs = std::filesystem;
using json::Json;

std::string scope_word(McpScope s) { return s == McpScope::user ? "user" : "project"; }

Result<McpScope> scope_read(std::string_view v) {
  if (v == "user") return McpScope::user;
  if (v == "project") return McpScope::project;
  return fail(fmt::format("--scope is user or project, not {}", v));
}

// The object of servers inside the file's value, made when missing.
std::variant<Json*, std::string> mcp_servers_object(Json& file) {
  if (!file.is_object()) return std::string("the file isn't an object of servers");
  const std::string key = file.contains("mcpServers") ? "mcpServers" : file.contains("servers") ? "servers" : "mcpServers";
  if (!file.contains(key)) file[key] = Json::object();
  if (!file[key].is_object()) return fmt::format("its {} isn't an object of servers", key);
  return &file[key];
}

std::string file_text(const Json& value) { return json::dump_pretty(value) + "\n"; }

// The file changed by `edit` and written back whole: the person's under its
// lock, a project's without one (no lock file is left in the project). Nothing
// is written when the file can't be read as an object of servers or `edit`
// refuses (an empty refusal: nothing to change).
std::optional<std::string> file_change(const fs::path& path, McpScope scope,
                                       const std::function<std::optional<std::string>(Json&)>& edit) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  if (ec) return fmt::format("{} couldn't be written: {}", path.string(), ec.message());
  std::optional<files::FileLock> held;
  if (scope == McpScope::user) {
    auto lock = files::FileLock::acquire(files::lock_path_for(path), files::FileLock::Mode::Exclusive);
    if (!lock) return fmt::format("{} couldn't be written: {}", path.string(), lock.error().text());
    held.emplace(std::move(*lock));
  }
  auto read = mcp_file_read(path);
  if (auto* why = std::get_if<std::string>(&read)) return *why;
  Json& value = std::get<Json>(read);
  if (std::optional<std::string> refusal = edit(value)) return refusal;
  return mcp_file_write(path, value, scope == McpScope::user);
}

std::string what_of(const Json& entry) {
  if (const std::string* command = json::string_at(entry, "command")) {
    std::string text = mcp_value_shown(*command);
    if (const Json* args = json::member_at(entry, "args"); args && args->is_array())
      for (const Json& a : *args) text += " " + (a.is_string() ? mcp_value_shown(a.get<std::string>()) : std::string());
    return "runs " + cut_with_ellipsis(text, 80);
  }
  if (const std::string* url = json::string_at(entry, "url")) {
    // An address is shown by the URL parser, without its password and its
    // query (a "?" in its fragment stays the fragment's); what doesn't parse
    // as one is shown as a value.
    if (std::optional<std::string> shown = agent::fetch::address_without_password_and_query(*url)) return "at " + *shown;
    return "at " + mcp_value_shown(*url);
  }
  return "of a kind tovrin code doesn't speak";
}

void say(const std::string& line) {
  write_stdout(line + "\n");
}

// A secret as the list and --json show it: its first four characters and "… (hidden)".
std::string hidden_form(std::string_view text) {
  std::size_t pos = 0;
  for (int i = 0; i < 4 && pos < text.size(); ++i) (void)decode_utf8_at(text, pos);
  return std::string(text.substr(0, pos)) + "\u2026 (hidden)";
}

// The entry as --json prints it: a secret kept after the warning is shown by
// its beginning only, as the list shows it.
Json entry_masked(Json entry) {
  if (Json* args = entry.contains("args") ? &entry["args"] : nullptr; args && args->is_array())
    for (Json& a : *args)
      if (a.is_string()) a = mcp_value_shown(a.get<std::string>());
  for (const char* key : {"env", "headers"})
    if (entry.contains(key) && entry[key].is_object())
      for (auto& [name, value] : entry[key].items())
        if (value.is_string() && agent::mcp::is_secret_setting(name, value.get<std::string>()))
          value = hidden_form(value.get<std::string>());
  if (entry.contains("url") && entry["url"].is_string()) {
    const std::string url = entry["url"];
    if (agent::mcp::looks_like_secret(url) || agent::mcp::query_has_secret(url)) entry["url"] = hidden_form(url);
  }
  return entry;
}

// An address's words after it may hold the options, as people write them for
// Claude Code (`… --transport http NAME URL --header "…"`): they are read here,
// since the command line takes every word after NAME's first one as it is.
Result<std::vector<std::string>> options_after_address(const std::vector<std::string>& rest, agent::mcp::McpAddArgs& args) {
  std::vector<std::string> words;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const std::string& w = rest[i];
    std::string option = w, value;
    bool inline_value = false;
    if (w.starts_with("--") && w.find('=') != std::string::npos) {
      option = w.substr(0, w.find('='));
      value = w.substr(w.find('=') + 1);
      inline_value = true;
    }
    const bool known = option == "--header" || option == "-H" || option == "--env" || option == "-e" ||
                       option == "--client-id" || option == "--callback-port";
    if (!known) {
      words.push_back(w);
      continue;
    }
    if (!inline_value) {
      if (i + 1 >= rest.size()) return fail(fmt::format("{} needs a value", option));
      value = rest[++i];
    }
    if (option == "--header" || option == "-H") args.header.push_back(value);
    else if (option == "--env" || option == "-e") args.env.push_back(value);
    else if (option == "--client-id") args.client_id = value;
    else {
      std::optional<std::uint64_t> port = plus_decimal_u64(value);
      if (!port || *port == 0 || *port > 65535) return fail(fmt::format("--callback-port {} isn't a port, 1 to 65535", value));
      args.callback_port = std::uint16_t(*port);
    }
  }
  return words;
}

// One JSON row per row, in order; a path that isn't UTF-8 can't be one.
Result<Json> mcp_list_json(const std::vector<McpServerRow>& rows) {
  Json servers = Json::array();
  for (const McpServerRow& r : rows) {
    const std::string shown = TOVRIN_TRY(path_text(r.file));
    servers.push_back(Json{{"file", shown}, {"name", r.name}, {"scope", scope_word(r.scope)}, {"what", r.what}});
  }
  return servers;
}

Status add_run(const fs::path& home, const McpCommand::Add& a, bool as_json) {
  const McpScope scope = TOVRIN_TRY(scope_read(a.scope));
  agent::mcp::McpAddArgs args;
  args.name = a.name;
  args.env = a.env;
  args.header = a.header;
  args.client_id = a.client_id;
  args.callback_port = a.callback_port;
  if (a.transport == "stdio") {
    if (a.rest.empty())
      return fail(fmt::format("{0} needs a program to run, after --: tovrin mcp add {0} -- npx -y "
                              "@modelcontextprotocol/server-github; or, over HTTP, tovrin mcp add --transport http {0} URL",
                              a.name));
    args.command = a.rest.front();
    args.args.assign(a.rest.begin() + 1, a.rest.end());
  } else if (a.transport == "http" || a.transport == "streamable-http") {
    std::vector<std::string> words = TOVRIN_TRY(options_after_address(a.rest, args));
    if (words.size() != 1) return fail(fmt::format("tovrin mcp add --transport http {} URL: one address", a.name));
    args.url = words.front();
  } else if (a.transport == "sse") {
    return fail("tovrin code doesn't speak SSE servers; most serve streamable HTTP too: --transport http");
  } else {
    return fail(fmt::format("--transport is stdio or http, not {}", a.transport));
  }
  auto built = agent::mcp::mcp_add_args_parse(args);
  if (auto* why = std::get_if<std::string>(&built)) return fail(*why);
  auto& b = std::get<agent::mcp::McpAddBuilt>(built);
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) return fail(ec.message());
  const fs::path file = mcp_config_path(scope, cwd, home);
  // A path the JSON answer can't hold refuses the command before anything is
  // asked or written.
  std::string json_file;
  if (as_json) json_file = TOVRIN_TRY(path_text(file));
  if (!b.notes.empty()) {
    std::vector<std::string> whats;
    std::string lines;
    for (const auto& n : b.notes) {
      whats.push_back(n.place);
      lines += fmt::format("\n       {}: {}", n.place, n.hint);
    }
    const std::string all = fmt::format("{}", fmt::join(whats, " and "));
    if (scope == McpScope::project)
      return fail(fmt::format("{} wasn't added: {} looks like a secret, and {} travels with the project, to everyone who "
                              "has it{}",
                              a.name, all, path_for_display(file), lines));
    std::fputs(fmt::format("(-_-)  {} looks like a secret: {} would keep it as plain text, where anything that reads your "
                           "files can find it{}\n",
                           all, path_for_display(file), lines)
                   .c_str(),
               stderr);
    if (!a.yes) {
      const std::string refused = fmt::format("{} wasn't added; --yes keeps a secret as it was given, after this warning", a.name);
      if (::isatty(STDIN_FILENO) != 1) return fail(refused);
      std::fputs("       keep it as plain text anyway? y or n: ", stderr);
      if (std::fflush(stderr) != 0) return fail_errno("asking");
      auto answer = read_stdin_line();
      if (!answer) return std::unexpected(std::move(answer).error());
      // Standard input ended: no answer, so not a yes.
      const std::string word = *answer ? ascii_lower(trim_white_space(**answer)) : std::string();
      if (word != "y" && word != "yes") return fail(refused);
    }
  }
  auto add = mcp_server_add(file, scope, a.name, b.server);
  if (add) return fail(*add);
  if (as_json) {
    const std::string& shown = json_file;
    say(json::dump_compact(
        Json{{"added", a.name}, {"file", shown}, {"scope", scope_word(scope)}, {"server", entry_masked(b.server)}}));
    return {};
  }
  say(outside_line(fmt::format("(^_^)  added {} to {}", a.name, path_for_display(file))));
  if (args.url) say(fmt::format("       if it wants you signed in, /mcp signin {} in tovrin code does it", a.name));
  else say("       tovrin code starts it, as you, outside the sandbox, the first time it's used");
  if (scope == McpScope::project)
    say("       it's this project's: tovrin code asks you on its trust screen before it runs, the next time it opens here");
  return {};
}

Status list_run(const fs::path& home, bool as_json) {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) return fail(ec.message());
  auto rows = mcp_servers_list(cwd, home);
  if (auto* why = std::get_if<std::string>(&rows)) return fail(*why);
  const auto& list = std::get<std::vector<McpServerRow>>(rows);
  if (as_json) {
    Json servers = TOVRIN_TRY(mcp_list_json(list));
    say(json::dump_compact(Json{{"servers", std::move(servers)}}));
    return {};
  }
  if (list.empty()) {
    say("(-_-)  no MCP servers here: tovrin mcp add NAME -- COMMAND ARGS adds one, or --transport http NAME URL");
    return {};
  }
  for (const McpServerRow& r : list)
    say(outside_line(fmt::format("{} ({}, {}): {}", r.name, r.scope == McpScope::user ? "yours" : "this project's",
                                 path_for_display(r.file), r.what)));
  return {};
}

Status remove_run(const fs::path& home, const McpCommand::Remove& r, bool as_json) {
  std::optional<McpScope> scope;
  if (r.scope) scope = TOVRIN_TRY(scope_read(*r.scope));
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) return fail(ec.message());
  if (!scope) {
    auto rows = mcp_servers_list(cwd, home);
    if (auto* why = std::get_if<std::string>(&rows)) return fail(*why);
    std::vector<McpScope> holding;
    for (const McpServerRow& row : std::get<std::vector<McpServerRow>>(rows))
      if (row.name == r.name && std::find(holding.begin(), holding.end(), row.scope) == holding.end())
        holding.push_back(row.scope);
    if (holding.empty()) return fail(fmt::format("there's no MCP server {} here: tovrin mcp list lists them", r.name));
    if (holding.size() > 1)
      return fail(fmt::format("{} is in both your file and this project's: --scope user or --scope project says which", r.name));
    scope = holding.front();
  }
  const fs::path file = mcp_config_path(*scope, cwd, home);
  std::string json_file;
  if (as_json) json_file = TOVRIN_TRY(path_text(file));
  auto removed = mcp_server_remove(file, *scope, r.name);
  if (auto* why = std::get_if<std::string>(&removed)) return fail(*why);
  if (std::holds_alternative<std::monostate>(removed))
    return fail(fmt::format("there's no MCP server {} in {}", r.name, path_for_display(file)));
  // A server over HTTP may have a sign-in kept for its name and address; it goes with the entry.
  bool signed_out = false;
  const Json& entry = std::get<Json>(removed);
  if (const Json* url = json::member_at(entry, "url"); url && url->is_string()) {
    const std::shared_ptr<const agent::mcp::SigninKeeping> store = mcp_signin_keeping(home);
    Result<bool> forgot = agent::mcp::mcp_signin_forget(*store, r.name, url->get<std::string>());
    if (!forgot)
      return fail(fmt::format("removed {} from {}, but its sign-in couldn't be forgotten: {}", r.name,
                              path_for_display(file), forgot.error().text()));
    signed_out = *forgot;
  }
  if (as_json) {
    const std::string& shown = json_file;
    say(json::dump_compact(
        Json{{"file", shown}, {"removed", r.name}, {"scope", scope_word(*scope)}, {"signed_out", signed_out}}));
    return {};
  }
  say(outside_line(fmt::format("(^_^)  removed {} from {}", r.name, path_for_display(file))));
  if (signed_out) say("       and tovrin code forgot its sign-in");
  return {};
}

}  // namespace

fs::path mcp_config_path(McpScope scope, const fs::path& cwd, const fs::path& home) {
  if (scope == McpScope::user) return home / "mcp.json";
  const fs::path root = agent::find_git_root(cwd);
  if (auto found = agent::find_project_mcp_json(cwd, root)) return *found;
  return root / ".mcp.json";
}

std::variant<Json, std::string> mcp_file_read(const fs::path& path) {
  // A project's .mcp.json is read through a link, as the nearest one is found
  // through links; the person's own file, a state file, only as a regular file.
  Result<std::optional<std::string>> text = std::optional<std::string>();
  if (path.filename() == ".mcp.json") {
    Result<std::string> read = files::read_file(path, tools::kSettingsFileLargest);
    if (read) text = std::move(*read);
    else if (read.error().os_errno() != ENOENT) text = std::unexpected(std::move(read).error());
  } else {
    text = files::read_file_if_exists(path, tools::kSettingsFileLargest);
  }
  // The system's words alone after the path, as for a write.
  if (!text) return fmt::format("{} couldn't be read: {}", path.string(), text.error().innermost());
  // The file is read as text: bytes that aren't UTF-8 fail the read.
  if (*text && !is_valid_utf8(**text))
    return fmt::format("{} couldn't be read: stream did not contain valid UTF-8", path.string());
  if (!*text || trim_white_space(**text).empty()) return Json{{"mcpServers", Json::object()}};
  Result<Json> parsed = json::parse_strict(**text, json::RepeatedKey::keep_last);
  if (!parsed) return fmt::format("{} isn't JSON tovrin can read, so it was left as it is: {}", path.string(), parsed.error().text());
  if (!parsed->is_object()) return fmt::format("{} isn't an object of servers, so it was left as it is", path.string());
  return std::move(*parsed);
}

std::optional<std::string> mcp_file_write(const fs::path& path, const Json& value, bool private_file) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  if (ec) return fmt::format("{} couldn't be written: {}", path.string(), ec.message());
  // The person's file is theirs alone; a project's keeps its bits (0644 when new).
  mode_t mode = files::kPrivateFileMode;
  if (!private_file) {
    struct stat st{};
    mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : files::kPublicFileMode;
  }
  // The system's words alone after the path: the error's own context line
  // names the path again.
  if (Status written = files::write_file_atomic(path, file_text(value), mode); !written)
    return fmt::format("{} couldn't be written: {}", path.string(), written.error().innermost());
  return std::nullopt;
}

std::optional<std::string> mcp_server_add(const fs::path& path, McpScope scope, const std::string& name, const Json& entry) {
  return file_change(path, scope, [&](Json& file) -> std::optional<std::string> {
    auto servers = mcp_servers_object(file);
    if (auto* why = std::get_if<std::string>(&servers)) return *why;
    Json& object = *std::get<Json*>(servers);
    if (object.contains(name)) return fmt::format("{} already has a server {}: tovrin mcp remove {} first", path.string(), name, name);
    object[name] = entry;
    return std::nullopt;
  });
}

std::variant<std::monostate, Json, std::string> mcp_server_remove(const fs::path& path, McpScope scope, const std::string& name) {
  // Only a file that isn't there holds no server: one whose state can't be
  // learned (a link that loops, a folder that can't be searched) goes on to
  // the reader, whose words say why it can't be read.
  std::error_code ec;
  if (!fs::exists(path, ec) && !ec) return std::monostate{};
  std::optional<Json> taken;
  auto refused = file_change(path, scope, [&](Json& file) -> std::optional<std::string> {
    auto servers = mcp_servers_object(file);
    if (auto* why = std::get_if<std::string>(&servers)) return *why;
    Json& object = *std::get<Json*>(servers);
    if (!object.contains(name)) return std::string();  // nothing to write
    taken = object[name];
    object.erase(name);
    return std::nullopt;
  });
  if (refused && !refused->empty()) return *refused;
  if (!taken) return std::monostate{};
  return *taken;
}

std::variant<std::vector<McpServerRow>, std::string> mcp_servers_list(const fs::path& cwd, const fs::path& home) {
  std::vector<McpServerRow> rows;
  for (McpScope scope : {McpScope::user, McpScope::project}) {
    const fs::path file = mcp_config_path(scope, cwd, home);
    // The reader takes a file that isn't there as one without servers, and
    // says why one it can't read can't be read.
    auto read = mcp_file_read(file);
    if (auto* why = std::get_if<std::string>(&read)) return *why;
    auto servers = mcp_servers_object(std::get<Json>(read));
    if (auto* why = std::get_if<std::string>(&servers)) return *why;
    for (const auto& [name, entry] : std::get<Json*>(servers)->items()) rows.push_back({name, scope, file, what_of(entry)});
  }
  return rows;
}

std::string mcp_value_shown(std::string_view text) {
  if (text.starts_with("${") || !agent::mcp::looks_like_secret(text)) return std::string(text);
  return hidden_form(text);
}

// The project folder settled, standard output kept for the protocol, then one session.
Task<Status> mcp_serve_run(fs::path home, McpCommand::Serve serve) {
  auto folder = co_await run_blocking([&]() -> Result<fs::path> {
    fs::path typed;
    if (serve.folder) {
      typed = *serve.folder;
    } else {
      std::error_code ec;
      typed = fs::current_path(ec);
      if (ec) return fail(Error::from_errno(ec.value()).context("the current folder couldn't be read"));
    }
    const auto resolved = [&]() -> Result<fs::path> {
      std::error_code ec;
      const fs::file_status st = fs::status(typed, ec);
      if (ec || !fs::exists(st)) return fail("there's nothing there; --folder takes the project's folder");
      if (!fs::is_directory(st)) return fail("it's a file, not a folder");
      fs::path canonical = fs::canonical(typed, ec);
      if (ec) return fail(Error::from_errno(ec.value()));
      return canonical;
    };
    return add_context_line(resolved(), unreadable_folder_context(typed.string()));
  });
  if (!folder) co_return std::unexpected(std::move(folder).error());
  Result<int> kept = code::stdout_keep_for_messages();
  if (!kept) co_return std::unexpected(std::move(kept).error());
  code::McpServeState state =
      co_await run_blocking([&] { return code::mcp_serve_state_new(home, *folder); });
  Status served = co_await serve_mcp(std::move(state), mcp_stdio_transport(*kept));
  ::close(*kept);
  co_return served;
}

Task<Status> mcp_command_run(fs::path home, McpCommand command, bool json) {
  // Serving is a mode of the program of its own, started by the dispatch itself.
  if (std::holds_alternative<McpCommand::Serve>(command.value)) co_return fail("tovrin mcp serve runs as a server of its own");
  auto work = [&]() -> Status {
    if (const auto* a = std::get_if<McpCommand::Add>(&command.value)) return add_run(home, *a, json);
    if (const auto* r = std::get_if<McpCommand::Remove>(&command.value)) return remove_run(home, *r, json);
    return list_run(home, json);
  };
  co_return co_await run_blocking(work);
}

}  // namespace tovrin::app
