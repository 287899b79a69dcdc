// Live previews of the tool calls the model is writing, for the watch page:
// which tool, what it is doing, the file it names and its last lines coloured
// as code, at most one every 100 ms per call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/session/live_words.hpp"
#include "cli/tui/highlight/highlight.hpp"

namespace tovrin::app::code {

/// The calls of the step being written. One per watched session; one thread.
class WatchCallPreviews {
 public:
  /// One streamed piece of call `index`'s arguments: the call's "partial"
  /// message, or none when its last preview was under 100 ms ago.
  std::optional<nlohmann::json> piece(std::string_view tool, std::string_view text, std::uint32_t index,
                                      std::uint64_t now_ms);
  /// A new step, or the turn's end: the calls and the phases are forgotten
  /// (an open phase unclosed).
  void clear() {
    calls_.clear();
    phases_ = nlohmann::json::array();
    open_.reset();
  }
  /// The step's parts: "thinking", "answer", "call:N". Entering another part
  /// closes the open one at `now_ms`.
  void watch_phase_enter(std::string name, std::uint64_t now_ms);
  void watch_phase_close(std::uint64_t now_ms);
  /// The step's closed parts, taken out (empty when it streamed nothing).
  nlohmann::json phases_take() { return std::exchange(phases_, nlohmann::json::array()); }

 private:
  struct Call {
    tui::rozadu::CallDraft draft;
    std::uint64_t previewed_at = 0;
    std::optional<tui::highlight::CodeLanguage> language;
    std::string carry;  // the last bytes of the text so far, so a tag cut in two is still seen
  };
  std::vector<Call> calls_;
  nlohmann::json phases_ = nlohmann::json::array();
  std::optional<std::pair<std::string, std::uint64_t>> open_;
};

/// The last `count` whole lines of the value a call's preview shows: the one
/// being read once it holds a line feed or passed 1,000 characters, else the
/// last one whose reading ended, short or long; none gives no lines.
std::vector<std::string> arriving_last_lines(const agent::ArrivingArgs& call, std::size_t count);
/// The call's "path" argument when it is a text that isn't blank.
std::optional<std::string> call_arg_path(const agent::ArrivingArgs& args);
/// The call's "append" argument when it is a boolean, else false.
bool call_arg_append(const agent::ArrivingArgs& args);

}  // namespace tovrin::app::code
