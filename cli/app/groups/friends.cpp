// Friends on a hosting computer: the People table, listed model files, speeds
// and a friend's view of the model list.
#include "cli/app/groups/friends.hpp"

#include <algorithm>
#include <mutex>

#include "base/encodings.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "cli/app/groups/grove_roster.hpp"
#include "cli/app/groups/hours_left.hpp"

namespace tovrin::app::groups {
namespace fs = std::filesystem;
namespace {

// One group as the People table reads it: its name, roster, and this computer's friend's name in it.
struct PeopleGroup {
  const std::string& name;
  const rings::Roster& roster;
  std::optional<std::string> mine;
};

std::string friends_sha_norm(std::string_view text) {
  std::string out(trim_white_space(text));
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// Another person's label is never given to one of this person's own computers.
void peer_labels_drop_own(People& people) {
  for (const auto& id : people.own) people.labels.erase(id);
}

}  // namespace

People grove_peer_names(const fs::path& home, const std::vector<std::string>& served, std::uint64_t now_ms) {
  auto self = this_node_id(home);
  if (!self) return People{};
  return grove_peer_names_of(grove_groups_read(home), served, *self, now_ms);
}

People grove_peer_names_of(const std::vector<LoadedGroup>& loaded, const std::vector<std::string>& served,
                           const NodeId& self_id, std::uint64_t now_ms) {
  People people;
  const NodeId* self = &self_id;
  std::vector<PeopleGroup> used;
  for (const auto& group : loaded) {
    if (grove_list_lapsed(group.roster, group.state.list_since_ms, now_ms)) continue;
    const rings::RosterMember* me = rings::roster_member_find(group.roster, *self);
    if (!me) continue;
    used.push_back(PeopleGroup{group.name, group.roster, me->friend_name});
  }
  // The friends' names this person gave computers in their own groups, and the hours given.
  std::map<NodeId, std::string> named;
  for (const auto& g : used) {
    if (g.mine) continue;
    for (const auto& m : g.roster.members)
      if (m.friend_name) named.emplace(m.node, *m.friend_name);
    for (const auto& h : g.roster.hours) {
      // A list that names a friend twice gives them its first entry, as `tovrin group hours` reads it.
      if (roster_hours_find(g.roster.hours, h.label) != &h) continue;
      auto [it, fresh] = people.hours.emplace(h.label, std::pair(h.hour_seconds, h.day_seconds));
      if (!fresh) {
        it->second.first = std::max(it->second.first, h.hour_seconds);
        it->second.second = std::max(it->second.second, h.day_seconds);
      }
    }
  }
  for (const auto& g : used) {
    if (std::find(served.begin(), served.end(), g.name) == served.end()) continue;
    std::optional<std::string> owner_known;
    for (const auto& m : g.roster.members)
      if (!m.friend_name)
        if (auto it = named.find(m.node); it != named.end()) {
          owner_known = it->second;
          break;
        }
    for (const auto& m : g.roster.members) {
      auto id = node_id_valid(m.node);
      if (!id) continue;
      const auto& mine = g.mine;
      const auto& theirs = m.friend_name;
      auto named_as = [&]() -> std::optional<std::string> {
        if (auto it = named.find(*id); it != named.end()) return it->second;
        return std::nullopt;
      };
      std::string label;
      if (!mine && theirs) {
        label = *theirs;
      } else if (mine && !theirs) {
        label = named_as().value_or(owner_known.value_or("the owner of " + g.name));
      } else if (mine == theirs) {
        people.own.insert(*id);
        continue;
      } else {
        label = named_as().value_or(*theirs + ", in " + g.name);
      }
      people.labels[*id] = std::move(label);
    }
  }
  peer_labels_drop_own(people);
  return people;
}

Friends::Friends(std::span<const std::uint8_t> me, std::optional<fs::path> home, std::function<std::uint64_t()> clock)
    : me_(hex_encode(me)),
      home_(std::move(home)),
      give_take_(home_ ? GiveTakeStore::in_folder(*home_) : GiveTakeStore::in_memory()),
      clock_(std::move(clock)) {}

void friends_set_people(Friends& f, People people) {
  std::unique_lock lock(f.people_lock_);
  f.people_ = std::move(people);
}

People Friends::people() const {
  std::shared_lock lock(people_lock_);
  return people_;
}

std::optional<std::string> friends_label(const Friends& f, const NodeId& node) {
  std::shared_lock lock(f.people_lock_);
  auto it = f.people_.labels.find(node);
  if (it == f.people_.labels.end()) return std::nullopt;
  return it->second;
}

std::pair<std::uint32_t, std::uint32_t> friends_hours_limits(const Friends& f, std::string_view label) {
  std::shared_lock lock(f.people_lock_);
  auto it = f.people_.hours.find(std::string(label));
  if (it == f.people_.hours.end()) return {kFriendHourSeconds, kFriendDaySeconds};
  return {std::min(it->second.first, kHourBudgetMax), std::min(it->second.second, kDayBudgetMax)};
}

void friends_set_speeds(Friends& f, double read_per_s, double write_per_s) {
  if (!(read_per_s > 0) || !(write_per_s > 0)) return;
  std::unique_lock lock(f.speeds_lock_);
  f.speeds_ = std::pair(read_per_s, write_per_s);
}

Speeds friends_speeds(const Friends& f, const proto::Rates& listed) {
  std::shared_lock lock(f.speeds_lock_);
  if (f.speeds_) return {f.speeds_->first, f.speeds_->second, listed.cached_ms};
  return {listed.read_per_s, listed.write_per_s, listed.cached_ms};
}

void friends_set_vision(Friends& f, VisionState vision) {
  std::unique_lock lock(f.vision_lock_);
  f.vision_ = std::move(vision);
}

VisionState Friends::vision() const {
  std::shared_lock lock(vision_lock_);
  return vision_;
}

const proto::ListedFile* model_list_find_sha(const proto::ModelList& list, std::string_view sha256) {
  return list.find(friends_sha_norm(sha256));
}

bool model_list_listed(const proto::ModelList& list, std::string_view model_sha,
                       const std::optional<std::string>& vision_sha) {
  const proto::ListedFile* entry = model_list_find_sha(list, model_sha);
  if (!entry) return false;
  if (!vision_sha) return true;
  return entry->vision && entry->vision->sha256 == friends_sha_norm(*vision_sha);
}

std::optional<proto::Rates> model_list_rates(const proto::ModelList& list, std::string_view model_sha) {
  const proto::ListedFile* entry = model_list_find_sha(list, model_sha);
  if (!entry) return std::nullopt;
  if (entry->rates) return entry->rates;
  if (!entry->rates_of) return std::nullopt;
  const proto::ListedFile* other = model_list_find_sha(list, *entry->rates_of);
  return other ? other->rates : std::nullopt;
}

std::optional<proto::Rates> friends_listed_rates(const Friends& friends, const proto::ModelList& list,
                                                 const std::optional<std::string>& model_sha) {
  if (!model_sha) return std::nullopt;
  const VisionState vision = friends.vision();
  if (vision.kind == VisionState::Kind::pending) return std::nullopt;
  std::optional<std::string> vision_sha;
  if (vision.kind == VisionState::Kind::known) vision_sha = vision.sha256;
  if (!model_list_listed(list, *model_sha, vision_sha)) return std::nullopt;
  return model_list_rates(list, *model_sha);
}

bool friends_model_hidden(const Friends& friends, const proto::ModelList& list,
                          const std::optional<std::string>& model_sha) {
  if (!model_sha || friends.vision().kind == VisionState::Kind::pending) return false;
  return !friends_listed_rates(friends, list, model_sha);
}

std::string friends_models_filter(const Friends& friends, const proto::ModelList& list,
                                  const std::optional<std::string>& model_sha, std::uint8_t peer_class,
                                  const std::optional<NodeId>& node, std::string body) {
  if (peer_class != 2 || !node || !friends_label(friends, *node)) return body;
  if (friends_listed_rates(friends, list, model_sha)) return body;
  // Read as any JSON reader takes it (a repeated key keeps its later value), so
  // a repeated key can't carry the model list past this filter.
  auto value = json::parse_or_none(body);
  if (!value || !value->is_object()) return body;
  const json::Json* data = json::member_at(*value, "data");
  if (!data || !data->is_array()) return body;
  (*value)["data"] = json::Json::array();
  if (friends_model_hidden(friends, list, model_sha)) (*value)["tovrin_hidden"] = "not_listed";
  return json::dump_compact(*value);
}

}  // namespace tovrin::app::groups
