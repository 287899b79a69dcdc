// The group files: strict reading, the whole-file writer and its lock, a new
// group, members' addresses, and the computers the stored rosters admit.
#include "cli/app/groups/grove_file.hpp"

#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "base/encodings.hpp"
#include "base/text.hpp"
#include "cli/app/account/key_store.hpp"
#include "cli/app/groups/friends.hpp"
#include "cli/app/groups/grove_routing.hpp"
#include "cli/app/hosting/host_events.hpp"
#include "network/net/node_key.hpp"
#include "network/rings-core/crypto.hpp"

namespace tovrin::app::groups {
namespace fs = std::filesystem;
namespace {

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

std::uint64_t grove_saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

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

Result<fs::path> grove_lock_path(const fs::path& home, std::string_view name) {
  TOVRIN_TRY_STATUS(grove_name_check(name));
  return home / "groves" / (std::string(name) + ".lock");
}

std::vector<std::string> grove_names_list(const fs::path& home) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(home / "groves", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().string();
    if (file.size() > 5 && file.ends_with(".json") && to_valid_utf8(file) == file) names.push_back(file.substr(0, file.size() - 5));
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
    // The system's own words under the group's name, not the reader's path too.
    const Error& read = text.error();
    Error e = read.os_errno() ? Error::from_errno(read.os_errno())
                              : Error(read.innermost());
    return fail(std::move(e).context(fmt::format("reading private group {}", name)));
  }
  return grove_state_parse(*text);
}

json::OrderedJson issued_write(const Issued& i) {
  json::OrderedJson o = json::OrderedJson::object();
  o["secret_sha256"] = i.secret_sha256;
  o["expires_at_ms"] = i.expires_at_ms;
  o["used"] = i.used;
  if (i.code) o["code"] = *i.code;
  o["tries_left"] = i.tries_left;
  if (i.link) o["link"] = *i.link;
  if (i.friend_name) o["friend"] = *i.friend_name;
  if (i.spoken) o["spoken"] = true;
  if (i.made_with) o["made_with"] = *i.made_with;
  return o;
}

json::OrderedJson joined_write(const Joined& j) {
  json::OrderedJson o = json::OrderedJson::object();
  o["label"] = j.label;
  o["node"] = j.node;
  o["at_ms"] = j.at_ms;
  o["how"] = j.how;
  if (j.friend_name) o["friend"] = *j.friend_name;
  if (j.spoken) o["spoken"] = true;
  return o;
}

std::string grove_state_text(const GroveState& s) {
  json::OrderedJson o = json::OrderedJson::object();
  o["roster"] = s.roster;
  o["owner_node"] = s.owner_node;
  o["owner_addr"] = s.owner_addr;
  o["invites"] = json::OrderedJson::array();
  for (const auto& i : s.invites) o["invites"].push_back(issued_write(i));
  if (!s.seen.empty()) {
    json::OrderedJson seen = json::OrderedJson::object();
    for (const auto& [node, addr] : s.seen) seen[node] = addr;
    o["seen"] = std::move(seen);
  }
  o["list_since_ms"] = s.list_since_ms;
  if (!s.joins.empty()) {
    o["joins"] = json::OrderedJson::array();
    for (const auto& j : s.joins) o["joins"].push_back(joined_write(j));
  }
  return json::dump_pretty(o);
}

Status grove_state_save(const fs::path& home, std::string_view name, const GroveState& state) {
  const fs::path path = TOVRIN_TRY(grove_file_path(home, name));
  TOVRIN_TRY_STATUS(files::ensure_private_dir(path.parent_path()));
  return files::write_private_file(path, grove_state_text(state));
}

Result<files::FileLock> grove_file_lock(const fs::path& home, std::string_view name) {
  const fs::path path = TOVRIN_TRY(grove_lock_path(home, name));
  TOVRIN_TRY_STATUS(files::ensure_private_dir(path.parent_path()));
  auto lock = files::FileLock::acquire(path, files::FileLock::Mode::Exclusive);
  if (!lock) {
    const int err = lock.error().os_errno();
    Error e = err ? Error::from_errno(err) : std::move(lock).error();
    return fail(std::move(e).context("locking the private group's file"));
  }
  return std::move(*lock);
}

Result<files::FileLock> grove_file_lock_existing(const fs::path& home, std::string_view name) {
  const fs::path path = TOVRIN_TRY(grove_file_path(home, name));
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() == fs::file_type::not_found)
    return fail(fmt::format("this computer is in no private group called {}: tovrin group lists the ones it's in", name));
  return grove_file_lock(home, name);
}

Status grove_files_remove(const fs::path& home, std::string_view name) {
  const fs::path path = TOVRIN_TRY(grove_file_path(home, name));
  const bool removed = TOVRIN_TRY(files::remove_state_file(path));
  // Gone before this call (another leave meanwhile): the group wasn't left here.
  if (!removed)
    return fail(fmt::format("this computer is in no private group called {}: tovrin group lists the ones it's in", name));
  if (auto lock = grove_lock_path(home, name)) {
    std::error_code ec;
    fs::remove(*lock, ec);
  }
  return {};
}

