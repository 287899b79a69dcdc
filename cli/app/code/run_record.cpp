// Applying a turn's events to the task's Entry and log.
#include "cli/app/code/run_record.hpp"

#include <fmt/format.h>

#include "base/files.hpp"
#include "cli/agent/turn/outcome.hpp"
#include "cli/agent/tools/context.hpp"
#include "cli/app/code/run_printer_words.hpp"
#include "cli/app/code/texts.hpp"
#include "cli/app/secrets/seal.hpp"
#include "cli/app/settings/setting_words.hpp"
#include "cli/tui/draw/place_words.hpp"

namespace tovrin::app::code {
namespace {

// When an event's change of the Entry reaches the file. Every change the task
// lists show does, coalesced within one step and never held past it: a step's
// reply, call results and commands go with the next step's start (or the
// next change written), which shows the new step. A step's start and a cost
// go at once, or, through the keeper's queue, at most one write a tenth of a
// second (steps that come faster than that, a model's calls answered at once,
// would otherwise spend more on the Entry's synced writes than on their work).
// A question, an error, the start and the end go at once. The end of
// something in the background and a note that isn't an error change nothing
// there.
enum class EntryWrite : std::uint8_t { now, soon, with_step, none };

struct Change {
  std::optional<std::string> line;
  EntryWrite write = EntryWrite::now;
};

std::string credits(std::uint64_t micros) { return tui::credits_short_text(micros) + " credits"; }

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

Change run_record_apply(Entry& e, const RunEvent& event) {
  using namespace run_event;
  return std::visit(
      [&](const auto& ev) -> Change {
        using T = std::decay_t<decltype(ev)>;
        if constexpr (std::is_same_v<T, TaskStart>) {
          return {fmt::format("tovrin code · {} · {} · up to {}", short_model_name(ev.model), ev.mode, credits(e.budget))};
        } else if constexpr (std::is_same_v<T, StepNumber>) {
          e.steps = ev.steps;
          return {std::nullopt, EntryWrite::soon};
        } else if constexpr (std::is_same_v<T, Reply>) {
          auto gist = reply_gist_line(ev.text);
          if (gist) e.last = *gist;
          return {gist, EntryWrite::with_step};
        } else if constexpr (std::is_same_v<T, CallResult>) {
          std::string line = tools::rozadu_words_for_person(ev.summary) + (ev.worked ? "" : " (didn't work)");
          e.last = line;
          return {line, EntryWrite::with_step};
        } else if constexpr (std::is_same_v<T, CommandRun>) {
          const std::string exit = ev.exit_code ? fmt::format("exit {}", *ev.exit_code) : "no exit code";
          std::string line = ev.tests ? fmt::format("the tests, {}: {}, {:.1f} s", ev.command, exit, ev.seconds)
                                      : fmt::format("ran {}: {}, {:.1f} s", ev.command, exit, ev.seconds);
          e.last = line;
          return {line, EntryWrite::with_step};
        } else if constexpr (std::is_same_v<T, SomethingEnded>) {
          return {fmt::format("{} ({}) ended: {}", ev.what, ev.label, ev.how), EntryWrite::none};
        } else if constexpr (std::is_same_v<T, Question>) {
          e.question = tools::rozadu_words_for_person(ev.text);
          std::string line = "waits for your answer: " + *e.question;
          e.last = line;
          return {line};
        } else if constexpr (std::is_same_v<T, StepUsage>) {
          e.spent = add_sat(e.spent, ev.cost);
          // A step that cost nothing changes no total: its changes go on with the step's others.
          return {fmt::format("step {} · {}", ev.step, credits(ev.cost)),
                  ev.cost == 0 ? EntryWrite::with_step : EntryWrite::soon};
        } else if constexpr (std::is_same_v<T, Note>) {
          std::string line = tools::rozadu_words_for_person(ev.text);
          const bool error = ev.level == "error";
          if (error) e.last = line;
          return {line, error ? EntryWrite::now : EntryWrite::none};
        } else if constexpr (std::is_same_v<T, ExtraCost>) {
          e.spent = add_sat(e.spent, ev.amount);
          return {std::nullopt, EntryWrite::soon};
        } else {
          e.spent = ev.spent;
          e.steps = ev.steps;
          e.outcome = ev.outcome;
          if (ev.outcome == "done")
            if (auto gist = reply_gist_line(ev.reply)) e.last = *gist;
          return {run_finish_line(agent::task_outcome_words(ev.outcome), ev.steps, credits(ev.spent), ev.files)};
        }
      },
      event);
}

// Appends the log's line and a line feed. A sealed line is one line; a plain
// one keeps the line feeds its texts hold (a command of several lines, a
// question over lines), each of its lines appended in turn. Failures are dropped.
void run_log_append(const std::filesystem::path& log, std::string_view line) {
  const std::string written = seal_line_if_keyed(line);
  std::string_view rest = written;
  for (std::size_t end = rest.find('\n'); end != std::string_view::npos; end = rest.find('\n')) {
    (void)files::append_line(log, rest.substr(0, end));
    rest.remove_prefix(end + 1);
  }
  (void)files::append_line(log, rest);
}

}  // namespace

std::optional<std::chrono::steady_clock::time_point> run_record_events(RunRecord& record,
                                                                      std::span<const RunEvent> events,
                                                                      std::chrono::steady_clock::duration hold) {
  std::lock_guard guard(record.lock);
  if (record.broken) return std::nullopt;
  try {
    bool now = false, soon = false;
    for (const RunEvent& event : events) {
      Change change = run_record_apply(record.entry, event);
      if (change.line && record.log) run_log_append(*record.log, *change.line);
      now = now || change.write == EntryWrite::now;
      soon = soon || change.write == EntryWrite::soon;
    }
    if (soon && !now && record.written_at) {
      const auto due = *record.written_at + hold;
      if (std::chrono::steady_clock::now() < due) record.held = true;
      else now = true;
    }
    if (now || (soon && !record.held)) run_record_write_changed(record);
    if (!record.held) return std::nullopt;
    return *record.written_at + hold;
  } catch (const std::exception&) {
    // Cut short while it held the record: what it left is no state to build
    // on, so the record takes no more events and writes nothing more.
    record.broken = true;
    record.held = false;
    return std::nullopt;
  }
}

void run_record_event(RunRecord& record, const RunEvent& event) { run_record_events(record, std::span(&event, 1)); }

void run_record_write_changed(RunRecord& record) {
  record.held = false;
  if (record.written && *record.written == record.entry) return;
  if (task_record_write(record.folder, record.entry)) {
    record.written = record.entry;
    record.written_at = std::chrono::steady_clock::now();
    ++record.writes;
  }
}

void run_record_flush(RunRecord& record) {
  std::lock_guard guard(record.lock);
  if (!record.broken) run_record_write_changed(record);
}

}  // namespace tovrin::app::code
