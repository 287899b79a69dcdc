// Receipts of ledger entries: checking them and the ledger's checkpoints against
// the log and witness keys pinned at init, fetching a paid answer's receipt
// within a budget, and the receipts file (receipts.jsonl) that keeps checked ones.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "cli/app/central/client.hpp"
#include "cli/app/central/views.hpp"
#include "network/rings-core/checkpoint.hpp"

namespace tovrin::app::central {

/// A 32-byte Ed25519 public key from hexadecimal (either case): "bad key hex"
/// unless it decodes to 32 bytes, and an error for a key that is no curve point. Pure.
Result<rings::Key32> key_from_hex(std::string_view text);

/// Checks a whole receipt: the log's signature on its checkpoint, at least the
/// threshold of pinned witnesses' cosignatures, and the entry's inclusion. The
/// proven entry on success. Pure.
Result<rings::LedgerEntry> receipt_verify(const LogKeys& keys, const ReceiptView& receipt);

/// A checkpoint checked without the threshold: its size and who cosigned it.
struct CheckedCheckpoint {
  std::uint64_t tree_size = 0;
  std::vector<std::string> cosigned_by;
};
/// Checks a checkpoint's text against the pinned keys. Pure.
Result<CheckedCheckpoint> ledger_checkpoint_verify(const LogKeys& keys, std::string_view checkpoint);

/// The number of pinned witnesses that cosigned the receipt's checkpoint; the
/// threshold when the checkpoint does not check out. Pure.
std::uint64_t witnesses_signed(const LogKeys& keys, const ReceiptView& receipt);

/// What one receipt fetch came to.
struct ReceiptChecked {
  std::uint64_t entry = 0;
  std::uint64_t ring = 0;
  std::uint64_t witnesses = 0;
};
struct ReceiptNotYet {};
struct ReceiptFailed {
  std::string text;
};
using ReceiptOutcome = std::variant<ReceiptChecked, ReceiptNotYet, ReceiptFailed>;

/// Where and with what a checked receipt is kept.
struct ReceiptKeep {
  std::filesystem::path home;
  json::Json job;  // the job's summary, or null
};

/// Asks for the entry's receipt at once and then once a second until one comes
/// or `budget` runs out (not_yet; an ask still on its way then is given up); checks it, makes sure it proves `entry`, keeps
/// it when `keep` is given, and counts its witnesses. Never fails. Runs on the
/// caller's executor; the keeping write goes to the blocking pool.
Task<ReceiptOutcome> receipt_fetch_checked(std::optional<ReceiptKeep> keep, std::chrono::milliseconds budget,
                                           const ServerClient& client, LogKeys keys, std::uint64_t entry);

// ---- receipts.jsonl ----

/// Appends the line of a checked receipt to `home`/receipts.jsonl (0600, sealed
/// when the process has a sealing key) in one write; only settle entries are
/// kept, others succeed writing nothing. Blocking.
Status receipt_keep(const std::filesystem::path& home, const ReceiptView& receipt, const rings::LedgerEntry& entry,
                    const json::Json& job);
/// The kept lines, one per entry (a later line with a job replaces one without),
/// largest entry first. Unreadable lines and a missing file give nothing. Blocking.
std::vector<json::Json> receipts_read(const std::filesystem::path& home);
/// The file's lines holding anything besides white space; 0 when unreadable. Blocking.
std::uint64_t receipts_count(const std::filesystem::path& home);

/// The receipt as the kept line and the export hold it: its five keys. Pure.
json::Json receipt_view_json(const ReceiptView& receipt);

}  // namespace tovrin::app::central