void invite_use(std::vector<Issued>& invites, Issued& used) {
  used.used = true;
  for (auto& other : invites)
    if (other.made_with && *other.made_with == used.secret_sha256) other.used = true;
}

void invites_prune(std::vector<Issued>& invites, std::uint64_t now_ms) {
  std::erase_if(invites, [&](const Issued& i) { return i.used || i.expires_at_ms <= now_ms; });
}

std::optional<rings::Roster> roster_text_decode(std::string_view text) {
  auto roster = rings::rings_roster_decode(text);
  if (!roster) return std::nullopt;
  return std::move(*roster);
}

Result<rings::Roster> grove_roster_decode(const GroveState& state) {
  auto roster = rings::rings_roster_decode(state.roster);
  if (!roster) return fail(Error(std::move(roster).error()).context("the stored roster is damaged"));
  return std::move(*roster);
}

std::uint64_t grove_list_end(const rings::Roster& roster, std::uint64_t list_since_ms) {
  std::uint64_t end = roster.expires_ms;
  if (list_since_ms != 0) end = std::min(end, grove_saturating_add(list_since_ms, roster.lifetime_ms));
  return end;
}

bool grove_list_lapsed(const rings::Roster& roster, std::uint64_t list_since_ms, std::uint64_t now_ms) {
  if (roster.version != 2) return false;
  return grove_saturating_add(grove_list_end(roster, list_since_ms), kListGraceMs) < now_ms;
}

Result<NodeId> this_node_id(const fs::path& home) {
  auto key = net::load_node_key(home);
  if (!key) return std::unexpected(std::move(key).error());
  return key->public_key;
}

std::string rings_hex_encode(std::span<const std::uint8_t> bytes) { return hex_encode(bytes); }

