// Everything a project folder holds that tovrin code would read as
// instructions or that would run code as the person, each with its state
// against the person's pins; keeping a yes for what a task uses; the checks
// other parts ask (is this file pinned as it is now); and the words for them.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/agent/trust/store.hpp"

namespace tovrin::agent {

/// One thing that needs the person's yes.
struct TrustEntry {
  TrustKind kind = TrustKind::rules;
  TrustState state = TrustState::fresh;
  std::string path;    // shown from the task's folder
  std::string sha256;  // its pin digest now; empty when it can't be read
  std::filesystem::path file;
  std::optional<std::string> skill;   // the skill a skill's file belongs to
  std::optional<std::string> plugin;  // never set by the gathering here
  std::optional<std::string> server;  // the MCP server whose command runs a script
  std::uint64_t commands = 1;         // a script: how many commands run it
  bool operator==(const TrustEntry&) const = default;
};

/// The trust of one folder: its store, the pins read from it and the entries
/// in gathering order.
struct FolderTrust {
  std::filesystem::path folder;
  std::optional<std::filesystem::path> store;  // none without a home folder
  std::optional<std::filesystem::path> home;
  std::vector<Pin> pins;
  std::vector<TrustEntry> entries;
  /// True when every entry is pinned (also when there is none).
  bool all_pinned() const;
};

/// The largest rules file the rules reader reads (a larger one it refuses
/// unread). The gathering reads the rules-file candidates up to the same size,
/// so that no file the reader reads goes unasked.
inline constexpr std::size_t kRulesFileLargest = std::size_t{16} << 20;

/// The rules files a rules reader reads for a folder, with the files they
/// import: each shown path, full path and whether it is an import. Declared
/// here, defined by the rules reader; the import test is `import_pinned`.
struct RulesFileListed {
  std::string shown;
  std::filesystem::path path;
  bool import = false;
};
using ImportTest = std::function<bool(std::string_view shown, const std::filesystem::path& file)>;
std::vector<RulesFileListed> project_rules_files_list(const std::filesystem::path& folder,
                                                      const std::optional<std::filesystem::path>& home,
                                                      const ImportTest& import_test);

/// The commands of a hooks file's text (the hooks reader's own reading), or
/// none when it doesn't read. Declared here, defined with the hooks.
std::optional<std::vector<std::string>> project_hook_commands(std::string_view text);

/// Gathers the folder's trust: the store (any fault counts as no pins), then
/// rules files, the rules reader's files and imports, skills' files, helper
/// kinds, checks, the hooks file, the nearest .mcp.json up to the top folder,
/// and the scripts the hooks and MCP servers run; each with its state (the
/// hooks and MCP yes files count for their kinds). Never fails. Blocking.
FolderTrust load_folder_trust(const std::filesystem::path& folder, const std::optional<std::filesystem::path>& home);

/// Keeps the person's yes for the files at `paths` (relative to the folder)
/// as they are now, under the store's lock: a file with an entry and a digest
/// gets a pin of its kind, any other path loses its pins. Gives the shown
/// paths whose pins changed (empty: nothing was written), and makes the
/// trust's entries and pins those of now. Blocking.
std::vector<std::string> pin_used_files(FolderTrust& trust, const std::vector<std::string>& paths);

/// The person's yes to the whole folder: entries without a digest are dropped,
/// the pins become one for each entry left (with the digest it was gathered
/// with), every entry is pinned. None, or why the pins couldn't be kept.
std::optional<std::string> trust_accept_waiting(FolderTrust& trust);

/// True when a pin of any kind has this shown path and the file's digest now.
bool file_pinned_now(const FolderTrust& trust, std::string_view shown);
/// True when every file under `folder` is pinned as it is now (an empty folder is).
bool folder_pinned(const FolderTrust& trust, const std::filesystem::path& folder);
/// True when an "import" pin has this shown path and the file's digest now.
bool import_pinned(const std::vector<Pin>& pins, std::string_view shown, const std::filesystem::path& file);

/// Every file below a folder, depth first, links (even to folders) counted as
/// files, sorted by path bytes; unreadable folders skipped. Blocking.
std::vector<std::filesystem::path> files_under_folder(const std::filesystem::path& folder);

/// The helper-kind files of one folder: the ".md" files directly in
/// .claude/agents/ and .agents/agents/, each list sorted by name.
std::vector<std::filesystem::path> helper_kinds_list(const std::filesystem::path& folder);

/// The skills a project provides along the folder chain, as the skills' loader
/// finds them (a folder of .agents/skills/, not a link, whose SKILL.md reads
/// with a description, named as that file names it; the nearer replacing an
/// outer one of the same name): (name, folder) in order. Defined with the skills.
std::vector<std::pair<std::string, std::filesystem::path>> project_skill_folders(const std::filesystem::path& top,
                                                                                const std::filesystem::path& folder);

/// The phrase that names what the entries hold: rules files by name, then
/// counts of imports, skills, helper kinds, checks, "its hooks", "its MCP
/// servers" and scripts, joined as "a, b and c". Pure.
std::string trust_pins_summary(const std::vector<TrustEntry>& entries);

/// The folder git runs hooks from when core.hooksPath is set (relative to the
/// folder when inside it); none outside a repository or without the setting.
/// Blocks on git.
std::optional<std::filesystem::path> repo_hooks_folder(const std::filesystem::path& folder);

}  // namespace tovrin::agent
