// Small file-system readers shared by the model-file search and the GGUF
// helpers: sorted folder listings, canonical existing files and small texts.
// All of them block on the file system and never fail to their caller.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tovrin::app::local_models {

/// The cap for the small JSON and pointer files read here.
inline constexpr std::size_t kSmallTextFileBytes = std::size_t{8} << 20;

/// The folder's entries (files, folders and links alike) as full paths,
/// sorted by path; unreadable entries are left out, an unreadable folder
/// gives none.
std::vector<std::filesystem::path> sorted_folder_entries(const std::filesystem::path& folder);

/// The path with every symbolic link resolved, when it names an existing
/// regular file.
std::optional<std::filesystem::path> canonical_existing_file(const std::filesystem::path& path);

/// The file's text when it is at most 8 MiB and valid UTF-8.
std::optional<std::string> read_small_text_file(const std::filesystem::path& path);

/// A path or name as text, with invalid UTF-8 replaced.
std::string lossy_path_text(const std::filesystem::path& path);

/// The file's size, 0 when it cannot be read.
std::uint64_t file_size_or_zero(const std::filesystem::path& path);


}  // namespace tovrin::app::local_models
