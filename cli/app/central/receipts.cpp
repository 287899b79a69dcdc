// Checking receipts and checkpoints against the pinned keys, and the receipt fetch.
#include "cli/app/central/receipts.hpp"

#include <fmt/format.h>

#include "base/encodings.hpp"
#include "cli/app/central/ledger_ops.hpp"

namespace tovrin::app::central {
namespace {

struct Verifiers {
  rings::NoteVerifier log;
  std::vector<rings::PinnedWitness> witnesses;
};

Result<Verifiers> verifiers_of(const LogKeys& keys) {
  Verifiers v;
  for (const auto& [name, key] : keys.rangers) v.witnesses.push_back({name, TOVRIN_TRY(key_from_hex(key))});
  const rings::Key32 log_key = TOVRIN_TRY(key_from_hex(keys.log_key));
  auto log = rings::log_note_verifier(keys.origin, log_key);
  if (!log) return fail(log.error().words());
  v.log = std::move(*log);
  return v;
}

// How many witnesses signed a checked receipt, or the threshold when that can't be told.
std::uint64_t witness_count(const LogKeys& keys, const std::string& checkpoint) {
  auto checked = ledger_checkpoint_verify(keys, checkpoint);
  return checked ? checked->cosigned_by.size() : keys.threshold;
}

}  // namespace

Result<rings::Key32> key_from_hex(std::string_view text) {
  auto bytes = hex_decode(text);
  if (!bytes || bytes->size() != 32) return fail("bad key hex");
  rings::Key32 key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  if (!rings::ed25519_key_valid(key)) return fail("not an Ed25519 public key");
  return key;
}

Result<rings::LedgerEntry> receipt_verify(const LogKeys& keys, const ReceiptView& receipt) {
  rings::ReceiptProof proof;
  auto entry = hex_decode(receipt.entry);
  if (!entry) return fail("bad entry hex");
  proof.entry = std::move(*entry);
  for (const auto& hash : receipt.proof) {
    auto bytes = hex_decode(hash);
    if (!bytes || bytes->size() != 32) return fail("bad proof hash");
    rings::Digest32 digest{};
    std::copy(bytes->begin(), bytes->end(), digest.begin());
    proof.proof.push_back(digest);
  }
  proof.log_index = receipt.log_index;
  proof.checkpoint = receipt.checkpoint;
  Verifiers v = TOVRIN_TRY(verifiers_of(keys));
  auto checked = rings::receipt_check_offline(proof, v.log, v.witnesses, keys.threshold);
  if (!checked)
    return std::unexpected(
        Error(checked.error().words()).context("the receipt does not verify against the pinned log and witness keys"));
  return std::move(*checked);
}

Result<CheckedCheckpoint> ledger_checkpoint_verify(const LogKeys& keys, std::string_view checkpoint) {
  Verifiers v = TOVRIN_TRY(verifiers_of(keys));
  auto opened = rings::log_checkpoint_open(checkpoint, v.log, v.witnesses);
  if (!opened)
    return std::unexpected(
        Error(opened.error().words()).context("the ledger's latest signatures don't check out against the pinned log key"));
  return CheckedCheckpoint{opened->checkpoint.tree_size, opened->cosigners};
}

std::uint64_t witnesses_signed(const LogKeys& keys, const ReceiptView& receipt) {
  return witness_count(keys, receipt.checkpoint);
}

namespace {

// One ask for the receipt as a value of its own, so that the deadline can race it.
Task<Result<std::expected<ReceiptView, ReceiptMiss>>> receipt_ask(const ServerClient& client, std::uint64_t entry) {
  co_return co_await client_receipt_get(client, entry);
}

}  // namespace

Task<ReceiptOutcome> receipt_fetch_checked(std::optional<ReceiptKeep> keep, std::chrono::milliseconds budget,
                                           const ServerClient& client, LogKeys keys, std::uint64_t entry) {
  const auto deadline = std::chrono::steady_clock::now() + budget;
  std::optional<ReceiptView> receipt;
  while (!receipt) {
    // An ask that is still on its way when the budget ends is given up: the
    // budget bounds the whole wait, not only the pauses between asks.
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) co_return ReceiptNotYet{};
    auto asked = co_await with_timeout(receipt_ask(client, entry), left);
    if (!asked) co_return ReceiptNotYet{};
    auto got = std::move(*asked);
    if (got) {
      receipt = std::move(*got);
      break;
    }
    if (std::chrono::steady_clock::now() + std::chrono::seconds(1) > deadline) co_return ReceiptNotYet{};
    co_await sleep_for(std::chrono::seconds(1));
  }
  auto proven = receipt_verify(keys, *receipt);
  if (!proven) co_return ReceiptFailed{fmt::format("entry {}: {}", entry, proven.error().text())};
  if (proven->index != entry)
    co_return ReceiptFailed{fmt::format("the receipt for entry {} proves entry {} instead", entry, proven->index)};
  if (keep) {
    Status kept = co_await run_blocking([&] { return receipt_keep(keep->home, *receipt, *proven, keep->job); });
    if (!kept)
      co_return ReceiptFailed{fmt::format("entry {} checked, but its receipt wasn't kept: {}", entry, kept.error().text())};
  }
  co_return ReceiptChecked{entry, receipt->ring, witnesses_signed(keys, *receipt)};
}

}  // namespace tovrin::app::central
