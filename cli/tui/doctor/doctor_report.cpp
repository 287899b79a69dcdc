#include "cli/tui/doctor/doctor_report.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace tovrin::tui {

DoctorFinding finding_fine(std::string_view area, std::string_view words) {
  return {std::string(words), std::nullopt, std::string(area), FindingLevel::Fine};
}
DoctorFinding finding_note(std::string_view area, std::string words, std::optional<std::string> fix) {
  return {std::move(words), std::move(fix), std::string(area), FindingLevel::Note};
}
DoctorFinding finding_problem(std::string_view area, std::string words, std::optional<std::string> fix) {
  return {std::move(words), std::move(fix), std::string(area), FindingLevel::Problem};
}
DoctorFinding finding_at_level(std::string_view area, FindingLevel level, std::string_view words,
                               std::optional<std::string> fix) {
  return {std::string(words), std::move(fix), std::string(area), level};
}

std::string_view finding_face(FindingLevel level) {
  switch (level) {
    case FindingLevel::Fine: return "(^_^)";
    case FindingLevel::Note: return "(-_-)";
    case FindingLevel::Problem: break;
  }
  return "(x_x)";
}

std::string_view finding_level_json(FindingLevel level) {
  switch (level) {
    case FindingLevel::Fine: return "fine";
    case FindingLevel::Note: return "note";
    case FindingLevel::Problem: break;
  }
  return "problem";
}

std::string doctor_area_heading(std::string area) {
  if (!area.empty() && !area.starts_with("tovrin") && area[0] >= 'a' && area[0] <= 'z')
    area[0] = static_cast<char>(area[0] - 'a' + 'A');
  return area;
}

std::uint64_t doctor_problem_count(const std::vector<DoctorFinding>& findings) {
  std::uint64_t n = 0;
  for (const DoctorFinding& f : findings) n += f.level == FindingLevel::Problem ? 1 : 0;
  return n;
}

std::string doctor_summary_line(const std::vector<DoctorFinding>& findings) {
  std::uint64_t fine = 0, notes = 0, problems = 0;
  for (const DoctorFinding& f : findings) {
    if (f.level == FindingLevel::Fine) ++fine;
    else if (f.level == FindingLevel::Note) ++notes;
    else ++problems;
  }
  const auto counted = [](std::uint64_t n, std::string_view word) {
    if (n == 0) return fmt::format("no {}s", word);
    return count_words(n, word, fmt::format("{}s", word));
  };
  return fmt::format("{} fine, {}, {}. What doctor found stays on this computer.", fine, counted(notes, "note"),
                     counted(problems, "problem"));
}

std::string doctor_report_text(const std::vector<DoctorFinding>& findings) {
  std::string out;
  // The section before the first finding is the empty one.
  std::string_view previous;
  for (const DoctorFinding& f : findings) {
    if (previous != f.area) {
      out += '\n';
      out += doctor_area_heading(f.area);
      out += '\n';
    }
    previous = f.area;
    out += fmt::format("  {}  {}\n", finding_face(f.level), f.words);
    if (f.fix) out += fmt::format("         {}\n", *f.fix);
  }
  out += '\n';
  out += doctor_summary_line(findings);
  out += '\n';
  return out;
}

json::Json doctor_finding_json(const DoctorFinding& finding) {
  json::Json o = json::Json::object();
  o["area"] = finding.area;
  if (finding.fix) o["fix"] = *finding.fix;
  o["level"] = std::string(finding_level_json(finding.level));
  o["words"] = finding.words;
  return o;
}

json::Json doctor_findings_json(const std::vector<DoctorFinding>& findings) {
  json::Json out = json::Json::array();
  for (const DoctorFinding& f : findings) out.push_back(doctor_finding_json(f));
  return out;
}

json::Json doctor_report_json(const std::vector<DoctorFinding>& findings) {
  json::Json o = json::Json::object();
  o["findings"] = doctor_findings_json(findings);
  o["problems"] = doctor_problem_count(findings);
  return o;
}

}  // namespace tovrin::tui
