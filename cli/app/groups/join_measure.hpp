// After a join: how fast this computer runs each model it holds, measured
// within 30 seconds, kept in measured.json and shown to the person.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "cli/app/hosting/local_engine.hpp"
#include "cli/app/hosting/measured.hpp"

namespace tovrin::app::groups {

/// What the measuring works with: the memory offered to models, the engine
/// program (none when it isn't found), the models in the order they are tried
/// (the one hosting serves first, with its engine's address), and the budget.
struct MeasureSetup {
  std::uint64_t gpu_bytes = 0;
  std::optional<std::filesystem::path> program;
  std::vector<hosting::HostableModel> models;
  std::chrono::milliseconds budget{30'000};
};

/// The plan for this computer. Blocking.
MeasureSetup measure_setup(const std::filesystem::path& home);

/// Writes measured.json whole (temporary file, then rename), making the home
/// folder (owner only) when missing. Blocking.
Status write_measured_json(const std::filesystem::path& home, const hosting::Measured& measured);

/// The lines shown after measuring, given the time since the join began. Pure.
std::vector<std::string> measure_report_lines(const hosting::Measured& measured,
                                                   std::chrono::nanoseconds since_join);

/// Measures each model of the plan within its budget, keeps the results in
/// measured.json and prints them with two lines on using `group`. Never fails:
/// a model that can't be measured gets its reason, an unwritable file is let go,
/// and every engine it starts is stopped before the next.
Task<void> join_measure_here(std::filesystem::path home, std::string group,
                             std::chrono::steady_clock::time_point join_started);

}  // namespace tovrin::app::groups
