// `tovrin account recovery` (write the recovery file) and `tovrin account
// recover FILE` (take the account back on this computer from it).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/files.hpp"
#include "cli/app/terminal/terminal.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/app/account/account_command.hpp"
#include "cli/app/account/key_store.hpp"
#include "cli/app/account/recovery.hpp"
#include "cli/app/settings/private_files.hpp"
#include "cli/app/settings/runner_helpers.hpp"
#include "network/rings-core/records.hpp"
#include "cli/app/hosting/host_events.hpp"

namespace tovrin::app::account {
namespace {

namespace asio = boost::asio;
using Secret = std::array<std::uint8_t, 32>;

constexpr std::string_view kAlreadyHasAccount =
    "this computer already has an account; to take another one back, use another tovrin home (TOVRIN_HOME)";

// Creates `path` new with mode 0600 and `bytes` whole: it appears written and
// synced, or not at all, and a file already there is never replaced.
Status write_new_private(const std::filesystem::path& path, std::string_view bytes) {
  Status made = files::create_file_whole(path, bytes, files::kPrivateFileMode);
  if (made) return made;
  const int err = made.error().os_errno();
  Status bare = fail(err ? Error::from_errno(err) : Error(made.error().causes().back()));
  return add_context_line(std::move(bare), fmt::format("writing {} (it mustn't exist yet)", outside_line(path.string())));
}

Result<std::filesystem::path> write_recovery_file(const std::filesystem::path& home,
                                                  const AccountCommand::Recovery& args) {
  Config config = TOVRIN_TRY(load_account_config(home));
  if (config.device)
    return fail("this computer is a device, and its key is its own: a lost device is replaced, not recovered. Write "
                "the recovery file on the computer that holds the account's own key");
  Secret secret{};
  struct Wipe {
    Secret& s;
    ~Wipe() { std::fill(s.begin(), s.end(), 0); }
  } wipe{secret};
  TOVRIN_TRY_STATUS(load_account_secret(home, secret));
  const std::string passphrase =
      TOVRIN_TRY(read_passphrase(fmt::format("a passphrase for the recovery file (at least {} characters): ",
                                             kPassphraseMin)));
  if (!passphrase_from_environment()) {
    const std::string again = TOVRIN_TRY(read_passphrase("the same passphrase again: "));
    if (again != passphrase) return fail("the two passphrases differ; nothing was written");
  }
  const RecoveryFile file = TOVRIN_TRY(lock_account_key(secret, passphrase, config.gateway, config.country, hosting::unix_now_ms()));
  const std::filesystem::path path = recovery_file_path(args.out, file.account);
  TOVRIN_TRY_STATUS(write_new_private(path, recovery_file_json(file)));
  const std::uint64_t made_ms = hosting::unix_now_ms();
  TOVRIN_TRY_STATUS(update_account_config(home, [&](std::optional<Config> now) -> Result<std::optional<Config>> {
    if (!now) return fail(std::string(kNoAccountYet));
    now->settings.recovery_made_ms = made_ms;
    return now;
  }));
  return path;
}

struct Unlocked {
  RecoveryFile file;
  Secret secret{};
};

Result<Unlocked> unlock_file(const std::filesystem::path& home, const std::string& file_path) {
  if (load_account_config(home)) return fail(std::string(kAlreadyHasAccount));
  auto text = add_context_line(files::read_file(file_path, 1 << 20), fmt::format("reading {}", outside_line(file_path)));
  if (!text) return std::unexpected(std::move(text).error());
  auto file = recovery_file_read(*text);
  if (!file) return fail(std::move(file).error().context("that isn't a tovrin recovery file"));
  const std::string passphrase = TOVRIN_TRY(read_passphrase("the recovery file's passphrase: "));
  Unlocked u{std::move(*file), {}};
  u.secret = TOVRIN_TRY(unlock_account_key(u.file, passphrase));
  return u;
}

}  // namespace

Task<Status> recovery_command(std::filesystem::path home, AccountCommand::Recovery args, bool json) {
  auto path = co_await run_blocking([&] { return write_recovery_file(home, args); });
  if (!path) co_return std::unexpected(std::move(path).error());
  const std::string shown = outside_line(path->string());
  if (json)
    write_stdout(json::dump_compact(json::Json{{"recovery_file", to_valid_utf8(path->string())}}) + "\n");
  else
    write_stdout(fmt::format("(^_^)  recovery file written: {}\n"
                    "       keep it off this computer: a USB stick, or your password manager.\n"
                    "       it's useless without the passphrase, and the passphrase without it.\n",
                    shown));
  co_return Status{};
}

Task<Status> recover_command(std::filesystem::path home, AccountCommand::Recover args, bool json) {
  auto unlocked = co_await run_blocking([&] { return unlock_file(home, args.file); });
  if (!unlocked) co_return std::unexpected(std::move(unlocked).error());
  const RecoveryFile& file = unlocked->file;
  const rings::KeyPair pair = keypair_from_secret(unlocked->secret);
  auto client = central::client_for_account_key(co_await asio::this_coro::executor, file.gateway, pair);
  // The server must know this key's account before anything is written here.
  auto view = co_await central::client_account_request(*client);
  if (!view) co_return fail(std::move(view).error().context("tovrin's server named in the file doesn't know this account"));
  auto keys = co_await central::client_log_keys(*client);
  if (!keys) co_return std::unexpected(std::move(keys).error());
  auto models = co_await central::client_models(*client);
  Config config;
  config.gateway = file.gateway;
  config.account = file.account;
  config.country = file.country;
  if (models && !models->empty()) config.default_model = models->front();
  config.settings.recovery_made_ms = file.made_ms;
  config = with_log_keys(std::move(config), *keys);
  auto kept = co_await run_blocking([&]() -> Result<KeyPlace> {
    // Under the file's lock: an account another tovrin set up here meanwhile is
    // kept, and a file that doesn't read as a configuration is replaced.
    TOVRIN_TRY_STATUS(set_up_account_config(home, [&](std::optional<Config> now) -> Result<Config> {
      if (now) return fail(std::string(kAlreadyHasAccount));
      // A key beside a configuration that doesn't read is an account's too: the
      // new configuration would name the account taken back beside the old key.
      if (account_key_place(home) != KeyPlace::Nowhere) return fail(std::string(kAlreadyHasAccount));
      return config;
    }));
    return keep_account_key(home, unlocked->secret, false);
  });
  std::fill(unlocked->secret.begin(), unlocked->secret.end(), 0);
  if (!kept) co_return std::unexpected(std::move(kept).error());
  if (json) {
    write_stdout(json::dump_compact(json::Json{{"account", file.account}, {"spendable", view->spendable}}) + "\n");
  } else {
    write_stdout(fmt::format("(^_^)  account {} is back on this computer\n"
                    "       its key is {}\n"
                    "       you can spend {} credits\n",
                    prefix8(file.account), key_place_words(static_cast<int>(*kept)),
                    format_micro_amount(view->spendable)));
  }
  co_return Status{};
}

}  // namespace tovrin::app::account
