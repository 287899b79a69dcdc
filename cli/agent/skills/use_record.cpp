// The skills-use record: its file, reading and writing it, and the rules of a
// skill's life (seen, used, set aside, restored, kept).
#include "cli/agent/skills/use_record.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/agent/project/folders.hpp"
#include "cli/agent/skills/command_forms.hpp"
#include "cli/agent/turn/small.hpp"

namespace tovrin::agent {
namespace {

namespace fs = std::filesystem;
using json::Json;
using json::OrderedJson;

constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::int64_t kIdleDays = 60;
constexpr std::size_t kRecordCap = 16 * 1024 * 1024;

// A reading of the record's text. `whole` stays true while nothing in the text
// is left out: a file that loses something on reading is never written over.
struct Reading {
  bool whole = true;

  // An optional key that is missing or null reads as unset; any other value
  // that isn't `ok` is left out.
  template <class Ok>
  bool unset_or(const Json& o, const char* key, Ok ok) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return true;
    if (ok(*it)) return true;
    whole = false;
    return false;
  }

  std::optional<std::int64_t> int_at(const Json& o, const char* key) {
    if (!unset_or(o, key, [](const Json& v) { return v.is_number_integer(); })) return std::nullopt;
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return std::nullopt;
    return it->get<std::int64_t>();
  }
  const std::string* string_at(const Json& o, const char* key) {
    if (!unset_or(o, key, [](const Json& v) { return v.is_string(); })) return nullptr;
    return json::string_at(o, key);
  }
  // The list at `key`: none (and nothing left out) when it is missing or null.
  const Json* list_at(const Json& o, const char* key) {
    if (!unset_or(o, key, [](const Json& v) { return v.is_array(); })) return nullptr;
    const Json* v = json::member_at(o, key);
    return v && v->is_array() ? v : nullptr;
  }

  // An entry that didn't read is left out, and the record no longer reads whole.
  template <class T>
  std::optional<T> kept_or_noted(std::optional<T> entry) {
    if (!entry) whole = false;
    return entry;
  }

  std::optional<SkillUseEntry> use_fields(const Json& o) {
    if (!o.is_object()) return std::nullopt;
    SkillUseEntry u;
    const std::optional<std::int64_t> at = int_at(o, "at_ms");
    const std::string* task = string_at(o, "task");
    const std::string* how = string_at(o, "how");
    if (!at || !task || !how) return std::nullopt;
    u.at_ms = *at, u.task = *task, u.how = *how;
    if (const std::string* v = string_at(o, "verdict")) u.verdict = *v;
    if (const std::string* w = string_at(o, "why")) u.why = *w;
    if (const std::string* c = string_at(o, "checkpoint")) u.checkpoint = *c;
    return u;
  }

  std::optional<SkillRecord> life_fields(const Json& o) {
    if (!o.is_object()) return std::nullopt;
    SkillRecord l;
    const std::string* name = string_at(o, "name");
    const std::optional<std::int64_t> seen = int_at(o, "seen_ms");
    if (!name || !seen) return std::nullopt;
    l.name = *name, l.seen_ms = *seen;
    l.kept_ms = int_at(o, "kept_ms");
    l.restored_ms = int_at(o, "restored_ms");
    if (const Json* uses = list_at(o, "uses"))
      for (const Json& u : *uses)
        if (std::optional<SkillUseEntry> use = kept_or_noted(use_fields(u))) l.uses.push_back(std::move(*use));
    if (auto it = o.find("set_aside"); it != o.end() && !it->is_null()) {
      if (it->is_array() && it->size() == 2 && (*it)[0].is_number_integer() && (*it)[1].is_string())
        l.set_aside = std::pair{(*it)[0].get<std::int64_t>(), (*it)[1].get<std::string>()};
      else
        whole = false;
    }
    return l;
  }

  std::optional<SkillRun> run_fields(const Json& o) {
    if (!o.is_object()) return std::nullopt;
    SkillRun r;
    const std::string* task = string_at(o, "task");
    const std::string* name = string_at(o, "name");
    const std::optional<std::int64_t> at = int_at(o, "at_ms");
    const Json* commands = json::member_at(o, "commands");
    const Json* shape = json::member_at(o, "shape");
    if (!task || !name || !at || !commands || !shape) return std::nullopt;
    if (!string_list(*commands, r.commands) || !string_list(*shape, r.shape)) return std::nullopt;
    r.task = *task, r.name = *name, r.at_ms = *at;
    return r;
  }

