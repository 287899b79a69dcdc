// Finding plugins, reading their manifests, pinning their files, and the
// files, commands and views they name.
#include "cli/agent/plugins/plugin.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/home_path.hpp"
#include "base/hex_prefix.hpp"
#include "base/sha256.hpp"
#include "base/terminal_clean.hpp"
#include "base/text.hpp"
#include "cli/agent/hooks/hooks.hpp"
#include "cli/agent/mcp/words.hpp"
#include "cli/agent/project/folders.hpp"
#include "cli/agent/skills/skill.hpp"
#include "cli/agent/toml.hpp"
#include "cli/agent/tools/repair.hpp"

namespace tovrin::agent::plugins {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPluginParts[] = {"commands", "skills", "hooks", "agents", ".mcp.json", "views"};

std::string plugin_sha_hex(const Sha256Digest& d) { return hex_lower_first_bytes(d, d.size()); }

// The system's words for an error code.
std::string plugin_error_words(const std::error_code& ec) { return ec.message(); }

// A path's text relative to the root, "/" between parts, invalid UTF-8 replaced.
std::string plugin_relative_text(const fs::path& root, const fs::path& path) {
  return to_valid_utf8(path.lexically_relative(root).generic_string());
}

// Whether `inner` is `outer` or lies below it, whole parts compared.
bool plugin_path_within(const fs::path& outer, const fs::path& inner) {
  auto o = outer.begin(), i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (o->empty() && std::next(o) == outer.end()) return true;  // a trailing "/"
    if (i == inner.end() || *o != *i) return false;
  }
  return true;
}

