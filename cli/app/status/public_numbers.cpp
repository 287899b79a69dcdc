// The public network's numbers in words, and the night over the map's cities.
#include "cli/app/status/public_numbers.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/app/account/summary.hpp"
#include "cli/app/settings/setting_words.hpp"

namespace tovrin::app::status {
namespace {

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

std::string counted(std::uint64_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", digits_with_commas(n), n == 1 ? one : many);
}

std::string model_text(const central::ModelCount& m) {
  std::string text = fmt::format("{} · {}", outside_line(short_model_name(m.model)), counted(m.hosts, "computer", "computers"));
  if (m.read_price != 0)
    text += fmt::format(" · {} credits per million tokens read, {} written", m.read_price, m.written_price);
  return text;
}

std::string label_word(std::string_view label) {
  if (label.empty()) return "Also";
  std::string word = ascii_lower(label);
  word[0] = static_cast<char>(word[0] - 'a' + 'A');
  return word;
}

}  // namespace

std::string public_network_tonight(std::uint64_t birch, std::uint64_t pine, std::uint64_t oak) {
  return fmt::format("{}, {} NVIDIA, {}", counted(birch, "Mac", "Macs"), digits_with_commas(pine),
                     counted(oak, "other", "others"));
}

std::vector<PanelRow> public_network_numbers(const central::ForestView& f) {
  std::vector<PanelRow> rows;
  const std::uint64_t total = sat_add(sat_add(f.awake.birch, f.awake.pine), f.awake.oak);
  std::string online = fmt::format("{}: {}", counted(total, "computer", "computers"),
                                   public_network_tonight(f.awake.birch, f.awake.pine, f.awake.oak));
  if (f.evergreen != 0) online += fmt::format(" · {} always-on", digits_with_commas(f.evergreen));
  rows.push_back({"ONLINE", std::move(online)});
  if (!f.regions.empty()) {
    std::string where;
    for (const auto& r : f.regions)
      where += fmt::format("{}{} {}", where.empty() ? "" : " · ", outside_line(account::country_name(r.region)),
                           digits_with_commas(r.hosts));
    rows.push_back({"WHERE", std::move(where)});
  }
  rows.push_back({"WORK", counted(f.jobs_last_hour, "job", "jobs") + " in the last hour"});
  if (f.models.empty()) rows.push_back({"MODELS", "none online right now"});
  for (std::size_t i = 0; i < f.models.size(); ++i) rows.push_back({i == 0 ? "MODELS" : "", model_text(f.models[i])});
  rows.push_back({"LEDGER", f.ring == 0 ? fmt::format("{} entries, none signed by the witnesses yet",
                                                      digits_with_commas(f.ledger_size))
                                        : fmt::format("{} entries · the witnesses sign them in batches",
                                                      digits_with_commas(f.ledger_size))});
  return rows;
}

std::string dots_to_commas(std::string_view text) {
  constexpr std::string_view kDot = " · ";
  std::string out;
  for (std::size_t at = 0;;) {
    const std::size_t found = text.find(kDot, at);
    if (found == std::string_view::npos) return out.append(text.substr(at));
    out.append(text.substr(at, found - at)).append(", ");
    at = found + kDot.size();
  }
}

std::string public_network_screen(const std::optional<central::ForestView>& forest, std::uint64_t seconds) {
  std::string text;
  if (const std::string night = night_city_words(seconds); !night.empty()) text += "It's " + night + ".\n";
  if (!forest) return text + "The public network's numbers aren't in yet: tovrin' server didn't answer.\n";
  for (const auto& row : public_network_numbers(*forest))
    text += fmt::format("{}: {}.\n", label_word(row.label), dots_to_commas(row.text));
  return text;
}

}  // namespace tovrin::app::status
