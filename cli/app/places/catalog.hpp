// The model catalog: what is known about the providers' models (names, windows,
// abilities, prices), from `code/catalog.json` or the copy built into the
// program, and its refresh from the public catalog service.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"

namespace tovrin::places {

/// Prices of a million tokens, in dollars.
struct Prices {
  double input = 0;
  double output = 0;
  std::optional<double> cache_read;
  std::optional<double> cache_write;
};

struct Modalities {
  std::vector<std::string> input;
  std::vector<std::string> output;
};

struct Limit {
  std::uint64_t context = 0;
  std::uint64_t output = 0;
};

/// One model as the catalog gives it.
struct RawModel {
  std::optional<std::string> name;
  std::optional<std::string> family;
  bool attachment = false;
  bool reasoning = false;
  std::vector<json::Json> reasoning_options;
  bool tool_call = false;
  std::optional<std::string> release_date;
  std::optional<std::string> status;
  Modalities modalities;
  Limit limit;
  std::optional<Prices> cost;
};

struct RawProvider {
  std::map<std::string, RawModel> models;  // by model id, byte order
};

/// The catalog in memory: a plain value, never changed once made.
struct Catalog {
  std::string fetched;                       // YYYY-MM-DD, or ""
  std::optional<std::filesystem::path> source;  // none: the copy inside tovrin
  std::map<std::string, RawProvider> providers;
};

/// What the catalog says about one model, in the form the places read.
struct ModelFacts {
  std::optional<Prices> prices;
  std::string id;
  std::string name;
  std::vector<std::string> reasoning_options;
  std::optional<std::string> family;
  std::optional<std::string> release_date;
  std::optional<std::string> status;
  std::uint32_t context = 0;
  std::uint32_t output = 0;
  bool reasoning = false;
  bool tools = false;
  bool pictures = false;
};

/// The built-in copy's text (compact JSON and a line feed).
std::string_view catalog_builtin();
/// The notice written into a refreshed catalog.
std::string_view catalog_notice();
/// `code/catalog.json` in the home folder.
std::filesystem::path catalog_path(const std::filesystem::path& home);

/// Reads a catalog text strictly; "the catalog isn't the JSON it should be" over
/// the reader's words. Pure.
Result<Catalog> catalog_parse(std::string_view text, std::optional<std::filesystem::path> source);
/// The file when it reads and has a provider, else the built-in copy. Never
/// fails; nothing is printed. Blocking.
Catalog catalog_load(const std::filesystem::path& home);

ModelFacts catalog_model_facts(std::string_view id, const RawModel& model);
/// The provider's models the coding agent works with, newest first.
std::vector<ModelFacts> catalog_provider_models(const Catalog& catalog, std::string_view provider_id);
std::optional<ModelFacts> catalog_model_find(const Catalog& catalog, std::string_view provider_id,
                                             std::string_view model_id);

/// A catalog price (dollars a million tokens) as thousandths: negative gives 0,
/// rounded half away from zero.
std::uint64_t price_thousandths(double dollars);

bool model_id_is_chat(std::string_view id);
bool openai_search_model(std::string_view provider_id, std::string_view id);
bool openai_responses_only(std::string_view provider_id, std::string_view id);

/// The service's document trimmed to the eight providers and the models with
/// tools and text output, with `_source` (the address it came from), `_fetched`
/// and `_notice`. Never fails.
json::Json catalog_refresh(const json::Json& doc, std::string_view date, std::string_view source);

/// Fetches, trims, checks and writes `code/catalog.json` (through a uniquely
/// named temporary file, so refreshes at once never share one); the new
/// catalog, or an error that names the address. A failure leaves the old file.
Task<Result<Catalog>> catalog_fetch(std::filesystem::path home);

}  // namespace tovrin::places
