// The ledger's operations, entries and log records in Borsh, their strict
// reading, the record hash of the log's Merkle tree, and signing an operation.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "network/rings-core/borsh.hpp"
#include "network/rings-core/crypto.hpp"

namespace tovrin::rings {

// ---- operations (one tag byte, then the kind's fields) ----

struct OpOpen { Key32 key{}; };
struct OpCampaign { Id16 id{}; std::uint64_t a = 0; std::uint64_t b = 0; };
struct OpGrant { Id16 id1{}; Id16 id2{}; std::uint64_t amount = 0; Id16 id3{}; };
struct OpHold { Id16 account{}; std::uint64_t nonce = 0; Id16 hold{}; std::uint64_t max = 0; std::uint64_t expires_at_ms = 0; };
struct SettleLeg { Id16 account{}; std::uint32_t n = 0; bool flag = false; };
struct OpSettle { Id16 id{}; std::uint32_t n = 0; std::uint64_t charged = 0; std::vector<SettleLeg> legs; bool flag = false; Digest32 digest{}; };
struct OpRelease { Id16 id{}; };
struct OpVest { Id16 id1{}; Id16 id2{}; };
struct OpSlash { Id16 id{}; std::vector<Id16> first; std::vector<Id16> second; Digest32 digest{}; };
struct OpExpire { Id16 id1{}; Id16 id2{}; };
struct OpDonate { Id16 account{}; std::uint64_t nonce = 0; std::uint64_t amount = 0; };
struct OpDelegate { Id16 account{}; std::uint64_t nonce = 0; Key32 key{}; std::string label; std::uint64_t daily_cap = 0; std::uint64_t expires_at_ms = 0; };
struct OpRevoke { Id16 account{}; std::uint64_t nonce = 0; Key32 key{}; };

/// A ledger operation; the variant's index is its tag (0 open ... 11 revoke).
using LedgerOp = std::variant<OpOpen, OpCampaign, OpGrant, OpHold, OpSettle, OpRelease, OpVest,
                              OpSlash, OpExpire, OpDonate, OpDelegate, OpRevoke>;

/// The kind word of a tag ("open" ... "revoke"); empty for a tag above 11.
std::string_view ledger_kind_word(std::uint8_t tag);
inline std::uint8_t ledger_op_tag(const LedgerOp& op) { return static_cast<std::uint8_t>(op.index()); }

/// One signature of an operation: the signer's key, then the signature.
struct OpSignature { Key32 key{}; Sig64 signature{}; };

/// A ledger operation as it travels: its bytes as signed, and the signatures.
struct SignedOp {
  Bytes op;
  std::vector<OpSignature> signatures;
};

// ---- entries ----

struct EntryMark { Id16 id{}; std::uint64_t n = 0; Digest32 digest{}; };
/// Tags 0 to 2 carry an id, 3 and 4 nothing.
struct PostingParty { std::uint8_t tag = 0; Id16 id{}; };
struct EntryPosting {
  PostingParty party;
  std::uint8_t bucket = 0;
  std::optional<Id16> reference;
  std::uint64_t amount = 0;
};

struct LedgerEntry {
  std::uint8_t version = 0;
  std::uint64_t index = 0;
  std::uint64_t time_ms = 0;
  Bytes op;
  std::vector<OpSignature> signatures;
  std::vector<EntryMark> marks;
  std::vector<EntryPosting> postings;
};

// ---- log records ----

struct LogRecordKeeper { Digest32 d1{}, d2{}, d3{}, d4{}; std::uint32_t n = 0; std::uint64_t a = 0, b = 0, c = 0; };
struct LogRecordCheck { std::uint64_t a = 0, b = 0, c = 0; Digest32 digest{}; };
struct LogRecordEntry { Bytes entry; };
struct LogRecordDigest { Digest32 digest{}; };
/// A record of the ledger's transparency log; the index is its tag.
using LogRecord = std::variant<LogRecordKeeper, LogRecordCheck, LogRecordEntry, LogRecordDigest>;

// ---- the ledger's refusals ----

/// The ledger's reasons for refusing a command (its numbers are its kinds).
struct Reject {
  enum Kind : std::uint8_t {
    kDoesNotDecode = 0,
    kNotCanonical = 1,
    kMissingSignature = 4,
    kBadNonce = 8,
  };
  std::uint8_t kind = 0;  // 0 to 33
  std::string who;        // kind 4
  std::uint64_t expected = 0, got = 0;  // kind 8
  /// The ledger's words for this refusal.
  std::string words() const;
};

// ---- writing and reading ----

void ledger_op_write(const LedgerOp& op, Bytes& out);
Bytes ledger_op_bytes(const LedgerOp& op);
/// Reads one operation from the front; false on a decode failure.
bool ledger_op_read(BorshReader& r, LedgerOp& op);
/// Reads one operation that must use every byte; the decoder's words on failure.
std::expected<LedgerOp, std::string> ledger_op_read_all(ByteView bytes);
/// The strict read: decodes (every byte used) and re-encodes identically.
std::expected<LedgerOp, Reject> ledger_op_read_strict(ByteView bytes);

void ledger_entry_write(const LedgerEntry& e, Bytes& out);
Bytes ledger_entry_bytes(const LedgerEntry& e);
bool ledger_entry_read(BorshReader& r, LedgerEntry& e);
std::expected<LedgerEntry, std::string> ledger_entry_read_all(ByteView bytes);
std::expected<LedgerEntry, Reject> ledger_entry_read_strict(ByteView bytes);

void signed_op_write(const SignedOp& s, Bytes& out);
bool signed_op_read(BorshReader& r, SignedOp& s);

Bytes log_record_bytes(const LogRecord& rec);
/// The log record of an entry's bytes: kind 2 holding the whole entry for a
/// campaign, kind 3 holding its SHA-256 otherwise. Both the entry and its
/// operation are read strictly first.
std::expected<LogRecord, Reject> log_record_of_entry(ByteView entry_bytes);
/// The RFC 6962 leaf hash: SHA-256 of a zero byte and the record's bytes.
Digest32 record_hash(ByteView record_bytes);

// ---- signing ----

/// "tovrin/rings/v1/", the kind word, one zero byte, then the operation bytes.
Bytes ledger_op_message(std::string_view kind_word, ByteView op_bytes);
/// Signs an operation: its bytes, and one signature (the pair's public key,
/// then the Ed25519 signature of ledger_op_message). Pure and deterministic.
SignedOp sign_ledger_op(const LedgerOp& op, const KeyPair& key);
/// URL-safe base64 without padding of the SignedOp's Borsh bytes.
std::string ledger_op_text(const SignedOp& s);

}  // namespace tovrin::rings
