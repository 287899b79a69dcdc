// Each top-level command's builder (adds its arguments to a command) and reader
// (fills its record from what the parser found), and the value checks they share.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "cli/app/cmdline/cmdline.hpp"
#include "cli/app/commands/records.hpp"

namespace tovrin::app {

// ---- value checks, each giving the value or the refusal's reason ----

/// Decimal digits with an optional leading "+", at most `max`.
std::expected<uint64_t, std::string> parse_whole_number(std::string_view text, uint64_t max);
/// A decimal floating-point number as typed (sign, exponent, inf and nan included).
std::expected<double, std::string> parse_decimal(std::string_view text);
/// The check of --engine-variant: trimmed, ASCII-lowered, then one of the engine words.
std::expected<EngineChoice, std::string> engine_choice_parse(std::string_view text);

/// Parser checks built on the readers above.
cmdline::ValueCheck whole_number_check(uint64_t max);
cmdline::ValueCheck decimal_check();

/// "the following required argument was not provided: {id}".
Error missing_argument(std::string_view id);
/// A reader's helpers: the value of `id` (given or default), or the missing-argument error.
Result<std::string> required_text(const cmdline::Matches& m, std::string_view id);
std::optional<std::string> optional_text(const cmdline::Matches& m, std::string_view id);
Result<uint64_t> required_whole(const cmdline::Matches& m, std::string_view id, uint64_t max);
Result<std::optional<uint64_t>> optional_whole(const cmdline::Matches& m, std::string_view id, uint64_t max);
Result<double> required_decimal(const cmdline::Matches& m, std::string_view id);
Result<std::optional<double>> optional_decimal(const cmdline::Matches& m, std::string_view id);

inline constexpr uint64_t kMaxU16 = 65535;
inline constexpr uint64_t kMaxU32 = 4294967295ULL;
inline constexpr uint64_t kMaxU64 = UINT64_MAX;

// ---- option sets shared by several commands ----

void talk_args_build(cmdline::Command& c);
Result<TalkArgs> talk_args_read(const cmdline::Matches& m);
void grove_choice_build(cmdline::Command& c);
Result<GroveChoice> grove_choice_read(const cmdline::Matches& m);
void limits_build(cmdline::Command& c);
Result<Limits> limits_read(const cmdline::Matches& m);

// ---- the commands: builders add to the command the root made, readers fill the record ----

void ask_build(cmdline::Command& c);
Result<Record> ask_read(const cmdline::Matches& m);
void chat_build(cmdline::Command& c);
Result<Record> chat_read(const cmdline::Matches& m);
void serve_build(cmdline::Command& c);
Result<Record> serve_read(const cmdline::Matches& m);

void code_build(cmdline::Command& c);
Result<Code> code_read(const cmdline::Matches& m);

void grow_args_build(cmdline::Command& c);
Result<GrowArgs> grow_args_read(const cmdline::Matches& m);

void init_build(cmdline::Command& c);
Result<Record> init_read(const cmdline::Matches& m);
void update_build(cmdline::Command& c);
Result<Record> update_read(const cmdline::Matches& m);
void uninstall_build(cmdline::Command& c);
Result<Record> uninstall_read(const cmdline::Matches& m);
void web_build(cmdline::Command& c);
Result<Record> web_read(const cmdline::Matches& m);

void history_build(cmdline::Command& c);
Result<Record> history_read(const cmdline::Matches& m);
void tree_build(cmdline::Command& c);
Result<Record> tree_read(const cmdline::Matches& m);
void forget_build(cmdline::Command& c);
Result<Record> forget_read(const cmdline::Matches& m);
void pause_build(cmdline::Command& c);
Result<Record> pause_read(const cmdline::Matches& m);
void config_build(cmdline::Command& c);
Result<Record> config_read(const cmdline::Matches& m);
void help_build(cmdline::Command& c);
Result<Record> help_read(const cmdline::Matches& m);

void credits_build(cmdline::Command& c);
/// The sub-command's record from its own matches: give or statement; none, or
/// another name, is the parser's missing or unknown sub-command error.
Result<Credits::CreditsAction> credits_action_read(const cmdline::Matches& sub);
Result<Record> credits_read(const cmdline::Matches& m);
void ledger_build(cmdline::Command& c);
/// Likewise for balance and verify.
Result<Ledger::LedgerAction> ledger_action_read(const cmdline::Matches& sub);
Result<Record> ledger_read(const cmdline::Matches& m);

void group_command_build(cmdline::Command& c);
bool group_subcommand_known(std::string_view word);
Result<GroupCommand> group_command_read(const cmdline::Matches& sub);
Result<Record> group_read(const cmdline::Matches& m);

void mcp_command_build(cmdline::Command& c);
Result<McpCommand> mcp_command_read(const cmdline::Matches& m);

void account_command_build(cmdline::Command& c);
Result<AccountCommand> account_command_read(const cmdline::Matches& sub);
Result<Record> account_read(const cmdline::Matches& m);

/// Errors of a sub-command reader called without a sub-command, or with an unknown one.
Error subcommand_missing();
Error subcommand_unknown(std::string_view word);

}  // namespace tovrin::app
