// Reading MCP settings files into server entries, and loading a task's two files.
#include "cli/agent/mcp/entries.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/hex_prefix.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "cli/agent/mcp/client.hpp"
#include "cli/agent/mcp/words.hpp"
#include "cli/agent/project/fingerprints.hpp"
#include "cli/agent/project/folders.hpp"
#include "cli/agent/tools/rows.hpp"

namespace tovrin::agent::mcp {
namespace {

using json::Json;

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
}


// One server's reading: its references share the names and the first failure.
struct Reading {
  const EnvLookup& lookup;
  std::vector<std::string> env_names;
  std::optional<std::string> expand_error;

  std::string expand(std::string_view value) {
    auto r = expand_env_refs(value, lookup, env_names);
    if (r.index() == kExpanded) return std::get<kExpanded>(std::move(r));
    if (!expand_error) expand_error = std::get<1>(std::move(r));
    return {};
  }

  Pairs string_pairs(const Json* object) {
    Pairs out;
    if (!object || !object->is_object()) return out;
    for (const auto& [k, v] : object->items())
      if (auto entry = tools::json_string_entry(k, v)) out.emplace_back(std::move(entry->first), expand(entry->second));
    return out;
  }
};

std::string runner_label(const StdioTransport& t) {
  static constexpr std::string_view kRunners[] = {"uv",   "npx",  "uvx",  "bun", "npm", "bunx",
                                                  "pipx", "pnpx", "pnpm", "yarn", "deno"};
  static constexpr std::string_view kInterpreters[] = {"sh", "node", "ruby", "bash", "python", "python3"};
  const std::string base = file_name_or_text(t.command);
  if (one_of(base, kRunners)) {
    for (const std::string& a : t.args)
      if (a != "x" && a != "run" && a != "dlx" && a != "exec" && a != "tool") return a;
    return base;
  }
  if (one_of(base, kInterpreters)) return t.args.empty() ? base : file_name_or_text(t.args.front());
  if (base == "docker" || base == "podman") {
    for (const std::string& a : t.args)
      if (a.find_first_of("/:") != std::string::npos) return "the container " + a;
    return base;
  }
  return base;
}

std::chrono::seconds timeout_of(const Json* v) {
  if (!v) return std::chrono::seconds(120);
  if (v->is_number_unsigned() || (v->is_number_integer() && v->get<std::int64_t>() >= 0)) {
    const std::uint64_t n = v->is_number_unsigned() ? v->get<std::uint64_t>() : std::uint64_t(v->get<std::int64_t>());
    return std::chrono::seconds(std::clamp<std::uint64_t>(n, 1, 600));
  }
  return std::chrono::seconds(120);
}

// One server object: the entry, or the reason it's left out.
std::variant<McpServerEntry, std::string> server_read(const std::string& name, const Json& v, bool personal,
                                                      const EnvLookup& lookup) {
  Reading r{lookup, {}, {}};
  const std::string* type = json::string_at(v, "type");
  std::string kind = type ? ascii_lower(*type) : std::string();
  const std::string* command = json::string_at(v, "command");
  const std::string* url = json::string_at(v, "url");
  bool stdio = false;
  if (kind == "stdio") {
    if (!command) return std::string("it needs a command to run, or a url");
    stdio = true;
  } else if (kind == "http" || kind == "streamablehttp" || kind == "streamable-http" || kind == "streamable_http") {
    if (!url) return std::string("an http server needs its url");
  } else if (kind == "sse") {
    return std::string(
        "it's an SSE server, which tovrin code doesn't speak; most serve streamable HTTP too, as \"type\": \"http\"");
  } else if (!kind.empty()) {
    // The type is the file's words: the warning reaches the screen without its controls.
    return fmt::format("its type {} isn't one tovrin code speaks", outside_line(kind));
  } else if (command) {
    stdio = true;
  } else if (!url) {
    return std::string("it needs a command to run, or a url");
  }
  McpServerEntry e;
  e.name = name;
  e.personal = personal;
  if (stdio) {
    StdioTransport t;
    t.command = r.expand(*command);
    if (const Json* args = json::member_at(v, "args"); args && args->is_array())
      for (const Json& a : *args) t.args.push_back(a.is_string() ? r.expand(a.get<std::string>()) : json::dump_compact(a));
    t.env = r.string_pairs(json::member_at(v, "env"));
    // The program is named without the white space around it ("  npx " runs npx).
    if (!r.expand_error) {
      t.command = std::string(trim_white_space(t.command));
      if (t.command.empty()) return std::string("its command is empty");
    }
    e.transport = std::move(t);
  } else {
    HttpTransport t;
    t.url = r.expand(*url);
    t.headers = r.string_pairs(json::member_at(v, "headers"));
    e.transport = std::move(t);
  }
  std::string described;
  if (const std::string* d = json::string_at(v, "description")) described = collapse_whitespace(*d);
  if (described.empty()) {
    if (const auto* h = std::get_if<HttpTransport>(&e.transport)) described = "a server at " + address_host(h->url);
    else described = "runs " + runner_label(std::get<StdioTransport>(e.transport));
  }
  e.description = cut_with_ellipsis(described, 120);
  e.timeout = timeout_of(json::member_at(v, "timeout"));
  auto oauth = mcp_oauth_settings_parse(json::member_at(v, "oauth"));
  if (auto* why = std::get_if<std::string>(&oauth)) return *why;
  if (auto* s = std::get_if<McpOAuthSettings>(&oauth)) e.oauth = std::move(*s);
  e.env_names = std::move(r.env_names);
  e.expand_error = std::move(r.expand_error);
  return e;
}

}  // namespace

