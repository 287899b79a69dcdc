// Fingerprints of the script files that a hook's or MCP server's command runs:
// each file reached inside the repository, links followed step by step, with
// the SHA-256 of its bytes; bounded in files, bytes and links.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tovrin::tools {

struct ScriptCandidate {
  std::string text;
  bool is_glob = false;
  bool is_program = false;
};

struct ScriptScanRequest {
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
};

/// Trust pins: shown path → fingerprint.
using TrustPins = std::map<std::string, std::string>;

ScriptScanRequest script_scan_request_new(const std::filesystem::path& project, const std::filesystem::path& root);
/// Resolves each candidate inside the repository and fingerprints what it reaches.
/// Reads the file system; blocks.
ScriptScan script_scan(const ScriptScanRequest& request, const std::filesystem::path& project,
                       const std::filesystem::path& root, const TrustPins& pins);
/// A scan of a program (passed over when it holds no "/") and its arguments.
ScriptScan script_scan_files(const std::string& program, const std::vector<std::string>& args,
                             const std::filesystem::path& project, const std::filesystem::path& root,
                             const TrustPins& pins);
/// The path relative to `base`, or to its ancestors with "../" in front, or whole.
std::string path_shown(const std::filesystem::path& base, const std::filesystem::path& path);
/// The nearest hooks folder (under .tovrin or .claude) holding `path` inside `root`.
std::optional<std::filesystem::path> hooks_folder_of(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace tovrin::tools