// The file's SHA-256, reading no more than `most` bytes (EFBIG past them); `read`
// gets how many it held.
Result<std::string> plugin_file_sha(const fs::path& path, std::uint64_t most, std::uint64_t& read) {
  // Opened without waiting and read only when it is a file: a named pipe in a
  // plugin's folder would hold the opening (and every load of the task's
  // parts) until something wrote to it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return fail_errno("opening");
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("it isn't a file");
  }
  Sha256Stream stream;
  std::vector<char> piece(65'536);
  for (;;) {
    const ssize_t n = ::read(fd, piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return fail_errno("reading");
    }
    if (n == 0) break;
    read += static_cast<std::uint64_t>(n);
    if (read > most) {
      ::close(fd);
      return fail(Error::from_errno(EFBIG));
    }
    stream.update(std::string_view(piece.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return plugin_sha_hex(stream.finish());
}

struct DigestWalk {
  fs::path root;
  std::vector<FilePin> pins;
  std::uint64_t bytes = 0;
  std::size_t counted = 0;
};

Status plugin_walk(DigestWalk& walk, const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail("a folder in it couldn't be read");
  std::vector<fs::directory_entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail("a folder in it couldn't be read");
    entries.push_back(*it);
  }
  if (ec) return fail("a folder in it couldn't be read");
  for (const fs::directory_entry& entry : entries) {
    const fs::file_status st = entry.symlink_status(ec);
    const fs::path& path = entry.path();
    if (!ec && fs::is_directory(st)) {
      if (path.filename() == ".git") continue;
      TOVRIN_TRY_STATUS(plugin_walk(walk, path));
      continue;
    }
    if (walk.counted == kPluginMostFiles) return fail(fmt::format("it holds more than {} files", kPluginMostFiles));
    ++walk.counted;
    // A pin names its file by its path as text: two names that aren't UTF-8
    // would read alike, and one file's yes could then cover the other.
    if (!is_valid_utf8(path.lexically_relative(walk.root).generic_string()))
      return fail("a file in it has a name that isn't UTF-8");
    const std::string relative = plugin_relative_text(walk.root, path);
    if (!ec && fs::is_symlink(st)) {
      std::error_code lec;
      const fs::path resolved = fs::canonical(path, lec);
      if (lec || !plugin_path_within(walk.root, resolved))
        return fail(fmt::format("{} is a link that leads out of its folder", relative));
      const fs::path target = fs::read_symlink(path, lec);
      if (lec) return fail(fmt::format("{} couldn't be read", relative));
      walk.pins.push_back({relative, plugin_sha_hex(sha256_of("link to " + target.string()))});
      continue;
    }
    std::error_code sec;
    const std::uintmax_t size = entry.file_size(sec);
    const std::uint64_t before = walk.bytes;
    const std::string too_much = fmt::format("it holds more than {} MB", kPluginMostBytes >> 20);
    walk.bytes += sec ? 0 : size;
    if (walk.bytes > kPluginMostBytes) return fail(too_much);
    // What the file holds when hashed counts, not the size asked of it: a file
    // that grew since (or says less than it holds) can't pass the limit unread.
    std::uint64_t read = 0;
    Result<std::string> sha = plugin_file_sha(path, kPluginMostBytes - before, read);
    if (!sha && sha.error().os_errno() == EFBIG) return fail(too_much);
    if (!sha) return fail(fmt::format("{} couldn't be read", relative));
    walk.bytes = std::max(walk.bytes, before + read);
    walk.pins.push_back({relative, std::move(*sha)});
  }
  return {};
}

// The folders whose .tovrin/plugins hold the project's plugins, project first.
std::vector<fs::path> plugin_folder_chain(const fs::path& project, const fs::path& working) {
  return folder_chain(project, working);
}

std::optional<std::string> manifest_short_text(const json::Json& manifest, const char* key) {
  if (!manifest.is_object() || !manifest.contains(key) || !manifest[key].is_string()) return std::nullopt;
  std::string text = description_line(manifest[key].get<std::string>());
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<json::Json> manifest_value(const json::Json& manifest, const char* key) {
  if (!manifest.is_object() || !manifest.contains(key) || manifest[key].is_null()) return std::nullopt;
  return manifest[key];
}

void plugin_place(std::vector<Plugin>& list, std::vector<std::string>& notes, Plugin plugin) {
  if (plugin.yours || list.empty()) {
    std::erase_if(list, [&](const Plugin& p) { return p.name == plugin.name && p.yours == plugin.yours; });
    list.push_back(std::move(plugin));
    return;
  }
  if (std::any_of(list.begin(), list.end(), [&](const Plugin& p) { return p.yours && p.name == plugin.name; })) {
    notes.push_back(fmt::format("this project has a plugin named {}, as you do: yours is the one used", plugin.name));
    return;
  }
  std::erase_if(list, [&](const Plugin& p) { return !p.yours && p.name == plugin.name; });
  list.push_back(std::move(plugin));
}

void plugins_folder_read(const fs::path& folder, bool yours, PluginsFound& found) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  std::vector<fs::path> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code dec;
    if (it->is_directory(dec) && !dec) entries.push_back(it->path());
  }
  std::sort(entries.begin(), entries.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
  for (const fs::path& entry : entries) {
    ManifestRead read = plugin_manifest_read(entry, yours);
    if (Plugin* plugin = std::get_if<Plugin>(&read)) plugin_place(found.plugins, found.notes, std::move(*plugin));
    else if (std::string* note = std::get_if<std::string>(&read)) found.notes.push_back(std::move(*note));
  }
}

// The entries of a plugin's folder (commands/, views/) that end in
// `extension`, sorted by path. With `files_only`, only regular files; without
// it every entry of that name, so one that can't be read (a folder, a link
// that leads nowhere) is the person's note, not passed over in silence.
std::vector<fs::path> plugin_files_ending(const fs::path& folder, std::string_view extension, bool files_only) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path().extension() != extension) continue;
    std::error_code fec;
    if (!files_only || (it->is_regular_file(fec) && !fec)) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A command's every entry is read and told about; a view's regular files alone.
std::vector<fs::path> plugin_toml_files(const fs::path& folder, std::string_view part) {
  return plugin_files_ending(folder, ".toml", part != "commands");
}

// One TOML file of a plugin part (commands/NAME.toml, views/NAME.toml): its
// name and its table, or a problem about it.
struct TomlPart {
  std::string name;
  std::string label;
  toml::table table;
  fs::path file;  // resolved inside the plugin's folder
};

std::variant<TomlPart, std::string> plugin_toml_read(const Plugin& plugin, std::string_view part, const fs::path& file) {
  TomlPart out;
  out.name = file.stem().string();
  // On one line: a tab or a line break would split the problem. A view's name
  // loses its terminal sequences whole first (a colour's "[31m" goes with its
  // escape); a command's keeps what follows the escape.
  const std::string shown = part == "views" ? strip_terminal_controls(to_valid_utf8(out.name)) : out.name;
  out.label = fmt::format("the plugin {}'s {}/{}.toml", plugin.name, part, outside_line(shown));
  if (!plugin_name_valid(out.name)) return fmt::format("{} has a name tovrin code can't use", out.label);
  Result<fs::path> resolved = plugin_path_resolve(plugin.real_folder, fmt::format("{}/{}.toml", part, out.name));
  if (!resolved) return fmt::format("{} leads out of its folder", out.label);
  out.file = *resolved;
  Result<std::string> text = plugin_file_text(*resolved);
  if (!text) return fmt::format("{}: {}", out.label, text.error().text());
  try {
    out.table = toml::parse(*text);
  } catch (const toml::parse_error& e) {
    // The reader's words quote bytes of the file: cleaned here, where they're made.
    return fmt::format("{} isn't TOML tovrin code can read: {}", out.label, outside_line(e.description()));
  }
  return out;
}

std::optional<std::string> toml_text(const toml::table& table, std::string_view key) {
  if (const auto* v = table.get_as<std::string>(key)) return v->get();
  return std::nullopt;
}

// A text member as a line for the person: terminal controls taken out,
// white space collapsed, cut at 200 characters with "…"; empty when the key
// holds no string.
std::string toml_text_field(const toml::table& table, std::string_view key);

}  // namespace