bool server_name_ok(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name)
    if (!name_char(c)) return false;
  return true;
}

bool variable_name_ok(std::string_view name) {
  if (name.empty()) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(name.front())) return false;
  for (char c : name)
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

std::optional<std::string> process_env_handle(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::variant<std::string, std::string> expand_env_refs(std::string_view value, const EnvLookup& lookup,
                                                       std::vector<std::string>& env_names) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t open = value.find("${", pos);
    if (open == std::string_view::npos) {
      out.append(value.substr(pos));
      return std::variant<std::string, std::string>(std::in_place_index<0>, std::move(out));
    }
    out.append(value.substr(pos, open - pos));
    const std::size_t close = value.find('}', open + 2);
    if (close == std::string_view::npos) {
      out.append(value.substr(open));
      return std::variant<std::string, std::string>(std::in_place_index<0>, std::move(out));
    }
    const std::string_view inner = value.substr(open + 2, close - open - 2);
    const std::size_t dash = inner.find(":-");
    const std::string_view name = inner.substr(0, dash);
    std::optional<std::string_view> fallback;
    if (dash != std::string_view::npos) fallback = inner.substr(dash + 2);
    pos = close + 1;
    if (!variable_name_ok(name)) {
      out.append(value.substr(open, close + 1 - open));
      continue;
    }
    if (ascii_upper(name).starts_with("TOVRIN"))
      return std::variant<std::string, std::string>(
          std::in_place_index<1>, fmt::format("it asks for {}, and tovrin's own variables are never handed to a server", name));
    if (std::find(env_names.begin(), env_names.end(), name) == env_names.end()) env_names.emplace_back(name);
    if (std::optional<std::string> got = lookup ? lookup(name) : std::nullopt) out.append(*got);
    else if (fallback) out.append(*fallback);
    else
      return std::variant<std::string, std::string>(
          std::in_place_index<1>, fmt::format("it needs {} from your environment, which isn't set", name));
  }
}

std::variant<std::monostate, McpOAuthSettings, std::string> mcp_oauth_settings_parse(const Json* value) {
  if (!value || value->is_null()) return std::monostate{};
  if (!value->is_object()) return std::string("its oauth should be an object");
  McpOAuthSettings s;
  if (const Json* port = json::member_at(*value, "callbackPort"); port && !port->is_null()) {
    const bool whole = port->is_number_unsigned() || port->is_number_integer();
    const std::int64_t n = whole ? port->get<std::int64_t>() : 0;
    if (!whole || n < 1 || n > 65535) return std::string("its oauth callbackPort should be a port, 1 to 65535");
    s.callback_port = std::uint16_t(n);
  }
  if (const Json* scopes = json::member_at(*value, "scopes")) {
    if (scopes->is_string())
      for (std::string_view w : split_white_space(scopes->get_ref<const std::string&>())) s.scopes.emplace_back(w);
    else if (scopes->is_array())
      for (const Json& x : *scopes)
        if (x.is_string()) s.scopes.push_back(x.get<std::string>());
  }
  auto trimmed = [&](const char* key) -> std::optional<std::string> {
    const std::string* t = json::string_at(*value, key);
    if (!t || trim_white_space(*t).empty()) return std::nullopt;
    return std::string(trim_white_space(*t));
  };
  s.client_id = trimmed("clientId");
  s.redirect_uri = trimmed("redirectUri");
  return s;
}

std::string file_name_or_text(std::string_view text) {
  // The last component as a path's reading sees it: trailing separators and
  // "." components don't count; ".." or nothing left names no file.
  std::string_view s = text;
  for (;;) {
    while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
    if (s == "/." || (s.size() > 2 && s.ends_with("/."))) {
      s.remove_suffix(s == "/." ? 1 : 2);
      continue;
    }
    break;
  }
  const std::size_t slash = s.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? s : s.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return std::string(text);
  return std::string(last);
}

