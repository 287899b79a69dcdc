// Roster bodies, signing messages, text forms and strict reads.
#include "network/rings-core/roster.hpp"

#include "base/text.hpp"

namespace tovrin::rings {
namespace {

// Room for at most this many members before they actually arrive.
constexpr std::size_t kMemberReserve = 36;

void member_v1_write(BorshWriter& w, const RosterMemberV1& m) {
  w.fixed(m.node); w.text(m.label); w.text(m.addr); w.u64(m.at_ms);
}
void member_v2_write(BorshWriter& w, const RosterMember& m) {
  w.fixed(m.node); w.text(m.label); w.text(m.addr); w.u64(m.at_ms);
  w.option(m.friend_name, [](BorshWriter& ww, const std::string& f) { ww.text(f); });
}

template <class F>
bool members_read(BorshReader& r, std::vector<RosterMember>& out, F read_one) {
  std::uint32_t n = 0;
  if (!r.u32(n)) return false;
  out.clear();
  out.reserve(std::min<std::size_t>(n, kMemberReserve));
  for (std::uint32_t i = 0; i < n; ++i) {
    RosterMember m;
    if (!read_one(r, m)) return false;
    out.push_back(std::move(m));
  }
  return true;
}

bool member_v1_read(BorshReader& r, RosterMember& m) {
  return r.fixed(m.node) && r.text(m.label) && r.text(m.addr) && r.u64(m.at_ms);
}
bool member_v2_read(BorshReader& r, RosterMember& m) {
  return member_v1_read(r, m) && r.option(m.friend_name, [](BorshReader& rr, std::string& f) { return rr.text(f); });
}

bool hours_read(BorshReader& r, std::vector<RosterHours>& out) {
  return r.list(out, 12, [](BorshReader& rr, RosterHours& h) {
    return rr.text(h.label) && rr.u32(h.hour_seconds) && rr.u32(h.day_seconds);
  });
}

Bytes body_bytes(const Roster& r, bool v1) {
  Bytes out = new_buffer();
  BorshWriter w(out);
  if (v1) roster_body_v1_write(w, r);
  else roster_body_v2_write(w, r);
  return out;
}

}  // namespace

std::vector<RosterMemberV1> roster_members_v1(const std::vector<RosterMember>& members) {
  std::vector<RosterMemberV1> out;
  out.reserve(members.size());
  for (const RosterMember& m : members) out.push_back(RosterMemberV1{m.node, m.label, m.addr, m.at_ms});
  return out;
}

std::vector<RosterMember> roster_members_v2(const std::vector<RosterMember>& members) { return members; }

void roster_body_v1_write(BorshWriter& w, const Roster& r) {
  w.fixed(r.group_id); w.text(r.name); w.fixed(r.owner_key); w.u64(r.serial);
  w.list(roster_members_v1(r.members), member_v1_write);
  w.u64(r.issued_ms);
}

void roster_body_v2_write(BorshWriter& w, const Roster& r) {
  w.fixed(r.group_id); w.text(r.name); w.fixed(r.owner_key); w.fixed(r.owner_node); w.u64(r.serial);
  w.list(roster_members_v2(r.members), member_v2_write);
  w.u64(r.issued_ms); w.u64(r.lifetime_ms); w.u64(r.expires_ms);
}

void roster_hours_entry_write(BorshWriter& w, const RosterHours& h) {
  w.text(h.label); w.u32(h.hour_seconds); w.u32(h.day_seconds);
}

void roster_v2_hours_signed_write(BorshWriter& w, const Roster& r) {
  roster_body_v2_write(w, r);
  w.list(r.hours, roster_hours_entry_write);
  w.fixed(r.signature);
}

bool roster_body_v1_read(BorshReader& r, Roster& out) {
  out.version = 1;
  return r.fixed(out.group_id) && r.text(out.name) && r.fixed(out.owner_key) && r.u64(out.serial) &&
         members_read(r, out.members, member_v1_read) && r.u64(out.issued_ms);
}

bool roster_body_v2_read(BorshReader& r, Roster& out) {
  out.version = 2;
  return r.fixed(out.group_id) && r.text(out.name) && r.fixed(out.owner_key) && r.fixed(out.owner_node) &&
         r.u64(out.serial) && members_read(r, out.members, member_v2_read) && r.u64(out.issued_ms) &&
         r.u64(out.lifetime_ms) && r.u64(out.expires_ms);
}

void write(BorshWriter& w, const SignedRosterV1& v) { roster_body_v1_write(w, v.roster); w.fixed(v.roster.signature); }
void write(BorshWriter& w, const SignedRosterV2& v) { roster_body_v2_write(w, v.roster); w.fixed(v.roster.signature); }
void write(BorshWriter& w, const SignedRosterHours& v) { roster_v2_hours_signed_write(w, v.roster); }

bool read(BorshReader& r, SignedRosterV1& v) {
  if (!roster_body_v1_read(r, v.roster) || !r.fixed(v.roster.signature)) return false;
  // A version 1 roster cannot name friends; its writer would drop them.
  return true;
}
bool read(BorshReader& r, SignedRosterV2& v) {
  return roster_body_v2_read(r, v.roster) && r.fixed(v.roster.signature);
}
bool read(BorshReader& r, SignedRosterHours& v) {
  return roster_body_v2_read(r, v.roster) && hours_read(r, v.roster.hours) && r.fixed(v.roster.signature);
}

Bytes roster_signing_message(const Roster& r) {
  if (r.version == 1) return domain_message(kDomainRosterV1, body_bytes(r, true));
  Bytes body = body_bytes(r, false);
  if (r.hours.empty()) return domain_message(kDomainRosterV2, body);
  BorshWriter w(body);
  w.list(r.hours, roster_hours_entry_write);
  return domain_message(kDomainRosterV2Hours, body);
}

void roster_sign(Roster& r, const KeyPair& owner) { r.signature = owner.sign(roster_signing_message(r)); }

bool roster_signature_valid(const Roster& r) {
  if (r.version == 1)
    for (const auto& m : r.members)
      if (m.friend_name) return false;
  return ed25519_verify(r.owner_key, r.signature, roster_signing_message(r));
}

std::string roster_to_text(const Roster& r) {
  if (r.version == 1) return base64url_text(borsh_to_bytes(SignedRosterV1{r}));
  if (r.hours.empty()) return "v2." + base64url_text(borsh_to_bytes(SignedRosterV2{r}));
  return "v2." + base64url_text(borsh_to_bytes(SignedRosterHours{r}));
}

std::expected<Roster, DecodeRefusal> canonical_decode_roster_v1(ByteView bytes) {
  auto v = canonical_decode<SignedRosterV1>(bytes);
  if (!v) return std::unexpected(v.error());
  return std::move(v->roster);
}
std::expected<Roster, DecodeRefusal> canonical_decode_roster_v2(ByteView bytes) {
  auto v = canonical_decode<SignedRosterV2>(bytes);
  if (!v) return std::unexpected(v.error());
  return std::move(v->roster);
}
std::expected<Roster, DecodeRefusal> canonical_decode_roster_hours(ByteView bytes) {
  auto v = canonical_decode<SignedRosterHours>(bytes);
  if (!v) return std::unexpected(v.error());
  return std::move(v->roster);
}

const RosterMember* roster_member_find(const Roster& r, const Key32& node) {
  for (const auto& m : r.members)
    if (m.node == node) return &m;
  return nullptr;
}

namespace {

std::string roster_refusal_words(DecodeRefusal refusal) {
  return refusal == DecodeRefusal::not_canonical ? "its bytes aren't a roster's canonical encoding"
                                                 : "its bytes don't read as a roster";
}

}  // namespace

std::expected<Roster, std::string> rings_roster_decode(std::string_view text) {
  // A list pasted or stored with white space around it (any Unicode white space)
  // reads as the list.
  text = trim_white_space(text);
  const bool v2 = text.starts_with("v2.");
  auto bytes = base64url_bytes(v2 ? text.substr(3) : text);
  if (!bytes) return std::unexpected(std::string("it isn't URL-safe base64"));
  if (!v2) {
    auto v = canonical_decode_roster_v1(*bytes);
    if (!v) return std::unexpected(roster_refusal_words(v.error()));
    return std::move(*v);
  }
  if (auto h = canonical_decode_roster_hours(*bytes); h && !h->hours.empty()) return std::move(*h);
  auto p = canonical_decode_roster_v2(*bytes);
  if (!p) return std::unexpected(roster_refusal_words(p.error()));
  return std::move(*p);
}

Roster roster_new(const Id16& group_id, std::string name, const Key32& owner_key, const RosterMember& owner_computer,
                  std::uint64_t now_ms) {
  Roster r;
  r.version = 2;
  r.group_id = group_id;
  r.name = std::move(name);
  r.owner_key = owner_key;
  r.owner_node = owner_computer.node;
  r.serial = 1;
  RosterMember m = owner_computer;
  m.friend_name.reset();
  r.members.push_back(std::move(m));
  r.issued_ms = now_ms;
  r.lifetime_ms = kRosterLifetimeMs;
  r.expires_ms = now_ms + kRosterLifetimeMs;
  return r;
}

}  // namespace tovrin::rings
