// Reading the group files strictly and the computers their rosters admit.
#include "cli/app/groups/grove_file.hpp"

#include <algorithm>
#include <cerrno>

#include "base/encodings.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "network/rings-core/crypto.hpp"

namespace tovrin::app::groups {
namespace fs = std::filesystem;
namespace {

constexpr std::uint64_t kListGraceMs = 600'000;

Result<Issued> issued_read(const json::ObjectReader& r) {
  Issued i;
  i.secret_sha256 = TOVRIN_TRY(r.required<std::string>("secret_sha256"));
  i.expires_at_ms = TOVRIN_TRY(r.required<std::uint64_t>("expires_at_ms"));
  i.used = TOVRIN_TRY(r.required<bool>("used"));
  i.code = TOVRIN_TRY(r.optional<std::string>("code"));
  i.tries_left = TOVRIN_TRY(r.or_default<std::uint8_t>("tries_left", 0));
  i.link = TOVRIN_TRY(r.optional<std::string>("link"));
  i.friend_name = TOVRIN_TRY(r.optional<std::string>("friend"));
  i.spoken = TOVRIN_TRY(r.or_default<bool>("spoken", false));
  i.made_with = TOVRIN_TRY(r.optional<std::string>("made_with"));
  return i;
}

Result<Joined> joined_read(const json::ObjectReader& r) {
  Joined j;
  j.label = TOVRIN_TRY(r.required<std::string>("label"));
  j.node = TOVRIN_TRY(r.required<std::string>("node"));
  j.at_ms = TOVRIN_TRY(r.required<std::uint64_t>("at_ms"));
  j.how = TOVRIN_TRY(r.required<std::string>("how"));
  if (j.how != "link" && j.how != "code" && j.how != "invite")
    return fail(Error("unknown variant `" + j.how + "`, expected one of `link`, `code`, `invite`")
                    .context("field `" + r.child_path("how") + "`"));
  j.friend_name = TOVRIN_TRY(r.optional<std::string>("friend"));
  j.spoken = TOVRIN_TRY(r.or_default<bool>("spoken", false));
  return j;
}

template <class T, class F>
Result<std::vector<T>> records_read(const json::ObjectReader& r, std::string_view key, F read_one) {
  std::vector<T> out;
  const json::Json* list = r.find(key);
  if (!list || list->is_null()) return out;
  if (!list->is_array()) return std::unexpected(json::invalid_type(*list, "a sequence").context("field `" + r.child_path(key) + "`"));
  for (std::size_t i = 0; i < list->size(); ++i) {
    auto item = json::ObjectReader::open((*list)[i], r.child_path(key) + "[" + std::to_string(i) + "]");
    if (!item) return std::unexpected(std::move(item).error());
    auto one = read_one(*item);
    if (!one) return std::unexpected(std::move(one).error());
    out.push_back(std::move(*one));
  }
  return out;
}

bool node_id_from_key(const rings::Key32& key, NodeId& out) {
  if (!rings::ed25519_key_valid(key)) return false;
  std::copy(key.begin(), key.end(), out.begin());
  return true;
}

// A group's roster as hosting uses it: loaded, decoded, not run out.
std::optional<rings::Roster> grove_roster_live(const fs::path& home, const std::string& name, std::uint64_t now_ms) {
  auto state = grove_state_load(home, name);
  if (!state) return std::nullopt;
  auto roster = grove_roster_decode(*state);
  if (!roster || grove_list_ran_out(*roster, state->list_since_ms, now_ms)) return std::nullopt;
  return std::move(*roster);
}

}  // namespace

Status grove_name_check(std::string_view name) {
  const bool good = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
  if (!good) return fail("a private group's name uses letters, digits, '-' and '_'");
  return {};
}

Result<fs::path> grove_file_path(const fs::path& home, std::string_view name) {
  TOVRIN_TRY_STATUS(grove_name_check(name));
  return home / "groves" / (std::string(name) + ".json");
}

std::vector<std::string> grove_names_list(const fs::path& home) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(home / "groves", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().string();
    if (file.size() > 5 && file.ends_with(".json")) names.push_back(file.substr(0, file.size() - 5));
  }
  std::sort(names.begin(), names.end());
  return names;
}

