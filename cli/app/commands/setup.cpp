// The setup commands: init, update, uninstall and web (whoami and doctor take nothing).
#include "cli/app/commands/commands.hpp"
#include "cli/app/settings/site.hpp"

namespace tovrin::app {
namespace {

using cmdline::ArgKind;

}  // namespace

void init_build(cmdline::Command& c) {
  c.arg({.id = "gateway", .kind = ArgKind::Value, .long_name = "gateway", .value_name = "URL",
         .help = "The address of tovrin' server", .default_value = central_server_address()})
      .arg({.id = "country", .kind = ArgKind::Value, .long_name = "country", .value_name = "COUNTRY",
            .help = "The country you live in, as a two-letter ISO code (e.g. IN). It decides which tovrin region "
                    "answers you on the public network. Typed alone in a terminal, `tovrin init` asks for it"})
      .arg({.id = "adult", .long_name = "adult", .help = "Confirm you are 18 or older (tovrin is for adults)"})
      .arg({.id = "invite", .kind = ArgKind::Value, .long_name = "invite", .value_name = "CODE",
            .help = "Your invite code, during the alpha (it came by email)"})
      .arg({.id = "device_of", .kind = ArgKind::Value, .long_name = "device-of", .value_name = "ACCOUNT",
            .help = "Make this computer a device of an account you already have: it gets a key of its own, which "
                    "the computer that holds the account then authorizes (`tovrin account authorize`)",
            .conflicts = {"country", "adult", "invite"}})
      .arg({.id = "groups_only", .long_name = "groups-only",
            .help = "Set this computer up for private groups only: a key for your own computers, no account on "
                    "tovrin' server, and nothing sent to tovrin",
            .conflicts = {"country", "adult", "invite", "device_of"}})
      .arg({.id = "groves_only", .long_name = "groves-only", .help = "The old spelling of --groups-only",
            .hidden = true, .conflicts = {"country", "adult", "invite", "device_of"}});
}

Result<Record> init_read(const cmdline::Matches& m) {
  Init i;
  i.gateway = TOVRIN_TRY(required_text(m, "gateway"));
  i.country = optional_text(m, "country");
  i.adult = m.flag("adult");
  i.invite = optional_text(m, "invite");
  i.device_of = optional_text(m, "device_of");
  i.groups_only = m.flag("groups_only");
  i.groves_only = m.flag("groves_only");
  return i;
}

void update_build(cmdline::Command& c) {
  c.arg({.id = "check", .long_name = "check", .help = "Only say whether a newer release is out", .conflicts = {"undo"}})
      .arg({.id = "undo", .long_name = "undo", .help = "Go back to the release before"});
}

Result<Record> update_read(const cmdline::Matches& m) { return Update{m.flag("check"), m.flag("undo")}; }

void uninstall_build(cmdline::Command& c) { c.arg({.id = "yes", .long_name = "yes", .help = "Don't ask first"}); }

Result<Record> uninstall_read(const cmdline::Matches& m) { return Uninstall{m.flag("yes")}; }

void web_build(cmdline::Command& c) {
  c.arg({.id = "qr", .long_name = "qr", .help = "Show the link as a QR code, for a phone"})
      .arg({.id = "print", .long_name = "print", .help = "Print the link instead of opening it"})
      .arg({.id = "site", .kind = ArgKind::Value, .long_name = "site", .value_name = "SITE",
            .help = "The website (default: TOVRIN_SITE, else " + website_address() + ")"});
}

Result<Record> web_read(const cmdline::Matches& m) {
  return Web{optional_text(m, "site"), m.flag("qr"), m.flag("print")};
}

}  // namespace tovrin::app
