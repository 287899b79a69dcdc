// The signed roster kept in a group file: checks, the owner's changes, storing
// a received list, and a member's list that ran out.
#include "cli/app/groups/grove_roster.hpp"

#include <algorithm>
#include <set>

#include "base/encodings.hpp"
#include "base/text.hpp"
#include "cli/app/account/key_store.hpp"
#include "cli/app/groups/grove_words.hpp"
#include "cli/app/groups/hours_left.hpp"
#include "network/rings-core/crypto.hpp"
#include "network/rings-core/group_wire.hpp"

namespace tovrin::app::groups {
namespace fs = std::filesystem;
namespace {

std::uint64_t roster_add_sat(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// The account's key when it is the roster's owner key; the key's loading error passes.
Result<rings::KeyPair> roster_owner_key(const fs::path& home, const rings::Roster& roster) {
  rings::KeyPair account = TOVRIN_TRY(account::load_account_keypair(home));
  if (account.public_key() != roster.owner_key) return fail("this computer's account doesn't own the private group");
  return account;
}

// The roster signed anew by this computer as version 2 over [now, now + life).
Status roster_sign_fresh(const fs::path& home, rings::Roster& roster, std::uint64_t life_ms, std::uint64_t now_ms) {
  const NodeId self = TOVRIN_TRY(this_node_id(home));
  const rings::KeyPair account = TOVRIN_TRY(account::load_account_keypair(home));
  roster.version = 2;
  roster.owner_node = self;
  roster.issued_ms = now_ms;
  roster.lifetime_ms = life_ms;
  roster.expires_ms = roster_add_sat(now_ms, life_ms);
  rings::roster_sign(roster, account);
  return {};
}


}  // namespace

bool grove_list_verify(const rings::Roster& r) {
  if (r.version == 1) {
    if (!r.hours.empty()) return false;
    for (const auto& m : r.members)
      if (m.friend_name) return false;
  } else if (r.version == 2) {
    if (r.lifetime_ms < kLifeMinMs || r.lifetime_ms > kLifeMaxMs) return false;
    if (r.issued_ms > UINT64_MAX - r.lifetime_ms || r.issued_ms + r.lifetime_ms != r.expires_ms) return false;
    std::set<std::string> names;
    for (const auto& h : r.hours) {
      if (h.label.empty() || !names.insert(h.label).second) return false;
      if (h.hour_seconds > 3600 || h.day_seconds > 86400) return false;
    }
  } else {
    return false;
  }
  return rings::ed25519_key_valid(r.owner_key) && rings::roster_signature_valid(r);
}

bool grove_lists_at_least_as_new(const std::vector<rings::Roster>& lists, const rings::Roster& current) {
  return std::any_of(lists.begin(), lists.end(), [&](const rings::Roster& r) {
    return r.group_id == current.group_id && r.serial >= current.serial;
  });
}

std::vector<rings::Roster> grove_lists_for_computer(const fs::path& home, const NodeId& node) {
  std::vector<rings::Roster> out;
  for (const auto& name : grove_names_list(home)) {
    auto state = grove_state_load(home, name);
    if (!state) continue;
    auto roster = grove_roster_decode(*state);
    if (!roster) continue;
    if (std::any_of(roster->members.begin(), roster->members.end(),
                    [&](const rings::RosterMember& m) { return m.node == node; }))
      out.push_back(std::move(*roster));
  }
  return out;
}

Result<bool> is_group_owner_here(const fs::path& home, const GroveState& state) {
  auto account = TOVRIN_TRY(account::load_account_keypair(home));
  auto roster = grove_roster_decode(state);
  return roster && account.public_key() == roster->owner_key;
}

bool grove_state_is_owner(const fs::path& home, const GroveState& state) {
  return is_group_owner_here(home, state).value_or(false);
}

bool grove_is_owner(const fs::path& home, std::string_view name) {
  auto state = grove_state_load(home, name);
  return state && grove_state_is_owner(home, *state);
}

Result<rings::Roster> grove_roster_check_reply(const json::Json& reply, const rings::Key32& owner_key,
                                               const rings::Id16& group_id, std::uint64_t lowest) {
  // An answer without a list that reads says why under its words: the message's
  // reader, or the list's decoder.
  constexpr std::string_view kNoRoster = "the owner's computer sent no roster";
  auto read = rings::group_message_from<rings::RosterReply>(reply);
  if (!read) return fail(std::move(read).error().context(std::string(kNoRoster)));
  auto roster = rings::rings_roster_decode(read->roster);
  if (!roster) return fail(Error(std::move(roster).error()).context(std::string(kNoRoster)));
  if (!grove_list_verify(*roster) || roster->owner_key != owner_key || roster->group_id != group_id)
    return fail("the roster is not signed by this private group's owner");
  if (roster->serial < lowest) return fail("the owner's computer sent an older roster");
  return std::move(*roster);
}

Result<std::optional<rings::Roster>> grove_list_renew(const fs::path& home, std::string_view name,
                                                      std::uint64_t now_ms) {
  files::FileLock lock = TOVRIN_TRY(grove_file_lock_existing(home, name));
  GroveState state = TOVRIN_TRY(grove_state_load(home, name));
  rings::Roster roster = TOVRIN_TRY(grove_roster_decode(state));
  if (roster.version == 2) {
    const std::uint64_t age = now_ms > roster.issued_ms ? now_ms - roster.issued_ms : 0;
    if (age < kRenewAfterMs) return std::optional<rings::Roster>();
  }
  const std::uint64_t life = roster.version == 2 ? roster.lifetime_ms : rings::kRosterLifetimeMs;
  if (roster.version == 2 && roster_add_sat(now_ms, life) <= roster.expires_ms) return std::optional<rings::Roster>();
  (void)TOVRIN_TRY(roster_owner_key(home, roster));
  TOVRIN_TRY_STATUS(roster_sign_fresh(home, roster, life, now_ms));
  state.roster = rings::roster_to_text(roster);
  state.list_since_ms = now_ms;
  TOVRIN_TRY_STATUS(grove_state_save(home, name, state));
  return std::optional<rings::Roster>(std::move(roster));
}

Result<std::optional<rings::Roster>> grove_owner_step(const fs::path& home, std::string_view name,
                                                      std::uint64_t now_ms) {
  if (!grove_is_owner(home, name)) return std::optional<rings::Roster>();
  return grove_list_renew(home, name, now_ms);
}

Result<rings::Roster> grove_roster_resign(const fs::path& home, GroveState& state,
                                          std::vector<rings::RosterMember> members,
                                          std::optional<std::uint64_t> life_ms, std::uint64_t now_ms) {
  rings::Roster roster = TOVRIN_TRY(grove_roster_decode(state));
  const std::uint64_t life = life_ms ? *life_ms : roster.version == 2 ? roster.lifetime_ms : rings::kRosterLifetimeMs;
  roster.members = std::move(members);
  roster.serial += 1;
  TOVRIN_TRY_STATUS(roster_sign_fresh(home, roster, life, now_ms));
  state.roster = rings::roster_to_text(roster);
  state.list_since_ms = now_ms;
  return roster;
}

std::string joiner_label_clean(std::string_view label) {
  const std::string valid = to_valid_utf8(label);
  std::string out;
  std::size_t chars = 0;
  for (std::size_t pos = 0; pos < valid.size() && chars < kLabelChars;) {
    const std::size_t start = pos;
    const char32_t c = decode_utf8_at(valid, pos);
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) continue;
    out.append(valid, start, pos - start);
    ++chars;
  }
  return out;
}

Result<std::pair<rings::Roster, Joined>> grove_member_admit(const fs::path& home, std::uint64_t now_ms,
                                                            GroveState& state, const NodeId& node,
                                                            std::string_view label, std::string addr,
                                                            std::optional<std::string> friend_name, std::string how) {
  const rings::Roster old = TOVRIN_TRY(grove_roster_decode(state));
  const std::string kept = joiner_label_clean(label);
  std::vector<rings::RosterMember> members;
  for (const auto& m : old.members)
    if (m.node != node) members.push_back(m);
  members.push_back({node, kept, std::move(addr), now_ms, friend_name});
  rings::Roster roster = TOVRIN_TRY(grove_roster_resign(home, state, std::move(members), std::nullopt, now_ms));
  Joined joined{kept, rings_hex_encode(node), now_ms, std::move(how), std::move(friend_name), false};
  state.joins.push_back(joined);
  if (state.joins.size() > kJoinsKept) state.joins.erase(state.joins.begin(), state.joins.end() - kJoinsKept);
  return std::pair(std::move(roster), std::move(joined));
}

Result<std::pair<std::uint32_t, std::uint32_t>> grove_friend_hours_set(const fs::path& home, std::string_view name,
                                                                        std::string_view friend_name,
                                                                        std::optional<std::uint32_t> per_hour,
                                                                        std::optional<std::uint32_t> per_day,
                                                                        std::uint64_t now_ms) {
  files::FileLock lock = TOVRIN_TRY(grove_file_lock_existing(home, name));
  GroveState state = TOVRIN_TRY(grove_state_load(home, name));
  rings::Roster roster = TOVRIN_TRY(grove_roster_decode(state));
  const rings::KeyPair account = TOVRIN_TRY(account::load_account_keypair(home));
  if (account.public_key() != roster.owner_key)
    return fail(fmt::format("only the computer holding private group {}'s key changes a friend's hours there: run "
                            "this on it",
                            name));
  const bool known = std::any_of(roster.members.begin(), roster.members.end(),
                                 [&](const rings::RosterMember& m) { return m.friend_name == friend_name; });
  if (!known)
    return fail(fmt::format("no computer of a friend called {} is in private group {}: a friend's name is the one "
                            "tovrin group invite {} --friend NAME gave",
                            friend_name, name, name));
  const auto [hour, day] = friend_budgets(roster, friend_name);
  const std::uint32_t new_hour = per_hour.value_or(hour), new_day = per_day.value_or(day);
  if (new_hour == hour && new_day == day) return std::pair(hour, day);
  std::erase_if(roster.hours, [&](const rings::RosterHours& h) { return h.label == friend_name; });
  if (new_hour != kFriendHourSeconds || new_day != kFriendDaySeconds)
    roster.hours.push_back({std::string(friend_name), new_hour, new_day});
  std::sort(roster.hours.begin(), roster.hours.end(),
            [](const rings::RosterHours& a, const rings::RosterHours& b) { return a.label < b.label; });
  const std::uint64_t life = roster.version == 2 ? roster.lifetime_ms : rings::kRosterLifetimeMs;
  roster.serial += 1;
  TOVRIN_TRY_STATUS(roster_sign_fresh(home, roster, life, now_ms));
  state.roster = rings::roster_to_text(roster);
  state.list_since_ms = now_ms;
  TOVRIN_TRY_STATUS(grove_state_save(home, name, state));
  return std::pair(new_hour, new_day);
}

Result<rings::Roster> grove_list_life_set(const fs::path& home, std::string_view name, std::uint64_t life_ms,
                                          std::uint64_t now_ms) {
  files::FileLock lock = TOVRIN_TRY(grove_file_lock_existing(home, name));
  GroveState state = TOVRIN_TRY(grove_state_load(home, name));
  const rings::Roster old = TOVRIN_TRY(grove_roster_decode(state));
  (void)TOVRIN_TRY(roster_owner_key(home, old));
  rings::Roster roster = TOVRIN_TRY(grove_roster_resign(home, state, old.members, life_ms, now_ms));
  TOVRIN_TRY_STATUS(grove_state_save(home, name, state));
  return roster;
}

Result<std::string> grove_list_life_text(const fs::path& home, std::string_view name,
                                         const std::optional<std::string>& list_lasts, std::uint64_t now_ms) {
  const GroveState state = TOVRIN_TRY(grove_state_load(home, name));
  const rings::Roster roster = TOVRIN_TRY(grove_roster_decode(state));
  const rings::KeyPair account = TOVRIN_TRY(account::load_account_keypair(home));
  const bool owner = account.public_key() == roster.owner_key;
  if (list_lasts) {
    if (!owner) return fail("only the private group's owner can change how long its list lasts");
    const std::uint64_t life = TOVRIN_TRY(list_lasts_parse(*list_lasts));
    const rings::Roster changed = TOVRIN_TRY(grove_list_life_set(home, name, life, now_ms));
    return fmt::format("(^_^)  private group {}'s list of members lasts {} now: a computer removed while this one is "
                       "offline may stay in that long. It ends {} unless this computer renews it, every hour while "
                       "tovrin host runs here.\n",
                       name, list_lifetime_text(life), when_label(changed.expires_ms, now_ms));
  }
  const std::string renewer =
      owner ? "this computer renews it every hour while tovrin host runs here, and when you use the group here"
            : "the computer holding its owner's key renews it every hour it's online";
  if (!owner)
    if (auto lapse = grove_member_list_ran_out(home, name, now_ms)) return grove_list_lapsed_text(*lapse, now_ms) + "\n";
  if (roster.version == 2)
    return fmt::format("private group {}: its list of members lasts {} and ends {}; {}.\n", name,
                       list_lifetime_text(roster.lifetime_ms),
                       when_label(grove_list_end(roster, state.list_since_ms), now_ms), renewer);
  return fmt::format("private group {}: its list of members is from before lists ended, and doesn't end; {}, as a "
                     "list that does.\n",
                     name, renewer);
}

Result<bool> grove_list_store(const fs::path& home, const rings::Roster& roster, std::uint64_t now_ms) {
  if (!grove_list_verify(roster)) return false;
  for (const auto& name : grove_names_list(home)) {
    // A file whose name is no group's (a copy such as "home.old.json") holds no group
    // this computer is in: it is passed over like a file that doesn't read, rather
    // than failing the lock and with it the store for every group.
    if (!grove_name_check(name)) continue;
    files::FileLock lock = TOVRIN_TRY(grove_file_lock(home, name));
    auto state = grove_state_load(home, name);
    if (!state) continue;
    auto stored = grove_roster_decode(*state);
    // The file that decides holds the same group and owner under the list's own name.
    if (!stored || stored->group_id != roster.group_id || stored->owner_key != roster.owner_key ||
        name != roster.name)
      continue;
    if (roster.serial < stored->serial) return false;
    if (roster.serial == stored->serial) {
      const bool later = roster.version == 2 && (stored->version == 1 || stored->expires_ms < roster.expires_ms);
      if (!later) return false;
    }
    state->roster = rings::roster_to_text(roster);
    state->list_since_ms = now_ms;
    if (roster.version == 2 && rings_hex_encode(roster.owner_node) != state->owner_node) {
      state->owner_node = rings_hex_encode(roster.owner_node);
      state->owner_addr.clear();
    }
    TOVRIN_TRY_STATUS(grove_state_save(home, name, *state));
    return true;
  }
  return false;
}

std::optional<ListLapse> grove_member_list_ran_out(const fs::path& home, std::string_view name, std::uint64_t now_ms) {
  auto state = grove_state_load(home, name);
  if (!state) return std::nullopt;
  auto roster = grove_roster_decode(*state);
  if (!roster) return std::nullopt;
  if (grove_state_is_owner(home, *state)) return std::nullopt;
  if (!grove_list_lapsed(*roster, state->list_since_ms, now_ms)) return std::nullopt;
  const std::uint64_t end = grove_list_end(*roster, state->list_since_ms);
  std::string renewer = "its owner's computer";
  for (const auto& m : roster->members)
    if (m.node == roster->owner_node) {
      renewer = m.label;
      break;
    }
  return ListLapse{std::string(name), renewer, end};
}

Result<std::uint64_t> list_lasts_parse(std::string_view word) {
  std::string trimmed(trim_white_space(word));
  for (char& c : trimmed)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  auto refuse = [&] { return fail("--list-lasts takes 1d to 7d (or 24h to 168h), not " + quoted_word(trimmed)); };
  if (trimmed.size() < 2 || (trimmed.back() != 'h' && trimmed.back() != 'd')) return refuse();
  std::string_view digits(trimmed.data(), trimmed.size() - 1);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return refuse();
  std::uint64_t n = 0;
  for (char c : digits) {
    if (n > (UINT64_MAX - std::uint64_t(c - '0')) / 10) return refuse();
    n = n * 10 + std::uint64_t(c - '0');
  }
  std::uint64_t hours = n;
  if (trimmed.back() == 'd') {
    if (n > UINT64_MAX / 24) return refuse();
    hours = n * 24;
  }
  if (hours > UINT64_MAX / 3'600'000) return refuse();
  const std::uint64_t ms = hours * 3'600'000;
  if (ms < kLifeMinMs || ms > kLifeMaxMs) return refuse();
  return ms;
}

}  // namespace tovrin::app::groups
