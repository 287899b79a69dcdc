// Measuring this computer after a join: each model tried in turn within the
// budget, the hosting engine's model where it already runs, the others in an
// engine started for the purpose and stopped again.
#include "cli/app/groups/join_measure.hpp"

#include <cmath>
#include <cstdio>

#include "base/files.hpp"
#include "base/home_path.hpp"
#include "base/text.hpp"
#include "cli/app/hosting/engine_measure.hpp"
#include "cli/app/hosting/engine_program.hpp"
#include "cli/app/hosting/status.hpp"
#include "cli/app/local_models/memory.hpp"
#include "cli/app/local_models/model_files.hpp"
#include "cli/app/hosting/host_events.hpp"
#include "cli/app/terminal/terminal.hpp"

namespace tovrin::app::groups {
namespace fs = std::filesystem;
namespace {

using MeasureClock = std::chrono::steady_clock;

constexpr const char* kMeasureNoLoad = "it didn't load in the 30 s: it's measured when it next serves";
constexpr const char* kMeasureNoFit = "it doesn't fit this computer with a window of 8,192 tokens";
constexpr const char* kMeasureNoHeader = "its file's header can't be read";
constexpr const char* kMeasureNoEngine = "no engine here to run it";

std::chrono::milliseconds measure_left(MeasureClock::time_point deadline) {
  const auto now = MeasureClock::now();
  if (now >= deadline) return std::chrono::milliseconds(0);
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
}

// An engine's failure as one line of its own words.
std::string measure_failure_words(const Error& error) {
  std::string text = error.text();
  if (auto end = text.find('\n'); end != std::string::npos) text.resize(end);
  while (!text.empty() && (text.back() == ':' || text.back() == ' ')) text.pop_back();
  return outside_line(text);
}

void measure_print(const std::string& text) {
  write_stdout(text);
}

// The rates of one measurement, or its reason.
void measure_take(hosting::ModelMeasured& entry, const std::variant<hosting::EngineTimings, std::string>& got) {
  if (const auto* timings = std::get_if<hosting::EngineTimings>(&got)) {
    entry.read_per_s = timings->prompt_per_second;
    entry.write_per_s = timings->predicted_per_second;
  } else {
    entry.not_measured = outside_line(std::get<std::string>(got));
  }
}

}  // namespace

MeasureSetup measure_setup(const fs::path& home) {
  MeasureSetup plan;
  plan.gpu_bytes = local_models::engine_memory_total(local_models::EngineVariantChoice::cuda_12).offered_bytes;
  plan.program = hosting::find_engine_program(home);
  plan.models = hosting::hostable_models(home, local_models::find_local_model_files());
  return plan;
}

Status write_measured_json(const fs::path& home, const hosting::Measured& measured) {
  // The folder first, then the text: a path that can't be written as text
  // fails after the folder is made, as every other failure of the text does.
  TOVRIN_TRY_STATUS(files::ensure_private_dir(home));
  for (const auto& m : measured.models)
    if (Result<std::string> text = path_text(m.file); !text) return fail(text.error());
  return files::write_file_atomic(hosting::measured_path(home), hosting::measured_json(measured));
}

std::vector<std::string> measure_report_lines(const hosting::Measured& measured,
                                                   std::chrono::nanoseconds since_join) {
  std::vector<std::string> lines;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(since_join).count();
  const auto rounded_up = whole + (since_join > std::chrono::seconds(whole) ? 1 : 0);
  lines.push_back(whole > 59 ? fmt::format("joined and measured in {} s", rounded_up)
                             : fmt::format("joined and measured in under a minute ({} s)", rounded_up));
  const std::uint64_t tenths = measured.gpu_bytes / 100'000'000 + (measured.gpu_bytes % 100'000'000 >= 50'000'000);
  lines.push_back(fmt::format("this computer's GPU may give models {}.{} GB of its memory", tenths / 10, tenths % 10));
  if (measured.models.empty()) {
    lines.emplace_back("it holds no model file to measure: it asks the group's computers");
    return lines;
  }
  for (const auto& m : measured.models) {
    const std::string name = outside_line(m.name);
    if (!m.window) {
      lines.push_back(fmt::format("{}: {}", name, m.not_measured ? outside_line(*m.not_measured) : kMeasureNoFit));
      continue;
    }
    const std::string window = fmt::format("a window of {} tokens", digits_with_commas(*m.window));
    if (m.read_per_s && m.write_per_s) {
      const auto read = std::llround(*m.read_per_s / 10.0) * 10;
      const auto write = std::llround(*m.write_per_s);
      lines.push_back(fmt::format("{}: reads about {} tokens a second and writes about {}, in {}", name,
                                  digits_with_commas(std::uint64_t(std::max<long long>(read, 0))),
                                  digits_with_commas(std::uint64_t(std::max<long long>(write, 0))), window));
    } else {
      lines.push_back(fmt::format("{}: {}; not measured: {}", name, window,
                                  m.not_measured ? outside_line(*m.not_measured) : "no engine answered"));
    }
  }
  return lines;
}

Task<void> join_measure_here(fs::path home, std::string group, MeasureClock::time_point join_started) {
  // Progress, as the group commands' other notes: on standard error.
  std::fputs("(o_o)  measuring this computer, for up to 30 s…\n", stderr);
  MeasureSetup plan = co_await run_blocking([&] { return measure_setup(home); });
  const auto began = MeasureClock::now();
  const auto deadline = began + plan.budget;
  std::optional<hosting::EngineConfig> config;  // made once, when an engine is first needed
  hosting::Measured measured;
  measured.gpu_bytes = plan.gpu_bytes;
  for (const auto& model : plan.models) {
    hosting::ModelMeasured entry;
    entry.name = model.label;
    entry.file = model.path.string();
    const fs::path path = model.path;
    auto shape = co_await run_blocking([&] { return local_models::gguf_model_shape(path); });
    std::optional<local_models::WindowChoice> fit;
    if (shape) fit = local_models::engine_window_choice(*shape, plan.gpu_bytes);
    if (model.engine) {
      // Hosting already runs it: its engine is asked where it is.
      if (fit && fit->fits) entry.window = fit->tokens;
      if (!entry.window) {
        auto status = co_await run_blocking([&] { return hosting::host_status_read(home, hosting::unix_now_ms()); });
        if (status && status->context) entry.window = *status->context;
      }
      const auto left = measure_left(deadline);
      if (left > std::chrono::seconds(2))
        measure_take(entry, co_await hosting::engine_measure(model.engine->first, model.engine->second, left));
      else
        entry.not_measured = hosting::kMeasureNoTimeWords;
    } else if (!shape) {
      entry.not_measured = kMeasureNoHeader;
    } else if (!fit->fits) {
      entry.not_measured = kMeasureNoFit;
    } else {
      entry.window = fit->tokens;
      // The engine's settings are made before the time left is read: making them
      // asks the GPU and the sandbox, which may take long, and the engine gets the
      // time that is left when it starts.
      if (plan.program && !config && measure_left(deadline) > std::chrono::seconds(5))
        config = co_await run_blocking([&] { return hosting::engine_folder(home, *plan.program); });
      const auto left = measure_left(deadline);
      if (left <= std::chrono::seconds(5)) {
        entry.not_measured = hosting::kMeasureNoTimeWords;
      } else if (!plan.program) {
        entry.not_measured = kMeasureNoEngine;
      } else {
        hosting::EngineStart start{model.label, model.path, model.files, *shape, model.vision, *config};
        start.config.load_time_limit =
            std::chrono::duration_cast<std::chrono::seconds>(left - std::chrono::seconds(2));
        auto started = co_await hosting::local_engine_start(std::move(start));
        if (!started) {
          const std::string words = started.error().text();
          entry.not_measured =
              words.find("didn't load the model within") != std::string::npos ? std::string(kMeasureNoLoad)
                                                                              : measure_failure_words(started.error());
        } else {
          // The engine's process ends with its handle however this ends; the stop
          // below also clears its run folder.
          hosting::LocalEngine engine = std::move(*started);
          measure_take(entry, co_await hosting::engine_measure(engine.base_url, engine.model_id, measure_left(deadline)));
          co_await hosting::local_engine_stop(std::move(engine));
        }
      }
    }
    measured.models.push_back(std::move(entry));
  }
  measured.at_ms = hosting::unix_now_ms();
  measured.took_ms =
      std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(MeasureClock::now() - began).count());
  (void)co_await run_blocking([&] { return write_measured_json(home, measured); });
  const auto lines = measure_report_lines(measured, MeasureClock::now() - join_started);
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) text += (i == 0 ? "(^_^)  " : "       ") + lines[i] + "\n";
  text += fmt::format("       ask its computers: tovrin ask --group {} \"…\"\n", group);
  text += fmt::format("       or send everything there: tovrin config set group {}\n", group);
  measure_print(text);
}

}  // namespace tovrin::app::groups
