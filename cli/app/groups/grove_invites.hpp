// The owner's invites and removals: a friend's name, a six-digit pairing code
// kept as an invite, and a computer taken off a group's roster.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "cli/app/groups/grove_file.hpp"
#include "network/rings-core/roster.hpp"

namespace tovrin::app::groups {

/// 1 to 32 characters, each a letter or digit (any script), '-' or '_'; else
/// "a friend's name uses letters, digits, '-' and '_', at most 32 of them". Pure.
Status grove_friend_name_check(std::string_view name);
/// A six-digit code as "042 917" from one 32-bit number. Pure.
std::string pairing_code_text(std::uint32_t number);
/// A six-digit code from the secure random source.
std::string pairing_code_new();
/// Why a computer that isn't the owner's makes no invite (code or link).
inline constexpr std::string_view kOnlyOwnerInvites = "only the private group's owner can invite";
/// A new pairing code for one more computer, open 10 minutes with 3 tries: the
/// group's used and ended invites dropped, earlier codes closed. Gives the code
/// as shown ("042 917"). Only the owner's computer. Blocking.
Result<std::string> grove_invite_make(const std::filesystem::path& home, std::string_view name,
                                      std::optional<std::string> friend_name,
                                      std::optional<std::array<std::uint8_t, 16>> link_secret);

/// The pairing code a group offers now, and until when.
struct OpenInvite {
  std::string code;
  std::uint64_t expires_at_ms = 0;
  bool operator==(const OpenInvite&) const = default;
};
/// The first invite of the group file, in its order, that has a code, is not
/// used, has tries left and ends after the present time (read here); none when
/// there is none or the group's file can't be read. Blocking.
std::optional<OpenInvite> grove_open_invite(const std::filesystem::path& home, std::string_view name);

/// What `grove_member_remove` took off.
struct Removal {
  rings::Roster roster;           // the new list, as stored
  rings::RosterMember removed;    // the entry taken off
  bool version2 = false;
  std::uint64_t until_ms = 0;     // with version2: when old lists stop holding
};
/// Takes the one member whose label is `selector`, or whose id in hexadecimal
/// begins with it (any case), off the roster and signs it again. Blocking.
Result<Removal> grove_member_remove(const std::filesystem::path& home, std::string_view name,
                                    std::string_view selector, std::uint64_t now_ms);

}  // namespace tovrin::app::groups
