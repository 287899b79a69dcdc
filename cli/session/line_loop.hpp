// The line-mode session loop: a code session where the screen keeps its modes
// (output not a terminal, plain output, or until the full screen comes):
// finished transcript entries printed as plain lines, every line read from
// standard input a message, a command or the answer to what waits.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "cli/session/input.hpp"
#include "cli/session/state.hpp"
#include "cli/session/worker/worker.hpp"
#include "cli/tui/draw/theme.hpp"

namespace tovrin::tui::rozadu {

/// What the launcher hands the screen besides the worker's handle.
struct LaunchOptions {
  std::string ready_label;     // the project's name
  std::string project_folder;
  std::string place_key;       // "your server lab", "provider anthropic", …
  std::string model_name;
  std::optional<std::string> initial_message;
  std::optional<std::uint64_t> balance_at_start;  // the person's credits as the task begins, when known
  bool launch_flag = false;
  bool sandbox_available = false;  // the session's commands run in the sandbox
  PageFacts pages;                 // the session's settings and facts for its own pages
  // Read by the full screen only.
  std::optional<std::string> status_line_command;  // the person's statusline setting
  std::string version;                             // the program's, given to the status line as "tovrin"
  std::optional<std::string> keys_file;            // the person's keys.json
  std::optional<std::string> home_folder;          // tovrin's home: the tour's marker
  // The earlier inputs' file (a JSON string a line) and how its lines are
  // sealed and opened (none: kept as they are).
  std::optional<std::string> history_file;
  std::function<std::string(std::string_view)> history_seal;
  std::function<std::optional<std::string>(std::string_view)> history_open;
  // Starts the watch page (or finds it started) and gives its address; none
  // when the session has no screen of its own for the page. Blocks briefly.
  std::function<Result<std::string>()> watch_page;
  bool watching = false;  // the page was opened in the browser at launch (--watch)
  // A model's id in short ("qwen2.5-coder 7b"), for the window's switch words.
  std::function<std::string(std::string_view)> short_model_name;
};

/// Where the loop reads and writes, and how it is told to stop.
struct LineLoopIo {
  int input_fd = 0;
  bool input_is_terminal = false;  // a person types at a terminal (the keys that keep permissions are taken)
  /// Writes one piece of standard output; an error ends the loop.
  std::function<Status(std::string_view)> out;
  /// Set (by a signal) to end the loop at its next pass.
  std::shared_ptr<std::atomic<bool>> quit;
  /// Milliseconds since 1970.
  std::function<std::uint64_t()> now_ms;
  std::shared_ptr<std::atomic<std::uint64_t>> passes;  // counted, for the benchmarks
};

/// Writes standard output with a write(2) loop.
Status line_loop_write_stdout(std::string_view text);

/// `session_send_outbox`: empties the state's outbox and sends its commands to
/// the worker in order (a batch's one by one); what isn't the worker's is
/// dropped. Line mode and the full screen's views call it after their own
/// handling of the screen's commands. Gives how many went to the worker.
std::uint64_t session_send_outbox(SessionState& state, const SessionHandle& handle);

/// The lines line mode prints for one item: the painter's lines at 100
/// columns, then, for a card, its answer keys on one line.
std::vector<std::string> print_item_lines(const TranscriptItem& item);

/// The header: "tovrin code · {ready} · {place} · {model} · type a task, one message a line".
std::string line_mode_header(const LaunchOptions& launch);

/// Runs the loop until the worker's queue closes, the person quits, standard
/// input ends once no turn works, or `io.quit` is set; a failed write is the
/// error. Runs on the session's screen thread (blocking); reads standard input
/// on a thread of its own that may stay blocked in its read after the loop ends.
Status screen_line_loop(SessionHandle& handle, const LaunchOptions& launch, LineLoopIo io);

}  // namespace tovrin::tui::rozadu
