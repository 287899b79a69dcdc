// The question options (TalkArgs, GroveChoice, Limits) and the ask, chat and serve commands.
#include "cli/app/commands/commands.hpp"
#include "cli/app/commands/root.hpp"

namespace tovrin::app {
namespace {

using cmdline::Arg;
using cmdline::ArgKind;

cmdline::ValueCheck credits_check() {
  return [](std::string_view v) -> std::optional<std::string> {
    if (auto n = parse_credits_amount(v); !n) return n.error();
    return std::nullopt;
  };
}

cmdline::ValueCheck think_check() {
  return [](std::string_view v) -> std::optional<std::string> {
    if (auto n = parse_think_level(v); !n) return n.error();
    return std::nullopt;
  };
}

cmdline::ValueCheck old_think_check() {
  return [](std::string_view v) -> std::optional<std::string> {
    if (auto n = parse_old_think_word(v); !n) return n.error();
    return std::nullopt;
  };
}

Result<double> read_budget(const cmdline::Matches& m) {
  auto text = m.value("budget");
  if (!text) return std::unexpected(missing_argument("budget"));
  auto amount = parse_credits_amount(*text);
  if (!amount) return std::unexpected(missing_argument("budget"));
  return *amount;
}

}  // namespace

void grove_choice_build(cmdline::Command& c) {
  c.arg({.id = "grove", .kind = ArgKind::Value, .long_name = "group", .value_name = "NAME",
         .help = "Use this private group: jobs go straight to its computers, free", .conflicts = {"old_grove"}})
      .arg({.id = "old_grove", .kind = ArgKind::Value, .long_name = "grove", .value_name = "OLD_GROVE",
            .help = "The old spelling of --group", .hidden = true})
      .arg({.id = "forest", .long_name = "public",
            .help = "Use the public network, even when a private group is your default",
            .conflicts = {"grove", "old_grove"}})
      .arg({.id = "old_forest", .long_name = "forest", .help = "The old spelling of --public", .hidden = true,
            .conflicts = {"grove", "old_grove"}})
      .arg({.id = "relays", .kind = ArgKind::Value, .long_name = "grove-relays", .value_name = "RELAYS",
            .help = "Relays for reaching a private group's computers: \"tovrin\" (tovrin' and n0's), \"n0\" "
                    "(public) or \"off\"",
            .default_value = "tovrin", .hidden = true});
}

Result<GroveChoice> grove_choice_read(const cmdline::Matches& m) {
  GroveChoice g;
  g.grove = optional_text(m, "grove");
  g.old_grove = optional_text(m, "old_grove");
  g.forest = m.flag("forest");
  g.old_forest = m.flag("old_forest");
  g.relays = TOVRIN_TRY(required_text(m, "relays"));
  return g;
}

void talk_args_build(cmdline::Command& c) {
  c.heading("How a question is asked");
  c.arg({.id = "model", .kind = ArgKind::Value, .long_name = "model", .value_name = "MODEL",
         .help = "The model to ask, as tovrin models lists it (default: your default model, else the first the "
                 "network serves)"})
      .arg({.id = "budget", .kind = ArgKind::Value, .long_name = "budget", .value_name = "CREDITS",
            .help = "Most credits a question may cost", .default_value = "5", .check = credits_check()})
      .arg({.id = "think", .kind = ArgKind::Value, .long_name = "think", .value_name = "LEVEL",
            .help = "How long a reasoning model thinks first: low, medium or high (default: low)",
            .conflicts = {"thinking"}, .check = think_check()})
      .arg({.id = "thinking", .kind = ArgKind::Value, .long_name = "thinking", .value_name = "THINKING",
            .help = "The old spelling of --think, with its old words", .hidden = true, .check = old_think_check()})
      .arg({.id = "no_scrub", .long_name = "no-scrub", .help = "Send text without scrubbing (not recommended)"});
  c.heading("Send jobs to a private group's computers instead of the public network");
  grove_choice_build(c);
  c.heading("");  // what each command adds stands apart
}

Result<TalkArgs> talk_args_read(const cmdline::Matches& m) {
  TalkArgs t;
  t.model = optional_text(m, "model");
  t.budget = TOVRIN_TRY(read_budget(m));
  if (auto v = optional_text(m, "think")) {
    auto level = parse_think_level(*v);
    if (!level) return std::unexpected(missing_argument("think"));
    t.think = *level;
  }
  if (auto v = optional_text(m, "thinking")) {
    auto old = parse_old_think_word(*v);
    if (!old) return std::unexpected(missing_argument("thinking"));
    t.thinking = *old;
  }
  t.no_scrub = m.flag("no_scrub");
  t.choice = TOVRIN_TRY(grove_choice_read(m));
  return t;
}

void limits_build(cmdline::Command& c) {
  c.arg({.id = "budget", .kind = ArgKind::Value, .long_name = "budget", .value_name = "CREDITS",
         .help = "Most credits a request may cost on the tovrin network; for tovrin code, the whole task. Your own "
                 "computers and your provider's key aren't counted in credits",
         .default_value = "5", .check = credits_check()})
      .arg({.id = "daily_cap", .kind = ArgKind::Value, .long_name = "daily-limit", .value_name = "CREDITS",
            .help = "Most credits a day on the tovrin network, through this proxy or for tovrin code",
            .default_value = "50", .conflicts = {"old_daily_cap"}, .check = decimal_check()})
      .arg({.id = "old_daily_cap", .kind = ArgKind::Value, .long_name = "daily-cap", .value_name = "OLD_DAILY_CAP",
            .help = "The old spelling of --daily-limit", .hidden = true, .check = decimal_check()})
      .arg({.id = "no_scrub", .long_name = "no-scrub", .help = "Forward text without scrubbing (not recommended)"});
}

Result<Limits> limits_read(const cmdline::Matches& m) {
  Limits l;
  l.budget = TOVRIN_TRY(read_budget(m));
  l.daily_cap = TOVRIN_TRY(required_decimal(m, "daily_cap"));
  l.old_daily_cap = TOVRIN_TRY(optional_decimal(m, "old_daily_cap"));
  l.no_scrub = m.flag("no_scrub");
  return l;
}

void ask_build(cmdline::Command& c) {
  talk_args_build(c);
  c.arg({.id = "prompt", .kind = ArgKind::PositionalList, .value_name = "QUESTION",
         .help = "The question, in quotes or not: tovrin ask \"Why is the sky blue?\"", .required = true,
         .trailing = true});
}

Result<Record> ask_read(const cmdline::Matches& m) {
  Ask a;
  a.talk = TOVRIN_TRY(talk_args_read(m));
  a.prompt = m.values("prompt");
  if (a.prompt.empty()) return std::unexpected(missing_argument("prompt"));
  return a;
}

void chat_build(cmdline::Command& c) {
  talk_args_build(c);
  c.arg({.id = "resume", .kind = ArgKind::OptionalValue, .long_name = "continue", .value_name = "N",
         .help = "Go on with a kept conversation: the latest, or the one `tovrin history` numbers N",
         .missing_value = "0", .check = whole_number_check(kMaxU64)});
}

Result<Record> chat_read(const cmdline::Matches& m) {
  Chat c;
  c.talk = TOVRIN_TRY(talk_args_read(m));
  c.resume = TOVRIN_TRY(optional_whole(m, "resume", kMaxU64));
  return c;
}

void serve_build(cmdline::Command& c) {
  c.arg({.id = "port", .kind = ArgKind::Value, .long_name = "port", .value_name = "PORT", .default_value = "9663",
         .check = whole_number_check(kMaxU16)});
  limits_build(c);
  grove_choice_build(c);
}

Result<Record> serve_read(const cmdline::Matches& m) {
  Serve s;
  s.port = uint16_t(TOVRIN_TRY(required_whole(m, "port", kMaxU16)));
  s.limits = TOVRIN_TRY(limits_read(m));
  s.choice = TOVRIN_TRY(grove_choice_read(m));
  return s;
}

}  // namespace tovrin::app