bool plugin_name_valid(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.front() == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

std::string description_line(std::string_view text) {
  return cut_with_ellipsis(mcp::collapse_whitespace(strip_terminal_controls(to_valid_utf8(text))), 200);
}

namespace {

std::string toml_text_field(const toml::table& table, std::string_view key) {
  const std::optional<std::string> text = toml_text(table, key);
  return text ? description_line(*text) : std::string();
}

}  // namespace

Result<std::vector<FilePin>> plugin_files_digest(const fs::path& real_folder) {
  DigestWalk walk;
  walk.root = real_folder;
  TOVRIN_TRY_STATUS(plugin_walk(walk, real_folder));
  std::sort(walk.pins.begin(), walk.pins.end(), [](const FilePin& a, const FilePin& b) { return a.path < b.path; });
  return std::move(walk.pins);
}

Result<fs::path> plugin_path_resolve(const fs::path& real_folder, std::string_view relative) {
  const std::string trimmed(trim_white_space(relative));
  const std::string outside = fmt::format("{} is outside the plugin's folder", trimmed);
  fs::path joined = real_folder;
  for (const fs::path& part : fs::path(trimmed)) {
    if (part == "." || part.empty()) continue;  // the empty part a trailing "/" leaves
    if (part == ".." || part.has_root_name() || part.has_root_directory()) return fail(outside);
    joined /= part;
  }
  std::error_code ec;
  const fs::path resolved = fs::canonical(joined, ec);
  if (ec) return fail(fmt::format("{}: {}", trimmed, plugin_error_words(ec)));
  if (!plugin_path_within(real_folder, resolved)) return fail(outside);
  return resolved;
}

Result<std::string> plugin_file_bytes(const fs::path& path) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) return fail(plugin_error_words(ec));
  if (size > kPluginFileMostBytes) return fail(fmt::format("it's {} KB, more than tovrin code reads", size / 1024));
  Result<std::string> bytes = files::read_file(path, kPluginFileMostBytes);
  // One that holds more than its size said stops the read past the limit: the same words.
  if (!bytes && bytes.error().os_errno() == EFBIG)
    return fail(fmt::format("it's {} KB, more than tovrin code reads", (kPluginFileMostBytes + 1) / 1024));
  if (!bytes) {
    if (int e = bytes.error().os_errno()) return fail(std::strerror(e));
    return fail(bytes.error().text());
  }
  return std::move(*bytes);
}

Result<std::string> plugin_file_text(const fs::path& path) {
  std::string text = TOVRIN_TRY(plugin_file_bytes(path));
  if (!is_valid_utf8(text)) return fail(std::strerror(EILSEQ));
  return text;
}

