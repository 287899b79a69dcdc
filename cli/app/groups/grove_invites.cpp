// The owner's invites and removals.
#include "cli/app/groups/grove_invites.hpp"

#include <sodium.h>
#include <utf8proc.h>

#include <chrono>

#include "base/encodings.hpp"
#include "base/text.hpp"
#include "cli/app/account/key_store.hpp"
#include "cli/app/groups/grove_roster.hpp"
#include "network/rings-core/crypto.hpp"
#include "cli/app/hosting/host_events.hpp"

namespace tovrin::app::groups {
namespace {

constexpr std::uint64_t kCodeOpenMs = 600'000;

// A letter or digit of any script, '-' or '_'. Letters are Unicode's Alphabetic
// characters (the letter categories, the letter numbers, and the circled and
// squared Latin letters the property adds) together with every combining mark:
// the vowel signs and the virama that Indic scripts write names with are marks,
// and the virama isn't Alphabetic. Digits are Unicode's Numeric characters.
bool invite_name_char(char32_t c) {
  if (c == U'-' || c == U'_') return true;
  if ((c >= 0x24B6 && c <= 0x24E9) || (c >= 0x1F130 && c <= 0x1F149) || (c >= 0x1F150 && c <= 0x1F169) ||
      (c >= 0x1F170 && c <= 0x1F189))
    return true;
  switch (utf8proc_category(utf8proc_int32_t(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO: return true;
    default: return false;
  }
}

std::string invite_digits(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c >= '0' && c <= '9') out += c;
  return out;
}

}  // namespace

Status grove_friend_name_check(std::string_view name) {
  auto refuse = [] { return fail("a friend's name uses letters, digits, '-' and '_', at most 32 of them"); };
  if (to_valid_utf8(name) != name) return refuse();
  std::size_t chars = 0;
  for (std::size_t pos = 0; pos < name.size(); ++chars)
    if (!invite_name_char(decode_utf8_at(name, pos))) return refuse();
  if (chars < 1 || chars > 32) return refuse();
  return {};
}

std::string pairing_code_text(std::uint32_t number) {
  const std::uint32_t code = number % 1'000'000;
  return fmt::format("{:03} {:03}", code / 1000, code % 1000);
}

std::string pairing_code_new() { return pairing_code_text(randombytes_random()); }

Result<std::string> grove_invite_make(const std::filesystem::path& home, std::string_view name,
                                      std::optional<std::string> friend_name,
                                      std::optional<std::array<std::uint8_t, 16>> link_secret) {
  if (friend_name) TOVRIN_TRY_STATUS(grove_friend_name_check(*friend_name));
  files::FileLock lock = TOVRIN_TRY(grove_file_lock_existing(home, name));
  GroveState state = TOVRIN_TRY(grove_state_load(home, name));
  const rings::Roster roster = TOVRIN_TRY(grove_roster_decode(state));
  const rings::KeyPair account = TOVRIN_TRY(account::load_account_keypair(home));
  if (account.public_key() != roster.owner_key) return fail(std::string(kOnlyOwnerInvites));
  invites_prune(state.invites, hosting::unix_now_ms());
  for (auto& i : state.invites)
    if (i.code) i.used = true;
  const std::string code = pairing_code_new();
  Issued invite;
  invite.code = invite_digits(code);
  invite.friend_name = std::move(friend_name);
  if (link_secret) invite.made_with = hex_encode(rings::sha256(std::string_view(
                       reinterpret_cast<const char*>(link_secret->data()), link_secret->size())));
  invite.tries_left = 3;
  invite.expires_at_ms = hosting::unix_now_ms() + kCodeOpenMs;
  state.invites.push_back(std::move(invite));
  TOVRIN_TRY_STATUS(grove_state_save(home, name, state));
  return code;
}

Result<Removal> grove_member_remove(const std::filesystem::path& home, std::string_view name,
                                    std::string_view selector, std::uint64_t now_ms) {
  files::FileLock lock = TOVRIN_TRY(grove_file_lock_existing(home, name));
  GroveState state = TOVRIN_TRY(grove_state_load(home, name));
  const rings::Roster old = TOVRIN_TRY(grove_roster_decode(state));
  const rings::KeyPair account = TOVRIN_TRY(account::load_account_keypair(home));
  if (account.public_key() != old.owner_key) return fail("only the private group's owner can remove members");
  const NodeId self = TOVRIN_TRY(this_node_id(home));
  std::string lowered(selector);
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  std::vector<const rings::RosterMember*> matches;
  for (const auto& m : old.members)
    if (m.label == selector || hex_encode(m.node).starts_with(lowered)) matches.push_back(&m);
  if (matches.empty()) return fail(fmt::format("no member of {} is called {}", name, outside_line(selector)));
  if (matches.size() > 1)
    return fail(fmt::format("{} matches several members; use more of the endpoint id", outside_line(selector)));
  if (matches.front()->node == self) return fail("the owner's own computer stays in its private group");
  Removal removal;
  removal.removed = *matches.front();
  if (old.version == 2) {
    removal.version2 = true;
    const std::uint64_t end = grove_list_end(old, state.list_since_ms);
    removal.until_ms = end > UINT64_MAX - kListGraceMs ? UINT64_MAX : end + kListGraceMs;
  }
  std::vector<rings::RosterMember> members;
  for (const auto& m : old.members)
    if (m.node != removal.removed.node) members.push_back(m);
  removal.roster = TOVRIN_TRY(grove_roster_resign(home, state, std::move(members), std::nullopt, now_ms));
  TOVRIN_TRY_STATUS(grove_state_save(home, name, state));
  return removal;
}

std::optional<OpenInvite> grove_open_invite(const std::filesystem::path& home, std::string_view name) {
  auto state = grove_state_load(home, name);
  if (!state) return std::nullopt;
  const std::uint64_t now_ms = hosting::unix_now_ms();
  for (const Issued& invite : state->invites)
    if (!invite.used && invite.tries_left != 0 && invite.code && invite.expires_at_ms > now_ms)
      return OpenInvite{*invite.code, invite.expires_at_ms};
  return std::nullopt;
}

}  // namespace tovrin::app::groups
