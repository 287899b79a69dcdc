#include "base/home_path.hpp"

#include <cstdlib>

#include "base/text.hpp"

namespace tovrin {
namespace fs = std::filesystem;
namespace {

// What follows the home in the path: "" for the home itself, none outside it.
std::optional<std::string> path_rest_under_home(const fs::path& path, const std::optional<fs::path>& home) {
  if (!home || home->empty()) return std::nullopt;
  auto plain = [](const fs::path& p) {
    std::string s = p.lexically_normal().native();
    while (s.size() > 1 && s.ends_with('/')) s.pop_back();
    return s;
  };
  const std::string h = plain(*home), p = plain(path);
  if (p == h) return std::string();
  // A home at the root holds every absolute path: "/etc" is "~/etc" there.
  const std::size_t cut = h == "/" ? 0 : h.size();
  if (p.size() > cut && p.starts_with(h) && p[cut] == '/') return p.substr(cut + 1);
  return std::nullopt;
}

}  // namespace

std::string path_with_tilde(const fs::path& path, const std::optional<fs::path>& home) {
  const std::optional<std::string> rest = path_rest_under_home(path, home);
  if (!rest) return to_valid_utf8(path.native());
  return rest->empty() ? std::string("~") : "~/" + to_valid_utf8(*rest);
}

std::string path_with_tilde(const fs::path& path) {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return path_with_tilde(path, std::nullopt);
  return path_with_tilde(path, fs::path(home));
}

Result<std::string> path_text(const fs::path& path) {
  if (!is_valid_utf8(path.native())) return fail("path contains invalid UTF-8 characters");
  return path.native();
}

}  // namespace tovrin
