// Reading give-and-take: weighted sums over the owner's computers (a day's
// count halving every 30 days), the factor that decides who goes sooner, and
// the report in words.
#include <algorithm>
#include <cmath>
#include <set>

#include "base/text.hpp"
#include "cli/app/groups/give_take.hpp"

namespace tovrin::app::groups {

GiveTakeSums give_take_friend_sums(const GiveAndTake& record, std::string_view label, std::uint32_t today) {
  GiveTakeSums sums;
  for (const auto& [computer, friends] : record.computers) {
    auto it = friends.find(std::string(label));
    if (it == friends.end()) continue;
    for (const auto& [day, counts] : it->second) {
      if (day > today || today - day >= kGiveTakeWindowDays) continue;
      const double weight = std::exp2(-static_cast<double>(today - day) / 30.0);
      sums.you += weight * static_cast<double>(counts.for_you) / 1000.0;
      sums.them += weight * static_cast<double>(counts.for_them) / 1000.0;
    }
  }
  return sums;
}

double give_take_factor_of(const GiveTakeSums& sums) {
  return std::clamp((sums.you - sums.them) / 3600.0 + 1.0, 0.25, 2.0);
}

double give_take_factor(const GiveTakeStore& store, std::uint64_t now_ms, std::string_view label) {
  return give_take_factor_of(give_take_friend_sums(give_take_load_locked(store), label, give_take_day(now_ms)));
}

namespace {

std::string give_take_times(double r) {
  if (r >= 10) return "more than 10 times";
  return fmt::format("about {} times", static_cast<long long>(std::max(2.0, std::round(r))));
}

}  // namespace

GiveTakeWords give_take_words(const GiveTakeSums& sums) {
  const double you = sums.you, them = sums.them;
  std::string relation;
  if (them < 1 && you < 1) {
    relation = "no work either way, lately";
  } else if (them < 1) {
    relation = "their computers did work for yours, and yours did none for theirs, lately";
  } else if (you < 1) {
    relation = "your computers did work for theirs, and theirs did none for yours, lately";
  } else {
    const double r = you / them;
    if (r >= 1.5)
      relation = fmt::format("their computers did {} as much for yours as yours did for theirs, lately", give_take_times(r));
    else if (r <= 2.0 / 3.0)
      relation =
          fmt::format("your computers did {} as much for theirs as theirs did for yours, lately", give_take_times(1 / r));
    else
      relation = "your computers and theirs did about as much for each other, lately";
  }
  const double factor = give_take_factor_of(sums);
  GiveTakeWords out;
  std::string verdict;
  if (factor >= 1.1) {
    verdict = "they go sooner among friends";
    out.goes = "sooner";
  } else if (factor <= 0.9) {
    verdict = "they go later among friends";
    out.goes = "later";
  } else {
    verdict = "they go neither sooner nor later among friends";
    out.goes = "neither";
  }
  out.words = relation + " · " + verdict;
  return out;
}

std::vector<std::string> give_take_friends_in_file(const GiveAndTake& record) {
  std::set<std::string> labels;
  for (const auto& [computer, friends] : record.computers)
    for (const auto& [label, days] : friends) labels.insert(label);
  return {labels.begin(), labels.end()};
}

std::vector<std::string> grove_peer_friend_labels(const People& people) {
  std::set<std::string> labels;
  for (const auto& [node, label] : people.labels) labels.insert(label);
  return {labels.begin(), labels.end()};
}

Result<GiveTakeReport> give_take_report(const std::filesystem::path& home, const std::optional<std::string>& group,
                                        std::uint64_t now_ms) {
  const GiveAndTake record = give_take_load_locked(GiveTakeStore::in_folder(home));
  const std::uint32_t today = give_take_day(now_ms);
  std::vector<std::string> names;
  if (group) {
    (void)TOVRIN_TRY(grove_state_load(home, *group));
    names.push_back(*group);
  } else {
    names = grove_names_list(home);
  }
  std::vector<std::string> labels = grove_peer_friend_labels(grove_peer_names(home, names, now_ms));
  if (!group) {
    for (auto& label : give_take_friends_in_file(record)) labels.push_back(std::move(label));
    std::sort(labels.begin(), labels.end());
    labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
  }
  GiveTakeReport report;
  report.group = group;
  for (auto& label : labels) {
    GiveTakeWords words = give_take_words(give_take_friend_sums(record, label, today));
    report.lines.push_back({std::move(label), std::move(words)});
  }
  return report;
}

json::Json give_take_report_json(const GiveTakeReport& report) {
  json::Json friends = json::Json::array();
  for (const auto& line : report.lines)
    friends.push_back({{"friend", line.label}, {"goes", line.words.goes}, {"words", line.words.words}});
  json::Json out = json::Json::object();
  out["friends"] = std::move(friends);
  out["group"] = report.group ? json::Json(*report.group) : json::Json(nullptr);
  return out;
}

std::string give_take_report_text(const GiveTakeReport& report) {
  std::string out;
  if (report.lines.empty()) {
    out += "No friend's computer has done work for yours yet, nor yours for theirs.\n";
  } else {
    out += "Give-and-take with your friends, over the last 180 days:\n";
    // Labels come from other people's lists: nothing in them may steer a terminal.
    for (const auto& line : report.lines) out += "  " + outside_line(line.label) + " · " + line.words.words + "\n";
  }
  out += "It only decides which friend goes next on your computers: it can't be spent, sent or bought.\n";
  return out;
}

}  // namespace tovrin::app::groups
