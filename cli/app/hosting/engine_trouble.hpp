// An engine that stops, fails to load on a GPU, or is released for a pause:
// its end in words, the telling lines of its log, keeping logs and caches
// aside under dated names, falling back to the CPU build, stopping its child
// politely then firmly, and the newest runtime log that says where the model went.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/process.hpp"
#include "base/runtime.hpp"
#include "cli/app/hosting/availability.hpp"
#include "cli/app/hosting/engine_launch.hpp"

namespace tovrin::app::hosting {

/// The wait status (as waitpid reports it) of a child that ended, from waitid's answer.
int wait_status_of(const siginfo_t& info);
/// "exit code N", "signal N", or for a stopped status the system's words. Pure.
std::string exit_status_text(int wait_status);
/// How the engine ended, in the words of its stop line: "exit status: N", or
/// "signal: N (SIGNAME)" with " (core dumped)" when a core was written. Pure.
std::string engine_end_words(int wait_status);
/// Whether a log line names a GPU runtime and a failure (any case). Pure.
bool engine_log_line_is_trouble(std::string_view line);
/// The trouble lines of a log: trimmed, cut to 300 characters, equal neighbours
/// once, the last `count` kept. Pure.
std::vector<std::string> engine_log_trouble_lines(std::string_view log, std::size_t count);
/// The last `count` lines of a text (a trailing line end ignored). Pure.
std::vector<std::string> text_last_lines(std::string_view text, std::size_t count);

/// Renames a file or folder to STEM-set-aside-MS.EXT beside it, then removes all
/// but the `keep` newest such copies. Gives the new path; "no folder to set it
/// aside in", "no name to set it aside by", or the system's error. Blocking.
Result<std::filesystem::path> file_set_aside(const std::filesystem::path& path, std::uint64_t ms, std::size_t keep);
/// Says how setting engine.log aside went: "{stamp} (-_-)  its log is kept:
/// {path}" on standard output, or "  couldn't keep the engine's log: {error}" on
/// standard error.
void engine_log_kept_say(const Result<std::filesystem::path>& kept);
/// Sets one engine cache folder aside (2 kept); a failure is one line on
/// standard error and gives none. Blocking.
std::optional<std::filesystem::path> engine_cache_set_aside(const std::filesystem::path& folder, std::uint64_t ms);
/// Sets aside each engine cache folder under the engine's home that is a
/// folder. Gives the new paths of those that moved. Blocking.
std::vector<std::filesystem::path> engine_metal_cache_folders(const std::filesystem::path& engine_home,
                                                              std::uint64_t ms);

/// Where the engine runtime writes its native log below one entry of its
/// runtime folder: the entry's path, "logs", then the log's name. Whether the
/// file exists is not checked. Pure.
std::filesystem::path engine_native_log_path(const std::filesystem::directory_entry& entry);

/// runtime/*/logs/brindle-native.log of the engine folder changed at or after
/// `since`, the newest (equal times: the greater path); none when none. Blocking.
std::optional<std::filesystem::path> engine_native_log_newest(const std::filesystem::path& folder,
                                                              std::filesystem::file_time_type since);

/// What a GPU build's stop before loading leads to: nothing (no fallback), the
/// words of the switch to the CPU build (the launch changed to it), or an error.
using StopDiagnosis = std::variant<std::monostate, std::string, Error>;
/// Prints the stop, the log's telling lines, a hint at the GPU runtime and the
/// kept log, then switches the launch to the CPU build when it may. Blocking.
StopDiagnosis engine_stop_diagnosis(EngineLaunch& launch, int wait_status, std::uint64_t ms);

/// How a stop ended.
enum class StopOutcome { AlreadyEnded, EndedAfterTerm, Killed };
/// How a stop ended, with the child's exit status when its reaping gave one.
struct EngineStopped {
  StopOutcome how = StopOutcome::AlreadyEnded;
  std::optional<ExitStatus> status;
};
/// Ends the child: nothing when it ended already; else SIGTERM to its group and
/// `grace` to end, then SIGKILL. Always reaps it, lets its handle go, and then
/// sets `gone` (when given) to how it ended, which wakes whoever waits for the
/// engine to be gone.
Task<EngineStopped> engine_child_stop(std::shared_ptr<Process> child, std::chrono::steady_clock::duration grace,
                                      std::shared_ptr<Watch<std::optional<StopOutcome>>> gone = nullptr);
/// Prints "{stamp} (-_-)  the engine hadn't ended 10 s after it was asked to, so
/// it was stopped at once" when the outcome was a kill.
void engine_stop_timeout_note(StopOutcome outcome);

/// The pause reasons' words, 0 to 5.
std::string_view pause_reason_words(PauseReason reason);

/// What a release did: the words to print after "(u_u)  ", the reload estimate
/// when the model had loaded, and whether a stop runs (`stopping` set).
struct ReleaseOutcome {
  std::string words;
  std::optional<double> reload_s;
  bool stopping = false;
};
/// The words of releasing an engine (none, still loading, or loaded in `load_time`). Pure.
ReleaseOutcome engine_release_words(bool running, std::optional<std::chrono::steady_clock::duration> load_time,
                                    PauseReason reason);

}  // namespace tovrin::app::hosting
