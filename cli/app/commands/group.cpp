// The group command (and its old spelling grove): ten sub-commands and `GroupCommand`.
#include <array>

#include "cli/app/commands/commands.hpp"

namespace tovrin::app {
namespace {

using cmdline::Arg;
using cmdline::ArgKind;

Arg name_arg(std::string help = {}) {
  return {.id = "name", .kind = ArgKind::Positional, .value_name = "NAME", .help = std::move(help), .required = true};
}

// `join` and `leave` show it with its default and no words; `invite` says what it takes.
Arg relays_arg(std::string help = {}) {
  return {.id = "relays", .kind = ArgKind::Value, .long_name = "relays", .value_name = "RELAYS",
          .help = std::move(help), .default_value = "tovrin"};
}

Arg label_arg() {
  return {.id = "label", .kind = ArgKind::Value, .long_name = "label", .value_name = "LABEL",
          .help = "This computer's name in the group (default: its host name)"};
}

cmdline::Command group_sub(const char* name, const char* about) {
  cmdline::Command c(name);
  c.about = about;
  return c;
}

cmdline::Command create_build() {
  cmdline::Command c = group_sub("create", "Start a private group with this computer in it; you own it");
  c.arg(name_arg()).arg(label_arg());
  return c;
}

cmdline::Command invite_build() {
  cmdline::Command c = group_sub("invite",
                  "Let one more computer in: a six-digit code for a computer on this network (this waits while the "
                  "code is open), and a short single-use link for a computer anywhere, or with --spoken a code to "
                  "read out");
  c.arg(name_arg("The private group, as tovrin group lists it"))
      .arg({.id = "hours", .kind = ArgKind::Value, .long_name = "hours", .value_name = "HOURS",
            .help = "Hours the link stays good, 1 to 24", .default_value = "24", .check = whole_number_check(kMaxU64)})
      .arg({.id = "no_wait", .long_name = "no-wait", .help = "Show the code and the link, then return without waiting"})
      .arg({.id = "spoken", .long_name = "spoken",
            .help = "Instead of the link, a code to read out, \"47 river lantern\": one try, open 10 minutes. The two "
                    "computers meet at tovrin' server, which sees the number and their addresses, never the words",
            .conflicts = {"no_wait"}})
      .arg(relays_arg("Relays for reaching the other computer through NAT: \"tovrin\" (tovrin' and n0's), \"n0\" "
                      "(public) or \"off\""))
      .arg({.id = "friend", .kind = ArgKind::Value, .long_name = "friend", .value_name = "NAME",
            .help = "For a friend's computer, named for the friend; without it, the computer is one of yours"});
  return c;
}

cmdline::Command join_build() {
  cmdline::Command c = group_sub("join",
                  "Join a private group. With no link, find it on this network and type the code its owner's "
                  "computer shows; or give the link it made, or the spoken code read out to you: tovrin group join "
                  "47 river lantern. Then this computer measures itself, in about 30 s");
  c.arg({.id = "token", .kind = ArgKind::PositionalList, .value_name = "LINK"})
      .arg({.id = "code", .kind = ArgKind::Value, .long_name = "code", .value_name = "CODE",
            .help = "The six-digit code, instead of typing it"})
      .arg({.id = "group", .kind = ArgKind::Value, .long_name = "group", .value_name = "NAME",
            .help = "Which group, when several are open on this network", .conflicts = {"grove"}})
      .arg({.id = "grove", .kind = ArgKind::Value, .long_name = "grove", .value_name = "GROVE",
            .help = "The old spelling of --group", .hidden = true})
      .arg(label_arg())
      .arg(relays_arg());
  return c;
}

cmdline::Command two_names(const char* name, const char* about, bool hidden) {
  cmdline::Command c = group_sub(name, about);
  c.hidden = hidden;
  c.arg(name_arg()).arg({.id = "who", .kind = ArgKind::Positional, .value_name = "WHO", .required = true});
  return c;
}

cmdline::Command hours_build() {
  cmdline::Command c = group_sub("hours",
                  "Friends' hours: how much of each of your computers' time each friend may use, with what's left "
                  "today on this one. With a friend's name and --hour or --day, change theirs (on the computer "
                  "holding the group's key)");
  c.arg(name_arg("The private group"))
      .arg({.id = "friend", .kind = ArgKind::Positional, .value_name = "FRIEND",
            .help = "The friend, by the name `tovrin group invite --friend` gave them"})
      .arg({.id = "hour", .kind = ArgKind::Value, .long_name = "hour", .value_name = "TIME",
            .help = "A computer's time the friend may use an hour, such as 30m (15m by default), saving up to twice "
                    "that"})
      .arg({.id = "day", .kind = ArgKind::Value, .long_name = "day", .value_name = "TIME",
            .help = "A computer's time the friend may use a day, such as 6h (4h by default)"});
  return c;
}

constexpr std::array<std::string_view, 10> kGroupSubcommands = {"create",  "invite", "join",     "leave", "members",
                                                           "remove",  "kick",   "settings", "hours", "usage"};

}  // namespace

void group_command_build(cmdline::Command& c) {
  c.subcommand(create_build()).subcommand(invite_build()).subcommand(join_build());
  cmdline::Command leave = group_sub("leave", "Leave a private group this computer joined");
  leave.arg(name_arg()).arg(relays_arg());
  cmdline::Command members = group_sub("members", "List a private group's computers");
  members.arg(name_arg());
  c.subcommand(std::move(leave)).subcommand(std::move(members));
  c.subcommand(two_names("remove",
                         "Remove a computer from a private group you own (by name or endpoint id), and say whether "
                         "the removal reached the others",
                         false));
  c.subcommand(two_names("kick", "The old spelling of `remove`", true));
  cmdline::Command settings = group_sub("settings",
                         "A private group's settings: how long its list of members lasts before the computer holding "
                         "your key must renew it");
  settings.arg(name_arg()).arg({.id = "list_lasts", .kind = ArgKind::Value, .long_name = "list-lasts",
                                .value_name = "DAYS",
                                .help = "1d to 7d (3d by default): a computer removed while this one is offline may "
                                        "stay in that long"});
  c.subcommand(std::move(settings)).subcommand(hours_build());
  cmdline::Command usage = group_sub("usage",
                      "Give-and-take with each friend, in words: what their computers did for yours and yours for "
                      "theirs, lately. It only decides which friend goes next on your computers");
  usage.arg({.id = "name", .kind = ArgKind::Positional, .value_name = "NAME",
             .help = "Only the friends with a computer in this private group"});
  c.subcommand(std::move(usage));
}

bool group_subcommand_known(std::string_view word) {
  for (auto w : kGroupSubcommands)
    if (w == word) return true;
  return false;
}

Result<GroupCommand> group_command_read(const cmdline::Matches& s) {
  const std::string& w = s.command;
  if (w.empty()) return std::unexpected(subcommand_missing());
  auto name = [&] { return required_text(s, "name"); };
  if (w == "create") return GroupCommand{GroupCommand::Create{TOVRIN_TRY(name()), optional_text(s, "label")}};
  if (w == "invite") {
    GroupCommand::Invite i;
    i.name = TOVRIN_TRY(name());
    i.hours = TOVRIN_TRY(required_whole(s, "hours", kMaxU64));
    i.no_wait = s.flag("no_wait");
    i.spoken = s.flag("spoken");
    i.relays = TOVRIN_TRY(required_text(s, "relays"));
    i.friend_ = optional_text(s, "friend");
    return GroupCommand{i};
  }
  if (w == "join")
    return GroupCommand{GroupCommand::Join{s.values("token"), optional_text(s, "code"), optional_text(s, "group"),
                                           optional_text(s, "grove"), optional_text(s, "label"),
                                           TOVRIN_TRY(required_text(s, "relays"))}};
  if (w == "leave") return GroupCommand{GroupCommand::Leave{TOVRIN_TRY(name()), TOVRIN_TRY(required_text(s, "relays"))}};
  if (w == "members") return GroupCommand{GroupCommand::Members{TOVRIN_TRY(name())}};
  if (w == "remove") return GroupCommand{GroupCommand::Remove{TOVRIN_TRY(name()), TOVRIN_TRY(required_text(s, "who"))}};
  if (w == "kick") return GroupCommand{GroupCommand::Kick{TOVRIN_TRY(name()), TOVRIN_TRY(required_text(s, "who"))}};
  if (w == "settings") return GroupCommand{GroupCommand::Settings{TOVRIN_TRY(name()), optional_text(s, "list_lasts")}};
  if (w == "hours")
    return GroupCommand{GroupCommand::Hours{TOVRIN_TRY(name()), optional_text(s, "friend"), optional_text(s, "hour"),
                                            optional_text(s, "day")}};
  if (w == "usage") return GroupCommand{GroupCommand::Usage{optional_text(s, "name")}};
  return std::unexpected(subcommand_unknown(w));
}

Result<Record> group_read(const cmdline::Matches& m) {
  Group g;
  if (m.sub && group_subcommand_known(m.subcommand)) g.command = TOVRIN_TRY(group_command_read(*m.sub));
  return g;
}

}  // namespace tovrin::app
