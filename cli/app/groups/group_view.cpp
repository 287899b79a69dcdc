// The groups view from files, the reach cache, and the view in words and JSON.
#include "cli/app/groups/group_view.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/encodings.hpp"
#include "base/files.hpp"
#include "base/model_name.hpp"
#include "base/text.hpp"
#include "cli/app/account/summary.hpp"
#include "cli/app/groups/grove_invites.hpp"
#include "cli/app/groups/grove_models.hpp"
#include "cli/app/groups/grove_roster.hpp"
#include "cli/app/groups/grove_words.hpp"
#include "cli/app/hosting/report.hpp"
#include "cli/app/hosting/state_line.hpp"
#include "cli/app/settings/account_config.hpp"
#include "cli/app/settings/settings.hpp"
#include "cli/app/hosting/host_events.hpp"
#include "cli/app/home/groups_screen.hpp"

namespace tovrin::app::groups {
namespace fs = std::filesystem;
using json::Json;

namespace {

constexpr std::string_view gv_kReachFile = "groves-reach.json";

std::optional<Reach> gv_reach_from_entry(const GroveReach& e) {
  if (e.reach == "serving") return Reach{Reach::Kind::serving, e.models};
  if (e.reach == "online") return Reach{Reach::Kind::online, {}};
  if (e.reach == "not_listed") return Reach{Reach::Kind::not_listed, {}};
  if (e.reach == "away") return Reach{Reach::Kind::away, {}};
  return std::nullopt;
}

std::string_view gv_reach_file_word(Reach::Kind kind) {
  switch (kind) {
    case Reach::Kind::serving: return "serving";
    case Reach::Kind::online: return "online";
    case Reach::Kind::not_listed: return "not_listed";
    case Reach::Kind::away: return "away";
    case Reach::Kind::not_asked: break;
  }
  return "";
}

// "123456" as "123 456"; a code shorter than three characters as it is.
std::string gv_spaced_code(std::string_view code) {
  if (code.size() < 3) return std::string(code);
  return std::string(code.substr(0, 3)) + " " + std::string(code.substr(3));
}

}  // namespace

Species species_from_word(std::string_view word) {
  if (word == "birch") return Species::birch;
  if (word == "pine") return Species::pine;
  if (word == "oak") return Species::oak;
  return Species::none;
}

std::string_view species_word(Species species) {
  switch (species) {
    case Species::birch: return "birch";
    case Species::pine: return "pine";
    case Species::oak: return "oak";
    case Species::none: break;
  }
  return "";
}

GroveReachCache groves_reach_parse(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed || !parsed->is_object()) return {};
  GroveReachCache cache;
  for (const auto& [key, value] : parsed->items()) {
    if (!value.is_object()) return {};
    GroveReach e;
    auto reach = value.find("reach");
    auto at = value.find("at_ms");
    if (reach == value.end() || !reach->is_string()) return {};
    if (at == value.end() || !at->is_number_unsigned()) return {};
    e.reach = reach->get<std::string>();
    e.at_ms = at->get<std::uint64_t>();
    if (auto models = value.find("models"); models != value.end()) {
      if (!models->is_array()) return {};
      for (const Json& m : *models) {
        if (!m.is_string()) return {};
        e.models.push_back(m.get<std::string>());
      }
    }
    if (auto species = value.find("species"); species != value.end()) {
      if (!species->is_string()) return {};
      e.species = species->get<std::string>();
    }
    cache.emplace(key, std::move(e));
  }
  return cache;
}

std::string groves_reach_text(const GroveReachCache& cache) {
  json::OrderedJson out = json::OrderedJson::object();
  for (const auto& [key, e] : cache) {
    json::OrderedJson entry = json::OrderedJson::object();
    entry["reach"] = e.reach;
    entry["models"] = e.models;
    entry["at_ms"] = e.at_ms;
    if (e.species) entry["species"] = *e.species;
    out[key] = std::move(entry);
  }
  return json::dump_compact(out);
}

GroveReachCache groves_reach_load(const fs::path& home) {
  auto text = files::read_state_file(home / gv_kReachFile);
  if (!text || !*text) return {};
  return groves_reach_parse(**text);
}

namespace {

// The reach each member answered with, in place of what the cache held of it.
void groves_reach_merge(GroveReachCache& cache, const GroveView& view, std::uint64_t now_ms) {
  for (const auto& g : view.groups)
    for (const auto& m : g.members) {
      if (m.this_computer || m.reach.kind == Reach::Kind::not_asked) continue;
      GroveReach e;
      e.reach = std::string(gv_reach_file_word(m.reach.kind));
      if (m.reach.kind == Reach::Kind::serving) e.models = m.reach.models;
      e.at_ms = now_ms;
      if (m.species != Species::none) e.species = std::string(species_word(m.species));
      else if (auto old = cache.find(m.fingerprint); old != cache.end()) e.species = old->second.species;
      cache[m.fingerprint] = std::move(e);
    }
}

}  // namespace