  void read_lists(SkillsUse& record, const Json* skills, const Json* runs, const Json* offered) {
    if (skills)
      for (const Json& s : *skills)
        if (std::optional<SkillRecord> life = kept_or_noted(life_fields(s))) {
          // One entry per name: a repeated one is a broken entry and is left out.
          if (std::none_of(record.skills.begin(), record.skills.end(),
                           [&](const SkillRecord& l) { return l.name == life->name; }))
            record.skills.push_back(std::move(*life));
          else
            whole = false;
        }
    if (runs)
      for (const Json& r : *runs)
        if (std::optional<SkillRun> run = kept_or_noted(run_fields(r))) record.runs.push_back(std::move(*run));
    if (offered)
      for (const Json& list : *offered) {
        std::vector<std::string> commands;
        if (string_list(list, commands))
          skills_use_offered_add(record, commands);
        else
          whole = false;
      }
  }

  static bool string_list(const Json& v, std::vector<std::string>& out) {
    if (!v.is_array()) return false;
    for (const Json& item : v) {
      if (!item.is_string()) return false;
      out.push_back(item.get<std::string>());
    }
    return true;
  }
};

OrderedJson use_json(const SkillUseEntry& u) {
  OrderedJson o{{"at_ms", u.at_ms}, {"task", u.task}, {"how", u.how}};
  if (u.verdict) o["verdict"] = *u.verdict;
  if (!u.why.empty()) o["why"] = u.why;
  if (u.checkpoint) o["checkpoint"] = *u.checkpoint;
  return o;
}

OrderedJson life_json(const SkillRecord& l) {
  OrderedJson o{{"name", l.name}, {"seen_ms", l.seen_ms}};
  if (l.kept_ms) o["kept_ms"] = *l.kept_ms;
  OrderedJson uses = OrderedJson::array();
  for (const SkillUseEntry& u : l.uses) uses.push_back(use_json(u));
  o["uses"] = std::move(uses);
  if (l.set_aside) o["set_aside"] = OrderedJson::array({l.set_aside->first, l.set_aside->second});
  if (l.restored_ms) o["restored_ms"] = *l.restored_ms;
  return o;
}

std::vector<std::string> sorted_unique(std::vector<std::string> list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  return list;
}

std::int64_t whole_days(std::int64_t from, std::int64_t now) { return now > from ? (now - from) / kDayMs : 0; }

}  // namespace

std::string skills_use_unread_words(const fs::path& path) {
  return fmt::format(
      "{} doesn't read whole as a record of what skills did, so it's kept as it is and nothing more is written to "
      "it: mend it or move it aside to start a new one",
      path.string());
}

std::optional<fs::path> skills_use_file_path(const fs::path& home, const fs::path& project) {
  Result<std::string> key = folder_key_hex16(project);
  if (!key) return std::nullopt;
  return home / "code" / "skills" / (*key + ".json");
}

SkillsUse skills_use_from_text(std::string_view text, bool* whole) {
  SkillsUse record;
  Reading reading;
  if (std::optional<Json> parsed = json::parse_or_none(text)) {
    const Json& v = *parsed;
    if (v.is_object()) {
      if (const std::string* folder = reading.string_at(v, "folder")) record.folder = *folder;
      const Json* skills = reading.list_at(v, "skills");
      const Json* runs = reading.list_at(v, "runs");
      const Json* offered = reading.list_at(v, "offered");
      reading.read_lists(record, skills, runs, offered);
    } else if (v.is_array() && v.size() == 4 && v[0].is_string() && v[1].is_array() && v[2].is_array() &&
               v[3].is_array()) {
      record.folder = v[0].get<std::string>();
      reading.read_lists(record, &v[1], &v[2], &v[3]);
    } else if (!(v.is_array() && v.empty())) {
      reading.whole = false;
    }
  } else if (text.find_first_not_of(" \t\r\n") != std::string_view::npos) {
    reading.whole = false;  // blank text holds nothing to lose; anything else that isn't JSON does
  }
  if (whole) *whole = reading.whole;
  return record;
}

std::string skills_use_text(const SkillsUse& record) {
  OrderedJson skills = OrderedJson::array(), runs = OrderedJson::array(), offered = OrderedJson::array();
  for (const SkillRecord& l : record.skills) skills.push_back(life_json(l));
  for (const SkillRun& r : record.runs)
    runs.push_back(OrderedJson{
        {"task", r.task}, {"name", r.name}, {"at_ms", r.at_ms}, {"commands", r.commands}, {"shape", r.shape}});
  for (const std::vector<std::string>& list : record.offered) offered.push_back(list);
  return json::dump_pretty(OrderedJson{
      {"folder", record.folder}, {"skills", std::move(skills)}, {"runs", std::move(runs)}, {"offered", std::move(offered)}});
}

SkillsUse skills_use_load(const fs::path& home, const fs::path& project) {
  const std::optional<fs::path> path = skills_use_file_path(home, project);
  if (!path) return {};
  Result<std::optional<std::string>> text = files::read_state_file(*path, kRecordCap);
  if (!text || !*text) return {};
  return skills_use_from_text(**text);
}

