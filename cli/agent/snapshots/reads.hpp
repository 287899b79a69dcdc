// Reading and comparing the checkpoint store's trees, and putting a file back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/agent/snapshots/store.hpp"

namespace tovrin::agent {

struct CheckpointCount {
  std::uint64_t added = 0;
  std::uint64_t removed = 0;
  std::uint64_t files = 0;
};

struct CheckpointChangedFile {
  std::string path;
  char status = 'M';
};

struct CheckpointTreeEntry {
  std::string mode;   // "100644", "100755", "120000"
  std::string bytes;  // a link's bytes are its target
};

Result<CheckpointCount> checkpoint_numstat(const CheckpointStore& s, const std::string& old_tree,
                                           const std::string& new_tree);
Result<std::vector<CheckpointChangedFile>> checkpoint_changed_files(const CheckpointStore& s,
                                                                    const std::string& old_tree,
                                                                    const std::string& new_tree);
Result<std::string> checkpoint_diff_text(const CheckpointStore& s, const std::string& old_tree,
                                         const std::string& new_tree);
Result<std::string> checkpoint_path_diff(const CheckpointStore& s, const std::string& old_tree,
                                         const std::string& new_tree, const std::string& path);
Result<std::optional<CheckpointTreeEntry>> checkpoint_tree_read(const CheckpointStore& s, const std::string& tree,
                                                                const std::string& path);

/// Makes the project's file at `path` (relative) match the tree: written whole
/// through a temporary file and a rename, or deleted when the tree lacks it. The
/// folders on the way are opened beneath the project without following links.
Status checkpoint_path_restore(const CheckpointStore& s, const std::string& tree, const std::string& path);

/// The non-empty pieces of git's NUL-separated output (`-z`), in order; they
/// point into `s`.
std::vector<std::string_view> nul_separated_pieces(std::string_view s);

}  // namespace tovrin::agent