void groves_reach_save(const fs::path& home, const GroveView& view, std::uint64_t now_ms) {
  // Merged under the file's lock: what another view learned meanwhile is kept.
  (void)files::update_state_file(home / gv_kReachFile, [&](const std::optional<std::string>& text)
                                                           -> Result<std::optional<std::string>> {
    GroveReachCache cache = text ? groves_reach_parse(*text) : GroveReachCache{};
    groves_reach_merge(cache, view, now_ms);
    return std::optional<std::string>(groves_reach_text(cache));
  });
}


GroveView groveview_show(const fs::path& home, std::uint64_t now_ms) {
  GroveView view;
  const std::optional<NodeId> self = [&]() -> std::optional<NodeId> {
    auto id = this_node_id(home);
    if (!id) return std::nullopt;
    return *id;
  }();
  const auto status = hosting::host_status_running(home, now_ms);
  const GroveReachCache cache = groves_reach_load(home);
  std::optional<Species> own_kind;
  for (const std::string& name : grove_names_list(home)) {
    auto state = grove_state_load(home, name);
    if (!state) continue;
    auto roster = grove_roster_decode(*state);
    if (!roster) continue;
    GroveViewGroup g;
    g.name = name;
    for (const auto& rm : roster->members) {
      GroveViewMember m;
      m.label = outside_line(rm.label);
      m.node = rm.node;
      m.node_valid = node_id_valid(rm.node).has_value();
      m.fingerprint = m.node_valid ? account::key_fingerprint(rm.node) : std::string();
      if (rm.friend_name) m.friend_name = outside_line(*rm.friend_name);
      m.this_computer = self && *self == rm.node;
      m.owners_computer = rings_hex_encode(rm.node) == state->owner_node;
      if (m.this_computer) {
        const bool hosting = status && std::find(status->groves.begin(), status->groves.end(), name) !=
                                           status->groves.end();
        if (hosting) {
          m.reach.kind = Reach::Kind::serving;
          if (status->model) m.reach.models.push_back(outside_line(short_model_name(*status->model)));
        } else {
          m.reach.kind = Reach::Kind::online;
        }
        if (!own_kind) own_kind = hosting::has_nvidia_gpu() ? Species::pine : Species::oak;
        m.species = *own_kind;
      } else if (auto hit = m.fingerprint.empty() ? cache.end() : cache.find(m.fingerprint); hit != cache.end()) {
        if (auto reach = gv_reach_from_entry(hit->second)) {
          m.reach = *reach;
          m.at_ms = hit->second.at_ms;
          if (hit->second.species) m.species = species_from_word(*hit->second.species);
        }
      }
      g.members.push_back(std::move(m));
    }
    g.is_owner = grove_state_is_owner(home, *state);
    for (auto row : recent_joins_rows(state->joins, now_ms)) {
      row.label = outside_line(row.label);
      row.short_id = outside_line(row.short_id);
      g.joins.push_back(std::move(row));
    }
    if (g.is_owner)
      if (auto open = grove_open_invite(home, name))
        g.invite = GroveViewInvite{outside_line(gv_spaced_code(open->code)), open->expires_at_ms};
    if (auto lapse = grove_member_list_ran_out(home, name, now_ms)) g.lapsed = grove_list_waiting_text(*lapse, now_ms);
    view.groups.push_back(std::move(g));
  }
  if (auto grove = load_settings(home).grove) view.default_group = outside_line(*grove);
  if (auto config = load_account_config(home)) view.groves_only = config->groves_only;
  return view;
}

Status config_set_group(const fs::path& home, const std::optional<std::string>& name) {
  // A computer without a configuration that loads is told so, and nothing is
  // made in its home folder: no folder, no lock file.
  if (auto config = load_account_config(home); !config) return std::unexpected(std::move(config).error());
  return update_account_config(home, [&](std::optional<Config> config) -> Result<std::optional<Config>> {
    if (!config) return fail(std::string(kNoAccountYet));
    config->settings.grove = name;
    return config;
  });
}

GroveView groups_view_now(const fs::path& home) { return groveview_show(home, hosting::unix_now_ms()); }

Reach reach_models_or_state(const std::optional<ReachAnswer>& answer) {
  if (!answer) return Reach{Reach::Kind::away, {}};
  if (!answer->ids.empty()) {
    Reach r{Reach::Kind::serving, {}};
    for (const auto& id : answer->ids) r.models.push_back(outside_line(short_model_name(id)));
    return r;
  }
  return Reach{answer->hidden ? Reach::Kind::not_listed : Reach::Kind::online, {}};
}

