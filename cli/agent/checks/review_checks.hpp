// The checks /review sends its look-only helpers over a task's changes with:
// the two built in, the project's check files read, the job text of each
// helper, and a helper's report read back into findings ("path:line").
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin::agent {

struct ReviewCheck {
  std::string name;
  std::string body;  // what to look for
  std::optional<std::string> description;
  std::optional<std::filesystem::path> file;  // none for a built-in check
  bool operator==(const ReviewCheck&) const = default;
};

/// "changes" (what the change gets wrong) and "security".
ReviewCheck review_builtin_check(bool security);

/// The paths of the folder's entries, sorted; an unreadable folder gives none. Blocking.
std::vector<std::filesystem::path> check_files_in(const std::filesystem::path& folder);

/// A check file read, or the sentence saying why it can't be used. Blocking.
std::expected<ReviewCheck, std::string> review_check_read(const std::filesystem::path& path);

/// "this project's" for a check from a file, "tovrin code's own" for a built-in one.
std::string review_check_whose(const ReviewCheck& check);

/// The job text of a check's helper: the check, the changed files and the diff
/// (cut to 12,000 characters).
std::string review_check_request(const ReviewCheck& check, const std::vector<std::string>& files,
                                 std::string_view diff);

struct CheckFinding {
  std::string location;  // "path:line"
  std::string text;
  bool operator==(const CheckFinding&) const = default;
};
struct CheckFindings {
  std::vector<CheckFinding> findings;
  bool said_no_findings = false;
};
/// A helper's report read line by line into findings; never fails. Pure.
CheckFindings check_findings_read(std::string_view report);

}  // namespace tovrin::agent
