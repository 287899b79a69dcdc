// A private group's roster: its two versions, the bytes the owner signs, the
// signed Borsh forms, the text form and its strict reading.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "network/rings-core/records.hpp"

namespace tovrin::rings {

struct RosterMember {
  Key32 node{};
  std::string label;
  std::string addr;
  std::uint64_t at_ms = 0;
  std::optional<std::string> friend_name;  // version 2 only
};

struct RosterHours {
  std::string label;
  std::uint32_t hour_seconds = 0;
  std::uint32_t day_seconds = 0;
};

struct Roster {
  std::uint8_t version = 2;
  Id16 group_id{};
  std::string name;
  Key32 owner_key{};
  Key32 owner_node{};              // version 2 only
  std::uint64_t serial = 1;
  std::vector<RosterMember> members;
  std::uint64_t issued_ms = 0;
  std::uint64_t lifetime_ms = 0;   // version 2 only
  std::uint64_t expires_ms = 0;    // version 2 only
  std::vector<RosterHours> hours;  // version 2 only
  Sig64 signature{};
};

inline constexpr std::string_view kDomainRosterV1 = "tovrin/grove-roster/v1";
inline constexpr std::string_view kDomainRosterV2 = "tovrin/grove-roster/v2";
inline constexpr std::string_view kDomainRosterV2Hours = "tovrin/grove-roster/v2/hours";
inline constexpr std::uint64_t kRosterLifetimeMs = 259'200'000;

/// The three signed forms as separate record types for the strict readers.
struct SignedRosterV1 { Roster roster; };
struct SignedRosterV2 { Roster roster; };
struct SignedRosterHours { Roster roster; };

/// A member as a version 1 body holds it: no friend.
struct RosterMemberV1 {
  Key32 node{};
  std::string label;
  std::string addr;
  std::uint64_t at_ms = 0;
};

/// The members in the version 1 body's layout (the friend dropped), in order.
std::vector<RosterMemberV1> roster_members_v1(const std::vector<RosterMember>& members);
/// The members in the version 2 body's layout (the friend kept), in order.
std::vector<RosterMember> roster_members_v2(const std::vector<RosterMember>& members);

void roster_body_v1_write(BorshWriter& w, const Roster& r);
void roster_body_v2_write(BorshWriter& w, const Roster& r);
void roster_hours_entry_write(BorshWriter& w, const RosterHours& h);
void roster_v2_hours_signed_write(BorshWriter& w, const Roster& r);
/// Reads a version 2 body from the front; members are grown as they arrive.
bool roster_body_v2_read(BorshReader& r, Roster& out);
bool roster_body_v1_read(BorshReader& r, Roster& out);
/// One u64 from the front.
inline bool borsh_u64_read(BorshReader& r, std::uint64_t& v) { return r.u64(v); }

void write(BorshWriter& w, const SignedRosterV1& v);
void write(BorshWriter& w, const SignedRosterV2& v);
void write(BorshWriter& w, const SignedRosterHours& v);
bool read(BorshReader& r, SignedRosterV1& v);
bool read(BorshReader& r, SignedRosterV2& v);
bool read(BorshReader& r, SignedRosterHours& v);

/// The bytes the owner signs: the version's domain text, a zero byte, the body
/// (and the hours list for a version 2 roster with hours). Never fails.
Bytes roster_signing_message(const Roster& r);
/// Signs the roster in place with the owner's key (sets `signature`).
void roster_sign(Roster& r, const KeyPair& owner);
/// Whether the signature verifies under `owner_key`.
bool roster_signature_valid(const Roster& r);
/// The text form: URL-safe base64 of the signed bytes, "v2." first for version 2.
std::string roster_to_text(const Roster& r);

std::expected<Roster, DecodeRefusal> canonical_decode_roster_v1(ByteView bytes);
std::expected<Roster, DecodeRefusal> canonical_decode_roster_v2(ByteView bytes);
std::expected<Roster, DecodeRefusal> canonical_decode_roster_hours(ByteView bytes);
/// Reads a stored roster text, white space around it (any Unicode white space)
/// passed over: "v2." texts try the form with hours first (taken
/// only with a non-empty hours list), then the plain version 2 form; other texts
/// the version 1 form. A refusal is said in words: "it isn't URL-safe base64",
/// "its bytes don't read as a roster" or "its bytes aren't a roster's canonical
/// encoding".
std::expected<Roster, std::string> rings_roster_decode(std::string_view text);
/// The first member whose node id is `node`; null when none is. Pure.
const RosterMember* roster_member_find(const Roster& r, const Key32& node);

/// A new group's roster: version 2, serial 1, lifetime three days, one member
/// (the owner's computer), no hours. Unsigned.
Roster roster_new(const Id16& group_id, std::string name, const Key32& owner_key, const RosterMember& owner_computer,
                  std::uint64_t now_ms);

}  // namespace tovrin::rings
