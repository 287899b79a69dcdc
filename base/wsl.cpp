// The WSL facts of this computer.
#include "base/wsl.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "base/text.hpp"

namespace tovrin {

std::optional<WslFacts> wsl_facts_from(std::string_view release, std::optional<std::string_view> distribution) {
  release = trim_white_space(release);
  std::optional<std::string> name;
  if (distribution) {
    const std::string_view trimmed = trim_white_space(*distribution);
    if (!trimmed.empty()) name = std::string(trimmed);
  }
  if (ascii_lower(release).find("microsoft") == std::string::npos && !name) return std::nullopt;
  const std::uint8_t version = release.size() >= 10 && release.ends_with("-Microsoft") ? 1 : 2;
  return WslFacts{std::move(name), version};
}

std::optional<WslFacts> wsl_facts() {
  static const std::optional<WslFacts> facts = [] {
    std::ifstream file("/proc/sys/kernel/osrelease");
    const std::string release((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const char* name = std::getenv("WSL_DISTRO_NAME");
    std::optional<std::string_view> distribution;
    if (name) {
      const std::string_view text(name);
      if (to_valid_utf8(text) == text) distribution = text;
    }
    return wsl_facts_from(release, distribution);
  }();
  return facts;
}

std::string powershell_program() {
  static constexpr const char* kFull = "/mnt/c/Windows/System32/WindowsPowerShell/v1.0/powershell.exe";
  struct stat st {};
  if (::lstat(kFull, &st) == 0) return kFull;
  return "powershell.exe";
}

}  // namespace tovrin
