// `tovrin account`: letting devices spend for the account (authorize, revoke,
// devices), leaving (delete) and the keychain answer. The recovery file's two
// sub-commands are in recovery_command.cpp.
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <sodium.h>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/encodings.hpp"
#include "base/credits_words.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/app/account/account_command.hpp"
#include "cli/app/account/key_store.hpp"
#include "cli/app/account/recovery.hpp"
#include "cli/app/central/ledger_ops.hpp"
#include "cli/app/settings/home.hpp"
#include "cli/app/settings/private_files.hpp"
#include "cli/app/terminal/terminal.hpp"
#include "network/rings-core/records.hpp"
#include "network/net/node_key.hpp"
#include "cli/app/hosting/host_events.hpp"

namespace tovrin::app::account {
namespace {

namespace asio = boost::asio;

std::size_t scalar_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Everything `authorize` checks before anything is sent.
struct Delegation {
  rings::Key32 key{};
  std::string label;
  std::uint64_t cap = 0;
  std::uint64_t expires_at_ms = 0;
};

Result<Delegation> delegation_check(const AccountCommand::Authorize& a) {
  Delegation d;
  auto key = key32_from_hex(hex_decode(trim_white_space(a.key)));
  if (!key) return fail("a device's key is 64 hexadecimal characters, as its tovrin init --device-of printed it");
  std::copy(key->begin(), key->end(), d.key.begin());
  d.label = std::string(trim_white_space(a.label));
  if (d.label.empty() || scalar_count(d.label) > 32) return fail("a device's label has 1 to 32 characters");
  if (a.days < 1 || a.days > 365) return fail("a device is authorized for 1 to 365 days");
  d.cap = credits_to_micros(a.daily);
  if (d.cap == 0) return fail("a daily limit needs to be above zero");
  d.expires_at_ms = hosting::unix_now_ms() + a.days * 86'400'000ULL;
  return d;
}

Task<Status> authorize(std::filesystem::path home, AccountCommand::Authorize a, bool json) {
  auto opened = co_await server_client_open_public(std::move(home));
  if (!opened) co_return std::unexpected(std::move(opened).error());
  auto& [config, client] = *opened;
  if (config.device)
    co_return fail("this computer is a device: only the computer that holds the account's own key authorizes devices");
  auto d = delegation_check(a);
  if (!d) co_return std::unexpected(std::move(d).error());
  auto index = co_await client_delegate_key(*client, d->label, d->key, d->cap, d->expires_at_ms);
  if (!index) co_return std::unexpected(std::move(index).error());
  if (json) {
    write_stdout(json::dump_compact(json::Json{{"daily_cap", d->cap},
                                      {"device", hex_encode(std::span<const std::uint8_t>(d->key))},
                                      {"expires_at_ms", d->expires_at_ms},
                                      {"label", d->label},
                                      {"ledger_index", *index}}) +
        "\n");
  } else {
    const std::string label = outside_line(d->label);
    write_stdout(fmt::format("(^_^)  {} may spend up to {} a day for this account, until {}\n"
                    "       tovrin account revoke {} stops it at once\n",
                    label, credits_words(d->cap), format_month_day(d->expires_at_ms), label));
  }
  co_return Status{};
}

Result<const central::DeviceView*> device_named(const central::AccountView& view, std::string_view device) {
  const std::string name = ascii_lower(trim_white_space(device));
  std::vector<const central::DeviceView*> found;
  for (const auto& d : view.devices)
    if (ascii_lower(d.label) == name || (name.size() >= 8 && d.key.starts_with(name))) found.push_back(&d);
  if (found.empty())
    return fail(fmt::format("no device of this account is called {}: tovrin account devices lists them",
                            outside_line(name)));
  if (found.size() > 1)
    return fail(fmt::format("{} devices are called {}: name one by its key's first 8 characters", found.size(),
                            outside_line(name)));
  return found.front();
}

Task<Status> revoke(std::filesystem::path home, AccountCommand::Revoke r, bool json) {
  auto opened = co_await server_client_open_public(std::move(home));
  if (!opened) co_return std::unexpected(std::move(opened).error());
  auto& [config, client] = *opened;
  if (config.device)
    co_return fail("this computer is a device: its key is taken back on the computer that holds the account's own key");
  auto view = co_await central::client_account_request(*client);
  if (!view) co_return std::unexpected(std::move(view).error());
  auto device = device_named(*view, r.device);
  if (!device) co_return std::unexpected(std::move(device).error());
  const central::DeviceView& d = **device;
  auto key = key32_from_hex(hex_decode(d.key));
  if (!key) co_return fail("tovrin's server sent a damaged key");
  rings::Key32 key32{};
  std::copy(key->begin(), key->end(), key32.begin());
  auto index = co_await client_revoke_key(*client, key32);
  if (!index) co_return std::unexpected(std::move(index).error());
  if (json)
    write_stdout(json::dump_compact(json::Json{{"label", d.label}, {"ledger_index", *index}, {"revoked", d.key}}) + "\n");
  else
    write_stdout(fmt::format("(-_-)  {} can't spend for this account any more\n", outside_line(d.label)));
  co_return Status{};
}

Task<Status> devices(std::filesystem::path home, bool json) {
  auto opened = co_await server_client_open_public(std::move(home));
  if (!opened) co_return std::unexpected(std::move(opened).error());
  auto& [config, client] = *opened;
  auto view = co_await central::client_account_request(*client);
  if (!view) co_return std::unexpected(std::move(view).error());
  if (json) {
    json::Json list = json::Json::array();
    for (const auto& d : view->devices) list.push_back(central::device_view_to_json(d));
    write_stdout(json::dump_compact(list) + "\n");
    co_return Status{};
  }
  if (view->devices.empty()) {
    write_stdout(fmt::format("(-_-)  no other computer may spend for this account\n"
                    "       on another computer: tovrin init --device-of {}\n"
                    "       then here: tovrin account authorize <its key> --label <a name>\n",
                    config.account));
    co_return Status{};
  }
  // Only a device is "this computer" in the list: the account's own key is no device.
  const std::optional<std::string> own = config.device ? std::optional(client->public_key_hex()) : std::nullopt;
  std::string text;
  for (const auto& d : view->devices) text += device_list_line(d, own) + "\n";
  write_stdout(text);
  co_return Status{};
}

Task<Result<std::string>> ask_confirmation(std::string word, std::uint64_t spendable) {
  co_return co_await run_blocking([&]() -> Result<std::string> {
    const std::string notice = fmt::format(
        "(-_-)  leaving tovrin from this computer:\n"
        "       tovrin's server forgets your country and reserves nothing more for {};\n"
        "       this computer forgets your key. {} credits become unspendable.\n"
        "       the ledger keeps its entries, which name no one.\n",
        word, format_micro_amount(spendable));
    std::fwrite(notice.data(), 1, notice.size(), stderr);
    return ask_line_if_terminal(fmt::format("type {} to leave: ", word), fmt::format("give it with --confirm {}", word));
  });
}

Task<Status> leave(std::filesystem::path home, AccountCommand::Delete d, bool json) {
  auto opened = co_await server_client_open_public(home);
  if (!opened) co_return std::unexpected(std::move(opened).error());
  auto& [config, client] = *opened;
  if (config.device)
    co_return fail("this computer is a device: only the computer that holds the account's own key can close it. To "
                   "take this computer off the account, run tovrin account revoke there");
  const std::string word = prefix8(config.account);
  std::string answer;
  if (d.confirm) {
    answer = *d.confirm;
  } else {
    auto view = co_await central::client_account_request(*client);
    auto asked = co_await ask_confirmation(word, view ? view->spendable : 0);
    if (!asked) co_return std::unexpected(std::move(asked).error());
    answer = std::move(*asked);
  }
  if (trim_white_space(answer) != word) co_return fail(fmt::format("that isn't {}: nothing changed", word));
  http::Request request = client->request("DELETE", "/v1/accounts/" + client->account_hex());
  request.headers.push_back({"x-tovrin-account", client->account_header()});
  auto sent = co_await client->send(std::move(request));
  if (!sent) co_return std::unexpected(std::move(sent).error());
  if (auto ok = central::client_send_json(*sent); !ok) co_return std::unexpected(std::move(ok).error());
  auto erased = co_await run_blocking([&]() -> Status {
    TOVRIN_TRY_STATUS(erase_account_key(home));
    return remove_path(config_path(home));
  });
  if (!erased) co_return std::unexpected(std::move(erased).error());
  if (json) {
    write_stdout(json::dump_compact(json::Json{{"left", config.account}}) + "\n");
  } else {
    write_stdout(fmt::format("(-_-)  you've left: tovrin's server has forgotten {}, and this computer its key\n"
                    "       this computer's private groups, receipts and its own keys are still in {}\n",
                    word, outside_line(home.string())));
  }
  co_return Status{};
}

}  // namespace

std::string device_list_line(const central::DeviceView& device, const std::optional<std::string>& own_key_hex) {
  return fmt::format("{}  {}", outside_line(first_chars(device.key, 8)), device_line_words(device, own_key_hex));
}

Status account_key_to_keychain(const std::filesystem::path& home) {
  TOVRIN_TRY(load_account_config(home));
  auto bytes = read_account_key_bytes(home);
  if (!bytes) return fail(std::move(bytes).error().context("the key isn't in a file here"));
  const bool whole = bytes->size() == 32;
  sodium_memzero(bytes->data(), bytes->size());
  if (!whole) return fail(net::account_key_wrong_size_error());
  return fail("this computer has no Keychain");
}

Task<Result<std::uint64_t>> client_delegate_key(central::ServerClient& client, std::string label, rings::Key32 key,
                                                std::uint64_t daily_cap, std::uint64_t expires_at_ms) {
  const rings::Id16 account = client.account();
  auto build = [=](std::uint64_t nonce) {
    return rings::LedgerOp(rings::OpDelegate{account, nonce, key, label, daily_cap, expires_at_ms});
  };
  auto index = co_await central::client_ledger_op_submit(client, "/v1/accounts/delegate", std::move(build));
  // The post's own text is the error's innermost line, for callers that say it in words of their own.
  if (!index) co_return fail(Error(std::move(index).error().text).context("tovrin's server refused"));
  co_return *index;
}

Task<Result<std::uint64_t>> client_revoke_key(central::ServerClient& client, rings::Key32 key) {
  const rings::Id16 account = client.account();
  auto build = [=](std::uint64_t nonce) { return rings::LedgerOp(rings::OpRevoke{account, nonce, key}); };
  auto index = co_await central::client_ledger_op_submit(client, "/v1/accounts/delegate", std::move(build));
  if (!index) co_return fail(fmt::format("tovrin's server refused: {}", index.error().text));
  co_return *index;
}

Task<Status> account_command(std::filesystem::path home, AccountCommand command, bool json) {
  using C = AccountCommand;
  if (auto* a = std::get_if<C::Authorize>(&command.value)) co_return co_await authorize(home, *a, json);
  if (auto* r = std::get_if<C::Revoke>(&command.value)) co_return co_await revoke(home, *r, json);
  if (std::holds_alternative<C::Devices>(command.value)) co_return co_await devices(home, json);
  if (auto* d = std::get_if<C::Delete>(&command.value)) co_return co_await leave(home, *d, json);
  if (auto* r = std::get_if<C::Recovery>(&command.value)) co_return co_await recovery_command(home, *r, json);
  if (auto* r = std::get_if<C::Recover>(&command.value)) co_return co_await recover_command(home, *r, json);
  co_return co_await run_blocking([&]() -> Status {
    // A system keychain that holds the key already answers so; Linux has none.
    if (account_key_place(home) == KeyPlace::Keychain) {
      write_stdout("(^_^)  your key is already in the macOS Keychain\n");
      return {};
    }
    return account_key_to_keychain(home);
  });
}

}  // namespace tovrin::app::account
