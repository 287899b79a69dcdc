// Fingerprints of the script files that a hook's or MCP server's command runs:
// the command read word by word without running it, each file it reaches
// inside the repository, links followed step by step, with its pin digest;
// bounded in files, bytes, links, folders and words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tovrin::tools {

/// The largest hooks or MCP settings file (hooks.json, .tovrin/hooks.json,
/// mcp.json, .mcp.json) that any path reads or rewrites: the hooks and MCP
/// readers, the trust listing of the scripts they run, `tovrin mcp` and the
/// import. A larger file is left unread on every one of them alike.
inline constexpr std::size_t kSettingsFileLargest = std::size_t{4} << 20;

/// One word of a command that could name a script: its text after "~" and
/// expansion (none when only running something could tell), whether it holds
/// an unquoted glob, whether it is its command's program word, and the word as
/// written (for the words that say why a hook waits).
struct ScriptCandidate {
  std::optional<std::string> text;
  bool is_glob = false;
  bool is_program = false;
  std::string written;
};

/// The search of one or more commands: the folders they may run in (the task's
/// folder first, at most 16) and their candidate words (at most 2000).
struct ScriptSearch {
  std::filesystem::path project_folder;
  std::filesystem::path root_folder;
  std::vector<ScriptCandidate> candidates;
  std::vector<std::filesystem::path> search_folders;
};

struct ScriptRecord {
  std::string shown;
  std::filesystem::path path;
  std::optional<std::string> fingerprint;  // 64 hex digits, "unreadable", or none
};

struct ScriptScan {
  std::vector<ScriptRecord> records;
  std::optional<std::string> error;
  std::vector<std::string> unresolved;  // words only running the command could tell, as written
};

/// The pin digest of a file, 64 lowercase hex digits: the SHA-256 of its bytes;
/// for a symbolic link, of "link to {target}" followed, when the link leads to
/// a regular file, by a line feed and that file's own digest, so both a new
/// target and an edited one change it. None when it can't be read. Blocking.
std::optional<std::string> file_pin_sha256(const std::filesystem::path& path);
/// `file_pin_sha256` of the file at `path` as it was read, `bytes` being what
/// the read gave: the digest covers those very bytes, not a later read that a
/// change in between would make another. Blocking.
std::string file_pin_sha256_of_read(const std::filesystem::path& path, std::string_view bytes);

/// Trust pins: shown path → fingerprint.
using TrustPins = std::map<std::string, std::string>;

ScriptSearch script_scan_request_new(const std::filesystem::path& project, const std::filesystem::path& root);
/// Resolves each candidate inside the repository and fingerprints what it reaches.
/// Reads the file system; blocks.
ScriptScan script_scan(const ScriptSearch& request, const std::filesystem::path& project,
                       const std::filesystem::path& root, const TrustPins& pins);
/// A scan of a program (passed over when it holds no "/") and its arguments.
ScriptScan script_scan_files(const std::string& program, const std::vector<std::string>& args,
                             const std::filesystem::path& project, const std::filesystem::path& root,
                             const TrustPins& pins);
/// Reads one command into the request: every word of each simple command
/// (up to the program word of a tee), then its redirections, each resolved;
/// a word that reads as a command itself, and every $(…) and backquote, read
/// again one level deeper (depth 0 to 3); cd and pushd add folders. Reads
/// nothing but the environment.
void pin_command_scripts(ScriptSearch& request, std::string_view command, int depth);

/// One file that a project's settings run, and what runs it (none for a hook,
/// the server's name for an MCP server).
struct ListingEntry {
  ScriptRecord record;
  std::optional<std::string> runner;
  std::uint64_t commands = 1;  // how many of the settings' commands run it
};

/// An MCP server started as a command, as the MCP settings reader gives it.
struct McpCommand {
  std::string name;
  std::string command;
  std::vector<std::string> args;
};

/// The readers of the settings files, given by their owners: the hook commands
/// of a hooks file, and the command servers of an MCP settings file (nothing
/// when the text doesn't read).
struct SettingsReaders {
  std::function<std::optional<std::vector<std::string>>(std::string_view text)> hook_commands;
  std::function<std::optional<std::vector<McpCommand>>(std::string_view text)> mcp_commands;
};

/// Every file the project's hooks file and MCP settings file run, fingerprinted.
std::vector<ListingEntry> code_files_of_settings(const std::filesystem::path& project,
                                                 const std::optional<std::filesystem::path>& hooks_file,
                                                 const std::optional<std::filesystem::path>& mcp_file,
                                                 const TrustPins& pins, const SettingsReaders& readers);
/// The nearest folder upwards from `project` that holds .git, not past the home folder.
std::optional<std::filesystem::path> find_git_root(const std::filesystem::path& project);

/// The nearest hooks folder (under .tovrin or .claude) holding `path` inside `root`.
std::optional<std::filesystem::path> hooks_folder_of(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace tovrin::tools
