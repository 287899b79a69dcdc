// The first message a new session suggests.
#include "cli/session/first_suggestion.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "base/text.hpp"

namespace tovrin::tui::rozadu {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 26> kSuggestionSourceExtensions = {
    "c",  "h",   "py",  "rs",  "js",  "ts",  "go",  "kt",  "cc",   "rb",   "cs",    "sh",   "ex",
    "tsx", "jsx", "cpp", "php", "css", "lua", "zig", "vue", "java", "html", "dart", "swift", "scala"};

std::string suggestion_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::vector<std::string> folder_visible_files(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return names;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    // The entry's own type: a link to a file is not one of the folder's files.
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    std::string name = to_valid_utf8(it->path().filename().native());
    if (name.empty() || name.front() == '.') continue;
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::string> first_source_file(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos) continue;
    const std::string extension = suggestion_lower(std::string_view(name).substr(dot + 1));
    if (std::find(kSuggestionSourceExtensions.begin(), kSuggestionSourceExtensions.end(), extension) != kSuggestionSourceExtensions.end()) return name;
  }
  return std::nullopt;
}

std::optional<std::string> first_message_suggestion(const fs::path& folder) {
  const std::vector<std::string> files = folder_visible_files(folder);
  if (std::optional<std::string> f = first_source_file(files)) return fmt::format("how does {} work?", outside_line(*f));
  if (std::optional<std::string> f = first_source_file(folder_visible_files(folder / "src")))
    return fmt::format("how does src/{} work?", outside_line(*f));
  for (const std::string& name : files) {
    const std::string lower = suggestion_lower(name);
    if (lower.size() > 5 && lower.starts_with("readme")) return std::string("what does this project do?");
  }
  return std::nullopt;
}

}  // namespace tovrin::tui::rozadu
