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

// When an event's change of the Entry reaches the disk: at once (what a
// resume or the person must see: costs, questions, errors, the end), with the
// next such write (the step's number, its reply and tool results, which the
// log already holds line by line), at the end of a free step when the last
// write is old enough, or never (the event changes nothing).
enum class EntryWrite : std::uint8_t { now, later, free_step, none };

struct Change {
  std::optional<std::string> line;
  EntryWrite write = EntryWrite::now;
};

std::string credits(std::uint64_t micros) { return tui::credits_short_text(micros) + " credits"; }

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

Change apply(Entry& e, const RunEvent& event) {
  using namespace run_event;
  return std::visit(
      [&](const auto& ev) -> Change {
        using T = std::decay_t<decltype(ev)>;
        if constexpr (std::is_same_v<T, TaskStart>) {
          return {fmt::format("tovrin code · {} · {} · up to {}", short_model_name(ev.model), ev.mode, credits(e.budget))};
        } else if constexpr (std::is_same_v<T, StepNumber>) {
          e.steps = ev.steps;
          return {std::nullopt, EntryWrite::later};
        } else if constexpr (std::is_same_v<T, Reply>) {
          auto gist = reply_gist_line(ev.text);
          if (gist) e.last = *gist;
          return {gist, EntryWrite::later};
        } else if constexpr (std::is_same_v<T, CallResult>) {
          std::string line = tools::rozadu_words_for_person(ev.summary) + (ev.worked ? "" : " (didn't work)");
          e.last = line;
          return {line, EntryWrite::later};
        } else if constexpr (std::is_same_v<T, CommandRun>) {
          const std::string exit = ev.exit_code ? fmt::format("exit {}", *ev.exit_code) : "no exit code";
          std::string line = ev.tests ? fmt::format("the tests, {}: {}, {:.1f} s", ev.command, exit, ev.seconds)
                                      : fmt::format("ran {}: {}, {:.1f} s", ev.command, exit, ev.seconds);
          e.last = line;
          return {line, EntryWrite::later};
        } else if constexpr (std::is_same_v<T, SomethingEnded>) {
          return {fmt::format("{} ({}) ended: {}", ev.what, ev.label, ev.how), EntryWrite::none};
        } else if constexpr (std::is_same_v<T, Question>) {
          e.question = tools::rozadu_words_for_person(ev.text);
          std::string line = "waits for your answer: " + *e.question;
          e.last = line;
          return {line};
        } else if constexpr (std::is_same_v<T, StepUsage>) {
          e.spent = add_sat(e.spent, ev.cost);
          return {fmt::format("step {} · {}", ev.step, credits(ev.cost)),
                  ev.cost == 0 ? EntryWrite::free_step : EntryWrite::now};
        } else if constexpr (std::is_same_v<T, Note>) {
          std::string line = tools::rozadu_words_for_person(ev.text);
          const bool error = ev.level == "error";
          if (error) e.last = line;
          return {line, error ? EntryWrite::now : EntryWrite::none};
        } else if constexpr (std::is_same_v<T, ExtraCost>) {
          e.spent = add_sat(e.spent, ev.amount);
          return {};
        } else {
          e.spent = ev.spent;
          e.steps = ev.steps;
          e.outcome = ev.outcome;
          if (ev.outcome == "done")
            if (auto gist = reply_gist_line(ev.reply)) e.last = *gist;
          return {task_summary_line(agent::task_outcome_words(ev.outcome), ev.steps, credits(ev.spent), ev.files)};
        }
      },
      event);
}

}  // namespace

void run_record_event(RunRecord& record, const RunEvent& event) {
  std::lock_guard guard(record.lock);
  Change change = apply(record.entry, event);
  if (change.line && record.log) (void)files::append_line(*record.log, seal_line_if_keyed(*change.line));
  if (change.write == EntryWrite::now ||
      (change.write == EntryWrite::free_step &&
       std::chrono::steady_clock::now() - record.written_at >= record.free_step_wait))
    run_record_write_changed(record);
}

void run_record_write_changed(RunRecord& record) {
  if (record.written && *record.written == record.entry) return;
  if (task_record_write(record.folder, record.entry)) {
    record.written = record.entry;
    record.written_at = std::chrono::steady_clock::now();
  }
}

void run_record_flush(RunRecord& record) {
  std::lock_guard guard(record.lock);
  run_record_write_changed(record);
}

}  // namespace tovrin::app::code