Result<GroveState> grove_state_parse(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value) return std::unexpected(std::move(value).error());
  auto r = json::ObjectReader::open(*value);
  if (!r) return std::unexpected(std::move(r).error());
  GroveState s;
  s.roster = TOVRIN_TRY(r->required<std::string>("roster"));
  s.owner_node = TOVRIN_TRY(r->required<std::string>("owner_node"));
  s.owner_addr = TOVRIN_TRY(r->or_default<std::string>("owner_addr", {}));
  s.invites = TOVRIN_TRY(records_read<Issued>(*r, "invites", issued_read));
  s.seen = TOVRIN_TRY((r->or_default<std::map<std::string, std::string>>("seen", {})));
  s.list_since_ms = TOVRIN_TRY(r->or_default<std::uint64_t>("list_since_ms", 0));
  s.joins = TOVRIN_TRY(records_read<Joined>(*r, "joins", joined_read));
  return s;
}

Result<GroveState> grove_state_load(const fs::path& home, std::string_view name) {
  const fs::path path = TOVRIN_TRY(grove_file_path(home, name));
  auto text = files::read_file(path);
  if (!text) {
    if (text.error().os_errno() == ENOENT)
      return fail(fmt::format("this computer is in no private group called {}: tovrin group lists the ones it's in",
                              name));
    return std::unexpected(std::move(text).error().context(fmt::format("reading private group {}", name)));
  }
  return grove_state_parse(*text);
}

Result<rings::Roster> grove_roster_decode(const GroveState& state) {
  auto roster = rings::rings_roster_decode(state.roster);
  if (!roster) return fail("the stored roster is damaged");
  return std::move(*roster);
}

bool grove_list_ran_out(const rings::Roster& roster, std::uint64_t list_since_ms, std::uint64_t now_ms) {
  if (roster.version != 2) return false;
  std::uint64_t end = roster.expires_ms;
  if (list_since_ms != 0) {
    const std::uint64_t by_life = roster.lifetime_ms > UINT64_MAX - list_since_ms ? UINT64_MAX
                                                                                   : list_since_ms + roster.lifetime_ms;
    end = std::min(end, by_life);
  }
  const std::uint64_t grace_end = end > UINT64_MAX - kListGraceMs ? UINT64_MAX : end + kListGraceMs;
  return grace_end < now_ms;
}

Result<std::set<NodeId>> grove_allowed_computers(const fs::path& home, const std::vector<std::string>& groups,
                                                 const NodeId& self, std::uint64_t now_ms) {
  std::set<NodeId> allowed;
  for (const auto& name : groups) {
    auto state = grove_state_load(home, name);
    if (!state) return std::unexpected(std::move(state).error());
    auto roster = grove_roster_decode(*state);
    if (!roster) return std::unexpected(std::move(roster).error());
    if (grove_list_ran_out(*roster, state->list_since_ms, now_ms)) continue;
    for (const auto& member : roster->members) {
      NodeId id{};
      if (node_id_from_key(member.node, id) && id != self) allowed.insert(id);
    }
  }
  return allowed;
}

std::set<NodeId> grove_own_computers(const fs::path& home, const std::vector<std::string>& groups,
                                     const NodeId& self, std::uint64_t now_ms) {
  std::set<NodeId> own;
  for (const auto& name : grove_names_list(home)) {
    if (std::find(groups.begin(), groups.end(), name) == groups.end()) continue;
    auto roster = grove_roster_live(home, name, now_ms);
    if (!roster) continue;
    auto me = std::find_if(roster->members.begin(), roster->members.end(), [&](const rings::RosterMember& m) {
      return std::equal(m.node.begin(), m.node.end(), self.begin());
    });
    if (me == roster->members.end()) continue;
    for (const auto& member : roster->members) {
      NodeId id{};
      if (!node_id_from_key(member.node, id)) continue;
      if (member.friend_name == me->friend_name) own.insert(id);
    }
  }
  return own;
}

bool grove_admits_others(const fs::path& home, const std::vector<std::string>& groups, const NodeId& self,
                         std::uint64_t now_ms) {
  auto allowed = grove_allowed_computers(home, groups, self, now_ms);
  if (!allowed) return false;
  const std::set<NodeId> own = grove_own_computers(home, groups, self, now_ms);
  return std::any_of(allowed->begin(), allowed->end(), [&](const NodeId& id) { return !own.contains(id); });
}

}  // namespace tovrin::app::groups
