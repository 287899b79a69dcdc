// The first run's offers, the remembered choice, the numbered question and the
// guidance with a provider's key typed in.
#include "cli/app/code/first_run.hpp"

#include <unistd.h>

#include <cstdio>
#include <fmt/format.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "base/unicode_props.hpp"
#include "cli/app/code/place_words.hpp"
#include "cli/app/code/session_places.hpp"
#include "cli/app/hosting/engine_program.hpp"
#include "cli/app/local_models/model_files.hpp"
#include "cli/app/places/adjust.hpp"
#include "cli/app/places/catalog.hpp"
#include "cli/app/places/code_commands.hpp"
#include "cli/app/places/key_store.hpp"
#include "cli/app/terminal/terminal.hpp"
#include "cli/app/places/probe.hpp"
#include "cli/app/places/provider_keys.hpp"
#include "cli/app/terminal/wrap.hpp"

namespace tovrin::app::code {
namespace fs = std::filesystem;
namespace {

struct FirstRunOffer {
  Place place;
  std::string model;
  std::string line;
};

// Offers carry model names and addresses that servers, files and the catalog
// gave: every line loses its control characters on the way to the terminal.
void first_run_to_stderr(const std::string& raw) {
  const std::string text = outside_text(raw);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void say(const std::string& text) { first_run_to_stderr(wrap_for_stderr(text) + "\n"); }

std::vector<FirstRunOffer> provider_offers(const places::FileKeyStore& store, const places::Catalog& catalog) {
  std::vector<FirstRunOffer> offers;
  // A key file that can't be read offers nothing here; using that provider says why.
  for (const auto& [provider, key] : places::providers_with_keys(store)) {
    auto model = places::provider_first_model(catalog, provider->id);
    if (!model) continue;
    const std::string from = key.from_env ? *key.from_env : store.folder().string();
    offers.push_back({Place{Place::Kind::ProviderApi, std::string(provider->id)}, *model,
                      fmt::format("{} · {} · key from {} · billed to your key",
                                  places::provider_display_name(provider->id), *model, from)});
  }
  return offers;
}

Task<std::vector<FirstRunOffer>> server_offers(fs::path home, std::string ollama, std::string lmstudio) {
  std::vector<FirstRunOffer> offers;
  auto servers = co_await places::servers_probe_all(home, ollama, lmstudio);
  for (auto& entry : servers) {
    places::WindowCap cap = profile_window_cap();
    auto models = co_await places::server_probe_window(entry, std::move(cap));
    if (!models || models->empty()) continue;
    const char* whose = entry.kind == places::ServerKind::Ollama  ? " (Ollama's)"
                        : entry.kind == places::ServerKind::LmApp ? " (LM Studio's)"
                                                                  : "";
    offers.push_back({Place{Place::Kind::YourServer, entry.server.name}, models->front().id,
                      fmt::format("your server · {}{} · {} · free", entry.server.name, whose, models->front().id)});
  }
  co_return offers;
}

std::optional<FirstRunOffer> this_computer_offer(const fs::path& home) {
  if (!hosting::find_engine_program(home)) return std::nullopt;
  auto files = local_models::local_model_files(
      local_models::local_model_folders_with_home(local_models::find_local_model_files(), home));
  if (files.empty()) return std::nullopt;
  return FirstRunOffer{Place{Place::Kind::ThisComputer, ""}, files.front().name,
               fmt::format("this computer · {} in tovrin' own engine · {} · free",
                           count_words(files.size(), "model file", "model files"), files.front().name)};
}

// Up to three rounds of typing a provider's name and its key.
Task<Result<FirstRunChoice>> key_rounds(fs::path home, const places::FileKeyStore& store) {
  for (int round = 0; round < 3; ++round) {
    auto answer = co_await run_blocking([] {
      return ask_line(fmt::format("type a provider's name to paste its key now ({}), or press Enter to leave: ",
                                  places::provider_ids_words()));
    });
    if (!answer || trim_white_space(*answer).empty()) break;
    // The full lower-case mapping, not ASCII's: an unknown name is told back lowered in every letter.
    const std::string name = unicode_lower(trim_white_space(*answer));
    places::ProviderId provider = places::provider_from_name(name);
    if (!provider) {
      say(fmt::format("(-_-)  {} isn't one of the providers tovrin code knows", name));
      continue;
    }
    auto key = co_await run_blocking([provider] { return places::provider_key_prompt(provider); });
    if (!key) co_return std::unexpected(std::move(key).error());
    std::string base = places::provider_base_address(provider);
    auto kept = co_await places::provider_key_add(provider, std::move(base), *key, store);
    if (!kept) co_return std::unexpected(std::move(kept).error());
    say("(^_^)  " + *kept);
    auto catalog = co_await run_blocking([&] { return places::catalog_load(home); });
    co_return FirstRunChoice{Place{Place::Kind::ProviderApi, std::string(provider->id)},
                             places::provider_first_model(catalog, provider->id).value_or("")};
  }
  co_return fail(std::string(kNoModelWords));
}

// The remembered choice, when one of the offers still has its place.
std::optional<FirstRunChoice> remembered(const fs::path& home, const std::vector<FirstRunOffer>& offers) {
  auto saved = saved_place_read(home);
  if (!saved) return std::nullopt;
  for (const auto& offer : offers) {
    if (place_label_of(offer.place) != saved->place) continue;
    say(fmt::format("(o_o)  {} · {}, as you chose before; /model changes it", place_label(offer.place),
                    saved->model));
    return FirstRunChoice{offer.place, saved->model};
  }
  return std::nullopt;
}

FirstRunChoice choose_among(const fs::path& home, const std::vector<FirstRunOffer>& offers, bool interactive) {
  if (!interactive) {
    say(fmt::format("(o_o)  tovrin code uses {}; --model PROVIDER/MODEL, --server or --this-computer names another",
                    offers.front().line));
    return {offers.front().place, offers.front().model};
  }
  first_run_to_stderr("(o_o)  tovrin code can get its model from:\n");
  for (size_t i = 0; i < offers.size(); ++i) say(fmt::format("       {}  {}", i + 1, offers[i].line));
  auto answer = ask_line("which one? [1] ");
  const FirstRunOffer& taken = offers[offer_index(answer.value_or(""), offers.size())];
  saved_place_write(home, {place_label_of(taken.place), taken.model});
  say(fmt::format("(o_o)  tovrin code uses {}; kept for next time, and /model changes it", taken.line));
  return {taken.place, taken.model};
}

}  // namespace

std::optional<std::string> ask_line(const std::string& question) {
  first_run_to_stderr(wrap_for_stderr("       " + question));
  auto line = read_stdin_line();
  if (!line) return std::nullopt;
  if (!*line) return std::string();
  return std::string(trim_white_space(**line));
}

std::string no_model_guidance(const std::string& keys_folder) {
  return fmt::format(
      "(o_o)  tovrin code needs a model, and found none here yet. Any of these will do:\n"
      "       1  a provider's key: tovrin code connect PROVIDER keeps one in {}, or set its variable, such as "
      "ANTHROPIC_API_KEY; tovrin code models lists the providers\n"
      "       2  a model on this computer: start Ollama or LM Studio with a model, or run a GGUF file you have with "
      "tovrin code --this-computer\n"
      "       3  your own OpenAI-compatible server: tovrin code --server ADDRESS\n"
      "       4  the tovrin network: tovrin init (with an invite during the alpha), or tovrin init --groups-only for "
      "your own computers",
      keys_folder);
}

std::string bare_model_words(std::string_view model) {
  const size_t slash = model.find('/');
  if (slash != std::string_view::npos && !places::provider_from_name(model.substr(0, slash)))
    return fmt::format("{} isn't one of the providers ({}), and nothing else here serves models; for a model your "
                       "server or this computer serves, add --server ADDRESS or --this-computer",
                       model.substr(0, slash), places::provider_ids_words());
  return "a model's name alone doesn't say where it runs, and nothing here serves models: name its provider, as "
         "anthropic/claude-sonnet-5-5, or add --server ADDRESS or --this-computer";
}

std::size_t offer_index(std::string_view answer, std::size_t count) {
  if (answer.starts_with('+')) answer.remove_prefix(1);
  if (answer.empty()) return 0;
  std::uint64_t n = 0;
  for (char c : answer) {
    if (c < '0' || c > '9') return 0;
    if (n > (UINT64_MAX - std::uint64_t(c - '0')) / 10) return 0;
    n = n * 10 + std::uint64_t(c - '0');
  }
  return n >= 1 && n <= count ? std::size_t(n - 1) : 0;
}

fs::path saved_place_path(const fs::path& home) { return home / "code" / "place.json"; }

std::optional<SavedPlace> saved_place_read(const fs::path& home) {
  auto text = files::read_file(saved_place_path(home), 1 << 20);
  if (!text) return std::nullopt;
  // Other keys are passed over whatever they hold; a repeated place or model
  // is a mark, no text, and the file reads as nothing.
  auto doc = json::parse_strict(*text, json::RepeatedKey::mark);
  if (!doc || !doc->is_object()) return std::nullopt;
  const std::string* place = json::string_at(*doc, "place");
  const std::string* model = json::string_at(*doc, "model");
  if (!place || !model) return std::nullopt;
  return SavedPlace{*place, *model};
}

void saved_place_write(const fs::path& home, const SavedPlace& saved) {
  if (!files::ensure_private_dir(saved_place_path(home).parent_path())) return;
  json::OrderedJson doc;
  doc["place"] = saved.place;
  doc["model"] = saved.model;
  (void)files::write_file_atomic(saved_place_path(home), json::dump_pretty(doc) + "\n");
}

Task<Result<FirstRunChoice>> first_run_choose(fs::path home, bool interactive) {
  const places::FileKeyStore store = places::provider_key_store(home);
  const std::string ollama = local_models::ollama_base_url();
  const std::string lmstudio(local_models::kLmStudioBaseUrl);
  auto offers = co_await run_blocking([&] { return provider_offers(store, places::catalog_load(home)); });
  for (auto& offer : co_await server_offers(home, ollama, lmstudio)) offers.push_back(std::move(offer));
  if (auto local = co_await run_blocking([&] { return this_computer_offer(home); })) offers.push_back(std::move(*local));

  // The remembered choice is a file read: on the blocking runner, as the offers were.
  if (auto kept = co_await run_blocking([&] { return remembered(home, offers); })) co_return *kept;
  if (offers.size() == 1) {
    say(fmt::format("(o_o)  tovrin code uses {}; /model changes it", offers.front().line));
    co_return FirstRunChoice{offers.front().place, offers.front().model};
  }
  if (!offers.empty()) co_return co_await run_blocking([&] { return choose_among(home, offers, interactive); });
  say(no_model_guidance(store.folder().string()));
  if (!interactive) co_return fail(std::string(kNoModelWords));
  co_return co_await key_rounds(home, store);
}

}  // namespace tovrin::app::code
