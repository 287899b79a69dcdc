// Fuzzes reading a plugin's folder: a folder someone else made, with any
// manifest, command, view, hook, server and skill files and any links. The
// input is a small folder in text: records split by a line "====", each a path
// line then the file's bytes, or "PATH -> TARGET" for a link. Whatever the
// folder holds, its parts come back named as the reader allows, their words
// clean, its pins inside the folder, and nothing outside the folder is read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/text.hpp"
#include "cli/agent/plugins/plugin.hpp"
#include "fuzz/fuzz.hpp"
#include "testing/bytes_shown.hpp"

namespace tovrin::fuzz {

std::vector<std::string> seeds() {
  return {
      "plugin.json\n{\"name\":\"hello\",\"version\":\"1.0\",\"description\":\"Says \\u001b[31mhi\"}\n====\n"
      "commands/hi.toml\ncommand = \"cat\"\ndescription = \"Prints what it gets\"\ntimeout = 30\n====\n"
      "views/board.toml\ncommand = \"./board.sh\"\ntimeout = 5\n====\n"
      "hooks/hooks.json\n{\"hooks\":{\"Stop\":[{\"hooks\":[{\"type\":\"command\",\"command\":\"echo ${CLAUDE_PLUGIN_ROOT}\"}]}]}}\n",
      ".claude-plugin/plugin.json\n{\"name\":\"c\",\"hooks\":\"./h.json\",\"mcpServers\":{\"s\":{\"command\":\"x\",\"args\":[\"${TOVRIN_PLUGIN_ROOT}\"]}}}\n====\n"
      "h.json\n{\"hooks\":{}}\n====\n"
      "skills/tidy/SKILL.md\n---\nname: tidy\ndescription: Tidies.\n---\nDo it.\n",
      "plugin.json\n{\"name\":\"l\",\"hooks\":\"../outside\"}\n====\n"
      "commands/up.toml -> ../outside\n====\n"
      "skills/s -> ../\n====\n"
      ".mcp.json -> /etc/hostname\n",
      "plugin.json\n{nope\n====\ncommands/bad name.toml\ncommand = \n====\nviews/v.toml\nprompt = \"x\"\n",
      ".mcp.json\n{\"srv\":{\"type\":\"http\",\"url\":\"http://127.0.0.1:1/mcp\",\"headers\":{\"a\":\"${X}\"}}}\n====\n"
      ".git/objects/x\nignored\n"};
}

}  // namespace tovrin::fuzz

namespace {

namespace fs = std::filesystem;

// What the folder beside the plugin holds: no text a reader gives back may
// carry it.
constexpr std::string_view kOutside = "FUZZ-OUTSIDE-THE-PLUGIN";

bool clean(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return false;
  return tovrin::is_valid_utf8(text);
}

// Whether the input itself holds the outside file's words (the fuzzer learns
// them from the checks): then its parts may carry them without reading outside.
bool g_input_names_outside = false;

bool carries_outside(std::string_view text) {
  return !g_input_names_outside && text.find(kOutside) != std::string_view::npos;
}

// A relative path the harness may write: no empty, "." or ".." parts.
bool writable_path(std::string_view path) {
  if (path.empty() || path.size() > 200 || path.front() == '/') return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    for (unsigned char c : part)
      if (c == 0) return false;
    start = end + 1;
  }
  return true;
}

// Makes the parent folders of `rel` inside `root`, never through a link (a
// record may have made one), and says whether it could.
bool parents_made(const fs::path& root, const fs::path& rel) {
  fs::path at = root;
  for (auto it = rel.begin(); it != rel.end() && std::next(it) != rel.end(); ++it) {
    at /= *it;
    struct stat st {};
    if (::lstat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return false;
    } else if (::mkdir(at.c_str(), 0700) != 0) {
      return false;
    }
  }
  return true;
}

