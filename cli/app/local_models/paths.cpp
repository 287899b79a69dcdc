// Sorted listings, canonical files and small text files for the model search.
#include "cli/app/local_models/paths.hpp"

#include <algorithm>
#include <system_error>

#include "base/files.hpp"
#include "base/text.hpp"

namespace tovrin::app::local_models {
namespace fs = std::filesystem;

std::vector<fs::path> sorted_folder_entries(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<fs::path> canonical_existing_file(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  if (!fs::is_regular_file(canonical, ec) || ec) return std::nullopt;
  return canonical;
}

std::optional<std::string> read_small_text_file(const fs::path& path) {
  // Only regular files: opening a named pipe would wait for a writer.
  std::error_code ec;
  if (!fs::is_regular_file(path, ec) || ec) return std::nullopt;
  auto text = files::read_file(path, kSmallTextFileBytes);
  if (!text) return std::nullopt;
  if (to_valid_utf8(*text) != *text) return std::nullopt;
  return std::move(*text);
}

std::string lossy_path_text(const fs::path& path) { return to_valid_utf8(path.native()); }

std::uint64_t file_size_or_zero(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

}  // namespace tovrin::app::local_models
