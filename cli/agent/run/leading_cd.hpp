// A command that begins with "cd FOLDER &&" (or ";"), when that folder does not exist.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tovrin::agent {

struct NoCd {};
struct NoSuchFolder {
  std::string folder;
};
/// The cd names the project by another path that does not exist: run the rest here.
struct LeaveOut {
  std::string folder;
  std::string rest;
};
using LeadingCd = std::variant<NoCd, NoSuchFolder, LeaveOut>;

/// Reads a leading `cd` with an absolute or home folder; `home` is HOME as set.
LeadingCd read_leading_cd(std::string_view command, const std::filesystem::path& project,
                          const std::optional<std::string>& home);
/// Whether what follows the cd removes, moves or overwrites nothing (output sent only to /dev/null).
bool cd_rest_is_harmless(std::string_view rest);

}  // namespace tovrin::agent
