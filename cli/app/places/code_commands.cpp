// The bodies of `tovrin code connect`, `disconnect` and `models`.
#include "cli/app/places/code_commands.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/app/settings/home.hpp"
#include "cli/app/places/adjust.hpp"
#include "cli/app/places/catalog.hpp"
#include "cli/app/places/key_store.hpp"
#include "cli/app/places/provider_keys.hpp"
#include "cli/app/settings/site.hpp"
#include "cli/tui/draw/place_words.hpp"
#include "cli/app/terminal/terminal.hpp"

namespace tovrin::places {
namespace {

constexpr size_t kMaxKeyLine = 64 * 1024;

// What these commands print holds outside text (the catalog's names, a
// provider's words): no control character but the line feed gets through.
void out(const std::string& raw) {
  const std::string text = outside_text(raw);
  app::write_stdout(text);
}

void err(const std::string& raw) {
  const std::string text = outside_text(raw);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// One line from standard input, read a byte at a time so nothing after it is
// taken from the pipe. End of input ends the line.
Result<std::string> read_stdin_line() {
  std::string line;
  for (;;) {
    char c;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::from_errno(errno));
    }
    if (n == 0 || c == '\n') break;
    if (line.size() < kMaxKeyLine) line += c;
  }
  return line;
}

// The first of the provider's key variables that is set, valid text and not blank.
std::optional<std::string> key_variable_set(ProviderId provider) {
  if (auto from_env = provider_key_from_env(provider)) return from_env->from_env;
  return std::nullopt;
}

// The host (and port) of an address, never its user information.
std::string host_of(std::string s) {
  s = http::url_for_errors(s);
  if (auto p = s.find("://"); p != std::string::npos) s = s.substr(p + 3);
  if (auto p = s.find('/'); p != std::string::npos) s = s.substr(0, p);
  return s;
}

std::string model_line(std::string_view provider_id, const ModelFacts& m, const std::optional<std::string>& start) {
  std::string price;
  if (m.prices)
    price = fmt::format(" \u00b7 {} / {} a million tokens",
                        tui::dollars_per_million(price_thousandths(m.prices->input)),
                        tui::dollars_per_million(price_thousandths(m.prices->output)));
  std::string status = m.status ? fmt::format(" \u00b7 {}", *m.status) : std::string();
  std::string starts = start && *start == m.id ? " \u00b7 tovrin code starts with it" : "";
  return fmt::format("  {}/{}  {}k context{}{}{}\n", provider_id, m.id, m.context / 1000, price, status, starts);
}

Status list_one_provider(const Catalog& catalog, std::string_view name, bool json) {
  ProviderId provider = provider_from_name(name);
  if (!provider) return fail(fmt::format("there's no provider {}: {}", name, provider_ids_words()));
  const auto models = catalog_provider_models(catalog, provider->id);
  if (json) {
    json::Json doc = {{"models", provider_models_json(models)}, {"provider", provider->id}};
    out(json::dump_compact(doc) + "\n");
    return {};
  }
  const auto start = provider_first_model(catalog, provider->id);
  std::string text = fmt::format("{}'s models tovrin code works with, newest first ({} in the catalog of {}):\n",
                                 provider_display_name(provider->id), models.size(), catalog.fetched);
  for (const auto& m : models) text += model_line(provider->id, m, start);
  out(text);
  return {};
}

Status list_providers(const Catalog& catalog, const FileKeyStore& store, bool json) {
  json::Json rows = json::Json::array();
  std::string text = fmt::format("Providers tovrin code reaches with your own key (catalog of {}):\n", catalog.fetched);
  for (const Provider& p : provider_table()) {
    const auto key = TOVRIN_TRY(provider_key_find(&p, store));
    const auto start = provider_first_model(catalog, p.id);
    const size_t count = catalog_provider_models(catalog, p.id).size();
    const std::optional<std::string> source =
        key ? std::optional<std::string>(provider_key_source_text(*key, store.where())) : std::nullopt;
    rows.push_back({{"key", source ? json::Json(*source) : json::Json(nullptr)},
                    {"model", start ? json::Json(*start) : json::Json(nullptr)},
                    {"models", count},
                    {"provider", p.id}});
    text += fmt::format("  {:<11} {:<4} models \u00b7 starts with {} \u00b7 {}\n", p.id, count, start.value_or(""),
                        source ? fmt::format("key from {}", *source) : fmt::format("no key: tovrin code connect {}", p.id));
  }
  text += "       tovrin code models NAME lists one provider's models; --refresh fetches the catalog again\n";
  if (json) out(json::dump_compact(json::Json{{"catalog", catalog.fetched}, {"providers", std::move(rows)}}) + "\n");
  else out(text);
  return {};
}

}  // namespace

