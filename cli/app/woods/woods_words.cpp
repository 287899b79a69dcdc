// The woods in words: the chips' answers, the phrases for a task's state and
// the model's short view of a folder.
#include <ctime>
#include <tuple>

#include "base/text.hpp"
#include "cli/agent/map/chars.hpp"
#include "cli/app/woods/woods.hpp"

namespace tovrin::app::woods {

using json::Json;

namespace {

std::string wd_text(const Json& object, const char* key, std::string fallback = {}) {
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

std::optional<std::uint64_t> wd_positive(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    return v > 0 ? std::optional(v) : std::nullopt;
  }
  auto v = it->get<std::int64_t>();
  return v > 0 ? std::optional(std::uint64_t(v)) : std::nullopt;
}

const Json& wd_list(const Json& object, const char* key) {
  static const Json empty = Json::array();
  if (!object.is_object()) return empty;
  auto it = object.find(key);
  return it != object.end() && it->is_array() ? *it : empty;
}

// The calendar date of a time in the local zone (the fixed offset when one is set).
std::tuple<int, unsigned, unsigned> wd_local_date(std::uint64_t ms) {
  const std::int64_t seconds = std::int64_t(ms / 1000);
  int year = 1970;
  if (auto offset = fixed_utc_offset_minutes()) {
    std::time_t t = std::time_t(seconds + std::int64_t(*offset) * 60);
    std::tm tm{};
    if (gmtime_r(&t, &tm)) year = tm.tm_year + 1900;
  } else {
    std::time_t t = std::time_t(seconds);
    std::tm tm{};
    if (localtime_r(&t, &tm)) year = tm.tm_year + 1900;
  }
  const MonthDay md = local_month_day(seconds);
  return {year, md.month, md.day};
}

bool wd_today(const Json& last, std::uint64_t now_ms) {
  auto at = wd_positive(last, "at");
  return at && wd_local_date(*at) == wd_local_date(now_ms);
}

constexpr std::string_view kTourText =
    "Here's the window, in five places:\n"
    "\n"
    "- **The pill at the top** says what tovrin code is doing this second. Click it to jump to now.\n"
    "- **The views:** Activity tells the run as a story, Changes shows every file it changed, Preview shows the page "
    "it's making, and Agents shows who did what.\n"
    "- **The sidebar** on the left: this folder's tasks, the run's steps, the files changed.\n"
    "- **The inspector** on the right: how full the context is, where the task runs, and whatever you click.\n"
    "- **\u2318K** finds anything, and **f** gives a view the whole window.";

}  // namespace

std::string chip_words_normalise(std::string_view text) {
  std::string out;
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = decode_utf8_at(text, pos);
    if (agent::map_char_alphanumeric(c)) append_utf8(out, c);
    else out.push_back(' ');
  }
  return out;
}

std::optional<AssistantChip> assistant_chip_from_words(std::string_view words) {
  std::string_view t = trim_white_space(words);
  while (t.ends_with('?')) t.remove_suffix(1);
  std::string lowered;
  for (std::size_t pos = 0; pos < t.size();) append_utf8(lowered, agent::map_char_lower_case(decode_utf8_at(t, pos)));
  const std::string normal = collapse_white_space(chip_words_normalise(lowered));
  static const std::pair<std::string_view, AssistantChip> kChips[] = {
      {"working", AssistantChip::working}, {"what are we working on", AssistantChip::working},
      {"needs", AssistantChip::needs},     {"needs me", AssistantChip::needs},
      {"what needs me", AssistantChip::needs}, {"today", AssistantChip::today},
      {"what changed today", AssistantChip::today}, {"tour", AssistantChip::tour},
      {"show me around", AssistantChip::tour}};
  for (const auto& [wording, chip] : kChips)
    if (normal == wording) return chip;
  return std::nullopt;
}

std::string woods_outcome_phrase(std::string_view state, std::string_view outcome) {
  if (state == "working") return "working since";
  if (state == "needs_you") return "needs you since";
  if (state == "done") return "done";
  if (outcome.empty()) return "stopped";
  if (outcome == "limit") return "stopped at a limit,";
  if (outcome == "budget") return "stopped at its budget,";
  if (outcome == "stopped") return "stopped, as you asked,";
  if (outcome == "refused") return "refused";
  if (outcome == "blocked") return "blocked: its goal's command kept failing,";
  if (outcome == "needs_yes") return "stopped: it needed your yes,";
  return "stopped by an error,";
}

std::string woods_state_words(std::string_view state, std::string_view outcome) {
  std::string phrase = woods_outcome_phrase(state, outcome);
  while (phrase.ends_with(',')) phrase.pop_back();
  if (phrase.ends_with(" since")) phrase.resize(phrase.size() - 6);
  return phrase;
}

