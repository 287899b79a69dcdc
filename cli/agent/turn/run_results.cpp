// Reading a command's outcome.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "cli/agent/turn/run_results.hpp"

#include <pcre2.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/agent/model.hpp"
#include "cli/agent/tools/lines.hpp"
#include "cli/agent/tools/rows.hpp"

namespace tovrin::agent {

namespace {

constexpr std::string_view kTimePattern =
    R"((?i)\d+(?:\.\d+)?\s?(?:ms|µs|us|ns|secs?|seconds?|minutes?|mins?|s)\b|\b\d{1,2}:\d{2}:\d{2}(?:\.\d+)?\b)";

// The durations pattern compiled once, shared by every caller (the goal's failures
// and the runs' results) for the life of the process.
const pcre2_code* goal_durations_regex() {
  static const pcre2_code* code = [] {
    int error = 0;
    PCRE2_SIZE offset = 0;
    return pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kTimePattern.data()), kTimePattern.size(),
                         PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
  }();
  return code;
}

// The lines of an output: split at "\n", a "\r" before it dropped, no empty
// last line after a final line feed.
std::vector<std::string_view> output_lines(std::string_view output) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(start, end - start);
    if (end < output.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::string mask_line(std::string_view line) {
  const pcre2_code* code = goal_durations_regex();
  if (!code) return std::string(line);
  std::string out(line.size() + 16, '\0');
  for (int round = 0; round < 2; ++round) {
    PCRE2_SIZE size = out.size();
    const int rc = pcre2_substitute(code, reinterpret_cast<PCRE2_SPTR>(line.data()), line.size(), 0,
                                    PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, nullptr, nullptr,
                                    reinterpret_cast<PCRE2_SPTR>("#"), 1,
                                    reinterpret_cast<PCRE2_UCHAR*>(out.data()), &size);
    if (rc >= 0) {
      out.resize(size);
      return out;
    }
    if (rc != PCRE2_ERROR_NOMEMORY) return std::string(line);
    out.assign(size + 1, '\0');
  }
  return std::string(line);
}

}  // namespace

std::string run_result_words(const ToolOutcome& outcome) {
  if (outcome.timed_out) return "it ran past its time";
  if (outcome.stopped) return "you stopped it";
  if (outcome.exit_code) return fmt::format("exit {}", *outcome.exit_code);
  return "ended by a signal";
}

std::string output_timings_masked(std::string_view output) {
  std::string out;
  out.reserve(output.size());
  bool first = true;
  for (std::string_view line : output_lines(output)) {
    if (!first) out.push_back('\n');
    first = false;
    out += mask_line(line);
  }
  return out;
}

std::string output_telling_line(std::string_view output) {
  static constexpr std::string_view kMarkers[] = {"FAIL", "Error", "error", "failed", "panicked", "assert",
                                                  "Traceback"};
  std::optional<std::string> telling;
  std::optional<std::string> last;
  for (std::string_view raw : output_lines(output)) {
    std::string line(trim_white_space(raw));  // any white space, Unicode spaces among it
    if (line.empty()) continue;
    bool marked = false;
    for (std::string_view m : kMarkers) marked = marked || line.find(m) != std::string::npos;
    if (marked) {
      telling = std::move(line);
      break;
    }
    last = std::move(line);
  }
  std::string chosen = telling ? *telling : last ? *last : std::string("(no output)");
  std::string cut = first_chars(chosen, 100);
  if (cut.size() < chosen.size()) chosen = first_chars(chosen, 99) + "…";
  return chosen;
}

std::pair<std::vector<std::string>, std::uint64_t> output_tail(std::string_view output) {
  std::vector<std::string> lines;
  // Split as the masked output is: only a "\r" before a "\n" goes; a line keeps
  // its own spaces. Blank lines and rulers aren't content.
  for (std::string_view l : output_lines(output))
    if (tools::line_has_content(l)) lines.emplace_back(l);
  const std::size_t keep = std::min<std::size_t>(lines.size(), 3);
  std::vector<std::string> tail(lines.end() - static_cast<std::ptrdiff_t>(keep), lines.end());
  return {std::move(tail), lines.size() - keep};
}

events::CommandRan command_run_event(std::string command, bool tests, bool sandboxed, const ToolOutcome& outcome) {
  events::CommandRan ran;
  ran.command = std::move(command);
  ran.tests = tests;
  ran.sandboxed = sandboxed;
  ran.code = outcome.exit_code;
  ran.seconds = outcome.seconds;
  // The lines that carry content (no blank lines, no rulers), the last three
  // shown, each within 200 characters.
  auto [tail, more] = output_tail(outcome.output);
  for (const std::string& line : tail) ran.tail.push_back(first_chars(line, 200));
  ran.more = more;
  ran.timed_out = outcome.timed_out;
  ran.stopped = outcome.stopped;
  return ran;
}

events::Goal turn_event_check_result(std::string command, std::string state, std::optional<std::int32_t> code,
                                     bool ran, std::uint32_t same) {
  return events::Goal{std::move(command), std::move(state), code, ran, same};
}

events::StepDone step_cost_event(std::uint32_t step, const StepUsage& usage) {
  events::StepDone done;
  done.step = step;
  done.tokens = StepTokens{usage.read, usage.written, usage.thinking};
  done.cost_micro_credits = usage.micro_credits;
  done.fee_micro_credits = usage.fee;
  done.species = usage.species;
  done.place = usage.place;
  done.entry = usage.entry;
  done.machine = usage.machine;
  done.cost_micro_usd = usage.micro_usd;
  return done;
}

}  // namespace tovrin::agent
