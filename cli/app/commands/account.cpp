// The account command: seven sub-commands read into `AccountCommand`.
#include <array>

#include "cli/app/commands/commands.hpp"

namespace tovrin::app {
namespace {

using cmdline::ArgKind;

cmdline::Command sub(const char* name, const char* about) {
  cmdline::Command c(name);
  c.about = about;
  return c;
}

constexpr std::array<std::string_view, 7> kSubcommands = {"keychain", "authorize", "revoke", "devices",
                                                          "recovery", "recover",   "delete"};

Result<AccountCommand::Authorize> authorize_read(const cmdline::Matches& s) {
  AccountCommand::Authorize a;
  a.key = TOVRIN_TRY(required_text(s, "key"));
  a.label = TOVRIN_TRY(required_text(s, "label"));
  a.daily = TOVRIN_TRY(required_decimal(s, "daily"));
  a.days = TOVRIN_TRY(required_whole(s, "days", kMaxU64));
  return a;
}

}  // namespace

void account_command_build(cmdline::Command& c) {
  cmdline::Command authorize = sub("authorize",
                          "Let another computer spend for this account: the key its `tovrin init --device-of` "
                          "printed, within a daily limit, for some days. Run it again to change the limits");
  authorize
      .arg({.id = "key", .kind = ArgKind::Positional, .value_name = "KEY",
            .help = "The device's key (64 hexadecimal characters)", .required = true})
      .arg({.id = "label", .kind = ArgKind::Value, .long_name = "label", .value_name = "LABEL",
            .help = "A name for it, up to 32 characters", .default_value = "device"})
      .arg({.id = "daily", .kind = ArgKind::Value, .long_name = "daily", .value_name = "DAILY",
            .help = "Its daily limit: the credits it may reserve in one UTC day", .default_value = "20",
            .check = decimal_check()})
      .arg({.id = "days", .kind = ArgKind::Value, .long_name = "days", .value_name = "DAYS",
            .help = "For how many days (1 to 365)", .default_value = "30", .check = whole_number_check(kMaxU64)});
  cmdline::Command revoke =
      sub("revoke", "Stop a device spending for this account, named by its label or its key's first 8 characters");
  revoke.arg({.id = "device", .kind = ArgKind::Positional, .value_name = "DEVICE", .required = true});
  cmdline::Command recovery = sub("recovery", "Write a recovery file: your key, locked with a passphrase you choose");
  recovery.arg({.id = "out", .kind = ArgKind::Value, .long_name = "out", .value_name = "OUT",
                .help = "Where (default: tovrin-recovery-ACCOUNT.json here)", .non_utf8_ok = true});
  cmdline::Command recover = sub("recover", "Take an account back on this computer, from its recovery file");
  recover.arg({.id = "file", .kind = ArgKind::Positional, .value_name = "FILE", .required = true, .non_utf8_ok = true})
      .arg({.id = "key_file", .long_name = "key-file", .help = "Keep the key in a file here, not the Keychain"});
  cmdline::Command del = sub("delete",
                    "Leave: tovrin' server forgets your country and reserves nothing more for you, and this computer "
                    "forgets your key. Credits left in the account can't be spent again");
  del.arg({.id = "confirm", .kind = ArgKind::Value, .long_name = "confirm", .value_name = "CONFIRM",
           .help = "The account's first 8 characters, to confirm without being asked"});
  c.subcommand(sub("keychain", "Move your key from its file into the macOS Keychain"))
      .subcommand(std::move(authorize))
      .subcommand(std::move(revoke))
      .subcommand(sub("devices", "The devices that may spend for this account, with their limits"))
      .subcommand(std::move(recovery))
      .subcommand(std::move(recover))
      .subcommand(std::move(del));
}

Result<AccountCommand> account_command_read(const cmdline::Matches& s) {
  const std::string& w = s.command;
  if (w.empty()) return std::unexpected(subcommand_missing());
  if (w == "keychain") return AccountCommand{AccountCommand::Keychain{}};
  if (w == "authorize") return AccountCommand{TOVRIN_TRY(authorize_read(s))};
  if (w == "revoke") return AccountCommand{AccountCommand::Revoke{TOVRIN_TRY(required_text(s, "device"))}};
  if (w == "devices") return AccountCommand{AccountCommand::Devices{}};
  if (w == "recovery") return AccountCommand{AccountCommand::Recovery{optional_text(s, "out")}};
  if (w == "recover")
    return AccountCommand{AccountCommand::Recover{TOVRIN_TRY(required_text(s, "file")), s.flag("key_file")}};
  if (w == "delete") return AccountCommand{AccountCommand::Delete{optional_text(s, "confirm")}};
  return std::unexpected(subcommand_unknown(w));
}

Result<Record> account_read(const cmdline::Matches& m) {
  Account a;
  bool known = false;
  for (auto w : kSubcommands) known = known || (m.sub && w == m.subcommand);
  if (known) a.command = TOVRIN_TRY(account_command_read(*m.sub));
  return a;
}

}  // namespace tovrin::app