void groveview_apply_answers(GroveView& view, const std::set<std::string>& asked,
                             const std::map<NodeId, std::optional<ReachAnswer>>& answers) {
  for (auto& g : view.groups)
    for (auto& m : g.members) {
      if (!asked.contains(g.name)) continue;
      if (m.this_computer) continue;
      const std::optional<ReachAnswer>* found = nullptr;
      if (m.node_valid)
        if (auto hit = answers.find(m.node); hit != answers.end()) found = &hit->second;
      if (found && *found && (*found)->species) {
        const Species s = species_from_word(*(*found)->species);
        if (s != Species::none) m.species = s;
      }
      m.reach = reach_models_or_state(found ? *found : std::nullopt);
      m.at_ms.reset();
    }
}

std::string group_member_text(const GroveViewMember& m) {
  std::string who = m.this_computer ? std::string("this computer") : m.label;
  if (m.owners_computer) who += ", the owner";
  else if (m.friend_name) who += ", " + *m.friend_name + "'s";
  return who + " \u00b7 " + home::computer_state_words(home::computer_reach_of(m.reach));
}

std::string groups_status_text(const GroveView& view) {
  if (view.groups.empty()) return "This computer isn't in a private group. Start one with tovrin group create home.\n";
  std::string out;
  for (const auto& g : view.groups) {
    std::string owner_words = "you own it";
    if (!g.is_owner) {
      owner_words = "owned by another account";
      for (const auto& m : g.members)
        if (m.owners_computer) {
          owner_words = "owned by " + m.label;
          break;
        }
    }
    out += fmt::format("Private group {} ({}):\n", g.name, owner_words);
    std::vector<std::string> unlisted;
    for (const auto& m : g.members) {
      std::string words = group_member_text(m);
      for (std::size_t at = 0; (at = words.find(" \u00b7 ", at)) != std::string::npos; at += 2) words.replace(at, 4, "; ");
      out += "  " + words + "\n";
      if (!m.this_computer && m.reach.kind == Reach::Kind::not_listed) unlisted.push_back(m.label);
    }
    if (g.invite) out += fmt::format("  A pairing code, {}, is open until {}.\n", g.invite->code, format_clock_time(g.invite->expires_ms));
    // The lapsed note is this computer's part in a group whose list ran out.
    if (g.lapsed) out += fmt::format("  This computer is {}\n", *g.lapsed);
    if (!unlisted.empty()) out += "  " + grove_unlisted_for_friends_text(unlisted) + ".\n";
    for (const auto& j : g.joins)
      out += fmt::format("  {} joined at {} by {}; its fingerprint is {}.\n", j.label, format_clock_time(j.at_ms), j.how,
                         j.short_id);
  }
  if (view.default_group) out += fmt::format("Your questions go to private group {}.\n", *view.default_group);
  else if (view.groves_only)
    out += "This computer is set up for private groups only, so a question names its group: tovrin ask --group NAME "
           "\"…\", or send every question to one: tovrin config set group NAME.\n";
  else out += "Your questions go to the public network.\n";
  return out;
}

json::Json grove_member_json(const GroveViewMember& m) {
  Json o = Json::object();
  o["fingerprint"] = m.fingerprint;
  o["friend"] = m.friend_name ? Json(*m.friend_name) : Json(nullptr);
  o["hidden"] = m.reach.kind == Reach::Kind::not_listed ? Json("not_listed") : Json(nullptr);
  o["label"] = m.label;
  o["models"] = m.reach.kind == Reach::Kind::serving ? Json(m.reach.models) : Json::array();
  o["owner"] = m.owners_computer;
  switch (m.reach.kind) {
    case Reach::Kind::not_asked: o["reach"] = "unknown"; break;
    case Reach::Kind::serving: o["reach"] = "serving"; break;
    case Reach::Kind::online:
    case Reach::Kind::not_listed: o["reach"] = "online"; break;
    case Reach::Kind::away: o["reach"] = "away"; break;
  }
  o["this_machine"] = m.this_computer;
  return o;
}

json::Json grove_joined_json(const RecentJoin& j) {
  Json o = Json::object();
  o["at_ms"] = j.at_ms;
  o["fingerprint"] = j.short_id;
  o["how"] = j.how;
  o["label"] = j.label;
  return o;
}

json::Json grove_json(const GroveViewGroup& g) {
  Json members = Json::array();
  for (const auto& m : g.members) members.push_back(grove_member_json(m));
  Json joined = Json::array();
  for (const auto& j : g.joins) joined.push_back(grove_joined_json(j));
  Json o = Json::object();
  o["joined"] = std::move(joined);
  o["members"] = std::move(members);
  o["name"] = g.name;
  o["owner"] = g.is_owner;
  o["waiting"] = g.lapsed ? Json(*g.lapsed) : Json(nullptr);
  return o;
}

json::Json groups_json(const GroveView& view) {
  Json groves = Json::array();
  for (const auto& g : view.groups) groves.push_back(grove_json(g));
  Json out = Json::object();
  out["groves"] = std::move(groves);
  out["questions_go_to"] = view.default_group ? Json(*view.default_group) : Json(nullptr);
  return out;
}

}  // namespace tovrin::app::groups
