// Reading the catalog strictly, choosing the models the coding agent works with,
// and trimming the catalog service's document into a catalog.
#include "cli/app/places/catalog.hpp"

#include <algorithm>
#include <cmath>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/files.hpp"
#include "cli/app/settings/command_helpers.hpp"

namespace tovrin::places {
namespace {

using json::Json;

std::string child(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
}

// A value the table allows to be missing but never null or of another type.
const Json* present(const Json& obj, std::string_view key) {
  auto it = obj.find(std::string(key));
  return it == obj.end() ? nullptr : &*it;
}

Result<bool> read_flag(const Json& obj, std::string_view key, const std::string& path) {
  const Json* v = present(obj, key);
  if (!v) return false;
  return json::read<bool>(*v, child(path, key));
}

Result<std::optional<std::string>> read_text_or_null(const Json& obj, std::string_view key, const std::string& path) {
  const Json* v = present(obj, key);
  if (!v || v->is_null()) return std::optional<std::string>();
  auto s = json::read<std::string>(*v, child(path, key));
  if (!s) return std::unexpected(std::move(s).error());
  return std::optional<std::string>(std::move(*s));
}

Status expect_object(const Json& v, std::string_view record, const std::string& path) {
  if (v.is_object()) return {};
  return std::unexpected(json::at_field(json::invalid_type(v, fmt::format("struct {}", record)), path));
}

Result<Modalities> read_modalities(const Json& v, const std::string& path) {
  TOVRIN_TRY_STATUS(expect_object(v, "Modalities", path));
  Modalities m;
  if (const Json* in = present(v, "input")) m.input = TOVRIN_TRY(json::read<std::vector<std::string>>(*in, child(path, "input")));
  if (const Json* out = present(v, "output"))
    m.output = TOVRIN_TRY(json::read<std::vector<std::string>>(*out, child(path, "output")));
  return m;
}

Result<Limit> read_limit(const Json& v, const std::string& path) {
  TOVRIN_TRY_STATUS(expect_object(v, "Limit", path));
  Limit l;
  if (const Json* c = present(v, "context")) l.context = TOVRIN_TRY(json::read<std::uint64_t>(*c, child(path, "context")));
  if (const Json* o = present(v, "output")) l.output = TOVRIN_TRY(json::read<std::uint64_t>(*o, child(path, "output")));
  return l;
}

Result<std::optional<double>> read_price_or_null(const Json& obj, std::string_view key, const std::string& path) {
  const Json* v = present(obj, key);
  if (!v || v->is_null()) return std::optional<double>();
  auto d = json::read<double>(*v, child(path, key));
  if (!d) return std::unexpected(std::move(d).error());
  return std::optional<double>(*d);
}

Result<Prices> read_prices(const Json& v, const std::string& path) {
  TOVRIN_TRY_STATUS(expect_object(v, "Prices", path));
  Prices p;
  if (const Json* i = present(v, "input")) p.input = TOVRIN_TRY(json::read<double>(*i, child(path, "input")));
  if (const Json* o = present(v, "output")) p.output = TOVRIN_TRY(json::read<double>(*o, child(path, "output")));
  p.cache_read = TOVRIN_TRY(read_price_or_null(v, "cache_read", path));
  p.cache_write = TOVRIN_TRY(read_price_or_null(v, "cache_write", path));
  return p;
}

Result<RawModel> read_model(const Json& v, const std::string& path) {
  TOVRIN_TRY_STATUS(expect_object(v, "RawModel", path));
  RawModel m;
  m.name = TOVRIN_TRY(read_text_or_null(v, "name", path));
  m.family = TOVRIN_TRY(read_text_or_null(v, "family", path));
  m.attachment = TOVRIN_TRY(read_flag(v, "attachment", path));
  m.reasoning = TOVRIN_TRY(read_flag(v, "reasoning", path));
  if (const Json* r = present(v, "reasoning_options"))
    m.reasoning_options = TOVRIN_TRY(json::read<std::vector<Json>>(*r, child(path, "reasoning_options")));
  m.tool_call = TOVRIN_TRY(read_flag(v, "tool_call", path));
  m.release_date = TOVRIN_TRY(read_text_or_null(v, "release_date", path));
  m.status = TOVRIN_TRY(read_text_or_null(v, "status", path));
  if (const Json* mo = present(v, "modalities")) m.modalities = TOVRIN_TRY(read_modalities(*mo, child(path, "modalities")));
  if (const Json* l = present(v, "limit")) m.limit = TOVRIN_TRY(read_limit(*l, child(path, "limit")));
  if (const Json* c = present(v, "cost"); c && !c->is_null()) m.cost = TOVRIN_TRY(read_prices(*c, child(path, "cost")));
  return m;
}

Result<RawProvider> read_provider(const Json& v, const std::string& path) {
  TOVRIN_TRY_STATUS(expect_object(v, "RawProvider", path));
  RawProvider p;
  const Json* models = present(v, "models");
  if (!models) return p;
  const std::string models_path = child(path, "models");
  if (!models->is_object()) return std::unexpected(json::at_field(json::invalid_type(*models, "a map"), models_path));
  for (const auto& [id, model] : models->items()) p.models.emplace(id, TOVRIN_TRY(read_model(model, child(models_path, id))));
  return p;
}

Result<Catalog> read_catalog(const Json& doc) {
  TOVRIN_TRY_STATUS(expect_object(doc, "Raw", ""));
  Catalog c;
  if (const Json* f = present(doc, "_fetched")) c.fetched = TOVRIN_TRY(json::read<std::string>(*f, "_fetched"));
  if (const Json* ps = present(doc, "providers")) {
    if (!ps->is_object()) return std::unexpected(json::at_field(json::invalid_type(*ps, "a map"), "providers"));
    for (const auto& [id, p] : ps->items()) c.providers.emplace(id, TOVRIN_TRY(read_provider(p, child("providers", id))));
  }
  return c;
}

std::uint32_t clamp_u32(std::uint64_t v) {
  return v > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max() : std::uint32_t(v);
}

bool holds(const std::vector<std::string>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

constexpr std::array<std::string_view, 8> kRefreshOrder = {"anthropic", "openai", "google",  "openrouter",
                                                           "deepseek",  "groq",   "mistral", "xai"};
constexpr std::array<std::string_view, 11> kModelKeys = {"name",       "family",       "attachment", "reasoning",
                                                         "reasoning_options", "tool_call", "release_date", "status",
                                                         "modalities", "limit",        "cost"};

bool keep_service_model(const Json& v) {
  if (!v.is_object()) return false;
  auto tc = v.find("tool_call");
  if (tc == v.end() || !tc->is_boolean() || !tc->get<bool>()) return false;
  const Json* kinds = nullptr;
  if (auto mo = v.find("modalities"); mo != v.end() && mo->is_object())
    if (auto out = mo->find("output"); out != mo->end()) kinds = &*out;
  if (!kinds || !kinds->is_array()) return true;
  for (const Json& k : *kinds)
    if (k.is_string() && k.get_ref<const std::string&>() == "text") return true;
  return false;
}

}  // namespace

std::string_view catalog_notice() {
  return "Model data from the models.dev catalog (MIT License, Copyright (c) 2025 models.dev), trimmed to the "
         "providers and models tovrin code works with";
}

std::filesystem::path catalog_path(const std::filesystem::path& home) { return app::catalog_file(home); }

Result<Catalog> catalog_parse(std::string_view text, std::optional<std::filesystem::path> source) {
  auto doc = json::parse_strict(text);
  if (!doc) return std::unexpected(std::move(doc).error().context("the catalog isn't the JSON it should be"));
  // Its names and words reach the terminal: no control character is kept.
  json::clean_outside_strings(*doc);
  auto catalog = read_catalog(*doc);
  if (!catalog) return std::unexpected(std::move(catalog).error().context("the catalog isn't the JSON it should be"));
  catalog->source = std::move(source);
  return catalog;
}

Catalog catalog_load(const std::filesystem::path& home) {
  const auto path = catalog_path(home);
  if (auto text = files::read_state_file(path); text && *text) {
    if (auto c = catalog_parse(**text, path); c && !c->providers.empty()) return std::move(*c);
  }
  auto builtin = catalog_parse(catalog_builtin(), std::nullopt);
  if (!builtin) {
    std::fputs("the catalog inside tovrin reads\n", stderr);
    std::abort();
  }
  return std::move(*builtin);
}

ModelFacts catalog_model_facts(std::string_view id, const RawModel& m) {
  ModelFacts f;
  f.prices = m.cost;
  f.id = std::string(id);
  f.name = m.name ? *m.name : f.id;
  for (const Json& o : m.reasoning_options)
    if (o.is_string()) f.reasoning_options.push_back(o.get<std::string>());
  f.family = m.family;
  f.release_date = m.release_date;
  f.status = m.status;
  f.context = clamp_u32(m.limit.context);
  f.output = clamp_u32(m.limit.output);
  f.reasoning = m.reasoning;
  f.tools = m.tool_call && (m.modalities.output.empty() || holds(m.modalities.output, "text"));
  f.pictures = m.attachment && holds(m.modalities.input, "image");
  return f;
}

std::uint64_t price_thousandths(double dollars) {
  if (!(dollars > 0)) return 0;
  const double t = std::round(dollars * 1000);
  if (t >= 1.8e19) return UINT64_MAX;
  return std::uint64_t(t);
}

bool model_id_is_chat(std::string_view id) {
  static constexpr std::array<std::string_view, 8> kNotChat = {"realtime",  "audio",         "transcribe", "tts",
                                                               "image",     "embedding",     "deep-research", "-live"};
  const std::string lowered = ascii_lower(id);
  for (auto w : kNotChat)
    if (lowered.find(w) != std::string::npos) return false;
  return true;
}

bool openai_search_model(std::string_view provider_id, std::string_view id) {
  return provider_id == "openai" && ascii_lower(id).find("search") != std::string::npos;
}

bool openai_responses_only(std::string_view provider_id, std::string_view id) {
  if (provider_id != "openai" || !model_id_is_chat(id) || openai_search_model(provider_id, id)) return false;
  const std::string l = ascii_lower(id);
  return l.starts_with("gpt-6-astra") || l.starts_with("gpt-6.1-sol") || l.find("-pro") != std::string::npos ||
         l.find("codex") != std::string::npos;
}

std::vector<ModelFacts> catalog_provider_models(const Catalog& catalog, std::string_view provider_id) {
  std::vector<ModelFacts> out;
  auto p = catalog.providers.find(std::string(provider_id));
  if (p == catalog.providers.end()) return out;
  for (const auto& [id, model] : p->second.models) {
    ModelFacts f = catalog_model_facts(id, model);
    if (!f.tools || (f.status && *f.status == "deprecated") || !model_id_is_chat(id) ||
        openai_search_model(provider_id, id))
      continue;
    out.push_back(std::move(f));
  }
  std::stable_sort(out.begin(), out.end(), [](const ModelFacts& a, const ModelFacts& b) {
    const std::string& da = a.release_date ? *a.release_date : std::string();
    const std::string& db = b.release_date ? *b.release_date : std::string();
    if (da != db) return da > db;
    return a.id < b.id;
  });
  return out;
}

std::optional<ModelFacts> catalog_model_find(const Catalog& catalog, std::string_view provider_id,
                                             std::string_view model_id) {
  auto p = catalog.providers.find(std::string(provider_id));
  if (p == catalog.providers.end()) return std::nullopt;
  auto m = p->second.models.find(std::string(model_id));
  if (m == p->second.models.end()) return std::nullopt;
  return catalog_model_facts(m->first, m->second);
}

Json catalog_refresh(const Json& doc, std::string_view date, std::string_view source) {
  Json providers = Json::object();
  for (std::string_view id : kRefreshOrder) {
    if (!doc.is_object()) break;
    auto p = doc.find(std::string(id));
    if (p == doc.end()) continue;
    Json models = Json::object();
    const Json* given = nullptr;
    if (p->is_object())
      if (auto m = p->find("models"); m != p->end() && m->is_object()) given = &*m;
    if (given) {
      for (const auto& [mid, v] : given->items()) {
        if (!keep_service_model(v)) continue;
        Json kept = Json::object();
        for (std::string_view k : kModelKeys)
          if (auto f = v.find(std::string(k)); f != v.end()) kept[std::string(k)] = *f;
        models[mid] = std::move(kept);
      }
    }
    Json out = Json::object();
    for (std::string_view k : {"name", "env", "api", "doc"}) {
      const Json* f = nullptr;
      if (p->is_object())
        if (auto it = p->find(std::string(k)); it != p->end()) f = &*it;
      out[std::string(k)] = f ? *f : Json(nullptr);
    }
    out["models"] = std::move(models);
    providers[std::string(id)] = std::move(out);
  }
  Json result = Json::object();
  result["_source"] = std::string(source);
  result["_fetched"] = std::string(date);
  result["_notice"] = std::string(catalog_notice());
  result["providers"] = std::move(providers);
  return result;
}

}  // namespace tovrin::places
