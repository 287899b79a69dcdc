// The helper job records and the texts made from a finished job.
#include "cli/agent/sprout/jobs.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/agent/fetch/kept.hpp"
#include "cli/agent/turn/measures.hpp"
#include "cli/agent/turn/sprout_tool.hpp"

namespace tovrin::agent::sprout {
namespace {

constexpr std::size_t kReportChars = 4000;

std::string steps_words(std::uint32_t steps) { return steps == 1 ? std::string("1 step") : fmt::format("{} steps", steps); }

std::string joined_paths(const std::vector<std::string>& paths) {
  std::string out;
  for (const std::string& p : paths) out += (out.empty() ? "" : ", ") + p;
  return out;
}

std::string read_tail(const SproutJobResult& end) {
  std::string tail;
  if (!end.read.empty()) tail = " It had read " + joined_paths(end.read) + ".";
  const bool blank = !sprout_job_has_text(end);
  if (!end.changed.empty() && (end.outcome == SproutOutcome::stopped || end.outcome == SproutOutcome::failed ||
                               (end.outcome == SproutOutcome::budget && blank)))
    tail += " It changed " + joined_paths(end.changed) + ": they're in the project now, so read them before you go on.";
  return tail;
}

std::string report_shown(const SproutJobResult& end) {
  const std::string_view trimmed = trim_white_space(end.report);
  std::string report = first_chars(trimmed, kReportChars);
  if (report.size() < trimmed.size()) report += " (cut short here)";
  if (!end.changed.empty())
    report = "It changed " + joined_paths(end.changed) + "; read what you need of them before changing them yourself.\n" +
             report;
  return report;
}

}  // namespace

std::string_view sprout_outcome_word(SproutOutcome outcome) {
  switch (outcome) {
    case SproutOutcome::done: return "done";
    case SproutOutcome::steps: return "steps";
    case SproutOutcome::budget: return "budget";
    case SproutOutcome::stopped: return "stopped";
    case SproutOutcome::failed: return "failed";
  }
  return "failed";
}

SproutJob sprout_job_new(std::uint32_t number, std::string_view label, std::string job, std::uint64_t share,
                         std::optional<AgentKind> kind) {
  SproutJob out;
  out.number = number;
  out.label = std::string(label);
  out.job = std::move(job);
  out.share = share;
  out.kind = std::move(kind);
  return out;
}

void named_sprout_jobs(const std::vector<AgentKind>& kinds, const std::string& job, std::uint64_t share,
                       std::uint32_t& counter, std::vector<SproutJob>& jobs) {
  for (const AgentKind& kind : kinds) jobs.push_back(sprout_job_new(++counter, "named", job, share, kind));
}

SproutJobResult sprout_end_new(const SproutJob& job) {
  SproutJobResult end;
  end.share = job.share;
  end.number = job.number;
  end.limit = job.step_limit.value_or(job.changes_files || job.runs_commands ? kWritingSteps : kSproutSteps);
  return end;
}

namespace {
constexpr std::string_view kHookStoppedWhy = "a hook stopped the task before it started";
}  // namespace

SproutJobResult sprout_end_not_started(const SproutJob& job) {
  SproutJobResult end = sprout_end_new(job);
  end.limit = job.step_limit.value_or(kSproutSteps);
  end.outcome = SproutOutcome::stopped;
  return end;
}

SproutJobResult hook_stopped_result(const SproutJob& job) {
  SproutJobResult end = sprout_end_not_started(job);
  end.why = std::string(kHookStoppedWhy);
  return end;
}

bool sprout_job_hook_stopped(const SproutJobResult& end) {
  return end.outcome == SproutOutcome::stopped && end.step == 0 && !end.stop_mark && end.why == kHookStoppedWhy;
}

std::string sprout_job_result_text(const SproutJobResult& end) {
  const std::string steps = steps_words(end.step);
  switch (end.outcome) {
    case SproutOutcome::done: return fmt::format("Sprout {} reported, after {}:\n{}", end.number, steps, report_shown(end));
    case SproutOutcome::steps: {
      const std::string limit = end.why.empty() ? "its " + steps_words(end.limit) : end.why;
      return fmt::format(
          "Sprout {} stopped at a limit ({}), so its report was written from what it had done, and it may not have "
          "finished:\n{}",
          end.number, limit, report_shown(end));
    }
    case SproutOutcome::budget:
      if (sprout_job_has_text(end))
        return fmt::format(
            "Sprout {} reached its share of the seeds ({}) after {}, and reported what it had found, so it may not "
            "have finished:\n{}",
            end.number, format_micro_credits(end.share), steps, report_shown(end));
      return fmt::format("Sprout {} didn't report: {}.{} Look yourself, or give a sprout a narrower job.", end.number,
                         end.why, read_tail(end));
    case SproutOutcome::stopped:
      // A hook kept it from starting: neither the person nor a call stopped it.
      if (sprout_job_hook_stopped(end)) return fmt::format("Sprout {} didn't start: {}.", end.number, end.why);
      // A call that needed the person's yes stopped it, not the person.
      if (end.stop_mark == TaskOutcome::needs_yes)
        return fmt::format("Sprout {} stopped after {}: a call of its needs the person's yes ({}).{}", end.number, steps,
                           end.why, read_tail(end));
      return fmt::format("Sprout {} was stopped by the person after {}.{}", end.number, steps, read_tail(end));
    case SproutOutcome::failed:
      return fmt::format("Sprout {} failed after {}: {}.{}", end.number, steps, end.why, read_tail(end));
  }
  return std::string();
}

HelperReportLinks sprout_report_links(const SproutJobResult& end) {
  HelperReportLinks out;
  out.number = end.number;
  const std::string shown = first_chars(trim_white_space(end.report), kReportChars);
  out.title = fetch::page_title_line(shown, fmt::format("helper {}'s report", end.number));
  out.links = fetch::markdown_links(shown);
  return out;
}

std::string sprout_job_status_line(const SproutJobResult& end) {
  switch (end.outcome) {
    case SproutOutcome::done: {
      std::string changes;
      if (end.changed.size() == 1) changes = ", changing 1 file";
      else if (!end.changed.empty()) changes = fmt::format(", changing {} files", end.changed.size());
      return fmt::format("helper {} reported after {}{}", end.number, steps_words(end.step), changes);
    }
    case SproutOutcome::steps: return fmt::format("helper {} reported at its limit", end.number);
    case SproutOutcome::budget:
      return sprout_job_has_text(end) ? fmt::format("helper {} reported at its share's end", end.number)
                                      : fmt::format("helper {} ran out of its share", end.number);
    case SproutOutcome::stopped: return fmt::format("helper {} was stopped", end.number);
    case SproutOutcome::failed: return fmt::format("helper {} failed: {}", end.number, end.why);
  }
  return std::string();
}

bool sprout_job_has_text(const SproutJobResult& end) { return !trim_white_space(end.report).empty(); }

std::uint64_t take_partial_step_cost(const std::optional<StepUsage>& usage) { return usage ? usage->micro_credits : 0; }

SproutStepEnd sprout_step_end(const StepFailure& f, bool stopped) {
  // Whatever the failure, a usage it carries was spent.
  const std::uint64_t spent = take_partial_step_cost(f.usage);
  if (stopped && (f.kind == StepFailureKind::busy || f.kind == StepFailureKind::busy_for))
    return {SproutOutcome::stopped, std::string(), spent, std::nullopt};
  switch (f.kind) {
    case StepFailureKind::no_credits: return {SproutOutcome::budget, f.words, spent, std::nullopt};
    case StepFailureKind::budget: return {SproutOutcome::budget, f.words, spent, std::nullopt};
    case StepFailureKind::stopped: return {SproutOutcome::stopped, std::string(), spent, std::nullopt};
    default: break;
  }
  std::string words = sprout_end_word(f);
  return {SproutOutcome::failed, "the step didn't come back: " + words, spent, std::move(words)};
}

}  // namespace tovrin::agent::sprout
