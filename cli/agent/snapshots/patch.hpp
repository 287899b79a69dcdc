// The changes between two checkpoint trees file by file: git's raw list and its
// patch text, split and read into hunks of numbered lines, with a mark for the
// files that changed again by a third tree.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cli/agent/snapshots/store.hpp"

namespace tovrin::agent {

struct ReviewLine {
  std::optional<std::uint64_t> old_number;
  std::optional<std::uint64_t> new_number;
  std::string text;  // without its mark and line ending
  char kind = ' ';   // '+', '-' or ' '
  bool operator==(const ReviewLine&) const = default;
};

struct ReviewHunk {
  std::string heading;  // the words after the closing " @@", trimmed
  std::vector<ReviewLine> lines;
  bool operator==(const ReviewHunk&) const = default;
};

/// What a later tree says of a file: none, changed again, or back as it was.
enum class LaterMark : std::uint8_t { None = 0, ChangedSince = 1, PutBack = 2 };

struct ReviewFile {
  std::string path;
  std::vector<ReviewHunk> hunks;
  bool binary = false;
  char status = 'M';
  std::optional<std::string> current_blob;  // the content's id at the third tree; none when gone there
  LaterMark mark = LaterMark::None;
  std::uint64_t added = 0, removed = 0;
};

/// One record of git's raw comparison.
struct DiffEntry {
  std::string path, old_id, new_id;
  char status = 'M';
};

/// The raw comparison of two trees, in git's order. Blocking (git).
Result<std::vector<DiffEntry>> review_diff_entries(const CheckpointStore& store, const std::string& from,
                                                   const std::string& to);

/// One piece per "diff --git " line; what stands before the first is dropped.
std::vector<std::string_view> split_patch_by_file(std::string_view patch);

struct ParsedPatch {
  std::vector<ReviewHunk> hunks;
  bool binary = false;
};
/// One file's patch read into hunks; what can't be read is left out, never an error.
ParsedPatch parse_file_patch(std::string_view patch);

/// The start of a hunk header's range token ("-12,5" with '-'); 0 when unreadable.
std::uint64_t hunk_start_number(std::string_view token, char sign);

/// The files changed from `from` to `to`, each marked by how it stands at
/// `current`; only the paths of `only` when it is given. The whole patch is asked
/// for once and split here; per file only when the split doesn't line up.
/// Blocking (git); any git failure fails the whole.
Result<std::vector<ReviewFile>> review_changes_diff(const CheckpointStore& store, const std::string& from,
                                                    const std::string& to, const std::string& current,
                                                    const std::set<std::string>* only = nullptr);

}  // namespace tovrin::agent
