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

#include "cli/agent/snapshots/diff_tree.hpp"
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
  std::string old_blob;                     // the content's id at the first tree (zeros when new)
  LaterMark mark = LaterMark::None;
  std::uint64_t added = 0, removed = 0;
};


/// git's change letter as the review keeps it; '?' for one that isn't ASCII.
inline char review_status_letter(char32_t status) { return status > 0 && status < 0x80 ? char(status) : '?'; }

/// The raw comparison of two trees, in git's order. Blocking (git).
Result<std::vector<DiffTreeChange>> review_diff_entries(const CheckpointStore& store, const std::string& from,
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

/// One list of changes the review wants: the files changed from `from` to `to`,
/// only the paths of `only` when it is given (it must outlive the call).
struct ReviewAsk {
  std::string from, to;
  const std::set<std::string>* only = nullptr;
  bool only_listed = false;  // only the paths the other asks' raw lists hold
};

/// The files of each ask in git's order, unmarked (each file's `current_blob` is
/// its id at `to`). The asks' raw lists are asked for together, then their
/// patches, each split into runs of files that separate gits read side by side;
/// a run's patch is split here, and asked for again file by file only when the
/// split doesn't line up. A file whose path, modes and contents on both sides are
/// another ask's too (the whole task's file that one turn changed) is read once. Blocking (git); any git failure fails the whole.
Result<std::vector<std::vector<ReviewFile>>> review_changes_read(const CheckpointStore& store,
                                                                 const std::vector<ReviewAsk>& asks);

/// Files read up to the tree `to`, to be marked by how they stand at a later tree.
struct ReviewMarkList {
  std::string to;
  std::vector<ReviewFile>* files = nullptr;
};

/// Marks each list's files by how they stand at `current` ("changed since" or
/// "put back", and the id there), one raw list per list whose `to` isn't
/// `current`, asked for together. Blocking (git); a git failure fails the whole
/// and leaves the files partly marked.
Status review_changes_mark(const CheckpointStore& store, const std::string& current,
                           const std::vector<ReviewMarkList>& lists);

/// The files changed from `from` to `to`, each marked by how it stands at
/// `current`; only the paths of `only` when it is given: review_changes_read and
/// review_changes_mark of the one list. Blocking (git); any git failure fails the whole.
Result<std::vector<ReviewFile>> review_changes_diff(const CheckpointStore& store, const std::string& from,
                                                    const std::string& to, const std::string& current,
                                                    const std::set<std::string>* only = nullptr);

}  // namespace tovrin::agent