std::string woods_summary_text(AssistantChip chip, const Json& snapshot, std::uint64_t now_ms) {
  const Json& woods = wd_list(snapshot, "woods");
  std::string out;
  switch (chip) {
    case AssistantChip::working: {
      std::vector<const Json*> with_last;
      for (const Json& p : woods)
        if (p.is_object() && p.contains("last") && p["last"].is_object()) with_last.push_back(&p);
      if (with_last.empty())
        return "Nothing yet: tovrin code hasn't worked in a folder on this computer. Start a task, and its folder will "
               "show here.";
      out = "Here's what we've been working on:\n\n";
      for (std::size_t i = 0; i < with_last.size() && i < 8; ++i) {
        const Json& p = *with_last[i];
        const Json& last = p["last"];
        std::string when;
        if (auto at = wd_positive(last, "at"))
          when = wd_today(last, now_ms) ? format_clock_time(*at) : format_month_day(*at);
        out += "- **" + wd_text(p, "folder") + "** \u00b7 " + wd_text(last, "name", "a task") + " \u00b7 " +
               woods_outcome_phrase(wd_text(last, "state"), wd_text(last, "outcome")) + " " + when;
        if (auto n = wd_positive(last, "files_changed"))
          out += " \u00b7 " + files_changed_words(*n);
        out += "\n";
      }
      if (with_last.size() > 8) out += "\nAnd " + std::to_string(with_last.size() - 8) + " more.";
      return out;
    }
    case AssistantChip::needs: {
      const Json& needs = wd_list(snapshot, "needs_you");
      if (!needs.empty()) {
        out = "These need you:\n\n";
        for (const Json& item : needs)
          out += "- **" + wd_text(item, "folder") + "** \u00b7 " + wd_text(item, "task", "this task") + ": " +
                 wd_text(item, "words") + "\n";
        return out;
      }
      const std::size_t n = wd_list(snapshot, "running").size();
      if (n == 1) return "Nothing needs you right now; 1 task is at work.";
      if (n > 1) return "Nothing needs you right now; " + std::to_string(n) + " tasks are at work.";
      return "Nothing needs you right now.";
    }
    case AssistantChip::today: {
      std::vector<const Json*> today;
      for (const Json& p : woods)
        if (p.is_object() && p.contains("last") && p["last"].is_object() && wd_today(p["last"], now_ms))
          today.push_back(&p);
      if (today.empty()) return "Nothing changed in your woods today.";
      out = "Today:\n\n";
      for (std::size_t i = 0; i < today.size() && i < 8; ++i) {
        const Json& last = (*today[i])["last"];
        std::string files;
        int shown = 0;
        for (const Json& f : wd_list(last, "files")) {
          if (!f.is_string() || shown == 4) continue;
          files += (shown++ ? ", " : "") + f.get<std::string>();
        }
        if (files.empty()) files = "no files changed";
        out += "- **" + wd_text(*today[i], "folder") + "** \u00b7 " + wd_text(last, "name", "a task") + " \u00b7 " + files +
               "\n";
      }
      return out;
    }
    case AssistantChip::tour: return std::string(kTourText);
  }
  return out;
}

Json woods_folder_view(const Json& project) {
  auto copied = [](const Json& object, const char* key) -> Json {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? Json() : *it;
  };
  const Json last = project.is_object() && project.contains("last") ? project["last"] : Json();
  const Json git = copied(project, "git");
  Json files = nullptr;
  if (last.is_object() && last.contains("files") && last["files"].is_array()) {
    files = Json::array();
    for (std::size_t i = 0; i < last["files"].size() && i < 6; ++i) files.push_back(last["files"][i]);
  }
  auto cut = [&](const char* key, std::size_t n) -> Json {
    Json v = copied(last, key);
    return v.is_string() ? Json(text_cut_with_ellipsis(v.get<std::string>(), n)) : v;
  };
  return Json{{"branch", copied(git, "branch")},
              {"files", files},
              {"folder", copied(project, "folder")},
              {"last_task", cut("name", 120)},
              {"last_words", cut("words", 160)},
              {"model", copied(last, "model")},
              {"path", copied(project, "path")},
              {"place", copied(last, "place")},
              {"state", last.is_object() ? Json(woods_state_words(wd_text(last, "state"), wd_text(last, "outcome")))
                                         : Json("no task here yet")},
              {"tasks", copied(project, "tasks")},
              {"uncommitted", copied(git, "changed")},
              {"when", copied(last, "at")}};
}

}  // namespace tovrin::app::woods
