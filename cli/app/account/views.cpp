// `tovrin whoami` and `tovrin models`: the account and the public network's
// models as the central server gives them, and the client they are read with.
#include <cstdio>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/encodings.hpp"
#include "base/credits_words.hpp"
#include "cli/app/terminal/terminal.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/app/account/commands.hpp"
#include "cli/app/account/key_store.hpp"
#include "cli/app/credits/words.hpp"
#include "cli/app/groups/grove_file.hpp"

namespace tovrin::app::account {
namespace {

namespace asio = boost::asio;

std::string account_lines(const Config& config, const central::AccountView& view,
                          const central::DeviceView* device, const std::string& key_text) {
  std::string text =
      fmt::format("account   {}\nserver    {}\n", outside_line(view.account), outside_line(config.gateway));
  if (device) text += fmt::format("device    {}\n", device_line_words(*device, key_text));
  text += fmt::format("spendable {} credits  (starting {}, earned {})\n", format_micro_amount(view.spendable),
                      format_micro_amount(view.promo), format_micro_amount(view.earned));
  if (view.held != 0)
    text += fmt::format("reserved  {} credits for jobs still running\n", format_micro_amount(view.held));
  if (view.pending != 0)
    text += fmt::format("pending   {} credits earned by hosting, not spendable yet\n",
                        format_micro_amount(view.pending));
  return text;
}

}  // namespace

Result<rings::Id16> config_account_id(const Config& config) {
  auto bytes = groups::rings_hex_decode(config.account);
  if (!bytes || bytes->size() != 16) return fail("the config's account id is damaged");
  rings::Id16 id{};
  std::copy(bytes->begin(), bytes->end(), id.begin());
  return id;
}

Result<std::shared_ptr<central::ServerClient>> server_client_from_config(asio::any_io_executor executor,
                                                                         const std::filesystem::path& home,
                                                                         const Config& config) {
  rings::KeyPair key = TOVRIN_TRY(load_account_keypair(home));
  const rings::Id16 id = TOVRIN_TRY(config_account_id(config));
  return central::server_client_new(std::move(executor), config.gateway, std::move(key), id);
}

Task<Result<PublicAccount>> server_client_open_public(std::filesystem::path home) {
  auto executor = co_await asio::this_coro::executor;
  auto opened = co_await run_blocking([&]() -> Result<PublicAccount> {
    Config config = TOVRIN_TRY(open_public_account(home));
    auto client = TOVRIN_TRY(server_client_from_config(executor, home, config));
    return PublicAccount{std::move(config), std::move(client)};
  });
  co_return opened;
}

Result<Config> open_public_account(const std::filesystem::path& home) {
  Config config = TOVRIN_TRY(load_account_config(home));
  if (config.groves_only)
    return fail("this computer is set up for private groups only, with no account on tovrin's server: tovrin init "
                "--country IN --adult opens one (your groups stay as they are)");
  return config;
}

Result<std::shared_ptr<central::ServerClient>> server_client_open(asio::any_io_executor executor,
                                                                  const std::filesystem::path& home) {
  Config config = TOVRIN_TRY(load_account_config(home));
  return server_client_from_config(std::move(executor), home, config);
}

std::string device_line_words(const central::DeviceView& d, const std::optional<std::string>& own_key_hex) {
  return fmt::format("{}{}: up to {} a day, {} used today, until {}", outside_line(d.label),
                     own_key_hex && *own_key_hex == d.key ? " (this computer)" : "", credits_words(d.daily_cap),
                     format_micro_amount(d.spent_today), format_month_day(d.expires_at_ms));
}

Task<Status> whoami_command(std::filesystem::path home, bool json) {
  auto opened = co_await server_client_open_public(std::move(home));
  if (!opened) co_return std::unexpected(std::move(opened).error());
  auto& [config, client] = *opened;
  auto view = co_await central::client_account_request(*client);
  if (!view) co_return std::unexpected(std::move(view).error());
  const std::string key_text = client->public_key_hex();
  const central::DeviceView* device = nullptr;
  if (config.device)
    for (const auto& d : view->devices)
      if (d.key == key_text) {
        device = &d;
        break;
      }
  if (json) {
    json::Json report = credits::credits_json(credits::balances_of(*view));
    report["account"] = view->account;
    report["gateway"] = config.gateway;
    if (device) report["device"] = central::device_view_to_json(*device);
    write_stdout(json::dump_compact(report) + "\n");
  } else {
    write_stdout(account_lines(config, *view, device, key_text));
  }
  co_return Status{};
}

Task<Status> models_command(std::filesystem::path home, bool json) {
  auto opened = co_await server_client_open_public(std::move(home));
  if (!opened) co_return std::unexpected(std::move(opened).error());
  auto names = co_await central::client_models(*opened->second);
  if (!names) co_return std::unexpected(std::move(names).error());
  if (json) {
    write_stdout(json::dump_compact(json::Json{{"models", *names}}) + "\n");
  } else if (names->empty()) {
    const std::string line = "(-_-)  " + std::string(central::kNoPublicModel) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  } else {
    std::string text;
    for (const auto& name : *names) text += outside_line(name) + "\n";
    write_stdout(text);
  }
  co_return Status{};
}

}  // namespace tovrin::app::account
