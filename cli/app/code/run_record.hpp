// The record keeper of a task without a screen: each event of the turn brings
// the task's Entry file and its log up to date, under one lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "cli/app/code/task_entry.hpp"

namespace tovrin::app::code {

/// The events the keeper reads, with the fields it reads of each.
namespace run_event {
struct TaskStart { std::string mode, model; };
struct StepNumber { std::uint32_t steps = 0; };
struct Reply { std::string text; };
struct CallResult { std::string summary; bool worked = true; };
struct CommandRun { std::string command; std::optional<std::int32_t> exit_code; double seconds = 0; bool tests = false; };
struct SomethingEnded { std::string what, label, how; };
struct Question { std::string text; };
struct StepUsage { std::uint64_t cost = 0; std::uint32_t step = 0; };
struct Note { std::string level, text; };
struct ExtraCost { std::uint64_t amount = 0; };
struct TaskFinish { std::string reply; std::uint64_t files = 0; std::string outcome; std::uint64_t spent = 0; std::uint32_t steps = 0; };
}  // namespace run_event

using RunEvent = std::variant<run_event::TaskStart, run_event::StepNumber, run_event::Reply, run_event::CallResult,
                              run_event::CommandRun, run_event::SomethingEnded, run_event::Question,
                              run_event::StepUsage, run_event::Note, run_event::ExtraCost, run_event::TaskFinish>;

struct RunRecord {
  std::mutex lock;
  Entry entry;
  std::filesystem::path folder;  // the entry is written as folder/ID.json
  std::optional<std::filesystem::path> log;
};

/// Applies one event under the record's lock: the Entry's fields, a log line
/// (sealed when a key is set) and the Entry written when the event changes
/// it. Failures to write are dropped. Any thread.
void run_record_event(RunRecord& record, const RunEvent& event);

}  // namespace tovrin::app::code
