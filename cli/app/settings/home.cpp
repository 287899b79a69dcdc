#include "cli/app/settings/home.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/text.hpp"

namespace tovrin::app {
std::optional<std::string> user_database_home() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? size_t(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_dir ||
      !*found->pw_dir)
    return std::nullopt;
  return std::string(found->pw_dir);
}

std::optional<std::filesystem::path> user_home_folder(const std::optional<std::string>& home_variable) {
  if (home_variable && !home_variable->empty()) return std::filesystem::path(*home_variable);
  if (std::optional<std::string> db = user_database_home()) return std::filesystem::path(*db);
  return std::nullopt;
}

std::optional<std::filesystem::path> user_home_folder() {
  const char* h = std::getenv("HOME");
  return user_home_folder(h ? std::optional<std::string>(h) : std::nullopt);
}

Result<std::filesystem::path> tovrin_home() {
  if (const char* home = std::getenv("TOVRIN_HOME")) return std::filesystem::path(home);
  std::optional<std::filesystem::path> user_home = user_home_folder();
  if (!user_home) return fail("cannot find a home directory");
  return *user_home / ".tovrin";
}

std::filesystem::path config_path(const std::filesystem::path& home) { return home / "config.json"; }

std::string path_for_display(const std::filesystem::path& path) { return path_for_display(path, user_home_folder()); }

std::string path_for_display(const std::filesystem::path& path, const std::optional<std::filesystem::path>& user_home) {
  std::string text = to_valid_utf8(path.string());
  if (!user_home) return text;
  // Compared whole component by component: /home/anna is not under /home/ann.
  auto components = [](const std::filesystem::path& p) {
    std::vector<std::string> out;
    for (const auto& part : p)
      if (!part.empty()) out.push_back(part.string());
    return out;
  };
  const std::vector<std::string> home = components(*user_home), parts = components(path);
  if (home.empty() || parts.size() < home.size() || !std::equal(home.begin(), home.end(), parts.begin())) return text;
  std::string rest;
  for (std::size_t i = home.size(); i < parts.size(); ++i) {
    if (!rest.empty() && rest.back() != '/') rest += '/';
    rest += parts[i];
  }
  return "~/" + to_valid_utf8(rest);
}

}  // namespace tovrin::app
