// `tovrin init`: opening an account, setting a computer up as a device of one,
// and the set-up for private groups only.
#include <unistd.h>

#include <cstdio>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "cli/app/terminal/terminal.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/app/account/commands.hpp"
#include "cli/app/account/key_store.hpp"
#include "cli/app/groups/grove_file.hpp"
#include "cli/app/settings/home.hpp"
#include "cli/app/settings/private_files.hpp"
#include "cli/app/settings/runner_helpers.hpp"
#include "network/rings-core/ledger.hpp"
#include "network/rings-core/records.hpp"

namespace tovrin::app::account {
namespace {

namespace asio = boost::asio;

Error already_initialized(const Config& config) {
  return Error(fmt::format("already initialized: account {} on {}", config.account, config.gateway));
}

// This computer's key: the one in account.key, or a new one when there is
// none. A file that is there but isn't a key is never replaced: its error ends
// the set-up, so a key that might still be recovered from it is not lost. A key
// another tovrin makes at the same moment is the one both use.
Result<rings::KeyPair> key_loaded_or_made(const std::filesystem::path& home) {
  if (account_key_place(home) == KeyPlace::File) {
    auto loaded = load_account_keypair(home);
    if (loaded) return std::move(*loaded);
    if (loaded.error().text() == kNoKeyYet) return fail("account.key is there but can't be read: tovrin won't replace it");
    return std::unexpected(std::move(loaded).error());
  }
  auto made = TOVRIN_TRY(save_account_key(home));
  rings::KeyPair pair = rings::KeyPair::from_seed(made.seed);
  rings::wipe_key32(made.seed);
  return pair;
}

// Writes the first config.json: one there that reads as a configuration means
// another tovrin set this computer up (meanwhile, or before), and its account
// is named.
Status first_config_saved(const std::filesystem::path& home, const Config& config) {
  return set_up_account_config(home, [&](std::optional<Config> now) -> Result<Config> {
    if (now) return fail(already_initialized(*now));
    return config;
  });
}

// POST /v1/accounts/open with the open operation signed by the key itself.
Task<Result<central::AccountView>> open_account_request(const central::ServerClient& client,
                                                        const std::string& country, bool adult,
                                                        const std::optional<std::string>& invite) {
  const rings::SignedOp ticket = rings::sign_ledger_op(rings::LedgerOp{rings::OpOpen{client.key().public_key()}},
                                                       client.key());
  json::OrderedJson body = json::OrderedJson::object();
  body["ticket"] = rings::ledger_op_text(ticket);
  body["country"] = country;
  body["adult"] = adult;
  if (invite) body["invite"] = *invite;
  http::Request request = client.request("POST", "/v1/accounts/open");
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = json::dump_compact(body);
  auto answer = co_await client.send(std::move(request));
  if (!answer) co_return std::unexpected(std::move(answer).error());
  co_return central::client_send(*answer, central::account_view_read);
}

// Steps 5 to 7 of opening: the open request, once more with an invite code when
// the server wants one and a person can type it, else the account already there.
Task<Result<central::AccountView>> opened_or_existing(const central::ServerClient& client, const OpenArgs& args,
                                                      const QuestionIo& io) {
  auto opened = co_await open_account_request(client, args.country, args.adult, args.invite);
  if (!opened && args.interactive && !args.invite && opened.error().text().find("by invitation") != std::string::npos) {
    auto code = co_await run_blocking([&] { return ask_invite_code(io); });
    if (!code) co_return std::unexpected(std::move(code).error());
    opened = co_await open_account_request(client, args.country, args.adult, *code);
  }
  if (opened) co_return opened;
  auto existing = co_await central::client_account_request(client);
  if (existing) co_return existing;
  co_return std::unexpected(std::move(opened).error().context("opening the account"));
}

std::string open_report(const central::AccountView& view, const std::string& gateway, KeyPlace place) {
  return fmt::format(
      "(^_^)  account {} opened on {}\n"
      "       starting credits: {}, yours to spend within 60 days\n"
      "       your key is {}\n"
      "       write a recovery file now: tovrin account recovery\n"
      "       then: tovrin code in a project's folder, tovrin ask \"a question\", or tovrin host\n",
      outside_line(view.account), gateway, format_micro_amount(view.promo), key_place_words(place == KeyPlace::File ? 0 : 2));
}

Result<rings::Id16> account_id_typed(const std::string& typed) {
  auto bytes = groups::rings_hex_decode(ascii_lower(typed));
  if (!bytes || bytes->size() != 16)
    return fail("an account id is 32 hexadecimal characters: tovrin whoami shows it on the computer that holds the "
                "account");
  rings::Id16 id{};
  std::copy(bytes->begin(), bytes->end(), id.begin());
  return id;
}

Task<Status> device_setup(std::filesystem::path home, Init init, bool json) {
  auto config = co_await run_blocking([&] { return load_account_config(home); });
  if (config) co_return fail(already_initialized(*config));
  auto id = account_id_typed(*init.device_of);
  if (!id) co_return std::unexpected(std::move(id).error());
  TOVRIN_CO_TRY_STATUS(central::gateway_address_check(init.gateway));
  auto key = co_await run_blocking([&] { return key_loaded_or_made(home); });
  if (!key) co_return std::unexpected(std::move(key).error());
  auto executor = co_await asio::this_coro::executor;
  auto client = central::server_client_new(executor, init.gateway, *key, *id);
  auto keys = co_await central::client_log_keys(*client);
  if (!keys) co_return std::unexpected(std::move(keys).error().context("reaching tovrin' server"));
  auto models = co_await central::client_models(*client);
  Config fresh;
  fresh.gateway = init.gateway;
  fresh.account = ascii_lower(*init.device_of);
  fresh.default_model = models && !models->empty() ? std::optional(models->front()) : std::nullopt;
  fresh.device = true;
  auto saved = co_await run_blocking([&] {
    fresh.settings = load_settings(home);
    return first_config_saved(home, with_log_keys(fresh, *keys));
  });
  if (!saved) co_return std::unexpected(std::move(saved).error());
  const std::string label = device_label_from_name(this_computer_name());
  const std::string key_text = client->public_key_hex();
  if (json) {
    write_stdout(json::dump_compact(json::Json{{"account", fresh.account}, {"device", key_text}, {"label", label}}) + "\n");
  } else {
    write_stdout(fmt::format("(^_^)  this computer has a key of its own for account {}\n"
                    "       on the computer that holds the account, run:\n\n"
                    "         tovrin account authorize {} --label {}\n\n"
                    "       then this computer spends from the account, within the daily limit set there\n",
                    prefix8(fresh.account), key_text, label));
  }
  co_return Status{};
}

}  // namespace

Config with_log_keys(Config config, const central::LogKeys& keys) {
  config.log_keys.origin = keys.origin;
  config.log_keys.log_key = keys.log_key;
  config.log_keys.rangers.clear();
  for (const auto& [name, key] : keys.rangers) config.log_keys.rangers.push_back(Ranger{name, key});
  config.log_keys.threshold = keys.threshold;
  return config;
}

Task<Status> open_account(std::filesystem::path home, OpenArgs args, QuestionIo io) {
  if (!args.adult) co_return fail(std::string(kAdultsOnlyWords));
  auto present = co_await run_blocking([&] { return load_account_config(home); });
  if (present && !present->groves_only) co_return fail(already_initialized(*present));
  TOVRIN_CO_TRY_STATUS(central::gateway_address_check(args.gateway));
  auto key = co_await run_blocking([&] { return key_loaded_or_made(home); });
  if (!key) co_return std::unexpected(std::move(key).error());
  auto executor = co_await asio::this_coro::executor;
  auto client = central::client_for_account_key(executor, args.gateway, *key);
  auto view = co_await opened_or_existing(*client, args, io);
  if (!view) co_return std::unexpected(std::move(view).error());
  auto keys = co_await central::client_log_keys(*client);
  if (!keys) co_return std::unexpected(std::move(keys).error());
  auto models = co_await central::client_models(*client);
  if (!models) co_return std::unexpected(std::move(models).error());
  Config config;
  config.gateway = args.gateway;
  config.account = view->account;
  config.country = ascii_upper(args.country);
  config.default_model = models->empty() ? std::nullopt : std::optional(models->front());
  KeyPlace place = KeyPlace::Nowhere;
  auto saved = co_await run_blocking([&] {
    config = with_log_keys(std::move(config), *keys);
    // Under the file's lock: an account another tovrin opened here meanwhile is
    // kept, and a file that isn't a configuration is replaced.
    Status done = set_up_account_config(home, [&](std::optional<Config> now) -> Result<Config> {
      if (now && !now->groves_only) return fail(already_initialized(*now));
      config.settings = now ? now->settings : load_settings(home);
      return config;
    });
    place = account_key_place(home);
    return done;
  });
  if (!saved) co_return std::unexpected(std::move(saved).error());
  write_stdout(open_report(*view, args.gateway, place));
  co_return Status{};
}

Status groups_only_setup(const std::filesystem::path& home, bool json) {
  if (auto config = load_account_config(home)) return fail(already_initialized(*config));
  rings::KeyPair key = TOVRIN_TRY(key_loaded_or_made(home));
  Config config;
  config.account = groups::rings_hex_encode(std::span<const std::uint8_t>(rings::account_id_of_key(key.public_key())));
  config.settings = load_settings(home);
  config.groves_only = true;
  TOVRIN_TRY_STATUS(first_config_saved(home, config));
  if (json) {
    write_stdout("{\"groves_only\":true}\n");
    return {};
  }
  const KeyPlace place = account_key_place(home);
  write_stdout(fmt::format("(^_^)  this computer is set up for private groups: its key is {}\n"
                  "       no account, no credits, and nothing sent to tovrin\n"
                  "       next: tovrin group create NAME, or tovrin group join\n",
                  key_place_words(place == KeyPlace::File ? 0 : place == KeyPlace::Keychain ? 1 : 2)));
  return {};
}

Task<Status> init_command(std::filesystem::path home, Init init, bool json) {
  if (init.device_of) {
    Status done = co_await device_setup(std::move(home), std::move(init), json);
    co_return done;
  }
  if (init.groups_only || init.groves_only) {
    Status done = co_await run_blocking([&] { return groups_only_setup(home, json); });
    co_return done;
  }
  const bool interactive = !json && ::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO);
  std::optional<std::string> guess;
  if (interactive && !init.country) guess = co_await country_from_locale();
  QuestionIo io = terminal_question_io();
  auto answers = co_await run_blocking(
      [&] { return init_ask_country_adult(init.country, init.adult, interactive, io, guess); });
  if (!answers) co_return std::unexpected(std::move(answers).error());
  OpenArgs args{init.gateway, answers->first, init.invite, answers->second, interactive};
  Status done = co_await open_account(std::move(home), std::move(args), std::move(io));
  co_return done;
}

}  // namespace tovrin::app::account
