// A helper job and how it ended: the records every helper job is made of, and
// the texts made from a finished one (the paragraph the agent reads, the line
// the person sees).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/agent/model.hpp"
#include "cli/agent/turn/outcome.hpp"
#include "cli/agent/turn/state.hpp"

namespace tovrin::agent::sprout {

/// How a helper job ended.
enum class SproutOutcome : std::uint8_t { done = 0, steps = 1, budget = 2, stopped = 3, failed = 4 };
/// "done", "steps", "budget", "stopped" or "failed".
std::string_view sprout_outcome_word(SproutOutcome outcome);

/// One helper job, made when it is asked for and completed by the starter;
/// shared read-only while it runs.
struct SproutJob {
  std::uint32_t number = 0;
  std::string label;  // the sprout call's id, "named", "yours", "review", "second look"
  std::string job;
  std::optional<AgentKind> kind;
  std::uint64_t share = 0;  // micro-credits
  std::optional<std::string> model;            // the model the kind names, when the starter found it
  std::shared_ptr<ModelClient> model_client;   // its client; null: the task's
  std::optional<std::uint32_t> step_limit;
  bool changes_files = false;
  bool runs_commands = false;
  bool asks_first = false;
};
SproutJob sprout_job_new(std::uint32_t number, std::string_view label, std::string job, std::uint64_t share,
                         std::optional<AgentKind> kind);
/// The jobs of the kinds a person named in a message, in their order, appended to
/// `jobs`: the same job text and share for each, numbered on from `counter`.
void named_sprout_jobs(const std::vector<AgentKind>& kinds, const std::string& job, std::uint64_t share,
                       std::uint32_t& counter, std::vector<SproutJob>& jobs);

/// How one job ended.
struct SproutJobResult {
  std::optional<std::pair<std::uint64_t, std::uint64_t>> prices;
  std::string why;
  std::string report;
  std::vector<std::string> read;
  std::vector<std::string> changed;
  std::uint64_t spent = 0;
  std::uint64_t share = 0;
  std::uint32_t number = 0;
  std::uint32_t step = 0;  // the last step that came back
  std::uint32_t limit = 0;
  SproutOutcome outcome = SproutOutcome::done;
  std::optional<TaskOutcome> stop_mark;
};
/// The most steps of a writing helper whose kind sets none.
inline constexpr std::uint32_t kWritingSteps = 30;
/// A fresh end for a job: done, nothing spent, its share, number and step limit
/// (when the job sets none, 30 for a job that may change files or run commands,
/// else 15).
SproutJobResult sprout_end_new(const SproutJob& job);
/// The end of a job that never began (the stop came first): stopped, no text,
/// its share and number, and its own step limit or 15, whatever its rights: the
/// writing default is the limit of a job that runs.
SproutJobResult sprout_end_not_started(const SproutJob& job);
/// The end of a job a SubagentStart hook stopped before it began.
SproutJobResult hook_stopped_result(const SproutJob& job);
/// Whether the end is one that `hook_stopped_result` made: the job never started.
bool sprout_job_hook_stopped(const SproutJobResult& end);

/// The paragraph the agent reads for a finished job.
std::string sprout_job_result_text(const SproutJobResult& end);
/// The person's one line for a finished job.
std::string sprout_job_status_line(const SproutJobResult& end);
/// Whether the job brought back a report with words.
bool sprout_job_has_text(const SproutJobResult& end);
/// The context map's view of a finished job's report: its title (the report's
/// first "# " line, else "helper N's report") and the web links of the report
/// as the agent reads it.
HelperReportLinks sprout_report_links(const SproutJobResult& end);

/// The micro-credits of what a stopped step wrote before it stopped; 0 for none. Pure.
std::uint64_t take_partial_step_cost(const std::optional<StepUsage>& usage);

/// How a helper's failed model step ends the helper: the outcome and its words,
/// what the step spent before it failed, and, for a plain failure, the words
/// the "helper_step_failed" record carries.
struct SproutStepEnd {
  SproutOutcome outcome = SproutOutcome::failed;
  std::string words;
  std::uint64_t spent = 0;
  std::optional<std::string> failed_words;
};
/// `stopped`: the task's stop signal has fired (a wait for a retry that a stop
/// ended is the stop, not a failure).
SproutStepEnd sprout_step_end(const StepFailure& failure, bool stopped);

}  // namespace tovrin::agent::sprout
