// The printer of a task run without a screen (`code --run`): with --json one
// JSON line per event on standard output and nothing else; otherwise short
// progress lines on standard error and the task's answer on standard output,
// so that a pipe receives only the answer.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "cli/agent/turn/event.hpp"

namespace tovrin::app {

/// Where the printer's lines go; each call is one whole line with its end.
struct RunOutput {
  std::function<void(std::string_view)> out;  // standard output
  std::function<void(std::string_view)> err;  // standard error
  /// Writes to descriptors 1 and 2, one write(2) loop per line.
  static RunOutput standard();
};

/// One run's printer. Called on the turn's task, one event at a time.
class RunEventPrinter {
 public:
  /// `place_key`: the run's place ("this computer", "provider NAME", "your
  /// server NAME", …); `model_note`: the model's family, which `model_label`
  /// takes beside its id; `json`: the --json flag.
  RunEventPrinter(std::string place_key, std::optional<std::string> model_note, bool json,
                  RunOutput output = RunOutput::standard());

  /// Prints one event as the mode says; never fails (a line that cannot be
  /// made is dropped).
  void print(const agent::Event& event);

  /// Prints one info line that came from the watch window (`info_line_print`
  /// in this printer's mode and to its streams).
  void print_from_window(std::string_view text);

  /// The dollars estimated so far from the steps' prices, in millionths.
  std::uint64_t estimate_micro_usd() const { return estimate_.load(std::memory_order_relaxed); }

 private:
  void print_plain(const agent::Event& event);
  void line(std::string text);
  std::string cost_words_at_end(std::uint64_t micro_credits) const;

  std::string place_key_;
  std::optional<std::string> model_note_;
  bool json_ = false;
  RunOutput output_;
  std::atomic<std::uint64_t> estimate_{0};
};

/// The record's JSON line as the program writes it for others to read (the
/// run's --json lines, the watch page): the place of a step's and a helper
/// step's cost in its plain words ("public network", "your server") in place
/// of its key. Appends to `out`, without a line end.
void event_line_write_for_reading(const agent::Event& event, std::string& out);
/// The same record as a JSON object (the watch page's event); never fails:
/// a line that does not read back gives an empty object.
nlohmann::json event_to_json(const agent::Event& event);

/// One info line: with `json`, the "info" note event as one JSON line marked as
/// the window's ("origin": "window", its last key) on standard output;
/// otherwise two spaces and the text (its controls taken out) on standard error.
void info_line_print(bool json, std::string_view text, const RunOutput& output = RunOutput::standard());

/// Prints one event with the printer.
void run_event_printer(RunEventPrinter& printer, const agent::Event& event);

/// The event sink of a run, made once per run: it owns the printer, prints
/// each event it is called with, and keeps the printer; the printer goes with
/// the sink's last holder. Each call takes the event by value and lets it go
/// after printing.
class RunPrinterSink {
 public:
  explicit RunPrinterSink(std::shared_ptr<RunEventPrinter> printer) : printer_(std::move(printer)) {}
  void operator()(agent::Event event) { run_event_printer(*printer_, event); }

 private:
  std::shared_ptr<RunEventPrinter> printer_;
};

}  // namespace tovrin::app