Result<std::optional<std::string>> plugin_part_text(const fs::path& real_folder, const std::optional<json::Json>& entry,
                                                    std::string_view default_file) {
  auto read_named = [&](std::string_view name) -> Result<std::optional<std::string>> {
    // The file's bytes as they are: what reads them as JSON tells what isn't.
    fs::path path = TOVRIN_TRY(plugin_path_resolve(real_folder, name));
    std::string text = TOVRIN_TRY(plugin_file_bytes(path));
    return std::optional<std::string>(std::move(text));
  };
  if (!entry) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(real_folder / fs::path(default_file), ec))) return std::optional<std::string>();
    return read_named(default_file);
  }
  if (entry->is_string()) return read_named(entry->get<std::string>());
  if (entry->is_object()) return std::optional<std::string>(entry->dump());
  return fail(fmt::format("its manifest's entry for {} isn't an object or a file", default_file));
}

void plugin_root_expand(json::Json& value, std::string_view root) {
  if (value.is_string()) {
    std::string text = value.get<std::string>();
    for (std::string_view mark : {std::string_view("${CLAUDE_PLUGIN_ROOT}"), std::string_view("${TOVRIN_PLUGIN_ROOT}")}) {
      std::string out;
      std::size_t at = 0;
      for (std::size_t hit; (hit = text.find(mark, at)) != std::string::npos; at = hit + mark.size())
        out.append(text, at, hit - at).append(root);
      out.append(text, at);
      text = std::move(out);
    }
    value = text;
  } else if (value.is_array() || value.is_object()) {
    for (json::Json& inner : value) plugin_root_expand(inner, root);
  }
}

ManifestRead plugin_manifest_read(const fs::path& folder, bool yours) {
  // The folder's name without its terminal sequences (a colour's "[31m" goes
  // with its escape), then kept on one line: a tab or a line break in a
  // folder's name would split the note that names it.
  const std::string label = outside_line(strip_terminal_controls(to_valid_utf8(folder.filename().string())));
  std::error_code ec;
  const fs::path real = fs::canonical(folder, ec);
  if (ec) return fmt::format("the plugin folder {} couldn't be read: {}", label, plugin_error_words(ec));
  Plugin plugin;
  plugin.folder = folder;
  plugin.real_folder = real;
  plugin.yours = yours;
  std::optional<fs::path> manifest_path;
  if (fs::exists(real / "plugin.json", ec)) manifest_path = real / "plugin.json";
  else if (fs::exists(real / ".claude-plugin" / "plugin.json", ec)) {
    manifest_path = real / ".claude-plugin" / "plugin.json";
    plugin.claude_layout = true;
  }
  json::Json manifest = json::Json::object();
  if (!manifest_path) {
    const bool any = std::any_of(std::begin(kPluginParts), std::end(kPluginParts), [&](std::string_view part) {
      std::error_code pec;
      return fs::exists(fs::symlink_status(real / fs::path(part), pec));
    });
    if (!any) return std::monostate{};
  } else {
    // Bytes that aren't UTF-8 are the JSON reader's to refuse, in its words.
    Result<std::string> text = plugin_file_bytes(*manifest_path);
    if (!text) return fmt::format("the plugin {}'s manifest: {}", label, text.error().text());
    // The strict reader: its words name the place, and its depth limit keeps
    // the walks over the manifest's parts off the end of the stack.
    Result<json::Json> parsed = json::parse_strict(*text, json::RepeatedKey::keep_last);
    if (!parsed)
      return fmt::format("the plugin {}'s manifest isn't JSON tovrin code can read: {}", label,
                         outside_line(parsed.error().text()));
    manifest = std::move(*parsed);
  }
  if (manifest.is_object() && manifest.contains("name") && manifest["name"].is_string()) {
    plugin.name = manifest["name"].get<std::string>();
    if (!plugin_name_valid(plugin.name))
      return fmt::format("the plugin in {} has a name tovrin code can't use: letters, digits, -, _ and . only", label);
  } else {
    plugin.name = label;
    if (!plugin_name_valid(plugin.name))
      return fmt::format("the plugin folder {} needs a name: letters, digits, -, _ and . only", label);
  }
  Result<std::vector<FilePin>> files = plugin_files_digest(real);
  if (files) plugin.files = std::move(*files);
  else plugin.files_error = files.error().text();
  plugin.version = manifest_short_text(manifest, "version");
  plugin.description = manifest_short_text(manifest, "description");
  plugin.hooks = manifest_value(manifest, "hooks");
  plugin.mcp_servers = manifest_value(manifest, "mcpServers");
  return plugin;
}

