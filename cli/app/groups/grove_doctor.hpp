// The doctor's check of private groups: whether the lists of the groups this
// computer owns get renewed every hour, and whether a joined group's list ran out.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tovrin::app::groups {

/// One entry of the doctor's report.
struct DoctorEntry {
  std::string message;
  std::optional<std::string> fix;
  std::string check = "private groups";
  bool attention = false;
  bool operator==(const DoctorEntry&) const = default;
};

/// The entries for this computer's groups, in their names' order: one for each
/// group it owns (needing attention without hosting's background service), one
/// for each joined group whose list ran out. Never fails. Blocking.
std::vector<DoctorEntry> doctor_check_groups(const std::filesystem::path& home, bool service_installed,
                                             std::uint64_t now_ms);

}  // namespace tovrin::app::groups
