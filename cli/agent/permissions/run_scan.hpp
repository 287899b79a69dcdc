// The run files of a project folder found by walking it: each with its kind,
// the SHA-256 of what matters in it and, when small enough, its text; and a
// task's snapshot of them, taken at its start, that later scans are compared
// with. Blocking file work throughout.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/json.hpp"
#include "cli/agent/permissions/run_files.hpp"
#include "cli/agent/project/facts.hpp"

namespace tovrin::agent::permissions {

using RunFileDigest = std::array<std::uint8_t, 32>;

/// One kept run file: its text when UTF-8 and small enough ("a link to …" for
/// a link), the SHA-256 of what matters in it, its kind.
struct RunFile {
  std::optional<std::string> text;
  RunFileDigest sha256{};
  RunFileKind kind = RunFileKind::manifest;
  bool operator==(const RunFile&) const = default;
};

/// The limits of one scan.
struct RunScanLimits {
  std::size_t entries = 200'000;           // the walk stops at the next one (partial)
  std::size_t outside_hooks = 200;         // entries read from a hooks folder outside the project
  std::uint64_t largest_file = 64u << 20;  // a larger file is left out
  std::uint64_t largest_text = 256u << 10;
  std::uint64_t all_text = 16u << 20;
};

/// What one scan found: each run file by its key (the path relative to the
/// project, or the absolute path of a file in a hooks folder outside it), in
/// key order; partial when the walk was cut short.
struct RunFileScan {
  std::map<std::string, RunFile> files;
  bool partial = false;
};

/// Walks the project (hidden entries included, no ignore files, links not
/// followed, node_modules, .git, virtual environments and cache folders not
/// entered) and a hooks folder outside it (its first 200 entries), keeping
/// every run file. Never fails: what can't be read is left out.
RunFileScan runfiles_scan(const std::filesystem::path& folder, const std::optional<std::filesystem::path>& hooks_folder,
                          const RunScanLimits& limits = {});

/// One run file read from disk, or none when it can't be; `kept_text_total`
/// counts the texts kept so far in the scan.
std::optional<RunFile> read_run_file(const std::filesystem::path& disk, std::string_view key, RunFileKind kind,
                                     bool is_link, std::uint64_t& kept_text_total, const RunScanLimits& limits = {});

/// What of a package.json's text stands for it: its 16 run keys (dependencies
/// … gitHooks) as compact JSON with keys in byte order; the text itself when
/// it isn't JSON. Pure.
std::string package_json_run_text(std::string_view text);

/// The 16 run keys of a package.json, in their order.
const std::array<std::string_view, 16>& package_json_run_keys();

/// The task's record of its run files: the project folder with git's hooks
/// setting as they were at its start, what was last told of each file, and the
/// files themselves then.
struct RunFilesSnapshot {
  RunFilesWatch watch;  // canonical folder, core.hooksPath then, its folder then
  // What was last told of each key: present with its digest, or gone.
  std::unordered_map<std::string, std::optional<RunFileDigest>> noted;
  std::map<std::string, RunFile> files;
  bool partial = false;
};

/// The snapshot of a folder now: canonical folder, core.hooksPath, its folder, a scan. Runs git.
RunFilesSnapshot run_files_snapshot_new(const std::filesystem::path& folder);

/// The "run_files" record of a snapshot: {"hooks": core.hooksPath or null,
/// "files": {key: SHA-256 hex}, "partial": bool}. Pure.
json::Json run_files_record_json(const RunFilesSnapshot& snapshot);

/// The snapshot a resumed task compares with: the files of its "run_files"
/// record (a value that isn't 64 hex digits is skipped), their kinds and, where
/// the digest is the same, texts from the fresh scan; core.hooksPath and the
/// partial mark from the record. Pure.
RunFilesSnapshot run_files_restore(const json::Json& record, const RunFilesSnapshot& fresh);

}  // namespace tovrin::agent::permissions

namespace tovrin::agent::permissions {

/// The run keys of package.json that differ between two texts, in their
/// order; of "scripts" (objects on both sides) each script that differs, as
/// "scripts.{name}" in byte order. A text that isn't JSON has no keys. Pure.
std::vector<std::string> package_json_changed_keys(std::string_view old_text, std::string_view new_text);

}  // namespace tovrin::agent::permissions
