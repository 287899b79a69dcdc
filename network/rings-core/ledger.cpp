// Ledger operations, entries and log records: Borsh layouts, strict reads and signing.
#include "network/rings-core/ledger.hpp"

#include <array>

#include "base/encodings.hpp"

namespace tovrin::rings {
namespace {

constexpr std::array<std::string_view, 34> kRejectWords = {
    "command bytes do not decode",
    "command bytes are not the canonical encoding",
    "duplicate command (same H(cmd) already applied)",
    "entry time went backwards",
    "missing or invalid signature from {}",
    "unexpected extra signature",
    "unknown account",
    "account already exists",
    "bad nonce: expected {}, got {}",
    "insufficient funds",
    "amount must be positive",
    "arithmetic overflow",
    "unknown hold",
    "hold id already used",
    "hold is closed",
    "hold has expired",
    "hold has not expired and was not released by the gateway",
    "invalid hold expiry",
    "settlement window already settled",
    "invalid settlement legs",
    "requester cannot be paid as a host on their own job",
    "unknown campaign",
    "campaign already exists",
    "campaign cap exhausted",
    "unknown lot",
    "lot already exists",
    "lot does not belong to this host",
    "lot is not yet due",
    "lot already vested; slashing is only possible before vest_at",
    "replayed entry does not match the logged entry",
    "that key may not spend for this account",
    "that key's time to spend for this account is over",
    "that would take this key past its daily limit",
    "a delegation needs a label of at most 32 characters, a later expiry, and a key other than the root",
};

void write_sig(BorshWriter& w, const OpSignature& s) {
  w.fixed(s.key);
  w.fixed(s.signature);
}
bool read_sig(BorshReader& r, OpSignature& s) { return r.fixed(s.key) && r.fixed(s.signature); }
void write_id(BorshWriter& w, const Id16& id) { w.fixed(id); }
bool read_id(BorshReader& r, Id16& id) { return r.fixed(id); }

struct OpWriter {
  BorshWriter& w;
  void operator()(const OpOpen& o) { w.fixed(o.key); }
  void operator()(const OpCampaign& o) { w.fixed(o.id); w.u64(o.a); w.u64(o.b); }
  void operator()(const OpGrant& o) { w.fixed(o.id1); w.fixed(o.id2); w.u64(o.amount); w.fixed(o.id3); }
  void operator()(const OpHold& o) {
    w.fixed(o.account); w.u64(o.nonce); w.fixed(o.hold); w.u64(o.max); w.u64(o.expires_at_ms);
  }
  void operator()(const OpSettle& o) {
    w.fixed(o.id); w.u32(o.n); w.u64(o.charged);
    w.list(o.legs, [](BorshWriter& lw, const SettleLeg& l) { lw.fixed(l.account); lw.u32(l.n); lw.boolean(l.flag); });
    w.boolean(o.flag); w.fixed(o.digest);
  }
  void operator()(const OpRelease& o) { w.fixed(o.id); }
  void operator()(const OpVest& o) { w.fixed(o.id1); w.fixed(o.id2); }
  void operator()(const OpSlash& o) {
    w.fixed(o.id); w.list(o.first, write_id); w.list(o.second, write_id); w.fixed(o.digest);
  }
  void operator()(const OpExpire& o) { w.fixed(o.id1); w.fixed(o.id2); }
  void operator()(const OpDonate& o) { w.fixed(o.account); w.u64(o.nonce); w.u64(o.amount); }
  void operator()(const OpDelegate& o) {
    w.fixed(o.account); w.u64(o.nonce); w.fixed(o.key); w.text(o.label); w.u64(o.daily_cap); w.u64(o.expires_at_ms);
  }
  void operator()(const OpRevoke& o) { w.fixed(o.account); w.u64(o.nonce); w.fixed(o.key); }
};

struct OpReader {
  BorshReader& r;
  bool operator()(OpOpen& o) { return r.fixed(o.key); }
  bool operator()(OpCampaign& o) { return r.fixed(o.id) && r.u64(o.a) && r.u64(o.b); }
  bool operator()(OpGrant& o) { return r.fixed(o.id1) && r.fixed(o.id2) && r.u64(o.amount) && r.fixed(o.id3); }
  bool operator()(OpHold& o) {
    return r.fixed(o.account) && r.u64(o.nonce) && r.fixed(o.hold) && r.u64(o.max) && r.u64(o.expires_at_ms);
  }
  bool operator()(OpSettle& o) {
    return r.fixed(o.id) && r.u32(o.n) && r.u64(o.charged) &&
           r.list(o.legs, 21, [](BorshReader& lr, SettleLeg& l) { return lr.fixed(l.account) && lr.u32(l.n) && lr.boolean(l.flag); }) &&
           r.boolean(o.flag) && r.fixed(o.digest);
  }
  bool operator()(OpRelease& o) { return r.fixed(o.id); }
  bool operator()(OpVest& o) { return r.fixed(o.id1) && r.fixed(o.id2); }
  bool operator()(OpSlash& o) {
    return r.fixed(o.id) && r.list(o.first, 16, read_id) && r.list(o.second, 16, read_id) && r.fixed(o.digest);
  }
  bool operator()(OpExpire& o) { return r.fixed(o.id1) && r.fixed(o.id2); }
  bool operator()(OpDonate& o) { return r.fixed(o.account) && r.u64(o.nonce) && r.u64(o.amount); }
  bool operator()(OpDelegate& o) {
    return r.fixed(o.account) && r.u64(o.nonce) && r.fixed(o.key) && r.text(o.label) && r.u64(o.daily_cap) &&
           r.u64(o.expires_at_ms);
  }
  bool operator()(OpRevoke& o) { return r.fixed(o.account) && r.u64(o.nonce) && r.fixed(o.key); }
};

template <std::size_t I = 0>
LedgerOp op_of_tag(std::uint8_t tag) {
  if constexpr (I + 1 < std::variant_size_v<LedgerOp>) {
    if (tag == I) return LedgerOp(std::in_place_index<I>);
    return op_of_tag<I + 1>(tag);
  } else {
    return LedgerOp(std::in_place_index<I>);
  }
}

void write_posting(BorshWriter& w, const EntryPosting& p) {
  w.u8(p.party.tag);
  if (p.party.tag <= 2) w.fixed(p.party.id);
  w.u8(p.bucket);
  w.option(p.reference, write_id);
  w.u64(p.amount);
}

bool read_posting(BorshReader& r, EntryPosting& p) {
  if (!r.tag(p.party.tag, 5)) return false;
  if (p.party.tag <= 2 && !r.fixed(p.party.id)) return false;
  return r.tag(p.bucket, 6) && r.option(p.reference, read_id) && r.u64(p.amount);
}

// The strict rule shared by both records: read all, re-encode, compare.
template <class T, class ReadAll, class Write>
std::expected<T, Reject> read_strict(ByteView bytes, ReadAll read_all, Write write) {
  auto v = read_all(bytes);
  if (!v) return std::unexpected(Reject{Reject::kDoesNotDecode});
  Bytes again;
  again.reserve(bytes.size());
  write(*v, again);
  if (!std::equal(again.begin(), again.end(), bytes.begin(), bytes.end()))
    return std::unexpected(Reject{Reject::kNotCanonical});
  return std::move(*v);
}

}  // namespace

std::string_view ledger_kind_word(std::uint8_t tag) {
  static constexpr std::array<std::string_view, 12> words = {
      "open", "campaign", "grant", "hold", "settle", "release",
      "vest", "slash", "expire", "donate", "delegate", "revoke"};
  return tag < words.size() ? words[tag] : std::string_view{};
}

std::string Reject::words() const {
  if (kind >= kRejectWords.size()) return "unknown rejection";
  if (kind == kMissingSignature) return "missing or invalid signature from " + who;
  if (kind == kBadNonce)
    return "bad nonce: expected " + std::to_string(expected) + ", got " + std::to_string(got);
  return std::string(kRejectWords[kind]);
}

void ledger_op_write(const LedgerOp& op, Bytes& out) {
  BorshWriter w(out);
  w.u8(ledger_op_tag(op));
  std::visit(OpWriter{w}, op);
}

Bytes ledger_op_bytes(const LedgerOp& op) {
  Bytes b = new_buffer();
  ledger_op_write(op, b);
  return b;
}

bool ledger_op_read(BorshReader& r, LedgerOp& op) {
  std::uint8_t tag = 0;
  if (!r.tag(tag, 12)) return false;
  op = op_of_tag(tag);
  return std::visit(OpReader{r}, op);
}

std::expected<LedgerOp, std::string> ledger_op_read_all(ByteView bytes) {
  BorshReader r(bytes);
  LedgerOp op;
  if (!ledger_op_read(r, op) || !r.finish()) return std::unexpected(r.error());
  return op;
}

std::expected<LedgerOp, Reject> ledger_op_read_strict(ByteView bytes) {
  return read_strict<LedgerOp>(bytes, ledger_op_read_all, ledger_op_write);
}

void ledger_entry_write(const LedgerEntry& e, Bytes& out) {
  BorshWriter w(out);
  w.u8(e.version);
  w.u64(e.index);
  w.u64(e.time_ms);
  w.bytes(e.op);
  w.list(e.signatures, write_sig);
  w.list(e.marks, [](BorshWriter& mw, const EntryMark& m) { mw.fixed(m.id); mw.u64(m.n); mw.fixed(m.digest); });
  w.list(e.postings, write_posting);
}

Bytes ledger_entry_bytes(const LedgerEntry& e) {
  Bytes b = new_buffer();
  ledger_entry_write(e, b);
  return b;
}

bool ledger_entry_read(BorshReader& r, LedgerEntry& e) {
  return r.u8(e.version) && r.u64(e.index) && r.u64(e.time_ms) && r.bytes(e.op) &&
         r.list(e.signatures, 96, read_sig) &&
         r.list(e.marks, 56, [](BorshReader& mr, EntryMark& m) { return mr.fixed(m.id) && mr.u64(m.n) && mr.fixed(m.digest); }) &&
         r.list(e.postings, 11, read_posting);
}

std::expected<LedgerEntry, std::string> ledger_entry_read_all(ByteView bytes) {
  BorshReader r(bytes);
  LedgerEntry e;
  if (!ledger_entry_read(r, e) || !r.finish()) return std::unexpected(r.error());
  return e;
}

std::expected<LedgerEntry, Reject> ledger_entry_read_strict(ByteView bytes) {
  return read_strict<LedgerEntry>(bytes, ledger_entry_read_all, ledger_entry_write);
}

void signed_op_write(const SignedOp& s, Bytes& out) {
  BorshWriter w(out);
  w.bytes(s.op);
  w.list(s.signatures, write_sig);
}

bool signed_op_read(BorshReader& r, SignedOp& s) { return r.bytes(s.op) && r.list(s.signatures, 96, read_sig); }

Bytes log_record_bytes(const LogRecord& rec) {
  Bytes out = new_buffer();
  BorshWriter w(out);
  w.u8(static_cast<std::uint8_t>(rec.index()));
  if (const auto* k = std::get_if<LogRecordKeeper>(&rec)) {
    w.fixed(k->d1); w.fixed(k->d2); w.fixed(k->d3); w.fixed(k->d4);
    w.u32(k->n); w.u64(k->a); w.u64(k->b); w.u64(k->c);
  } else if (const auto* c = std::get_if<LogRecordCheck>(&rec)) {
    w.u64(c->a); w.u64(c->b); w.u64(c->c); w.fixed(c->digest);
  } else if (const auto* e = std::get_if<LogRecordEntry>(&rec)) {
    w.bytes(e->entry);
  } else {
    w.fixed(std::get<LogRecordDigest>(rec).digest);
  }
  return out;
}

std::expected<LogRecord, Reject> log_record_of_entry(ByteView entry_bytes) {
  auto entry = ledger_entry_read_strict(entry_bytes);
  if (!entry) return std::unexpected(entry.error());
  auto op = ledger_op_read_strict(entry->op);
  if (!op) return std::unexpected(op.error());
  if (std::holds_alternative<OpCampaign>(*op))
    return LogRecord(LogRecordEntry{Bytes(entry_bytes.begin(), entry_bytes.end())});
  return LogRecord(LogRecordDigest{sha256(entry_bytes)});
}

Digest32 record_hash(ByteView record_bytes) {
  static constexpr std::uint8_t kLeaf[1] = {0};
  return sha256(bytes_join({ByteView(kLeaf), record_bytes}));
}

Bytes ledger_op_message(std::string_view kind_word, ByteView op_bytes) {
  static constexpr std::uint8_t kZero[1] = {0};
  return bytes_join({as_bytes("tovrin/rings/v1/"), as_bytes(kind_word), ByteView(kZero), op_bytes});
}

SignedOp sign_ledger_op(const LedgerOp& op, const KeyPair& key) {
  SignedOp s;
  s.op = ledger_op_bytes(op);
  const Bytes message = ledger_op_message(ledger_kind_word(ledger_op_tag(op)), s.op);
  s.signatures.push_back(OpSignature{key.public_key(), key.sign(message)});
  return s;
}

std::string ledger_op_text(const SignedOp& s) {
  Bytes out = new_buffer();
  signed_op_write(s, out);
  return base64_encode(std::span<const std::uint8_t>(out), Base64::UrlSafeUnpadded);
}

}  // namespace tovrin::rings
