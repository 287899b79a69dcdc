#include "cli/agent/review/review.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.hpp"
#include "cli/agent/project/folders.hpp"
#include "cli/agent/sprout/wait.hpp"
#include "cli/agent/trust/gather.hpp"
#include "cli/agent/trust/project.hpp"
#include "cli/agent/turn/conversation.hpp"
#include "cli/agent/turn/measures.hpp"
#include "cli/agent/turn/seams.hpp"

namespace tovrin::agent {
namespace {
namespace fs = std::filesystem;

constexpr std::size_t kReviewGroup = 3;
constexpr std::string_view kNothingYet = "nothing to review yet: this task hasn't changed any files";

std::vector<std::string> review_section_paths(const ChangeSection& section) {
  std::vector<std::string> paths;
  paths.reserve(section.files.size());
  for (const ReviewFile& f : section.files) paths.push_back(f.path);
  return paths;
}

// The first line of a hunk that has a number of the kind asked, or 0.
std::uint64_t review_first_number(const ReviewHunk& hunk, bool old_side) {
  for (const ReviewLine& l : hunk.lines)
    if (const auto& n = old_side ? l.old_number : l.new_number) return *n;
  return 0;
}

}  // namespace

ReviewChecks review_checks_choose(TurnState& state, bool security) {
  ReviewChecks out;
  turn_load_project_parts(state);
  const fs::path top = find_git_root(state.folder);
  const bool own_parts = !state.options.bare && state.project_trust;
  for (const fs::path& file : check_files_for(top, state.folder)) {
    // The person's yes covers the file only as it is now.
    if (!own_parts || !file_pinned_now(state.trust, display_path_from_folder(state.trust.folder, file))) {
      ++out.skipped;
      continue;
    }
    auto read = review_check_read(file);
    if (!read) {
      out.problems.push_back(std::move(read).error());
      continue;
    }
    std::erase_if(out.checks, [&](const ReviewCheck& c) { return c.name == read->name; });
    out.checks.push_back(std::move(*read));
  }
  if (security) out.checks = {review_builtin_check(true)};
  else if (out.checks.empty()) out.checks.push_back(review_builtin_check(false));
  return out;
}

std::uint64_t review_share(std::uint64_t left, std::size_t checks) {
  const std::uint64_t n = std::max<std::size_t>(checks, 1);
  return std::min(left / 2 / n, left / 4);
}

std::string review_diff_text(const ChangeSection& section) {
  std::string out;
  for (const ReviewFile& f : section.files) {
    const std::string old_name = f.status == 'A' ? "/dev/null" : "a/" + f.path;
    const std::string new_name = f.status == 'D' ? "/dev/null" : "b/" + f.path;
    out += fmt::format("--- {}\n+++ {}\n", old_name, new_name);
    if (f.binary) {
      out += "(not text: it differs)\n";
      continue;
    }
    for (const ReviewHunk& h : f.hunks) {
      std::size_t old_count = 0, new_count = 0;
      for (const ReviewLine& l : h.lines) {
        if (l.kind != '+') ++old_count;
        if (l.kind != '-') ++new_count;
      }
      out += fmt::format("@@ -{},{} +{},{} @@{}\n", review_first_number(h, true), old_count,
                         review_first_number(h, false), new_count, h.heading.empty() ? "" : " " + h.heading);
      for (const ReviewLine& l : h.lines) {
        out += l.kind;
        out += l.text;
        out += '\n';
      }
    }
  }
  return out;
}

std::string review_findings_message(const std::vector<ReviewReport>& reports) {
  std::string out = fmt::format(
      "(The person ran /review: {} looked at this task's changes, a helper each. What they found follows; the person "
      "decides what's done about it.)",
      reports.size() == 1 ? std::string("1 check") : fmt::format("{} checks", reports.size()));
  for (const ReviewReport& r : reports) {
    out += fmt::format("\n\n{} ({}):", r.name, r.whose);
    for (const CheckFinding& f : r.findings) out += fmt::format("\n- {}: {}", f.location, f.text);
    if (!r.findings.empty()) continue;
    if (r.none) out += " no findings";
    else if (!r.report.empty()) out += "\n" + r.report;
    else out += fmt::format(" its helper didn't report ({})", r.ended);
  }
  return out;
}

json::Json review_record_checks(const std::vector<ReviewReport>& reports) {
  json::Json list = json::Json::array();
  for (const ReviewReport& r : reports) {
    json::Json findings = json::Json::array();
    for (const CheckFinding& f : r.findings) findings.push_back(json::Json{{"place", f.location}, {"text", f.text}});
    list.push_back(json::Json{{"name", r.name},
                              {"helper", r.helper},
                              {"ended", r.ended},
                              {"findings", std::move(findings)},
                              {"none", r.none},
                              {"steps", r.steps},
                              {"micro_credits", r.cost}});
  }
  return list;
}

std::vector<ReviewReport> review_check_results(const std::vector<ReviewCheck>& checks,
                                            const std::vector<sprout::SproutJobResult>& ends) {
  std::vector<ReviewReport> out;
  const std::size_t n = std::min(checks.size(), ends.size());
  for (std::size_t i = 0; i < n; ++i) {
    const sprout::SproutJobResult& end = ends[i];
    CheckFindings read = check_findings_read(end.report);
    ReviewReport r;
    r.name = checks[i].name;
    r.whose = review_check_whose(checks[i]);
    r.ended = std::string(sprout::sprout_outcome_word(end.outcome));
    r.none = read.findings.empty() && read.said_no_findings;
    r.findings = std::move(read.findings);
    r.report = std::string(trim_white_space(end.report));
    r.cost = end.spent;
    r.helper = end.number;
    r.steps = end.step;
    out.push_back(std::move(r));
  }
  return out;
}

Task<std::variant<ReviewPlan, std::string>> review_prepare(TurnState& state, bool security) {
  using Answer = std::variant<ReviewPlan, std::string>;
  auto changes = co_await review_changed_files(state);
  if (!changes) co_return Answer("the task's changes couldn't be read: " + changes.error().text());
  if (!*changes || (*changes)->sections.empty()) co_return Answer(std::string(kNothingYet));
  ChangeSection& whole = (*changes)->sections.front();
  if (whole.files.empty())
    co_return Answer(std::string("nothing to review: the files this task changed are as they were before it"));
  ReviewPlan plan;
  plan.checks = co_await run_blocking([&] { return review_checks_choose(state, security); });
  const std::size_t n = std::max<std::size_t>(plan.checks.checks.size(), 1);
  plan.left = turn_credits_left(state);
  plan.share = review_share(plan.left, n);
  if (plan.share == 0)
    co_return Answer(std::string("the budget has nothing left for the review's helpers: /budget N raises it"));
  plan.total = plan.share * n;
  for (const ReviewFile& f : whole.files) {
    plan.added += f.added;
    plan.removed += f.removed;
  }
  plan.paths = review_section_paths(whole);
  plan.section = std::move(whole);
  plan.security = security;
  co_return Answer(std::move(plan));
}

Task<std::variant<std::vector<ReviewReport>, std::string>> review_job(TurnState& state,
                                                                      std::shared_ptr<ModelClient> client,
                                                                      StopSignal stop, bool security) {
  using Answer = std::variant<std::vector<ReviewReport>, std::string>;
  // Prepared again, so the review is of the files as they are when it starts;
  // the plan holds the whole task's changes read now and the checks chosen now.
  auto prepared = co_await review_prepare(state, security);
  if (auto* words = std::get_if<std::string>(&prepared)) co_return Answer(std::move(*words));
  ReviewPlan& plan = std::get<ReviewPlan>(prepared);
  const std::string diff = review_diff_text(plan.section);
  const std::vector<ReviewCheck>& checks = plan.checks.checks;
  std::vector<sprout::SproutJob> jobs;
  for (const ReviewCheck& check : checks)
    jobs.push_back(sprout::sprout_job_new(++state.sprout_counter, "review",
                                          review_check_request(check, plan.paths, diff), plan.share, std::nullopt));
  std::vector<sprout::SproutJobResult> ends;
  for (std::size_t at = 0; at < jobs.size(); at += kReviewGroup) {
    if (stop.stopped()) break;
    std::vector<sprout::SproutJob> group(jobs.begin() + static_cast<std::ptrdiff_t>(at),
                                         jobs.begin() + static_cast<std::ptrdiff_t>(std::min(at + kReviewGroup, jobs.size())));
    std::vector<sprout::SproutJobResult> got = co_await sprout::sprout_jobs_start(state, std::move(group), client, stop, state.steps);
    for (sprout::SproutJobResult& end : got) {
      state.spent_micro_credits = saturating_add(state.spent_micro_credits, end.spent);
      ends.push_back(std::move(end));
    }
  }
  std::vector<ReviewReport> reports = review_check_results(checks, ends);
  turn_record(state, "review", json::Json{{"security", security}, {"checks", review_record_checks(reports)}});
  if (!reports.empty())
    turn_push_message(state, json::Json{{"role", "user"},
                                        {"content", review_findings_message(reports)},
                                        {"tovrin_part", "review"}});
  co_return Answer(std::move(reports));
}

}  // namespace tovrin::agent
