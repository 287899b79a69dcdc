#include "cli/app/settings/home.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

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

Result<std::filesystem::path> tovrin_home() {
  if (const char* home = std::getenv("TOVRIN_HOME")) return std::filesystem::path(home);
  std::optional<std::string> user_home;
  if (const char* h = std::getenv("HOME"); h && *h) user_home = h;
  else user_home = user_database_home();
  if (!user_home) return fail("cannot find a home directory");
  return std::filesystem::path(*user_home) / ".tovrin";
}

std::filesystem::path config_path(const std::filesystem::path& home) { return home / "config.json"; }

std::string path_for_display(const std::filesystem::path& path) {
  std::optional<std::string> user_home;
  if (const char* h = std::getenv("HOME"); h && *h) user_home = h;
  else user_home = user_database_home();
  std::string text = path.string();
  if (!user_home) return text;
  std::string base = *user_home;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (base == "/" || text.size() <= base.size() + 1 || text.compare(0, base.size(), base) != 0 ||
      text[base.size()] != '/')
    return text;
  return "~/" + text.substr(base.size() + 1);
}

}  // namespace tovrin::app
