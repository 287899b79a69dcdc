// The measured file and the engine's timing figures.
#include "cli/app/hosting/measured.hpp"

#include <cmath>
#include <limits>
#include <system_error>

#include "base/files.hpp"

namespace tovrin::app::hosting {
namespace fs = std::filesystem;
namespace {

json::OrderedJson measured_nullable_number(const std::optional<double>& value) {
  return value ? json::OrderedJson(*value) : json::OrderedJson(nullptr);
}

Result<ModelMeasured> model_measured_read(const json::Json& value, const std::string& path) {
  if (!value.is_object()) return std::unexpected(json::invalid_type(value, "struct ModelMeasured"));
  auto r = json::ObjectReader::open(value, path);
  if (!r) return std::unexpected(std::move(r).error());
  ModelMeasured m;
  m.name = TOVRIN_TRY(r->required<std::string>("name"));
  m.file = TOVRIN_TRY(r->required<std::string>("file"));
  auto window = TOVRIN_TRY(r->optional<std::uint64_t>("window"));
  if (window && *window > std::numeric_limits<std::uint32_t>::max())
    return fail(Error(fmt::format("invalid value: integer `{}`, expected u32", *window)).context("field `window`"));
  if (window) m.window = std::uint32_t(*window);
  m.read_per_s = TOVRIN_TRY(r->optional<double>("read_per_s"));
  m.write_per_s = TOVRIN_TRY(r->optional<double>("write_per_s"));
  m.not_measured = TOVRIN_TRY(r->optional<std::string>("not_measured"));
  return m;
}

fs::path measured_canonical_or_given(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  return ec ? path : canonical;
}

std::optional<double> timing_positive(const json::Json* value) {
  if (!value || !value->is_number()) return std::nullopt;
  const double number = value->get<double>();
  if (!std::isfinite(number) || number <= 0) return std::nullopt;
  return number;
}

}  // namespace

fs::path measured_path(const fs::path& home) { return home / "measured.json"; }

std::string measured_json(const Measured& measured) {
  json::OrderedJson models = json::OrderedJson::array();
  for (const auto& m : measured.models) {
    json::OrderedJson o = json::OrderedJson::object();
    o["name"] = m.name;
    o["file"] = m.file;
    o["window"] = m.window ? json::OrderedJson(*m.window) : json::OrderedJson(nullptr);
    o["read_per_s"] = measured_nullable_number(m.read_per_s);
    o["write_per_s"] = measured_nullable_number(m.write_per_s);
    if (m.not_measured) o["not_measured"] = *m.not_measured;
    models.push_back(std::move(o));
  }
  json::OrderedJson o = json::OrderedJson::object();
  o["at_ms"] = measured.at_ms;
  o["took_ms"] = measured.took_ms;
  o["gpu_bytes"] = measured.gpu_bytes;
  o["models"] = std::move(models);
  return o.dump(2);
}

Result<Measured> measured_from_json(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  if (!parsed->is_object()) return std::unexpected(json::invalid_type(*parsed, "struct Measured"));
  auto r = json::ObjectReader::open(*parsed);
  if (!r) return std::unexpected(std::move(r).error());
  Measured m;
  m.at_ms = TOVRIN_TRY(r->required<std::uint64_t>("at_ms"));
  m.took_ms = TOVRIN_TRY(r->required<std::uint64_t>("took_ms"));
  m.gpu_bytes = TOVRIN_TRY(r->required<std::uint64_t>("gpu_bytes"));
  const json::Json* models = r->find("models");
  if (!models) return fail("missing field `models`");
  if (!models->is_array()) return std::unexpected(json::invalid_type(*models, "a sequence"));
  for (std::size_t i = 0; i < models->size(); ++i)
    m.models.push_back(TOVRIN_TRY(model_measured_read((*models)[i], fmt::format("models[{}]", i))));
  return m;
}

std::optional<Measured> measured_read(const fs::path& home) {
  auto text = files::read_file(measured_path(home));
  if (!text) return std::nullopt;
  auto measured = measured_from_json(*text);
  if (!measured) return std::nullopt;
  return std::move(*measured);
}

const ModelMeasured* measured_entry_for_file(const std::vector<ModelMeasured>& entries, const fs::path& wanted) {
  for (const auto& entry : entries) {
    const fs::path file = measured_canonical_or_given(entry.file);
    if (std::equal(file.begin(), file.end(), wanted.begin(), wanted.end())) return &entry;
  }
  return nullptr;
}

std::optional<MeasuredRates> measured_rates_for(const fs::path& home, const fs::path& file) {
  const fs::path wanted = measured_canonical_or_given(file);
  auto measured = measured_read(home);
  if (!measured) return std::nullopt;
  const ModelMeasured* entry = measured_entry_for_file(measured->models, wanted);
  if (!entry || (!entry->read_per_s && !entry->write_per_s)) return std::nullopt;
  return MeasuredRates{entry->read_per_s, entry->write_per_s};
}

std::optional<EngineTimings> engine_timings_read(const json::Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  auto timings = answer.find("timings");
  if (timings == answer.end() || !timings->is_object()) return std::nullopt;
  auto member = [&](const char* key) -> const json::Json* {
    auto it = timings->find(key);
    return it == timings->end() ? nullptr : &*it;
  };
  auto prompt = timing_positive(member("prompt_per_second"));
  auto predicted = timing_positive(member("predicted_per_second"));
  if (!prompt || !predicted) return std::nullopt;
  return EngineTimings{*prompt, *predicted};
}

}  // namespace tovrin::app::hosting
