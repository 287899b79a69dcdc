// The offline receipt check: C2SP signed notes with Ed25519 note keys, tlog
// checkpoints, cosignature/v1 witnesses and RFC 6962 inclusion proofs.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "network/rings-core/ledger.hpp"

namespace tovrin::rings {

/// A signed-note failure; `words()` gives the note library's words.
struct NoteError {
  enum class Kind {
    malformed_note, invalid_signer, invalid_key_name, invalid_signature, unknown_key, ambiguous_key,
    unknown_signature_type, name_or_id_mismatch, no_verifiable_signatures, malformed_timestamp,
    malformed_verifier_key, unknown_verifier_algorithm, invalid_verifier_id,
  };
  Kind kind = Kind::malformed_note;
  std::string name;      // for the key-naming kinds
  std::uint32_t id = 0;  // for the key-naming kinds
  std::string words() const;
};

/// The transparency log's error. The receipt checks raise kinds 4, 8, 9 and 10; the others are the
/// log keeper's (0 already exists, 1 record too long, 2 io, 3 tiled log, 5 checkpoint, 6 record
/// mismatch, 7 malformed bundle, 11 recovery), kept so a keeper's error reads in the same words.
struct LogError {
  std::uint8_t kind = 8;
  NoteError note;                 // kind 4
  std::uint64_t count = 0, threshold = 0;  // kind 10; count is the limit of kind 1 and the index of kind 6
  std::string text;               // kinds 2, 3, 5 and 7
  std::string words() const;
};

/// The longest record the log takes, in bytes.
inline constexpr std::uint64_t kLogRecordLimit = 65535;

/// The error of the receipt checks, with its words.
struct RingsError {
  std::uint8_t kind = 5;  // 0 rejected, 1 log, 2 io, 3 private store, 4 not covered, 5 does not verify
  Reject reject;          // kind 0
  LogError log;           // kind 1
  std::string text;       // kinds 2 and 3
  std::string words() const;
};

/// A note verifier: name, key id and key; `cosignature` for a witness.
struct NoteVerifier {
  std::string name;
  std::uint32_t id = 0;
  Key32 key{};
  bool cosignature = false;
};

struct PinnedWitness {
  std::string name;
  Key32 key{};
};

struct LogCheckpoint {
  std::string origin;
  std::uint64_t tree_size = 0;
  Digest32 root_hash{};
  std::string extensions;  // the lines after the root hash joined by "\n"
};

struct CosignedCheckpoint {
  LogCheckpoint checkpoint;
  std::vector<std::string> cosigners;  // pinned order, each at most once
};

struct ReceiptProof {
  Bytes entry;
  std::uint64_t log_index = 0;
  std::vector<Digest32> proof;
  std::string checkpoint;
};

/// Whether `name` may name a note key (non-empty UTF-8, no white space, no '+').
bool note_key_name_valid(std::string_view name);
/// The key id: the first four bytes (big-endian) of SHA-256(name, "\n", type, key).
std::uint32_t note_key_id(std::string_view name, std::uint8_t type, const Key32& key);

/// The log's verifier, named by its origin.
std::expected<NoteVerifier, LogError> log_note_verifier(std::string_view origin, const Key32& log_key);
std::expected<CosignedCheckpoint, LogError> log_checkpoint_open(std::string_view text, const NoteVerifier& log,
                                                                const std::vector<PinnedWitness>& witnesses);
std::expected<CosignedCheckpoint, LogError> log_checkpoint_check(std::string_view text, const NoteVerifier& log,
                                                                 const std::vector<PinnedWitness>& witnesses,
                                                                 std::uint64_t threshold);
/// The RFC 6962 audit-path check of record hash `leaf` at `index`.
bool inclusion_proof_check(const std::vector<Digest32>& proof, std::uint64_t index, const Digest32& leaf,
                           std::uint64_t tree_size, const Digest32& root);
/// Checks a receipt against the pinned log and witnesses; the proven entry on success.
std::expected<LedgerEntry, RingsError> receipt_check_offline(const ReceiptProof& receipt, const NoteVerifier& log,
                                                             const std::vector<PinnedWitness>& witnesses,
                                                             std::uint64_t threshold);

/// Parses a checkpoint body (C2SP tlog-checkpoint); nothing when malformed.
std::optional<LogCheckpoint> checkpoint_body_parse(std::string_view body);

}  // namespace tovrin::rings
