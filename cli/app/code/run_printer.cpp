#include "cli/app/code/run_printer.hpp"

#include <atomic>

#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/agent/turn/outcome.hpp"
#include "cli/agent/turn/small.hpp"
#include "cli/app/code/run_printer_words.hpp"
#include "cli/app/talk/talk_settings.hpp"
#include "cli/session/worker/context_commands.hpp"
#include "cli/tui/draw/place_words.hpp"
#include "cli/app/terminal/terminal.hpp"

namespace tovrin::app {
namespace {

using namespace agent::events;

void write_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a closed pipe or a full disk: the line is dropped
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Plain text of an outside field on one progress line.
std::string safe(std::string_view text) { return outside_line(text); }

std::string step_where(const StepDone& e) {
  if (e.species) return std::string(computer_kind_words(*e.species));
  if (!tui::place_label_is_valid(e.place)) return "a computer in a private group";
  return safe(tui::place_label_words(e.place));
}

}  // namespace

RunOutput RunOutput::standard() {
  return RunOutput{[](std::string_view s) { write_fd(1, stdout_text(s, ::isatty(STDOUT_FILENO) == 1)); },
                   [](std::string_view s) { write_fd(2, s); }};
}

RunEventPrinter::RunEventPrinter(std::string place_key, std::optional<std::string> model_note, bool json,
                                 RunOutput output)
    : place_key_(std::move(place_key)), model_note_(std::move(model_note)), json_(json), output_(std::move(output)) {}

void event_line_write_for_reading(const agent::Event& event, std::string& out) {
  if (const auto* step = std::get_if<StepDone>(&event)) {
    StepDone worded = *step;
    worded.place = agent::model_place_words(step->place);
    agent::event_line_write(agent::Event(std::move(worded)), out);
  } else if (const auto* helper = std::get_if<agent::events::HelperStep>(&event)) {
    agent::events::HelperStep worded = *helper;
    worded.place = agent::model_place_words(helper->place);
    agent::event_line_write(agent::Event(std::move(worded)), out);
  } else {
    agent::event_line_write(event, out);
  }
}

nlohmann::json event_to_json(const agent::Event& event) {
  std::string line;
  event_line_write_for_reading(event, line);
  // The line is this program's own writing, so it is taken back as it is: a
  // call's arguments, read strictly at the nesting limit, sit a level deeper here.
  nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
  if (!record.is_object()) record = nlohmann::json::object();
  return record;
}

void info_line_print(bool json, std::string_view text, const RunOutput& output) {
  // The terminal's line loses the text's controls; the JSON line escapes them.
  const agent::events::Note note{"info", json ? std::string(text) : safe(text)};
  const std::string line = agent::note_line_text(note, json) + "\n";
  if (json) {
    if (output.out) output.out(line);
  } else if (output.err) {
    output.err(line);
  }
}

void RunEventPrinter::print_from_window(std::string_view text) { info_line_print(json_, text, output_); }

void run_event_printer(RunEventPrinter& printer, const agent::Event& event) { printer.print(event); }

void RunEventPrinter::print(const agent::Event& event) {
  if (!json_) {
    print_plain(event);
    return;
  }
  std::string buffer;
  buffer.reserve(128);
  event_line_write_for_reading(event, buffer);
  buffer.push_back('\n');
  if (output_.out) output_.out(buffer);
}

void RunEventPrinter::line(std::string text) {
  text.push_back('\n');
  if (output_.err) output_.err(text);
}

std::string RunEventPrinter::cost_words_at_end(std::uint64_t micro_credits) const {
  if (const auto estimate = estimate_micro_usd(); estimate != 0) {
    return tui::dollars_from_micro(estimate) + " (estimate)";
  }
  if (tui::place_label_provider(place_key_)) return "billed to your key";
  if (tui::place_label_is_valid(place_key_)) return "free";
  return format_micro_amount(micro_credits) + " credits";
}

void RunEventPrinter::print_plain(const agent::Event& event) {
  if (const auto* e = std::get_if<TaskStarted>(&event)) {
    std::string cost;
    if (auto provider = tui::place_label_provider(place_key_)) {
      cost = fmt::format("on {}, billed to your key", tui::provider_display_name(*provider));
    } else if (tui::place_label_is_valid(place_key_)) {
      cost = "free";
    } else {
      cost = tui::rozadu::budget_words(e->budget_micro_credits);
    }
    line(fmt::format("  tovrin code \u00b7 {} \u00b7 {} \u00b7 {}", safe(model_label(e->model, model_note_)),
                     safe(e->mode), safe(cost)));
  } else if (const auto* e = std::get_if<ToolResult>(&event)) {
    line(fmt::format("{} {}", e->ok ? " " : "!", safe(e->summary)));
  } else if (const auto* e = std::get_if<Testing>(&event)) {
    line("  running the tests: " + safe(e->command));
  } else if (const auto* e = std::get_if<CommandRan>(&event)) {
    const std::string exit = e->code ? fmt::format("exit {}", *e->code) : std::string("no exit code");
    line(fmt::format("  {}: {}: {}, {:.1f} s", e->tests ? "the tests" : "ran", safe(e->command), exit, e->seconds));
  } else if (const auto* e = std::get_if<BackgroundEnded>(&event)) {
    line(fmt::format("  {} ({}) ended: {}", safe(e->id), safe(e->command), safe(e->how)));
  } else if (const auto* e = std::get_if<Question>(&event)) {
    line("  needs your yes: " + safe(e->what));
  } else if (const auto* e = std::get_if<StepDone>(&event)) {
    if (e->machine) {
      line(fmt::format("  step {} \u00b7 {}", e->step, safe(*e->machine)));
      return;
    }
    std::string cost;
    if (e->cost_micro_usd) {
      estimate_.fetch_add(*e->cost_micro_usd, std::memory_order_relaxed);
      cost = tui::dollars_from_micro(*e->cost_micro_usd) + " (estimate)";
    } else if (tui::place_label_provider(e->place)) {
      cost = "no price in the catalog";
    } else if (tui::place_label_is_valid(e->place)) {
      cost = "free";
    } else {
      cost = format_micro_amount(e->cost_micro_credits) + " credits";
    }
    line(fmt::format("  step {} \u00b7 {} \u00b7 {}", e->step, step_where(*e), cost));
  } else if (const auto* e = std::get_if<Note>(&event)) {
    line(agent::note_line_text(Note{e->level, safe(e->message)}, false));
  } else if (const auto* e = std::get_if<HelperStarted>(&event)) {
    line(fmt::format("  helper {} started: {}", e->helper, safe(e->job)));
  } else if (const auto* e = std::get_if<HelperDone>(&event)) {
    line(fmt::format("  helper {} ended: {} \u00b7 {} \u00b7 {} credits", e->helper, safe(e->outcome),
                     count_words(e->steps, "step", "steps"), format_micro_amount(e->cost_micro_credits)));
  } else if (const auto* e = std::get_if<Trust>(&event)) {
    if (!e->trusted) {
      line(fmt::format("  this folder has files of its own that aren't used: {}; open tovrin code here once to trust them",
                       safe(trust_waiting_words(e->files))));
    }
  } else if (const auto* e = std::get_if<RunFilesChanged>(&event)) {
    for (const auto& file : e->files) line("  " + safe(run_file_change_text(file)));
  } else if (const auto* e = std::get_if<TaskDone>(&event)) {
    if (output_.out) output_.out(outside_text(e->answer) + "\n");
    // The outcome's own word ("done", "budget", ...), as a task record holds it.
    line("  " + run_finish_line(safe(e->outcome), e->steps,
                                cost_words_at_end(e->cost_micro_credits), e->files_changed.size()));
  } else if (const auto* e = std::get_if<AnswerChecked>(&event)) {
    if (e->matches) {
      line("  the answer matches " + safe(e->file));
    } else {
      std::string problems;
      for (std::size_t i = 0; i < e->problems.size(); ++i) problems += (i ? "; " : "") + e->problems[i];
      line(fmt::format("  the answer doesn't match {}: {}", safe(e->file), safe(problems)));
    }
  } else if (const auto* e = std::get_if<Goal>(&event)) {
    const std::string command = safe(e->command);
    if (e->state == "set") {
      line(fmt::format("  the goal: keep working until {} passes", command));
    } else if (e->state == "passed") {
      line(fmt::format("  the goal: {} passes", command));
    } else if (e->state == "failed" && !e->ran) {
      line(fmt::format("  the goal: {} fails as before, nothing changed ({})", command, same_way_words(e->same)));
    } else if (e->state == "failed") {
      line(fmt::format("  the goal: {} fails, exit {} ({})", command, exit_code_text(e->code), same_way_words(e->same)));
    }
  } else if (const auto* e = std::get_if<Skill>(&event)) {
    if (e->state == "offered") line("  a skill could be drafted: " + safe(e->why));
  } else if (const auto* e = std::get_if<SkillDraft>(&event)) {
    if (e->kept) {
      line(fmt::format("  the skill {} is kept: {}", safe(e->name), safe(e->path)));
    } else if (e->refused) {
      line(fmt::format("  the draft {} wasn't kept: {}", safe(e->name), safe(*e->refused)));
    }
  }
}

}  // namespace tovrin::app
