// `tovrin ledger`: the ledger's latest checkpoint checked here against the keys
// pinned at init, with its supply; `tovrin ledger verify ENTRY`: one entry's
// receipt checked here, and a settlement's receipt kept.
#include <cstdio>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/app/terminal/terminal.hpp"
#include "cli/app/account/commands.hpp"
#include "cli/app/central/ledger_ops.hpp"
#include "cli/app/credits/commands.hpp"
#include "cli/app/talk/talk_settings.hpp"

namespace tovrin::app::credits {
namespace {

namespace asio = boost::asio;
using central::ServerClient;
using Opened = account::PublicAccount;

json::Json supply_view_to_json(const central::SupplyView& s) {
  return json::Json{{"balanced", s.balanced}, {"commons", s.commons}, {"escrowed", s.escrowed},
                    {"issued", s.issued},     {"ledger_size", s.ledger_size}, {"pending", s.pending}};
}

std::string supply_lines(const central::SupplyView& s) {
  return fmt::format(
      "Credits issued: {}.\nIn the shared account: {}.\nReserved for answers still running: {}.\nPending for hosts: {}.\n"
      "{} entries on the ledger; {}.\n",
      format_micro_amount(s.issued), format_micro_amount(s.commons), format_micro_amount(s.escrowed),
      format_micro_amount(s.pending), digits_with_commas(s.ledger_size),
      s.balanced ? "the books balance: every credit is accounted for"
                 : "the books don't balance, which should never happen: please report it");
}

Task<Status> ledger_view(std::filesystem::path home, bool json) {
  auto opened = co_await account::server_client_open_public(std::move(home));
  if (!opened) co_return std::unexpected(std::move(opened).error());
  const central::LogKeys keys = pinned_log_keys(opened->first);
  auto rings = co_await central::client_rings(*opened->second);
  if (!rings) co_return std::unexpected(std::move(rings).error());
  std::optional<central::CheckedCheckpoint> checked;
  if (rings->ring != 0) {
    auto verified = central::ledger_checkpoint_verify(keys, rings->checkpoint);
    if (!verified) co_return std::unexpected(std::move(verified).error());
    checked = std::move(*verified);
    for (auto& name : checked->cosigned_by) name = outside_line(name);
  }
  if (json) {
    json::Json report{{"ring", rings->ring}, {"threshold", keys.threshold}, {"supply", supply_view_to_json(rings->supply)}};
    report["log_size"] = checked ? json::Json(checked->tree_size) : json::Json(nullptr);
    report["cosigners"] = checked ? json::Json(checked->cosigned_by) : json::Json(nullptr);
    write_stdout(json::dump_compact(report) + "\n");
    co_return Status{};
  }
  std::string text;
  if (checked) {
    const auto n = checked->cosigned_by.size();
    text = fmt::format("◎ The first {} entries of the public log are signed by {}.\n", digits_with_commas(checked->tree_size),
                       witnesses_text(n));
    text += fmt::format("Signed by {}: {} of the {} this computer needs, {}, checked here against the keys pinned at init.\n",
                        names_text(checked->cosigned_by), n, keys.threshold,
                        n < keys.threshold ? "not enough yet" : "enough");
  } else {
    text = "Nothing is signed yet: the ledger's entries wait for the witnesses.\n";
  }
  write_stdout(text + supply_lines(rings->supply));
  co_return Status{};
}

// The words of an entry's kind, hold shown as "reserve" in text.
std::string kind_word(std::uint8_t tag, bool json) {
  if (tag == 3 && !json) return "reserve";
  return std::string(rings::ledger_kind_word(tag));
}

struct Verified {
  std::uint64_t log_index = 0;
  std::uint64_t ring = 0;
  rings::LedgerOp op;
  bool kept = false;
};

Task<Result<Verified>> verify_entry(std::filesystem::path home, const Opened& opened, std::uint64_t entry) {
  auto receipt = co_await central::client_receipt_get(*opened.second, entry);
  if (!receipt) co_return std::unexpected(std::move(receipt.error().error));
  auto proven = central::receipt_verify(pinned_log_keys(opened.first), *receipt);
  if (!proven) co_return std::unexpected(std::move(proven).error());
  if (proven->index != entry)
    co_return fail(fmt::format("the receipt for entry {} proves entry {} instead", digits_with_commas(entry),
                               digits_with_commas(proven->index)));
  auto op = rings::ledger_op_read_strict(proven->op);
  if (!op) co_return fail("rejected: " + op.error().words());
  Verified v{receipt->log_index, receipt->ring, std::move(*op), false};
  if (std::holds_alternative<rings::OpSettle>(v.op)) {
    Status kept = co_await run_blocking(
        [&] { return central::receipt_keep(home, *receipt, *proven, json::Json(nullptr)); });
    v.kept = kept.has_value();
  }
  co_return v;
}

Task<Status> ledger_verify(std::filesystem::path home, std::uint64_t entry, bool json) {
  auto opened = co_await account::server_client_open_public(home);
  if (!opened) co_return std::unexpected(std::move(opened).error());
  co_await run_blocking([&] { history_seal_key(home); });
  auto v = co_await verify_entry(home, *opened, entry);
  if (!v) co_return std::unexpected(std::move(v).error());
  const central::LogKeys keys = pinned_log_keys(opened->first);
  const std::uint8_t tag = rings::ledger_op_tag(v->op);
  if (json) {
    json::Json report{{"entry", entry},
                      {"kind", kind_word(tag, true)},
                      {"log_position", v->log_index},
                      {"log", keys.origin},
                      {"rangers_required", keys.threshold},
                      {"rangers_pinned", keys.rangers.size()},
                      {"checked_here", true},
                      {"kept", v->kept}};
    report["ring"] = v->ring != 0 ? json::Json(v->ring) : json::Json(nullptr);
    write_stdout(json::dump_compact(report) + "\n");
    co_return Status{};
  }
  std::string text = fmt::format("entry {} ({}) is on the ledger{}, at log position {}.\n", digits_with_commas(entry),
                                 kind_word(tag, false), v->ring != 0 ? ", signed by the witnesses" : "",
                                 digits_with_commas(v->log_index));
  text += fmt::format("Checked on this computer: signed by {} and by at least {} of the {} witnesses, against the keys "
                      "pinned at init.\n",
                      outside_line(keys.origin), keys.threshold, keys.rangers.size());
  if (const auto* hold = std::get_if<rings::OpHold>(&v->op))
    text += fmt::format("Up to {} credits reserved.\n", format_micro_amount(hold->max));
  if (const auto* settle = std::get_if<rings::OpSettle>(&v->op))
    text += fmt::format("Settled {} credits: the 15% fee to the shared account, the rest pending for the host.\n",
                        format_micro_amount(settle->charged));
  if (v->kept) text += "Kept here with your other receipts: tovrin history --receipts lists them.\n";
  write_stdout(text);
  co_return Status{};
}

}  // namespace

central::LogKeys pinned_log_keys(const Config& config) {
  central::LogKeys keys{config.log_keys.origin, config.log_keys.log_key, {}, config.log_keys.threshold};
  for (const auto& r : config.log_keys.rangers) keys.rangers.emplace_back(r.name, r.key);
  return keys;
}

std::string witnesses_text(std::uint64_t count) { return count_words(count, "witness", "witnesses"); }

std::string names_text(const std::vector<std::string>& names) {
  if (names.empty()) return "no witness";
  return join_words(names);
}

Task<Status> ledger_command(std::filesystem::path home, Ledger ledger, bool json) {
  if (ledger.action)
    if (const auto* verify = std::get_if<Ledger::Verify>(&*ledger.action)) {
      Status done = co_await ledger_verify(std::move(home), verify->ledger_index, json);
      co_return done;
    }
  Status done = co_await ledger_view(std::move(home), json);
  co_return done;
}

}  // namespace tovrin::app::credits
