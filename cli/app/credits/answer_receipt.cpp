// The answer's footer with its receipt verdict, and one entry's check from the
// credits view.
#include "cli/app/credits/answer_receipt.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/app/account/commands.hpp"
#include "cli/app/code/run_printer_words.hpp"
#include "cli/app/credits/commands.hpp"
#include "cli/app/talk/talk_settings.hpp"

namespace tovrin::app::credits {
namespace {

std::string underscores_as_spaces(std::string text) {
  std::replace(text.begin(), text.end(), '_', ' ');
  return text;
}

std::string read_line(const rings::Settlement& s) {
  std::string line = fmt::format("  {} read, {} written", digits_with_commas(s.prompt_tokens),
                                 digits_with_commas(s.completion_tokens));
  if (s.thinking_tokens != 0) line += fmt::format(", {} of them thinking", digits_with_commas(s.thinking_tokens));
  if (s.has_ledger_entry()) line += fmt::format(" · entry {}", s.settle_ledger_index);
  if (s.termination != "complete") line += " · ended: " + underscores_as_spaces(outside_line(s.termination));
  return line + "\n";
}

std::string verdict_line(const ReceiptVerdict& v, std::uint64_t entry) {
  switch (v.kind) {
    case ReceiptVerdict::Kind::signed_:
      return fmt::format("  signed by {}, and checked on this computer\n", witnesses_text(v.witnesses));
    case ReceiptVerdict::Kind::failed: return fmt::format("  (x_x) {}\n", v.text);
    case ReceiptVerdict::Kind::not_yet: break;
  }
  return fmt::format("  not yet signed by the witnesses; tovrin ledger verify {} checks it later\n", entry);
}

}  // namespace

std::string computer_kind_text(std::string_view kind) { return std::string(computer_kind_words(kind)); }

Task<ReceiptVerdict> receipt_verdict(ReceiptCheckInputs inputs, std::uint64_t entry, std::chrono::milliseconds budget) {
  std::optional<central::ReceiptKeep> keep;
  if (!inputs.summary.is_null()) keep = central::ReceiptKeep{inputs.home, inputs.summary};
  central::ReceiptOutcome outcome =
      co_await central::receipt_fetch_checked(std::move(keep), budget, *inputs.client, inputs.keys, entry);
  if (const auto* checked = std::get_if<central::ReceiptChecked>(&outcome))
    co_return ReceiptVerdict{ReceiptVerdict::Kind::signed_, checked->witnesses, {}};
  if (const auto* failed = std::get_if<central::ReceiptFailed>(&outcome))
    co_return ReceiptVerdict{ReceiptVerdict::Kind::failed, 0, outside_line(failed->text)};
  co_return ReceiptVerdict{};
}

Task<void> print_answer_receipt(AnsweredBy answer, AskedWhere where, std::optional<ReceiptCheckInputs> check,
                                bool terminal, std::function<void(const std::string&)> write) {
  if (answer.failure) write(fmt::format("  (x_x) {}\n", outside_line(*answer.failure)));
  if (where.kind == AskedWhere::Kind::group) {
    if (!answer.failure)
      write(fmt::format("  private group {} answered · free · tovrin saw nothing\n", outside_line(where.group)));
    co_return;
  }
  if (where.kind != AskedWhere::Kind::public_network || !answer.settlement) co_return;
  const rings::Settlement& s = *answer.settlement;
  const std::string who =
      answer.kind ? fmt::format("{} answered", computer_kind_text(*answer.kind)) : std::string("the answer");
  write(fmt::format("  {} · public network · {} credits, {} of them to the shared account\n", who,
                    format_micro_amount(s.charged), format_micro_amount(s.fee)));
  write(read_line(s));
  if (s.note) write(fmt::format("  {}\n", outside_line(*s.note)));
  if (!s.has_ledger_entry() || answer.skip_receipt) co_return;
  const std::uint64_t entry = s.settle_ledger_index;
  if (!terminal || !check) {
    write(fmt::format("  tovrin ledger verify {} checks it once the witnesses have signed it\n", entry));
    co_return;
  }
  ReceiptVerdict verdict = co_await receipt_verdict(std::move(*check), entry);
  write(verdict_line(verdict, entry));
}

namespace {
Task<void> background_check(ReceiptCheckInputs inputs, std::uint64_t entry, std::function<void(ReceiptVerdict)> send) {
  ReceiptVerdict verdict = co_await receipt_verdict(std::move(inputs), entry);
  if (verdict.kind != ReceiptVerdict::Kind::not_yet) send(std::move(verdict));
}
}  // namespace

void check_receipt_in_background(boost::asio::any_io_executor executor, ReceiptCheckInputs inputs, std::uint64_t entry,
                                 std::function<void(ReceiptVerdict)> send) {
  boost::asio::co_spawn(std::move(executor), background_check(std::move(inputs), entry, std::move(send)), boost::asio::detached);
}

std::string receipt_entry_error_words(std::uint64_t entry, const central::ReceiptMiss& miss) {
  const std::string n = digits_with_commas(entry);
  if (miss.status == 404 && miss.code == "not_final")
    return fmt::format("entry {} isn't signed by the witnesses yet: check again in a minute", n);
  if (miss.status == 403 && miss.code == "not_allowed")
    return fmt::format(
        "entry {} is the asker's, for an answer you hosted: only they read it in full. Your pay is in your own "
        "entries, the \"now yours to spend\" lines; v checks those",
        n);
  return fmt::format("entry {} couldn't be read: {}", n, miss.error.text());
}

Task<EntryCheck> receipt_entry_check(std::filesystem::path home, std::uint64_t entry) {
  auto opened = co_await account::server_client_open_public(home);
  if (!opened) co_return EntryCheck{std::string(account::kNotSetUpWords), true};
  const central::LogKeys keys = pinned_log_keys(opened->first);
  const std::string n = digits_with_commas(entry);
  auto receipt = co_await central::client_receipt_get(*opened->second, entry);
  if (!receipt) co_return EntryCheck{receipt_entry_error_words(entry, receipt.error()), false};
  auto proven = central::receipt_verify(keys, *receipt);
  if (!proven) co_return EntryCheck{fmt::format("entry {} did not check out: {}", n, proven.error().text()), true};
  if (proven->index != entry)
    co_return EntryCheck{fmt::format("the receipt for entry {} proves entry {} instead", n,
                                     digits_with_commas(proven->index)),
                         true};
  Status kept = co_await run_blocking([&] {
    // Sealing set up when it isn't yet; a key that can't be had is no failure
    // here, and nothing is said of it: the credits view is on the screen, and
    // the receipt is kept unsealed.
    history_seal_key_quietly(home);
    return central::receipt_keep(home, *receipt, *proven, json::Json(nullptr));
  });
  const std::string ending = kept ? "" : ", though it couldn't be kept here: " + kept.error().text();
  co_return EntryCheck{fmt::format("entry {} is signed by {}, checked here against the keys pinned at init{}", n,
                                   witnesses_text(central::witnesses_signed(keys, *receipt)), ending),
                       false};
}

}  // namespace tovrin::app::credits
