// Signed notes, checkpoints, cosignatures and inclusion proofs, checked offline.
#include "network/rings-core/checkpoint.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <set>

#include "base/encodings.hpp"

namespace tovrin::rings {
namespace {

constexpr std::size_t kMaxSignatures = 100;
constexpr std::string_view kSigPrefix = "\xE2\x80\x94 ";  // an em dash and a space

struct NoteSig {
  std::string name;
  std::uint32_t id = 0;
  Bytes sig;
  std::string line;
};

NoteError note_error(NoteError::Kind k, std::string name = {}, std::uint32_t id = 0) {
  return NoteError{k, std::move(name), id};
}

LogError log_note(NoteError e) {
  LogError l;
  l.kind = 4;
  l.note = std::move(e);
  return l;
}

bool text_allowed(std::string_view msg) {
  if (!valid_utf8(msg)) return false;
  for (unsigned char c : msg)
    if (c < 0x20 && c != '\n') return false;
  return true;
}

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::expected<NoteSig, NoteError> parse_sig_line(std::string_view line) {
  if (!line.starts_with(kSigPrefix)) return std::unexpected(note_error(NoteError::Kind::malformed_note));
  line.remove_prefix(kSigPrefix.size());
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return std::unexpected(note_error(NoteError::Kind::malformed_note));
  NoteSig s;
  s.name = std::string(line.substr(0, space));
  const std::string_view b64 = line.substr(space + 1);
  auto raw = base64_decode(b64, Base64::Standard);
  if (!raw || !note_key_name_valid(s.name) || b64.empty() || raw->size() < 5)
    return std::unexpected(note_error(NoteError::Kind::malformed_note));
  s.id = be32(raw->data());
  s.sig.assign(raw->begin() + 4, raw->end());
  s.line = std::string(line);
  return s;
}

bool verify_with(const NoteVerifier& v, std::string_view body, const Bytes& sig) {
  if (!v.cosignature) {
    if (sig.size() != 64) return false;
    Sig64 s{};
    std::copy(sig.begin(), sig.end(), s.begin());
    return ed25519_verify(v.key, s, as_bytes(body));
  }
  if (sig.size() != 72) return false;
  std::uint64_t t = 0;
  for (int i = 0; i < 8; ++i) t = (t << 8) | sig[static_cast<std::size_t>(i)];
  const std::string message = fmt::format("cosignature/v1\ntime {}\n{}", t, body);
  Sig64 s{};
  std::copy(sig.begin() + 8, sig.end(), s.begin());
  return ed25519_verify(v.key, s, as_bytes(message));
}

// Opens a signed note: the ids of the verifiers whose signatures verified, and the body.
std::expected<std::vector<std::uint32_t>, NoteError> note_open(std::string_view msg,
                                                               const std::vector<NoteVerifier>& known,
                                                               std::string_view& body) {
  if (!text_allowed(msg)) return std::unexpected(note_error(NoteError::Kind::malformed_note));
  const auto split = msg.rfind("\n\n");
  if (split == std::string_view::npos) return std::unexpected(note_error(NoteError::Kind::malformed_note));
  body = msg.substr(0, split + 1);
  std::string_view sigs = msg.substr(split + 2);
  if (sigs.empty() || sigs.back() != '\n') return std::unexpected(note_error(NoteError::Kind::malformed_note));

  std::vector<std::uint32_t> verified;
  std::set<std::pair<std::string, std::uint32_t>> seen;
  std::size_t count = 0;
  while (!sigs.empty()) {
    const auto nl = sigs.find('\n');
    const std::string_view line = sigs.substr(0, nl);
    sigs.remove_prefix(nl + 1);
    auto s = parse_sig_line(line);
    if (!s) return std::unexpected(s.error());
    if (++count > kMaxSignatures) return std::unexpected(note_error(NoteError::Kind::malformed_note));
    const NoteVerifier* match = nullptr;
    std::size_t matches = 0;
    for (const auto& v : known)
      if (v.name == s->name && v.id == s->id) {
        match = &v;
        ++matches;
      }
    if (matches == 0) continue;  // a key we do not know is set aside
    // Two pinned keys under one name and id (a witness listed twice among them)
    // can't tell whose line this is.
    if (matches > 1) return std::unexpected(note_error(NoteError::Kind::ambiguous_key, s->name, s->id));
    // Every line of a known key must verify, a repeated one too; the key counts once.
    if (!verify_with(*match, body, s->sig))
      return std::unexpected(note_error(NoteError::Kind::invalid_signature, s->name, s->id));
    if (!seen.insert({s->name, s->id}).second) continue;
    verified.push_back(s->id);
  }
  if (verified.empty()) return std::unexpected(note_error(NoteError::Kind::no_verifiable_signatures));
  return verified;
}

bool canonical_u64(std::string_view s, std::uint64_t& out) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

Digest32 node_hash(const Digest32& left, const Digest32& right) {
  static constexpr std::uint8_t kNode[1] = {1};
  return sha256(bytes_join({ByteView(kNode), ByteView(left), ByteView(right)}));
}

}  // namespace

std::string NoteError::words() const {
  switch (kind) {
    case Kind::malformed_note: return "malformed note";
    case Kind::invalid_signer: return "invalid signer";
    case Kind::invalid_key_name: return "invalid key name";
    case Kind::invalid_signature: return fmt::format("invalid signature for key {}+{:08x}", name, id);
    case Kind::unknown_key: return fmt::format("unknown key {}+{:08x}", name, id);
    case Kind::ambiguous_key: return fmt::format("ambiguous key {}+{:08x}", name, id);
    case Kind::unknown_signature_type: return "unknown signature type";
    case Kind::name_or_id_mismatch: return "verifier name or id doesn't match signature";
    case Kind::no_verifiable_signatures: return "note has no verifiable signatures";
    case Kind::malformed_timestamp: return "malformed timestamp";
    case Kind::malformed_verifier_key: return "malformed verifier key";
    case Kind::unknown_verifier_algorithm: return "unknown verifier algorithm";
    case Kind::invalid_verifier_id: return "invalid verifier ID";
  }
  return "malformed note";
}

std::string LogError::words() const {
  switch (kind) {
    case 0: return "a log already exists in this directory";
    case 1: return fmt::format("record exceeds {} bytes", count);
    case 2: return "io: " + text;
    case 3: return "tlog: " + text;
    case 4: return "note: " + note.words();
    case 5: return "checkpoint: " + text;
    case 6: return fmt::format("record {} does not match the authenticated tree", count);
    case 7: return "malformed entry bundle " + text;
    case 8: return "malformed checkpoint text";
    case 9: return "checkpoint is not signed by the log";
    case 10: return fmt::format("only {} of the required {} ranger cosignatures", count, threshold);
    case 11: return "recovered records do not reproduce the published checkpoint";
    default: return "malformed checkpoint text";
  }
}

std::string RingsError::words() const {
  switch (kind) {
    case 0: return "rejected: " + reject.words();
    case 1: return "log: " + log.words();
    case 2: return "io: " + text;
    case 3: return "private store is corrupt: " + text;
    case 4: return "no cosigned checkpoint covers this entry yet";
    default: return "receipt does not verify";
  }
}

bool note_key_name_valid(std::string_view name) {
  if (name.empty() || !valid_utf8(name) || name.find('+') != std::string_view::npos) return false;
  std::size_t pos = 0;
  while (pos < name.size()) {
    const unsigned char c = static_cast<unsigned char>(name[pos]);
    // White space as Go's unicode.IsSpace: ASCII space and controls, U+0085, U+00A0 and the Zs/Zl/Zp set.
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return false;
    if (name.substr(pos).starts_with("\xC2\x85") || name.substr(pos).starts_with("\xC2\xA0") ||
        name.substr(pos).starts_with("\xE1\x9A\x80") || name.substr(pos).starts_with("\xE3\x80\x80") ||
        name.substr(pos).starts_with("\xE2\x80\xAF") || name.substr(pos).starts_with("\xE2\x81\x9F"))
      return false;
    if (c == 0xE2 && pos + 2 < name.size() && static_cast<unsigned char>(name[pos + 1]) == 0x80) {
      const unsigned char d = static_cast<unsigned char>(name[pos + 2]);
      if (d <= 0x8A || d == 0xA8 || d == 0xA9) return false;
    }
    ++pos;
  }
  return true;
}

std::uint32_t note_key_id(std::string_view name, std::uint8_t type, const Key32& key) {
  const std::uint8_t sep[2] = {'\n', type};
  const Digest32 d = sha256(bytes_join({as_bytes(name), ByteView(sep), ByteView(key)}));
  return be32(d.data());
}

std::expected<NoteVerifier, LogError> log_note_verifier(std::string_view origin, const Key32& log_key) {
  // A log's key name is at most 255 bytes besides the signed-note rules.
  if (origin.size() > 255 || !note_key_name_valid(origin))
    return std::unexpected(log_note(note_error(NoteError::Kind::invalid_key_name)));
  return NoteVerifier{std::string(origin), note_key_id(origin, 0x01, log_key), log_key, false};
}

std::optional<LogCheckpoint> checkpoint_body_parse(std::string_view body) {
  if (body.empty() || body.back() != '\n') return std::nullopt;
  std::vector<std::string_view> lines;
  std::string_view rest = body.substr(0, body.size() - 1);
  while (true) {
    const auto nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (lines.size() < 3 || lines[0].empty()) return std::nullopt;
  LogCheckpoint c;
  c.origin = std::string(lines[0]);
  if (!canonical_u64(lines[1], c.tree_size)) return std::nullopt;
  auto root = base64_decode(lines[2], Base64::Standard);
  if (!root || root->size() != 32) return std::nullopt;
  std::copy(root->begin(), root->end(), c.root_hash.begin());
  for (std::size_t i = 3; i < lines.size(); ++i) {
    if (lines[i].empty()) return std::nullopt;
    if (i > 3) c.extensions += '\n';
    c.extensions += lines[i];
  }
  return c;
}

std::expected<CosignedCheckpoint, LogError> log_checkpoint_open(std::string_view text, const NoteVerifier& log,
                                                                const std::vector<PinnedWitness>& witnesses) {
  std::vector<NoteVerifier> known{log};
  std::vector<std::pair<std::string, std::uint32_t>> pinned;
  for (const auto& w : witnesses) {
    if (!note_key_name_valid(w.name)) return std::unexpected(log_note(note_error(NoteError::Kind::invalid_key_name)));
    const std::uint32_t id = note_key_id(w.name, 0x04, w.key);
    known.push_back(NoteVerifier{w.name, id, w.key, true});
    pinned.emplace_back(w.name, id);
  }
  std::string_view body;
  auto verified = note_open(text, known, body);
  if (!verified) return std::unexpected(log_note(verified.error()));
  const auto has = [&](std::uint32_t id) { return std::find(verified->begin(), verified->end(), id) != verified->end(); };
  if (!has(log.id)) return std::unexpected(LogError{9, {}, 0, 0});
  CosignedCheckpoint out;
  // Every pinned witness whose key signed, in the pinned order: two keys pinned
  // under one name count as two witnesses when both signed.
  for (const auto& [name, id] : pinned)
    if (has(id)) out.cosigners.push_back(name);
  auto parsed = checkpoint_body_parse(body);
  // The log's key is named by its origin: a body naming another log is not its checkpoint.
  if (!parsed || parsed->origin != log.name) return std::unexpected(LogError{8, {}, 0, 0});
  out.checkpoint = std::move(*parsed);
  return out;
}

std::expected<CosignedCheckpoint, LogError> log_checkpoint_check(std::string_view text, const NoteVerifier& log,
                                                                 const std::vector<PinnedWitness>& witnesses,
                                                                 std::uint64_t threshold) {
  auto opened = log_checkpoint_open(text, log, witnesses);
  if (!opened) return opened;
  if (opened->cosigners.size() < threshold) return std::unexpected(LogError{10, {}, opened->cosigners.size(), threshold});
  return opened;
}

bool inclusion_proof_check(const std::vector<Digest32>& proof, std::uint64_t index, const Digest32& leaf,
                           std::uint64_t tree_size, const Digest32& root) {
  if (tree_size == 0 || index >= tree_size) return false;
  // RFC 9162 section 2.1.3.2, the iterative form of the audit-path walk.
  std::uint64_t fn = index, sn = tree_size - 1;
  Digest32 r = leaf;
  for (const auto& p : proof) {
    if (sn == 0) return false;
    if ((fn & 1) || fn == sn) {
      r = node_hash(p, r);
      while (!(fn & 1) && fn != 0) {
        fn >>= 1;
        sn >>= 1;
      }
    } else {
      r = node_hash(r, p);
    }
    fn >>= 1;
    sn >>= 1;
  }
  return sn == 0 && r == root;
}

std::expected<LedgerEntry, RingsError> receipt_check_offline(const ReceiptProof& receipt, const NoteVerifier& log,
                                                             const std::vector<PinnedWitness>& witnesses,
                                                             std::uint64_t threshold) {
  auto cp = log_checkpoint_check(receipt.checkpoint, log, witnesses, threshold);
  if (!cp) {
    RingsError e;
    e.kind = 1;
    e.log = cp.error();
    return std::unexpected(std::move(e));
  }
  auto entry = ledger_entry_read_strict(receipt.entry);
  if (!entry) return std::unexpected(RingsError{0, entry.error(), {}, {}});
  auto record = log_record_of_entry(receipt.entry);
  if (!record) return std::unexpected(RingsError{0, record.error(), {}, {}});
  const Digest32 leaf = record_hash(log_record_bytes(*record));
  const auto& c = cp->checkpoint;
  if (!inclusion_proof_check(receipt.proof, receipt.log_index, leaf, c.tree_size, c.root_hash))
    return std::unexpected(RingsError{5, {}, {}, {}});
  return std::move(*entry);
}

}  // namespace tovrin::rings