std::variant<McpConfig, std::string> mcp_config_parse(std::string_view text, bool personal, const EnvLookup& lookup) {
  Result<Json> parsed = json::parse_strict(text, json::RepeatedKey::keep_last);
  if (!parsed) return parsed.error().text();
  const Json* servers = json::member_at(*parsed, "mcpServers");
  if (!servers) servers = json::member_at(*parsed, "servers");
  if (!servers || !servers->is_object()) return std::string("it should hold an object of servers, under mcpServers");
  McpConfig out;
  for (const auto& [name, v] : servers->items()) {
    if (!server_name_ok(name)) {
      // The name is the file's: whatever it holds, the warning stays one clean line.
      out.warnings.push_back(
          fmt::format("the server name \u201c{}\u201d can't be used: letters, digits, - and _ only", outside_line(name)));
      continue;
    }
    auto read = server_read(name, v, personal, lookup);
    if (auto* why = std::get_if<std::string>(&read)) {
      out.warnings.push_back(fmt::format("the server {} is skipped: {}", name, *why));
      continue;
    }
    out.entries.push_back(std::get<McpServerEntry>(std::move(read)));
  }
  return out;
}

std::string mcp_project_file_shown(const std::filesystem::path& file, const std::filesystem::path& working) {
  const std::filesystem::path folder = file.parent_path().lexically_normal();
  const std::filesystem::path here = working.lexically_normal();
  auto f = folder.begin();
  auto w = here.begin();
  for (; f != folder.end(); ++f, ++w) {
    if (f->empty()) continue;  // a trailing separator
    if (w == here.end() || *w != *f) return ".mcp.json";
  }
  std::string shown;
  for (; w != here.end(); ++w)
    if (!w->empty() && *w != ".") shown += "../";
  return shown + ".mcp.json";
}

McpClientSet mcp_config_read(const std::filesystem::path& working, const std::filesystem::path& root,
                             const std::optional<std::filesystem::path>& home, const EnvLookup& lookup) {
  McpClientSet set;
  set.project = working;
  set.root = root;
  set.home = home;
  set.env = lookup;
  // A file that can't be read as a file, or as text (bytes that aren't UTF-8),
  // is passed over as a missing one: only a text that doesn't read as servers
  // is worth a note.
  if (home) {
    Result<std::optional<std::string>> text = files::read_file_if_exists(*home / "mcp.json", tools::kSettingsFileLargest);
    if (text && *text && is_valid_utf8(**text)) {
      auto parsed = mcp_config_parse(**text, true, lookup);
      if (auto* why = std::get_if<std::string>(&parsed)) {
        set.warnings.push_back(fmt::format("{} isn't readable: {}", kOwnFileShown, *why));
      } else {
        McpConfig& config = std::get<McpConfig>(parsed);
        for (std::string& w : config.warnings) set.warnings.push_back(std::move(w));
        for (McpServerEntry& e : config.entries) set.entries.push_back(std::move(e));
      }
    }
  }
  const std::optional<std::filesystem::path> file = find_project_mcp_json(working, root);
  if (!file) return set;
  McpProjectState state;
  state.file = *file;
  state.shown = mcp_project_file_shown(*file, working);
  if (home)
    if (Result<std::string> key = folder_key_hex16(file->parent_path()))
      state.yes_file = *home / "code" / "mcp" / (*key + ".json");
  // Read through a link, as it was found: the pin digest names a link's target.
  Result<std::string> bytes = files::read_file(*file, tools::kSettingsFileLargest);
  if (!bytes) return set;
  // The pin digest: a linked file's names its target too, so pointing the
  // link elsewhere is a change the yes doesn't cover.
  state.sha256 = tools::file_pin_sha256(*file).value_or(hex_lower(sha256_of(*bytes)));
  const std::optional<std::string> kept = state.yes_file ? yes_file_sha256(*state.yes_file) : std::nullopt;
  auto parsed = mcp_config_parse(to_valid_utf8(*bytes), false, lookup);
  if (auto* why = std::get_if<std::string>(&parsed)) {
    set.warnings.push_back(fmt::format("{} isn't readable: {}", state.shown, *why));
    return set;
  }
  McpConfig& config = std::get<McpConfig>(parsed);
  for (std::string& w : config.warnings) set.warnings.push_back(std::move(w));
  for (McpServerEntry& e : config.entries) {
    const bool yours = std::any_of(set.entries.begin(), set.entries.end(),
                                   [&](const McpServerEntry& x) { return x.name == e.name; });
    if (yours) {
      set.warnings.push_back(
          fmt::format("{} names a server {}, as yours does: yours is the one used", state.shown, e.name));
      continue;
    }
    set.entries.push_back(std::move(e));
    ++state.servers;
  }
  if (!home) return set;  // without a home folder no yes can be kept for it
  state.approved = kept && *kept == state.sha256;
  state.changed = kept && *kept != state.sha256;
  set.project_file = std::move(state);
  return set;
}

}  // namespace tovrin::agent::mcp
