#include "cli/session/worker/review_job.hpp"

#include <fmt/format.h>

#include "cli/tui/draw/place_words.hpp"

namespace tovrin::tui::rozadu {
namespace {

std::string rj_count(std::uint64_t n, std::string_view one, std::string_view many) {
  return n == 1 ? fmt::format("1 {}", one) : fmt::format("{} {}", n, many);
}

}  // namespace

ReviewWords review_plan_words(const agent::ReviewPlan& plan) {
  ReviewWords out;
  const std::vector<agent::ReviewCheck>& checks = plan.checks.checks;
  const std::string what = plan.security ? std::string("the security check")
                                         : rj_count(checks.size(), "check", "checks");
  out.head = fmt::format("{} over {}, +{} \u2212{}: a look-only helper each", what,
                         rj_count(plan.paths.size(), "file", "files"), plan.added, plan.removed);
  for (const agent::ReviewCheck& c : checks) {
    std::string line = fmt::format("{} ({}", c.name, agent::review_check_whose(c));
    if (c.file) line += ", from " + c.file->filename().string();
    line += ")";
    if (!c.description.empty()) line += ": " + c.description;
    out.lines.push_back(std::move(line));
  }
  for (const std::string& p : plan.checks.problems) out.lines.push_back("left out: " + p);
  if (plan.checks.skipped > 0)
    out.lines.push_back(fmt::format("{} not read: this folder's own files wait for your yes as they are now (/trust)",
                                    rj_count(plan.checks.skipped, "check file", "check files")));
  out.lines.push_back(fmt::format("each helper may spend {} credits, {} in all, of the {} left",
                                  credits_short_text(plan.share), credits_short_text(plan.total),
                                  credits_short_text(plan.left)));
  if (plan.place_elsewhere)
    out.lines.push_back("the helpers run where this task runs, not on this computer: the task's changes go there");
  out.lines.push_back("y runs the review, n not now");
  return out;
}

ReviewWords review_reports_words(const std::vector<agent::ReviewReport>& reports) {
  ReviewWords out;
  std::uint64_t findings = 0, spent = 0;
  for (const agent::ReviewReport& r : reports) {
    findings += r.findings.size();
    spent += r.cost;
  }
  out.head = fmt::format("{} looked at this task's changes: {}", rj_count(reports.size(), "check", "checks"),
                         findings == 0 ? std::string("no findings") : rj_count(findings, "finding", "findings"));
  for (const agent::ReviewReport& r : reports) {
    std::string line = fmt::format("{} ({}), helper {}: ", r.name, r.whose, r.helper);
    if (!r.findings.empty()) line += rj_count(r.findings.size(), "finding", "findings");
    else if (r.none) line += "no findings";
    else if (!r.report.empty()) line += "no finding with a place; its report goes to the model";
    else line += fmt::format("its helper didn't report ({})", r.ended);
    out.lines.push_back(std::move(line));
    for (const agent::CheckFinding& f : r.findings) out.lines.push_back(fmt::format("  {}: {}", f.location, f.text));
  }
  out.lines.push_back(fmt::format("the helpers spent {} credits; tovrin code reads what they found at its next step, "
                                  "and you decide what's done about it",
                                  credits_short_text(spent)));
  return out;
}

bool review_place_elsewhere(const std::optional<std::string>& place) {
  return !place || !place_label_is_valid(*place);
}

}  // namespace tovrin::tui::rozadu
