// The credits and ledger commands; their old spellings seeds and rings share the builders.
#include "cli/app/commands/commands.hpp"

namespace tovrin::app {
namespace {

using cmdline::ArgKind;

Result<Credits::Give> give_read(const cmdline::Matches& m) {
  return Credits::Give{TOVRIN_TRY(required_decimal(m, "amount")), TOVRIN_TRY(required_text(m, "to"))};
}

Result<Credits::Statement> statement_read(const cmdline::Matches& m) {
  return Credits::Statement{TOVRIN_TRY(required_text(m, "period")), optional_text(m, "out")};
}

}  // namespace

void credits_build(cmdline::Command& c) {
  cmdline::Command give("give");
  give.about =
      "Give earned credits to the shared account, which pays for allowances and, later, for students' credits. "
      "Credits can't be sent to a person";
  give.arg({.id = "amount", .kind = ArgKind::Positional, .value_name = "AMOUNT", .help = "How many credits",
            .required = true, .check = decimal_check()})
      .arg({.id = "to", .kind = ArgKind::Value, .long_name = "to", .value_name = "TO",
            .help = "Where: only `shared`, the shared account", .required = true});
  cmdline::Command statement("statement");
  statement.about = "Every entry of a month (2026-09) or a year (2026), as a CSV file for your records";
  statement.arg({.id = "period", .kind = ArgKind::Positional, .value_name = "PERIOD", .required = true})
      .arg({.id = "out", .kind = ArgKind::Value, .long_name = "out", .value_name = "OUT",
            .help = "The file to write (default: tovrin-credits-PERIOD.csv here)", .non_utf8_ok = true});
  c.subcommand(std::move(give)).subcommand(std::move(statement));
}

Result<Credits::CreditsAction> credits_action_read(const cmdline::Matches& sub) {
  const std::string& w = sub.command;
  if (w.empty()) return std::unexpected(subcommand_missing());
  if (w == "give") return Credits::CreditsAction{TOVRIN_TRY(give_read(sub))};
  if (w == "statement") return Credits::CreditsAction{TOVRIN_TRY(statement_read(sub))};
  return std::unexpected(subcommand_unknown(w));
}

Result<Record> credits_read(const cmdline::Matches& m) {
  Credits c;
  if (m.sub && (m.subcommand == "give" || m.subcommand == "statement")) c.action = TOVRIN_TRY(credits_action_read(*m.sub));
  return c;
}

void ledger_build(cmdline::Command& c) {
  cmdline::Command balance("balance");
  balance.about = "Spendable, starting, earned and reserved credits";
  cmdline::Command verify("verify");
  verify.about = "Check a ledger entry's receipt offline against the pinned log and witness keys";
  verify.arg({.id = "ledger_index", .kind = ArgKind::Positional, .value_name = "ENTRY", .required = true,
              .check = whole_number_check(kMaxU64)});
  c.subcommand(std::move(balance)).subcommand(std::move(verify));
}

Result<Ledger::LedgerAction> ledger_action_read(const cmdline::Matches& sub) {
  const std::string& w = sub.command;
  if (w.empty()) return std::unexpected(subcommand_missing());
  if (w == "balance") return Ledger::LedgerAction{Ledger::Balance{}};
  if (w == "verify") return Ledger::LedgerAction{Ledger::Verify{TOVRIN_TRY(required_whole(sub, "ledger_index", kMaxU64))}};
  return std::unexpected(subcommand_unknown(w));
}

Result<Record> ledger_read(const cmdline::Matches& m) {
  Ledger l;
  if (m.sub && (m.subcommand == "balance" || m.subcommand == "verify")) l.action = TOVRIN_TRY(ledger_action_read(*m.sub));
  return l;
}

}  // namespace tovrin::app
