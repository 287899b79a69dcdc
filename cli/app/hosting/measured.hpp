// measured.json: what this computer's engine managed with each model when it
// was last measured (how fast it read a prompt and wrote an answer, with which
// window, or why it couldn't be measured); and the engine's own timing figures
// read from one of its answers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace tovrin::app::hosting {

/// One model tried.
struct ModelMeasured {
  std::string name;
  std::string file;
  std::optional<std::uint32_t> window;
  std::optional<double> read_per_s;
  std::optional<double> write_per_s;
  std::optional<std::string> not_measured;
  bool operator==(const ModelMeasured&) const = default;
};

/// The whole file.
struct Measured {
  std::uint64_t at_ms = 0;
  std::uint64_t took_ms = 0;
  std::uint64_t gpu_bytes = 0;
  std::vector<ModelMeasured> models;
  bool operator==(const Measured&) const = default;
};

/// A lookup's rates; at least one is present.
struct MeasuredRates {
  std::optional<double> read_per_s;
  std::optional<double> write_per_s;
  bool operator==(const MeasuredRates&) const = default;
};

/// The engine's speeds from one answer, both above 0.
struct EngineTimings {
  double prompt_per_second = 0;
  double predicted_per_second = 0;
  bool operator==(const EngineTimings&) const = default;
};

/// measured.json in `home`.
std::filesystem::path measured_path(const std::filesystem::path& home);
/// The file's text: two-space indented, keys in the records' order, absent
/// rates and windows as null, `not_measured` only when there is one. Pure.
std::string measured_json(const Measured& measured);
/// The text decoded: one object, no repeated key, every required key there with
/// its type; unknown keys ignored. Pure.
Result<Measured> measured_from_json(std::string_view text);
/// measured.json of `home`, or none when missing, unreadable or undecodable. Blocking.
std::optional<Measured> measured_read(const std::filesystem::path& home);
/// The first entry whose file (made canonical, or as written when it can't be)
/// is `wanted`, compared by components. Blocking.
const ModelMeasured* measured_entry_for_file(const std::vector<ModelMeasured>& entries,
                                             const std::filesystem::path& wanted);
/// The rates on record for a model file (made canonical when it can be); none
/// without an entry, or with neither rate. Blocking.
std::optional<MeasuredRates> measured_rates_for(const std::filesystem::path& home, const std::filesystem::path& file);
/// The "timings" of an engine's answer: its prompt_per_second and
/// predicted_per_second, both numbers above 0; none otherwise. Pure.
std::optional<EngineTimings> engine_timings_read(const json::Json& answer);

}  // namespace tovrin::app::hosting
