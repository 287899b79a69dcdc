// git's raw tree comparison (`diff-tree -r -z --no-renames --raw --no-abbrev`)
// read into records: one reader for the review of changes and the shaping's lists.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin::agent {

/// One changed path between two trees.
struct DiffTreeChange {
  std::string path;    // as git wrote it, invalid UTF-8 replaced
  std::string old_id;  // all zeros where the file didn't exist
  std::string new_id;  // all zeros where it no longer exists
  char32_t status = 0; // git's change letter: A, D, M, T…
  // The modes, as written: the review tells two equal patches apart by them.
  std::string old_mode, new_mode;
  bool operator==(const DiffTreeChange&) const = default;
};

/// The record of one group of pieces (":modes ids status" and the path), or
/// nothing when the group is not one well-formed record.
std::optional<DiffTreeChange> diff_tree_change_parse(const std::vector<std::string_view>& pieces);

/// The records of a whole output: split at zero bytes, empty pieces dropped,
/// taken two at a time, the groups that make no record passed over.
std::vector<DiffTreeChange> diff_tree_changes(std::string_view output);

}  // namespace tovrin::agent