PluginsFound plugins_find(const fs::path& project, const fs::path& working, const std::optional<fs::path>& home) {
  PluginsFound found;
  if (home) plugins_folder_read(*home / "plugins", true, found);
  for (const fs::path& folder : plugin_folder_chain(project, working))
    plugins_folder_read(folder / ".tovrin" / "plugins", false, found);
  return found;
}

namespace {

// The TOML files of a plugin's `folder` that each name a command to run, made
// into parts by `make` (the part and its command, trimmed); the rest become
// problems, one with a prompt told by `prompt_problem`.
template <class T, class Make, class PromptProblem>
PartsRead<T> plugin_program_parts(const Plugin& plugin, std::string_view folder, PromptProblem prompt_problem,
                                  Make make) {
  PartsRead<T> out;
  for (const fs::path& file : plugin_toml_files(plugin.real_folder / folder, folder)) {
    std::variant<TomlPart, std::string> read = plugin_toml_read(plugin, folder, file);
    if (std::string* problem = std::get_if<std::string>(&read)) {
      out.problems.push_back(std::move(*problem));
      continue;
    }
    TomlPart& part = std::get<TomlPart>(read);
    if (part.table.contains("prompt")) {
      out.problems.push_back(prompt_problem(part));
      continue;
    }
    const std::optional<std::string> command = toml_text(part.table, "command");
    if (!command || trim_white_space(*command).empty()) {
      out.problems.push_back(fmt::format("{} needs a command to run", part.label));
      continue;
    }
    out.parts.push_back(make(part, std::string(trim_white_space(*command))));
  }
  return out;
}

// The first pass: the programs of commands/NAME.toml.
PartsRead<PluginCommand> plugin_command_programs(const Plugin& plugin) {
  return plugin_program_parts<PluginCommand>(
      plugin, "commands",
      [&](const TomlPart& part) {
        return fmt::format(
            "{} has a prompt: a command that uses the model is a skill, skills/{}/SKILL.md, which runs as /{}",
            part.label, part.name, part.name);
      },
      [&](const TomlPart& part, std::string command) {
        PluginCommand c;
        c.plugin = plugin.name;
        c.name = part.name;
        c.command = std::move(command);
        c.file = part.file;
        if (const auto* t = part.table.get_as<std::int64_t>("timeout"))
          c.timeout = std::chrono::seconds(std::clamp<std::int64_t>(t->get(), 1, 600));
        if (std::string d = toml_text_field(part.table, "description"); !d.empty()) c.description = std::move(d);
        // "usage"; files written for the older words "argument_hint" and "argument-hint" still read.
        std::string_view hint_key = "usage";
        if (!toml_text(part.table, hint_key))
          hint_key = toml_text(part.table, "argument_hint") ? "argument_hint" : "argument-hint";
        if (std::string hint = toml_text_field(part.table, hint_key); !hint.empty()) c.argument_hint = std::move(hint);
        return c;
      });
}

}  // namespace

PartsRead<PluginView> plugin_views_read(const Plugin& plugin) {
  return plugin_program_parts<PluginView>(
      plugin, "views",
      [](const TomlPart& part) {
        return fmt::format(
            "{} has a prompt: a view never asks the model; it's a program that answers with what to show", part.label);
      },
      [&](const TomlPart& part, std::string command) {
        PluginView v;
        v.plugin = plugin.name;
        v.name = part.name;
        v.command = std::move(command);
        v.yours = plugin.yours;
        if (std::optional<std::string> d = toml_text(part.table, "description")) v.description = description_line(*d);
        if (const auto* t = part.table.get_as<std::int64_t>("timeout"))
          v.timeout_secs = static_cast<std::uint32_t>(std::clamp<std::int64_t>(t->get(), 1, 30));
        return v;
      });
}

std::string plugin_hook_prefix(const fs::path& real_folder) {
  const std::string quoted = tools::shell_quote_word(real_folder.string());
  return "for v in $(compgen -e); do case \"$v\" in TOVRIN_PROJECT_DIR) ;; TOVRIN_*) unset \"$v\" ;; esac; done; "
         "export TOVRIN_PLUGIN_ROOT=" +
         quoted + " CLAUDE_PLUGIN_ROOT=" + quoted + "\n";
}