std::optional<std::vector<std::uint8_t>> rings_hex_decode(std::string_view text) {
  auto bytes = hex_decode(text);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::optional<NodeId> node_id_from_hex(std::string_view text) {
  auto bytes = rings_hex_decode(text);
  if (!bytes || bytes->size() != NodeId().size()) return std::nullopt;
  NodeId id{};
  std::copy(bytes->begin(), bytes->end(), id.begin());
  return node_id_valid(id);
}

std::optional<NodeId> node_id_valid(const rings::Key32& key) {
  // Checking a point costs about as much as a signature check, and a host checks
  // every member of its groups at each rebuild: the answers are kept, as they
  // never change. Bounded: emptied when it grows past what any host's groups hold.
  struct KeyHash {
    std::size_t operator()(const rings::Key32& k) const {
      std::size_t h = 0;
      std::memcpy(&h, k.data(), sizeof h);
      return h;
    }
  };
  static std::mutex seen_lock;
  static std::unordered_map<rings::Key32, bool, KeyHash> seen;
  {
    std::lock_guard guard(seen_lock);
    if (auto it = seen.find(key); it != seen.end()) return it->second ? std::optional<NodeId>(key) : std::nullopt;
  }
  const bool valid = rings::ed25519_key_valid(key);
  {
    std::lock_guard guard(seen_lock);
    if (seen.size() >= 65'536) seen.clear();
    seen.emplace(key, valid);
  }
  if (!valid) return std::nullopt;
  return key;
}

Status grove_name_free(const fs::path& path, std::string_view name) {
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() != fs::file_type::not_found)
    return fail(fmt::format("this computer is already in a private group called {}", name));
  return {};
}

Status grove_joined_save(const fs::path& home, std::string_view name, const GroveState& state) {
  const fs::path path = TOVRIN_TRY(grove_file_path(home, name));
  files::FileLock lock = TOVRIN_TRY(grove_file_lock(home, name));
  TOVRIN_TRY_STATUS(grove_name_free(path, name));
  return grove_state_save(home, name, state);
}

Result<rings::Roster> grove_create(const fs::path& home, std::string_view name, std::string label,
                                   std::uint64_t now_ms) {
  const fs::path path = TOVRIN_TRY(grove_file_path(home, name));
  TOVRIN_TRY_STATUS(grove_name_free(path, name));
  const rings::KeyPair account = TOVRIN_TRY(account::load_account_keypair(home));
  const NodeId node = TOVRIN_TRY(this_node_id(home));
  files::FileLock lock = TOVRIN_TRY(grove_file_lock(home, name));
  // Looked at again under the lock: another process may have made it meanwhile.
  TOVRIN_TRY_STATUS(grove_name_free(path, name));
  rings::Id16 group_id{};
  randombytes_buf(group_id.data(), group_id.size());
  const std::string addr = engine_endpoint_text(home);
  rings::RosterMember me{node, std::move(label), addr, now_ms, std::nullopt};
  rings::Roster roster = rings::roster_new(group_id, std::string(name), account.public_key(), me, now_ms);
  rings::roster_sign(roster, account);
  GroveState state;
  state.roster = rings::roster_to_text(roster);
  state.owner_node = rings_hex_encode(node);
  state.owner_addr = addr;
  state.list_since_ms = now_ms;
  TOVRIN_TRY_STATUS(grove_state_save(home, name, state));
  return roster;
}

std::string engine_endpoint_text(const fs::path& home) {
  auto text = files::read_file(home / "engine" / "endpoint.json", std::size_t(64) << 10);
  return text ? std::string(trim_white_space(*text)) : std::string();
}

net::EndpointAddress endpoint_addr_from_text(const NodeId& node, std::string_view text) {
  if (auto parsed = net::net_endpoint_addr_parse(text); parsed && parsed->id == node) return *parsed;
  net::EndpointAddress alone;
  alone.id = node;
  return alone;
}

Result<net::EndpointAddress> grove_owner_addr(const GroveState& state) {
  auto id = node_id_from_hex(state.owner_node);
  if (!id) return fail("the stored id of the owner's computer is damaged");
  return endpoint_addr_from_text(*id, state.owner_addr);
}

std::map<NodeId, net::EndpointAddress> grove_seen_addrs(const GroveState& state) {
  std::map<NodeId, net::EndpointAddress> out;
  for (const auto& [key, text] : state.seen) {
    auto id = node_id_from_hex(key);
    if (!id) continue;
    auto parsed = net::net_endpoint_addr_parse(text);
    if (!parsed || parsed->id != *id) continue;  // another computer's address is no way to this one
    out[*id] = *parsed;
  }
  return out;
}

std::optional<net::EndpointAddress> roster_member_addr(const GroveState& state, const rings::RosterMember& member,
                                                    const std::map<NodeId, net::EndpointAddress>& seen) {
  auto id = node_id_valid(member.node);
  if (!id) return std::nullopt;
  if (auto it = seen.find(*id); it != seen.end()) return it->second;
  if (member.addr.empty() && rings_hex_encode(*id) == state.owner_node) return endpoint_addr_from_text(*id, state.owner_addr);
  return endpoint_addr_from_text(*id, member.addr);
}

namespace {

std::vector<MemberAddr> other_members_of(const NodeId& self, const std::map<NodeId, net::EndpointAddress>& seen,
                                         const GroveState& state, const rings::Roster& roster) {
  std::vector<MemberAddr> out;
  for (const auto& m : roster.members) {
    if (m.node == self) continue;
    if (auto addr = roster_member_addr(state, m, seen)) out.push_back({m.label, *addr});
  }
  return out;
}

}  // namespace

Result<std::vector<MemberAddr>> grove_other_members(const fs::path& home, const GroveState& state,
                                                    const rings::Roster& roster) {
  const NodeId self = TOVRIN_TRY(this_node_id(home));
  return other_members_of(self, grove_seen_addrs(state), state, roster);
}

Result<std::vector<MemberAddr>> grove_other_members(const fs::path& home, std::string_view name) {
  // The file, this computer's node id, the seen table, then the stored list.
  const GroveState state = TOVRIN_TRY(grove_state_load(home, name));
  const NodeId self = TOVRIN_TRY(this_node_id(home));
  const auto seen = grove_seen_addrs(state);
  const rings::Roster roster = TOVRIN_TRY(grove_roster_decode(state));
  return other_members_of(self, seen, state, roster);
}

Status grove_served_check(const fs::path& home, const std::vector<std::string>& groups) {
  for (const auto& name : groups) {
    const GroveState state = TOVRIN_TRY(grove_state_load(home, name));
    (void)TOVRIN_TRY(grove_roster_decode(state));
  }
  return {};
}

std::vector<LoadedGroup> grove_groups_read(const fs::path& home) {
  std::vector<LoadedGroup> loaded;
  for (const auto& name : grove_names_list(home)) {
    auto state = grove_state_load(home, name);
    if (!state) continue;
    auto roster = grove_roster_decode(*state);
    if (!roster) continue;
    loaded.push_back({name, std::move(*state), std::move(*roster)});
  }
  return loaded;
}

Result<std::set<NodeId>> grove_allowed_computers(const fs::path& home, const std::vector<std::string>& groups,
                                                 std::uint64_t now_ms) {
  const std::vector<MemberRecord> members = TOVRIN_TRY(grove_live_members(home, groups, now_ms));
  std::set<NodeId> allowed;
  for (const MemberRecord& member : members)
    if (auto id = node_id_valid(member.node)) allowed.insert(*id);
  return allowed;
}

std::set<NodeId> grove_own_computers(const fs::path& home, const std::vector<std::string>& groups,
                                     std::uint64_t now_ms) {
  return grove_peer_names(home, groups, now_ms).own;
}

bool grove_admits_others(const fs::path& home, const std::vector<std::string>& groups) {
  const std::uint64_t now_ms = hosting::unix_now_ms();
  const auto allowed = grove_allowed_computers(home, groups, now_ms);
  if (!allowed || allowed->empty()) return false;
  const std::set<NodeId> own = grove_own_computers(home, groups, now_ms);
  return std::any_of(allowed->begin(), allowed->end(), [&](const NodeId& id) { return !own.contains(id); });
}

}  // namespace tovrin::app::groups
