// The smaller top-level commands: history, tree, forget, pause, config and help.
#include "cli/app/commands/commands.hpp"

namespace tovrin::app {
namespace {

using cmdline::ArgKind;

}  // namespace

void history_build(cmdline::Command& c) {
  c.arg({.id = "n", .kind = ArgKind::Positional, .value_name = "N", .check = whole_number_check(kMaxU64)})
      .arg({.id = "receipts", .long_name = "receipts",
            .help = "The receipts checked here for your jobs on the public network, newest first; with --json, every "
                    "one with its proof, for anyone to check again",
            .conflicts = {"n"}});
}

Result<Record> history_read(const cmdline::Matches& m) {
  History h;
  h.n = TOVRIN_TRY(optional_whole(m, "n", kMaxU64));
  h.receipts = m.flag("receipts");
  return h;
}

void tree_build(cmdline::Command& c) {
  c.arg({.id = "folder", .kind = ArgKind::Positional, .value_name = "FOLDER",
         .help = "The project folder; this one by default", .non_utf8_ok = true})
      .arg({.id = "html", .kind = ArgKind::Value, .long_name = "html", .value_name = "FILE",
            .help = "Write every task here as one HTML file to share instead: no scripts, and nothing loaded from the "
                    "network. It holds your code and your prompts",
            .non_utf8_ok = true});
}

Result<Record> tree_read(const cmdline::Matches& m) {
  return Tree{optional_text(m, "folder"), optional_text(m, "html")};
}

void forget_build(cmdline::Command& c) { c.arg({.id = "yes", .long_name = "yes", .help = "Delete without asking"}); }

Result<Record> forget_read(const cmdline::Matches& m) { return Forget{m.flag("yes")}; }

void pause_build(cmdline::Command& c) {
  c.arg({.id = "for_", .kind = ArgKind::Value, .long_name = "for", .value_name = "FOR",
         .help = "How long: 2h, 90m, 1h30m"});
}

Result<Record> pause_read(const cmdline::Matches& m) { return Pause{optional_text(m, "for_")}; }

void config_build(cmdline::Command& c) {
  cmdline::Command set("set");
  set.about = "Set one setting; tovrin config alone lists them, with what each is now";
  set.arg({.id = "key", .kind = ArgKind::Positional, .value_name = "KEY",
           .help = "The setting. model: the model questions go to; group: your default private group; power.watts, "
                   "power.price and power.currency: your electricity figures; notify, history: on or off; colours: "
                   "clock, night, day or terminal. For tovrin code: summary.point (10 to 95, the share of what a "
                   "step may read at which older steps are summarised), summary.reread (on or off), statusline (a "
                   "command of yours, given JSON, whose first line shows under the footer), language-servers (on or "
                   "off: their errors after each edit) and thinking-line (on or off: the latest line of the model's "
                   "thinking, while it thinks)",
           .required = true})
      .arg({.id = "value", .kind = ArgKind::Positional, .value_name = "VALUE",
            .help = "Its value: on or off, a number, a name or a command", .required = true,
            .hyphen_values = true});
  cmdline::Command unset("unset");
  unset.about = "Clear one setting, back to tovrin' default";
  unset.arg({.id = "key", .kind = ArgKind::Positional, .value_name = "KEY",
             .help = "The setting, as tovrin config set takes it", .required = true});
  c.subcommand(std::move(set)).subcommand(std::move(unset));
}

Result<Record> config_read(const cmdline::Matches& m) {
  ConfigArgs c;
  if (m.sub && m.subcommand == "set")
    c.action = ConfigArgs::Set{TOVRIN_TRY(required_text(*m.sub, "key")), TOVRIN_TRY(required_text(*m.sub, "value"))};
  else if (m.sub && m.subcommand == "unset")
    c.action = ConfigArgs::Unset{TOVRIN_TRY(required_text(*m.sub, "key"))};
  return c;
}

void help_build(cmdline::Command& c) {
  c.arg({.id = "topic", .kind = ArgKind::PositionalList, .value_name = "COMMAND", .help = "A command, or `words`"});
}

Result<Record> help_read(const cmdline::Matches& m) { return Help{m.values("topic")}; }

}  // namespace tovrin::app