PartsRead<hooks::Hook> plugin_hooks_read(const Plugin& plugin) {
  PartsRead<hooks::Hook> out;
  Result<std::optional<std::string>> text = plugin_part_text(plugin.real_folder, plugin.hooks, "hooks/hooks.json");
  if (!text) {
    out.problems.push_back(fmt::format("the plugin {}'s hooks: {}", plugin.name, outside_line(text.error().text())));
    return out;
  }
  if (!*text) return out;
  std::expected<std::vector<hooks::Hook>, std::string> read = hooks::read_hooks_config(**text, true);
  if (!read) {
    out.problems.push_back(fmt::format("the plugin {}'s hooks aren't readable: {}", plugin.name, outside_line(read.error())));
    return out;
  }
  const std::string prefix = plugin_hook_prefix(plugin.real_folder);
  for (hooks::Hook& hook : *read) {
    hook.command = prefix + hook.command;
    out.parts.push_back(std::move(hook));
  }
  return out;
}

PartsRead<mcp::McpServerEntry> plugin_mcp_servers_read(const Plugin& plugin, const mcp::EnvLookup& lookup) {
  PartsRead<mcp::McpServerEntry> out;
  // The reasons may quote the manifest's own path for the servers' file: cleaned here.
  auto note = [&](std::string_view why) {
    out.problems.push_back(fmt::format("the plugin {}'s MCP servers: {}", plugin.name, outside_line(why)));
  };
  Result<std::optional<std::string>> text = plugin_part_text(plugin.real_folder, plugin.mcp_servers, ".mcp.json");
  if (!text) {
    note(text.error().text());
    return out;
  }
  if (!*text) return out;
  // The servers' own reader: its words name the place, never what it last
  // read, and its depth limit keeps the walks below off the end of the stack.
  Result<json::Json> parsed_file = json::parse_strict(**text, json::RepeatedKey::keep_last);
  if (!parsed_file) {
    note(parsed_file.error().text());
    return out;
  }
  json::Json value = std::move(*parsed_file);
  if (!value.is_object() || (!value.contains("mcpServers") && !value.contains("servers")))
    value = json::Json{{"mcpServers", std::move(value)}};
  plugin_root_expand(value, plugin.real_folder.string());
  std::variant<mcp::McpConfig, std::string> parsed = mcp::mcp_config_parse(json::dump_compact(value), true, lookup);
  if (std::string* why = std::get_if<std::string>(&parsed)) {
    note(*why);
    return out;
  }
  mcp::McpConfig& config = std::get<mcp::McpConfig>(parsed);
  for (mcp::McpServerEntry& e : config.entries) {
    e.name = fmt::format("{}.{}", plugin.name, e.name);
    out.parts.push_back(std::move(e));
  }
  for (const std::string& w : config.warnings) note(w);
  return out;
}

SkillsSplit skills_inside_plugin(std::vector<Skill> skills, const Plugin& plugin) {
  // A skill is its plugin's only while its folder and its text, links and
  // ".." resolved, lie inside the plugin's folder: the yes covers no other.
  auto inside = [&](const fs::path& path) {
    std::error_code rec;
    const fs::path resolved = fs::canonical(path, rec);
    return !rec && plugin_path_within(plugin.real_folder, resolved);
  };
  SkillsSplit split;
  for (Skill& skill : skills) {
    const bool in = inside(skill.folder) && inside(skill.file.value_or(skill.folder / "SKILL.md"));
    (in ? split.inside : split.outside).push_back(std::move(skill));
  }
  return split;
}

PartsRead<Skill> plugin_skills_load(const Plugin& plugin) {
  PartsRead<Skill> out;
  std::error_code ec;
  if (!fs::is_directory(plugin.real_folder / "skills", ec)) return out;
  // The plugin's yes covers its skills: they are read as the person's own.
  SkillsFolder folder = skills_load_folder(plugin.real_folder / "skills", true, plugin.name);
  out.problems = std::move(folder.problems);
  for (Skill& skill : folder.skills) skill.plugin = plugin.name;
  SkillsSplit split = skills_inside_plugin(std::move(folder.skills), plugin);
  for (const Skill& skill : split.outside)
    out.problems.push_back(fmt::format("the skill {} leads out of its plugin's folder", skill.name));
  out.parts = std::move(split.inside);
  return out;
}

