// The tree of a snapshot store's index, made in this process: what `git write-tree`
// gives for the same index, its tree objects written into the store as git writes
// loose objects, without starting git.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tovrin::agent {

/// SHA-1 of `data`, as git names its objects. Pure.
std::array<std::uint8_t, 20> git_sha1(std::string_view data);

/// A loose object's file bytes: the zlib stream of "<kind> <size>\0<content>" (stored
/// blocks: git reads any zlib stream). Pure.
std::string git_loose_object_bytes(std::string_view kind, std::string_view content);

/// The tree of the index at `index`, with every tree object written under `objects`
/// (a git objects folder) unless there already: the id `git write-tree` prints, in
/// hex. None for an index this reader leaves to git, which then makes the tree as
/// before: another version than 2 or 3, a split or sparse index, one with git's
/// cache of trees (git then makes only the trees that changed), an entry with a
/// stage, extended flags or another kind than a file, a link or a submodule, a store
/// whose objects are named by another hash, or anything that can't be read or
/// written. Blocking.
std::optional<std::string> index_tree_write(const std::filesystem::path& index, const std::filesystem::path& objects);

}  // namespace tovrin::agent