void folder_write(const fs::path& root, std::string_view input) {
  std::size_t at = 0;
  int records = 0;
  while (at < input.size() && records++ < 40) {
    std::size_t end = input.find("\n====\n", at);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view record = input.substr(at, end - at);
    at = end + 6;
    const std::size_t line_end = std::min(record.find('\n'), record.size());
    const std::string_view head = record.substr(0, line_end);
    const std::string_view body = line_end < record.size() ? record.substr(line_end + 1) : std::string_view{};
    const std::size_t arrow = head.find(" -> ");
    const std::string_view path = arrow == std::string_view::npos ? head : head.substr(0, arrow);
    if (!writable_path(path)) continue;
    const fs::path rel{std::string(path)};
    if (!parents_made(root, rel)) continue;
    const fs::path full = root / rel;
    if (arrow != std::string_view::npos) {
      const std::string target(head.substr(arrow + 4));
      if (target.find('\0') == std::string::npos) (void)::symlink(target.c_str(), full.c_str());
      continue;
    }
    // O_NOFOLLOW and O_EXCL: a record never writes through a link or twice.
    const int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) continue;
    std::size_t done = 0;
    while (done < body.size()) {
      const ssize_t n = ::write(fd, body.data() + done, body.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
}

struct Place {
  fs::path base;
  fs::path plugin;
  Place() {
    // Every input is a folder written and read again: in memory where there is a
    // memory-backed folder, so a busy disk doesn't stall a run.
    std::error_code shm;
    const fs::path root = fs::is_directory("/dev/shm", shm) ? fs::path("/dev/shm") : fs::temp_directory_path();
    base = root / ("tovrin-plugin-folder-fuzz-" + std::to_string(::getpid()));
    std::error_code ec;
    fs::remove_all(base, ec);
    fs::create_directories(base);
    plugin = base / "plugins" / "p";
    const int fd = ::open((base / "plugins" / "outside").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      (void)::write(fd, kOutside.data(), kOutside.size());
      ::close(fd);
    }
    (void)::symlink("outside", (base / "plugins" / "outside.json").c_str());
  }
  ~Place() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovrin::agent;
  using namespace tovrin::agent::plugins;
  static Place place;
  if (size > 64 * 1024) return 0;
  std::error_code ec;
  fs::remove_all(place.plugin, ec);
  fs::create_directories(place.plugin, ec);
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  g_input_names_outside = input.find(kOutside) != std::string_view::npos;
  folder_write(place.plugin, input);

  const ManifestRead read = plugin_manifest_read(place.plugin, false);
  if (const auto* why = std::get_if<std::string>(&read)) {
    tovrin::fuzz::check(clean(*why), "why a plugin can't be read reaches the terminal unclean");
    tovrin::fuzz::check(!carries_outside(*why), "a plugin's problem carries a file outside its folder");
    return 0;
  }
  const auto* plugin = std::get_if<Plugin>(&read);
  if (!plugin) return 0;
  tovrin::fuzz::check(plugin_name_valid(plugin->name), "a plugin read with a name it may not have");
  for (const auto* text : {&plugin->version, &plugin->description})
    if (*text) tovrin::fuzz::check(clean(**text) && !carries_outside(**text), "a manifest's words reach the terminal unclean");
  tovrin::fuzz::check(plugin->files.size() <= kPluginMostFiles, "a plugin pinned past its file limit");
  for (std::size_t i = 0; i < plugin->files.size(); ++i) {
    const std::string& path = plugin->files[i].path;
    tovrin::fuzz::check(writable_path(path), "a pin names a path outside the plugin");
    // A file named .git is the plugin's own; a .git folder's files never are.
    tovrin::fuzz::check(!path.starts_with(".git/") && path.find("/.git/") == std::string::npos,
                        "a plugin's .git folder was pinned");
    if (i > 0) tovrin::fuzz::check(plugin->files[i - 1].path < path, "a plugin's pins aren't sorted or unique");
  }

  const PluginCommandsLoaded commands = plugin_commands_load(*plugin);
  for (const Skill& s : commands.prompts)
    tovrin::fuzz::check(s.name.starts_with(plugin->name + ":"), "a plugin's prompt command not named after its plugin");
  for (const PluginCommand& c : commands.programs) {
    tovrin::fuzz::check(plugin_name_valid(c.name) && !c.command.empty(), "a plugin command read without its name or line");
    tovrin::fuzz::check(c.timeout.count() >= 1 && c.timeout.count() <= 600, "a plugin command's time limit out of bounds");
    tovrin::fuzz::check(!carries_outside(c.command), "a plugin command read from outside its folder");
    if (c.description) tovrin::fuzz::check(clean(*c.description), "a command's description reaches the terminal unclean");
  }
  const PartsRead<PluginView> views = plugin_views_read(*plugin);
  for (const PluginView& v : views.parts) {
    tovrin::fuzz::check(plugin_name_valid(v.name) && !v.command.empty(), "a plugin view read without its name or line");
    tovrin::fuzz::check(v.timeout_secs >= 1 && v.timeout_secs <= 30, "a plugin view's time limit out of bounds");
    tovrin::fuzz::check(!carries_outside(v.command), "a plugin view read from outside its folder");
  }
  (void)plugin_hooks_read(*plugin);
  const PartsRead<mcp::McpServerEntry> servers =
      plugin_mcp_servers_read(*plugin, [](std::string_view) -> std::optional<std::string> { return std::nullopt; });
  for (const mcp::McpServerEntry& s : servers.parts)
    tovrin::fuzz::check(s.name.starts_with(plugin->name + "."), "a plugin's server not named after its plugin");
  const PartsRead<Skill> skills = plugin_skills_load(*plugin);
  for (const Skill& s : skills.parts) {
    tovrin::fuzz::check(s.name.starts_with(plugin->name + ":"), "a plugin's skill not named after its plugin");
    for (const fs::path& p : {s.folder, s.file.value_or(s.folder)}) {
      const std::string r = fs::weakly_canonical(p, ec).string(), root = plugin->real_folder.string();
      tovrin::fuzz::check(ec || r == root || r.starts_with(root + "/"), "a plugin's skill read from outside its folder");
    }
  }
  for (const auto* problems : {&commands.notes, &views.problems, &servers.problems, &skills.problems})
    for (const std::string& p : *problems) {
      if (!clean(p)) std::fprintf(stderr, "problem: %s\n", tovrin::testing::bytes_shown(p).c_str());
      tovrin::fuzz::check(clean(p) && !carries_outside(p), "a plugin part's problem reaches the terminal unclean");
    }

  // Any path the folder's files name resolves inside the folder or not at all.
  for (const std::string_view rel : {"commands/up.toml", "skills/s", ".mcp.json", "h.json", "x/../../outside"}) {
    const auto resolved = plugin_path_resolve(plugin->real_folder, rel);
    if (resolved) {
      const std::string r = resolved->string(), root = plugin->real_folder.string();
      tovrin::fuzz::check(r == root || r.starts_with(root + "/"), "a path named inside a plugin resolved outside it");
    }
  }
  return 0;
}
