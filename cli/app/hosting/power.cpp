// The power supply and the computer's kind, from /sys and a few fixed paths.
#include "cli/app/hosting/power.hpp"

#include <sys/stat.h>

#include <array>
#include <optional>
#include <string>
#include <system_error>

#include "base/text.hpp"
#include "cli/app/local_models/paths.hpp"

namespace tovrin::app::hosting {
namespace fs = std::filesystem;
namespace {

std::optional<std::string> trimmed_file(const fs::path& path) {
  auto text = local_models::read_small_text_file(path);
  if (!text) return std::nullopt;
  return std::string(trim_white_space(*text));
}

}  // namespace

bool on_mains_power(const fs::path& supplies) {
  bool discharging = false;
  bool outside_online = false;
  std::error_code ec;
  fs::directory_iterator it(supplies, ec);
  if (ec) return true;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto type = trimmed_file(it->path() / "type");
    if (!type) continue;
    if (*type == "Battery") {
      if (trimmed_file(it->path() / "status") == std::optional<std::string>("Discharging")) discharging = true;
    } else if (*type == "Mains" || *type == "USB") {
      if (trimmed_file(it->path() / "online") == std::optional<std::string>("1")) outside_online = true;
    }
  }
  return outside_online || !discharging;
}

bool on_battery_power() { return !on_mains_power(fs::path(std::string(kPowerSupplyFolder))); }

std::span<const std::string_view> nvidia_marker_paths() {
  static constexpr std::array<std::string_view, 4> kPaths = {"/usr/bin/nvidia-smi", "/usr/local/bin/nvidia-smi",
                                                             "/proc/driver/nvidia/version",
                                                             "/usr/lib/wsl/lib/nvidia-smi"};
  return kPaths;
}

Species species_from_markers(std::span<const std::string_view> markers) {
  for (auto path : markers) {
    struct stat st {};
    if (::stat(std::string(path).c_str(), &st) == 0) return Species::pine;
  }
  return Species::oak;
}

Species this_computer_species() { return species_from_markers(nvidia_marker_paths()); }

}  // namespace tovrin::app::hosting