namespace {

// The second pass: the prompts of commands/NAME.md, after the programs.
PartsRead<Skill> plugin_command_prompts(const Plugin& plugin, const std::vector<PluginCommand>& programs) {
  PartsRead<Skill> out;
  for (const fs::path& file : plugin_files_ending(plugin.real_folder / "commands", ".md", false)) {
    const std::string stem = file.stem().string();
    const std::string shown = strip_terminal_controls(to_valid_utf8(stem));
    if (!plugin_name_valid(stem)) {
      out.problems.push_back(
          fmt::format("the plugin {}'s command {} has a name tovrin code can't use", plugin.name, shown));
      continue;
    }
    if (std::any_of(programs.begin(), programs.end(), [&](const PluginCommand& c) { return c.name == stem; })) {
      out.problems.push_back(fmt::format(
          "the plugin {} has commands/{}.toml and commands/{}.md: the program is the one used", plugin.name, stem, stem));
      continue;
    }
    Result<fs::path> resolved = plugin_path_resolve(plugin.real_folder, fmt::format("commands/{}.md", stem));
    if (!resolved) {
      out.problems.push_back(fmt::format("the plugin {}'s commands/{}.md leads out of its folder", plugin.name, stem));
      continue;
    }
    const std::string text = plugin_file_text(*resolved).value_or(std::string());
    std::string description;
    bool described = false;
    if (std::optional<std::string> d = front_matter_name_description(text).description) {
      description = *d;
      described = !trim_white_space(description).empty();
    }
    if (!described) {
      description.clear();
      std::string_view body = front_matter_split(text);
      while (!body.empty()) {
        const std::size_t end = body.find('\n');
        std::string_view line = trim_white_space(body.substr(0, end));
        body = end == std::string_view::npos ? std::string_view() : body.substr(end + 1);
        if (line.empty()) continue;
        // A line of heading marks alone is still the first line: it leaves the description empty.
        while (line.starts_with('#')) line.remove_prefix(1);
        description = std::string(trim_white_space(line));
        described = true;
        break;
      }
    }
    if (!described) description = fmt::format("the plugin {}'s prompt {}", plugin.name, stem);
    Skill skill;
    skill.name = fmt::format("{}:{}", plugin.name, stem);
    skill.description =
        cut_with_ellipsis(mcp::collapse_whitespace(strip_terminal_controls(to_valid_utf8(description))), 240);
    skill.folder = plugin.real_folder / "commands";
    skill.file = *resolved;
    skill.yours = true;  // the plugin's yes covers it, as its skills
    skill.plugin = plugin.name;
    out.parts.push_back(std::move(skill));
  }
  return out;
}

}  // namespace

PluginCommandsLoaded plugin_commands_load(const Plugin& plugin) {
  PartsRead<PluginCommand> programs = plugin_command_programs(plugin);
  PartsRead<Skill> prompts = plugin_command_prompts(plugin, programs.parts);
  PluginCommandsLoaded out{std::move(programs.parts), std::move(prompts.parts), std::move(programs.problems)};
  for (std::string& note : prompts.problems) out.notes.push_back(std::move(note));
  return out;
}

namespace {

// The path below `folder`, when it lies strictly inside it, part by part.
std::optional<std::filesystem::path> below(const std::filesystem::path& path, const std::filesystem::path& folder) {
  const auto plain = [](const std::filesystem::path& p) {
    std::filesystem::path n = p.lexically_normal();
    return n.has_filename() || n == n.root_path() ? n : n.parent_path();
  };
  const std::filesystem::path p = plain(path), f = plain(folder);
  if (f.empty() || !p.is_absolute() || !f.is_absolute()) return std::nullopt;
  auto at = p.begin();
  for (auto part = f.begin(); part != f.end(); ++part, ++at)
    if (at == p.end() || *at != *part) return std::nullopt;
  if (at == p.end()) return std::nullopt;
  std::filesystem::path rest;
  for (; at != p.end(); ++at) rest /= *at;
  return rest;
}

}  // namespace

std::string path_shown_from_project(const std::filesystem::path& path, const std::filesystem::path& project) {
  if (auto rest = below(path, project)) return to_valid_utf8(rest->native());
  return path_with_tilde(path);
}

}  // namespace tovrin::agent::plugins