Result<std::string> provider_key_prompt(ProviderId provider) {
  err(fmt::format("(o_o)  a key for {} is made at {}\n", provider_display_name(provider->id), provider->key_page));
  if (!::isatty(STDIN_FILENO)) {
    auto line = TOVRIN_TRY(read_stdin_line());
    return std::string(trim_white_space(line));
  }
  // Echo goes off before the prompt is shown: a key pasted the moment the
  // prompt appears must not reach the screen.
  termios saved{};
  if (::tcgetattr(STDIN_FILENO, &saved) != 0) return fail("couldn't read the terminal's settings");
  termios quiet = saved;
  quiet.c_lflag &= ~tcflag_t(ECHO);
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) != 0) return fail("couldn't turn off the terminal's echo");
  std::string ask = fmt::format("       paste your {} key (it isn't shown): ", provider_display_name(provider->id));
  if (std::fwrite(ask.data(), 1, ask.size(), stderr) != ask.size() || std::fflush(stderr) != 0) {
    const int code = errno;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    return std::unexpected(Error::from_errno(code));
  }
  auto line = read_stdin_line();
  ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  err("\n");
  if (!line) return std::unexpected(std::move(line).error());
  return std::string(trim_white_space(*line));
}

std::string provider_key_source_text(const ProviderKey& key, const std::string& where) {
  return key.from_env ? *key.from_env : where;
}

Task<Status> code_connect_command(std::optional<std::string> name, std::filesystem::path home, bool json) {
  const FileKeyStore store = provider_key_store(home);
  ProviderId provider = name ? provider_from_name(*name) : nullptr;
  if (!provider) {
    std::string prefix = name ? fmt::format("{} isn't one of the providers. ", *name) : std::string();
    co_return fail(fmt::format("{}tovrin code connect takes a provider: {}. Its key is kept in {} and used from then on",
                               prefix, provider_ids_words(), store.where()));
  }
  if (auto set = key_variable_set(provider))
    err(fmt::format("(o_o)  {} is set in this terminal: tovrin code uses it before any key kept here\n", *set));
  auto key = co_await run_blocking([&] { return provider_key_prompt(provider); });
  if (!key) co_return std::unexpected(std::move(key).error());
  auto words = co_await provider_key_add(provider, provider_base_address(provider), std::move(*key), store);
  if (!words) co_return std::unexpected(std::move(words).error());
  const Catalog catalog = co_await run_blocking([&] { return catalog_load(home); });
  const std::string model = provider_first_model(catalog, provider->id).value_or("");
  if (json) {
    out(json::dump_compact(json::Json{{"kept_in", store.where()}, {"model", model}, {"provider", provider->id}}) + "\n");
  } else {
    out(fmt::format("(^_^)  {}\n       tovrin code --model {}/{} uses it; so does /model in tovrin code\n", *words,
                    provider->id, model));
  }
  co_return Status{};
}

Task<Status> code_disconnect(std::filesystem::path home, std::optional<std::string> word, bool json) {
  const FileKeyStore store = provider_key_store(home);
  ProviderId provider = word ? provider_from_name(*word) : nullptr;
  if (!provider) {
    std::string prefix = word ? fmt::format("{} isn't one of the providers. ", *word) : std::string();
    co_return fail(fmt::format("{}tovrin code disconnect takes a provider: {}", prefix, provider_ids_words()));
  }
  auto removed = co_await run_blocking([&] { return store.remove(provider->id); });
  // The system's words for why the file couldn't go, after the file's path: one line that
  // names the file, as every state file's failure does.
  if (!removed) co_return std::unexpected(std::move(removed).error());
  const auto still = key_variable_set(provider);
  if (json) {
    json::Json doc = {{"provider", provider->id}, {"removed", *removed}};
    doc["variable_set"] = still ? json::Json(*still) : json::Json(nullptr);
    out(json::dump_compact(doc) + "\n");
    co_return Status{};
  }
  const std::string named = provider_display_name(provider->id);
  std::string text = *removed ? fmt::format("(-_-)  removed your {} key from {}\n", named, store.where())
                              : fmt::format("(-_-)  no {} key was kept in {}\n", named, store.where());
  if (still) text += fmt::format("       {} is still set in this terminal, and tovrin code still uses it\n", *still);
  out(text);
  co_return Status{};
}

Task<Status> code_models_command(std::filesystem::path home, std::optional<std::string> name, bool refresh, bool json) {
  Catalog catalog;
  if (refresh) {
    const std::string host = host_of(app::catalog_service_address());
    auto fetched = co_await catalog_fetch(home);
    if (!fetched) co_return std::unexpected(std::move(fetched).error().context("couldn't refresh the catalog from " + host));
    catalog = std::move(*fetched);
    if (!json)
      out(fmt::format("(^_^)  the catalog is fetched again from {} ({}), kept in {}\n", host, catalog.fetched,
                      app::path_for_display(catalog_path(home))));
  } else {
    catalog = co_await run_blocking([&] { return catalog_load(home); });
  }
  const FileKeyStore store = provider_key_store(home);
  if (name) co_return list_one_provider(catalog, *name, json);
  auto listed = co_await run_blocking([&] { return list_providers(catalog, store, json); });
  co_return listed;
}

}  // namespace tovrin::places
