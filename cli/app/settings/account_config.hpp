// This computer's account configuration, `config.json` in the home folder:
// the record, its layout, and reading and writing it whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "cli/app/settings/settings.hpp"

namespace tovrin::app {

/// One witness of the ledger log: its name as written on its cosignatures and
/// its Ed25519 public key as 64 hexadecimal digits (kept as written).
struct Ranger {
  std::string name;
  std::string key;

  bool operator==(const Ranger&) const = default;
};

/// The ledger log's keys pinned when this computer was set up.
struct LogKeys {
  std::string origin;
  std::string log_key;
  std::vector<Ranger> rangers;  // the witnesses, in order
  std::uint64_t threshold = 0;

  bool operator==(const LogKeys&) const = default;
};

/// The account configuration; field order is the file's key order.
struct Config {
  std::string gateway;
  std::string account;
  LogKeys log_keys;
  std::optional<std::string> default_model;
  std::optional<std::string> gateway_endpoint;
  std::optional<std::string> country;
  Settings settings;
  bool device = false;
  bool groves_only = false;

  bool operator==(const Config&) const = default;
};

/// The words of a missing config.json.
inline constexpr std::string_view kNoAccountYet = "this computer has no tovrin account yet: tovrin init sets one up";

/// True when `config.json` in the home folder can be looked up. Never fails.
bool config_file_exists(const std::filesystem::path& home);
/// `config.json` when it exists, else `code/settings.json`.
std::filesystem::path settings_file_path(const std::filesystem::path& home);

/// Parses config.json's text strictly (unknown keys skipped, repeated keys
/// and wrong types refused). Pure.
Result<Config> parse_account_config(std::string_view text);
/// The file's bytes: pretty-printed by two spaces, no newline at the end. Pure.
std::string render_account_config(const Config& config);

/// Reads config.json. A missing file gives kNoAccountYet; another read failure
/// the system's error under "tovrin couldn't read {path}"; a bad file the JSON
/// reader's error. Blocking.
Result<Config> load_account_config(const std::filesystem::path& home);

/// For callers that take the file's rules as permission (groups only, device):
/// nullopt only when config.json does not exist; a file that exists but cannot
/// be read or parsed is an error, so a damaged file never grants anything.
Result<std::optional<Config>> load_account_config_if_present(const std::filesystem::path& home);

/// The record to write given config.json as it is now (nullopt when there is
/// none); nullopt leaves the file as it is.
using ConfigChange = std::function<Result<std::optional<Config>>(std::optional<Config> current)>;

/// Changes config.json so that no change another process makes at the same
/// time is lost: under the file's lock, reads it (a damaged file is an error
/// and stays as it is), hands it to `change` and writes what that returns
/// whole (home made and set to 0700; the file replaced whole, 0600 when new, an
/// existing file's mode kept). `change`'s own error comes back unchanged.
/// Every writer of a set-up computer's config.json goes through it, so there
/// is no blind whole write that could lose another process's change. Blocking.
Status update_account_config(const std::filesystem::path& home, const ConfigChange& change);

/// The record a set-up writes given the configuration there now, or an error
/// that leaves the file as it is.
using ConfigSetUp = std::function<Result<Config>(std::optional<Config> now)>;

/// Writes the config.json of a set-up (init, taking an account back) under the
/// file's lock: `change` gets the configuration there now, nothing when there
/// is none and also when the file doesn't read as one or can't be read at all,
/// so a set-up replaces a damaged file while a configuration another tovrin
/// writes at the same moment is never lost. The file is written whole with mode
/// 0600 (home made and set to 0700). Anything but a regular file in its place
/// (or one larger than any state file) stays refused, as every state file's
/// writer refuses it. Blocking.
Status set_up_account_config(const std::filesystem::path& home, const ConfigSetUp& change);

}  // namespace tovrin::app