Status skills_use_change(const fs::path& home, const fs::path& project,
                         const std::function<void(SkillsUse&)>& change) {
  const std::optional<fs::path> path = skills_use_file_path(home, project);
  if (!path) return fail("there's nowhere outside the project to keep what skills did");
  if (Status made = files::ensure_private_dir(path->parent_path()); !made) return made;
  const std::string folder = project.string();
  return files::update_state_file(
      *path,
      [&](const std::optional<std::string>& current) -> Result<std::optional<std::string>> {
        bool whole = true;
        SkillsUse record = current ? skills_use_from_text(*current, &whole) : SkillsUse{};
        // What didn't read would be lost by writing the rest over it: the file
        // stays as it is until the person mends it or moves it aside.
        if (!whole) return fail(skills_use_unread_words(*path));
        record.folder = folder;
        change(record);
        return std::optional<std::string>(skills_use_text(record));
      },
      files::kPrivateFileMode, kRecordCap);
}

SkillRecord& skill_life_find(SkillsUse& record, std::string_view name, std::int64_t now_ms) {
  for (SkillRecord& l : record.skills)
    if (l.name == name) return l;
  record.skills.push_back(SkillRecord{std::string(name), now_ms, std::nullopt, {}, std::nullopt, std::nullopt});
  return record.skills.back();
}

void skills_use_note_life(SkillsUse& record, const std::vector<std::string>& names, std::int64_t now_ms) {
  for (const std::string& name : names) (void)skill_life_find(record, name, now_ms);
}

void skills_use_life_update(SkillsUse& record, std::string_view name, SkillUseEntry use) {
  SkillRecord& life = skill_life_find(record, name, use.at_ms);
  life.uses.push_back(std::move(use));
  if (life.uses.size() > kMostSkillUses)
    life.uses.erase(life.uses.begin(), life.uses.end() - static_cast<std::ptrdiff_t>(kMostSkillUses));
}

std::optional<RunDraft> skills_use_drafts(SkillsUse& record, SkillRun run) {
  std::optional<RunDraft> found;
  for (auto it = record.runs.rbegin(); it != record.runs.rend() && !found; ++it) {
    if (it->task == run.task) continue;
    auto repeated = repeated_commands(it->commands, it->shape, run.commands, run.shape);
    if (!repeated) continue;
    if (std::any_of(record.offered.begin(), record.offered.end(),
                    [&](const std::vector<std::string>& list) { return same_commands(list, repeated->second); }))
      continue;
    found = RunDraft{std::move(repeated->first), std::move(repeated->second), *it};
  }
  record.runs.push_back(std::move(run));
  if (record.runs.size() > kMostSkillRuns)
    record.runs.erase(record.runs.begin(), record.runs.end() - static_cast<std::ptrdiff_t>(kMostSkillRuns));
  return found;
}

bool same_commands(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  auto keys = [](const std::vector<std::string>& list) {
    std::vector<std::string> out;
    out.reserve(list.size());
    for (const std::string& c : list) out.push_back(command_key(c));
    return sorted_unique(std::move(out));
  };
  return keys(a) == keys(b);
}

void skills_use_offered_add(SkillsUse& record, const std::vector<std::string>& commands) {
  // Only an identical list is a repeat here; whether a draft's commands were
  // offered in any order is the drafts' own question (same_commands).
  if (std::find(record.offered.begin(), record.offered.end(), commands) == record.offered.end())
    record.offered.push_back(commands);
}

