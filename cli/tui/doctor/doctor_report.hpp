// The doctor's report: one finding a line, grouped under areas, each with a
// face for how it stands; the report as text, its summary line and its JSON.
// The checks that fill it are the program's (cli/app/doctor); the session
// shows the same list in its transcript.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace tovrin::tui {

/// How a finding stands; a problem makes `tovrin doctor` end with status 1.
enum class FindingLevel : std::uint8_t { Fine = 0, Note = 1, Problem = 2 };

/// One line of the doctor's report.
struct DoctorFinding {
  std::string words;               // a whole sentence, without a face
  std::optional<std::string> fix;  // what to do about it; none when nothing is to be done
  std::string area;                // "this computer", "terminal", "account", ...
  FindingLevel level = FindingLevel::Fine;
  bool operator==(const DoctorFinding&) const = default;
};

DoctorFinding finding_fine(std::string_view area, std::string_view words);
DoctorFinding finding_note(std::string_view area, std::string words, std::optional<std::string> fix = std::nullopt);
DoctorFinding finding_problem(std::string_view area, std::string words,
                              std::optional<std::string> fix = std::nullopt);
DoctorFinding finding_at_level(std::string_view area, FindingLevel level, std::string_view words,
                               std::optional<std::string> fix = std::nullopt);

/// "(^_^)", "(-_-)" or "(x_x)". Pure.
std::string_view finding_face(FindingLevel level);
/// "fine", "note" or "problem". Pure.
std::string_view finding_level_json(FindingLevel level);
/// The area as its heading shows it: an ASCII lower-case first letter made a
/// capital, unless the area begins with "tovrin". Pure.
std::string doctor_area_heading(std::string area);
/// "{} fine, {}, {}. What doctor found stays on this computer." Pure.
std::string doctor_summary_line(const std::vector<DoctorFinding>& findings);
/// The findings after the heading line: each area's heading where the area
/// changes, "  FACE  words", the fix nine spaces in, then a blank line and the
/// summary. Every line ends with a line feed. Pure.
std::string doctor_report_text(const std::vector<DoctorFinding>& findings);
/// {"area","fix"?,"level","words"}, keys in that order. Pure.
json::Json doctor_finding_json(const DoctorFinding& finding);
/// The findings as a JSON array in report order. Pure.
json::Json doctor_findings_json(const std::vector<DoctorFinding>& findings);
/// {"findings":[...],"problems":N}. Pure.
json::Json doctor_report_json(const std::vector<DoctorFinding>& findings);
/// The number of findings that are problems. Pure.
std::uint64_t doctor_problem_count(const std::vector<DoctorFinding>& findings);

}  // namespace tovrin::tui
