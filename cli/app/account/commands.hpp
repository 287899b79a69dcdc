// The bodies of `tovrin init` (a new account, a device of one, or private groups
// only), `tovrin whoami` and `tovrin models`, and opening the central server's
// client from config.json.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "cli/app/account/questions.hpp"
#include "cli/app/settings/account_config.hpp"
#include "cli/app/central/client.hpp"
#include "cli/app/commands/records.hpp"

namespace tovrin::app::account {

/// The configuration of a computer with an account on the central server: the
/// errors of load_account_config, and the refusal for a computer set up for
/// private groups only. Blocking.
Result<Config> open_public_account(const std::filesystem::path& home);

/// The configuration's account id: 32 hexadecimal digits of either case, else
/// "the config's account id is damaged". Pure.
Result<rings::Id16> config_account_id(const Config& config);
/// The client for a loaded configuration: this computer's key pair, then the
/// configured account id (`config_account_id`), at the configured address.
/// Blocking (reads the key).
Result<std::shared_ptr<central::ServerClient>> server_client_from_config(boost::asio::any_io_executor executor,
                                                                         const std::filesystem::path& home,
                                                                         const Config& config);

/// The client of this computer's account from config.json, also on a computer
/// set up for private groups only: the errors of `load_account_config`, then
/// those of `server_client_from_config`. Blocking.
Result<std::shared_ptr<central::ServerClient>> server_client_open(boost::asio::any_io_executor executor,
                                                                  const std::filesystem::path& home);

/// This computer's public account and the client of it.
using PublicAccount = std::pair<Config, std::shared_ptr<central::ServerClient>>;

/// `open_public_account` and `server_client_from_config`, off the I/O threads.
Task<Result<PublicAccount>> server_client_open_public(std::filesystem::path home);

/// What a screen or a command says when `server_client_open_public` fails: set
/// up for private groups only by the configuration, else not set up at all.
inline constexpr std::string_view kGroupsOnlyWords =
    "set up for private groups only: your groups answer, and the public network needs an account";
inline constexpr std::string_view kNotSetUpWords = "not set up on this computer yet: tovrin init";
/// What the home status and `tovrin status` say when the account can't be read
/// and this computer spends as a device of an account held elsewhere.
inline constexpr std::string_view kDeviceNotAuthorizedWords =
    "this computer isn't authorized to spend for the account: see tovrin whoami";

/// Why an account isn't opened (nor asked about) without the age confirmed.
inline constexpr std::string_view kAdultsOnlyWords = "tovrin is for adults: confirm you are 18 or older with --adult";
/// What the credits report (its JSON's "error") and `tovrin status` say when the
/// credits can't be read.
inline constexpr std::string_view kCreditsUnreadWords = "your credits couldn't be read from tovrin's server";

/// What a new account is opened with.
struct OpenArgs {
  std::string gateway;
  std::string country;
  std::optional<std::string> invite;
  bool adult = false;
  bool interactive = false;  // a person answers at this terminal
};

/// Opens an account for this computer's key (made when missing), or takes the
/// one the server already has for it; pins the log keys, picks the default
/// model, writes config.json and prints the report. `io` asks for an invite
/// code when the server wants one.
Task<Status> open_account(std::filesystem::path home, OpenArgs args, QuestionIo io);

/// `tovrin init` in all three forms; prints on standard output.
Task<Status> init_command(std::filesystem::path home, Init init, bool json);
/// `tovrin init --groups-only`: a key, no account, nothing sent. Blocking.
Status groups_only_setup(const std::filesystem::path& home, bool json);

/// `tovrin whoami` (and `tovrin ledger balance`).
Task<Status> whoami_command(std::filesystem::path home, bool json);
/// `tovrin models`.
Task<Status> models_command(std::filesystem::path home, bool json);

/// The configuration with the fetched log keys pinned in it. Pure.
Config with_log_keys(Config config, const central::LogKeys& keys);

/// One device in words: label, " (this computer)" when its key is this
/// computer's, the daily cap, today's spending and the expiry. Pure.
std::string device_line_words(const central::DeviceView& device, const std::optional<std::string>& own_key_hex);

}  // namespace tovrin::app::account