std::optional<std::string> skill_set_aside_reason(const SkillRecord& life, std::int64_t now_ms) {
  if (life.set_aside) return std::nullopt;
  std::size_t f = 0, a = 0;
  std::int64_t newest = life.seen_ms;
  for (const SkillUseEntry& u : life.uses) {
    newest = std::max(newest, u.at_ms);
    if (life.restored_ms && u.at_ms < *life.restored_ms) continue;
    if (u.verdict == "for") ++f;
    if (u.verdict == "against") ++a;
  }
  if (a >= f + 2) return fmt::format("it counted against {} and for {}", times_words(a), times_words(f));
  if (life.restored_ms) newest = std::max(newest, *life.restored_ms);
  if (life.kept_ms) newest = std::max(newest, *life.kept_ms);
  const std::int64_t days = whole_days(newest, now_ms);
  if (days >= kIdleDays) return fmt::format("nothing has used it for {} days", days);
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> skills_set_aside(SkillsUse& record,
                                                                  const std::vector<std::string>& names,
                                                                  std::int64_t now_ms) {
  std::vector<std::pair<std::string, std::string>> out;
  for (SkillRecord& life : record.skills) {
    if (std::find(names.begin(), names.end(), life.name) == names.end()) continue;
    if (std::optional<std::string> why = skill_set_aside_reason(life, now_ms)) {
      life.set_aside = std::pair{now_ms, *why};
      out.emplace_back(life.name, std::move(*why));
    }
  }
  return out;
}

bool skill_life_restore(SkillsUse& record, std::string_view name, std::int64_t now_ms) {
  for (SkillRecord& life : record.skills)
    if (life.name == name && life.set_aside) {
      life.set_aside.reset();
      life.restored_ms = now_ms;
      return true;
    }
  return false;
}

Result<bool> skills_use_restore(const fs::path& home, const fs::path& project, std::string_view name,
                                std::int64_t now_ms) {
  bool restored = false;
  TOVRIN_TRY_STATUS(skills_use_change(home, project,
                                      [&](SkillsUse& record) { restored = skill_life_restore(record, name, now_ms); }));
  return restored;
}

std::optional<SkillLifeSummary> skill_life_summary(const SkillsUse& record, std::string_view name,
                                                   std::int64_t now_ms) {
  for (const SkillRecord& life : record.skills) {
    if (life.name != name) continue;
    SkillLifeSummary s;
    s.uses = life.uses.size();
    s.used = !life.uses.empty();
    std::int64_t newest = 0;
    for (const SkillUseEntry& u : life.uses) {
      newest = std::max(newest, u.at_ms);
      if (u.verdict == "for") ++s.for_count;
      if (u.verdict == "against") ++s.against_count;
    }
    if (s.used) s.days_since_use = whole_days(newest, now_ms);
    s.days_since_seen = whole_days(life.seen_ms, now_ms);
    if (life.set_aside) s.set_aside = life.set_aside->second;
    return s;
  }
  return std::nullopt;
}

namespace {

const SkillRecord* life_entry(const SkillsUse& record, std::string_view name) {
  for (const SkillRecord& life : record.skills)
    if (life.name == name) return &life;
  return nullptr;
}

// The uses that count now: those since the last restoring, all when never restored.
bool counts_now(const SkillRecord& life, const SkillUseEntry& use) {
  return !life.restored_ms || use.at_ms >= *life.restored_ms;
}

}  // namespace

int skill_use_class(const SkillsUse& record, std::string_view name) {
  const SkillRecord* life = life_entry(record, name);
  if (!life) return 0;
  std::size_t used = 0, f = 0, a = 0;
  for (const SkillUseEntry& u : life->uses) {
    if (!counts_now(*life, u)) continue;
    ++used;
    if (u.verdict == "for") ++f;
    if (u.verdict == "against") ++a;
  }
  if (used == 0) return 0;
  if (f > a) return 2;
  if (a > f) return -1;
  return 1;
}

std::vector<std::string> skills_by_use(const SkillsUse& record, std::vector<std::string> names) {
  struct Key {
    int use_class = 0;
    std::int64_t newest = std::numeric_limits<std::int64_t>::min();  // never used: after every use
  };
  std::vector<std::pair<Key, std::string>> keyed;
  for (std::string& name : names) {
    Key key{skill_use_class(record, name)};
    if (const SkillRecord* life = life_entry(record, name))
      for (const SkillUseEntry& u : life->uses) key.newest = std::max(key.newest, u.at_ms);
    keyed.emplace_back(key, std::move(name));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) {
    if (x.first.use_class != y.first.use_class) return x.first.use_class > y.first.use_class;
    return x.first.newest > y.first.newest;
  });
  std::vector<std::string> out;
  for (auto& [key, name] : keyed) out.push_back(std::move(name));
  return out;
}

std::vector<std::string> skills_use_uses_undone(SkillsUse& record, std::string_view task,
                                                std::string_view checkpoint) {
  std::vector<std::string> out;
  for (SkillRecord& life : record.skills)
    for (SkillUseEntry& use : life.uses) {
      if (use.task != task || use.checkpoint != checkpoint || use.verdict == "against") continue;
      use.verdict = "against";
      use.why = "you undid it";
      if (std::find(out.begin(), out.end(), life.name) == out.end()) out.push_back(life.name);
    }
  return out;
}

Result<std::vector<std::string>> skills_use_mark_undone(const fs::path& home, const fs::path& project,
                                                        std::string_view task, std::string_view checkpoint) {
  std::vector<std::string> names;
  const Status kept = skills_use_change(home, project, [&](SkillsUse& record) {
    names = skills_use_uses_undone(record, task, checkpoint);
  });
  if (!kept) return std::unexpected(kept.error());
  return names;
}

std::vector<std::string> skills_use_set_aside_names(const SkillsUse& record) {
  std::vector<std::string> out;
  for (const SkillRecord& life : record.skills)
    if (life.set_aside) out.push_back(life.name);
  return out;
}

}  // namespace tovrin::agent
