#include "cli/session/second_look_sheet.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/credits_words.hpp"
#include "base/text.hpp"

namespace tovrin::tui::rozadu {
namespace {

// Tokens shown a turn: to hundreds under 10,000, else to thousands.
std::uint64_t look_tokens_rounded(std::uint64_t n) {
  if (n < 10000) return std::max<std::uint64_t>(100, (n + 50) / 100 * 100);
  return std::max<std::uint64_t>(1000, (n + 500) / 1000 * 1000);
}

}  // namespace

InfoSheet second_look_sheet(const worker_events::SecondLookEntry& f) {
  InfoSheet sheet;
  sheet.label = "SECOND LOOK";
  if (f.on) {
    sheet.text =
        "on for this task: after each turn that used tools, a helper reads its last steps and flags what might be missed";
    sheet.lines.emplace_back("what it flags is shown here and goes back to tovrin code once, before the turn ends", false);
  } else if (f.explain) {
    sheet.text = "off: a helper that reads each turn's last steps and flags what tovrin code might have missed";
    sheet.lines.emplace_back(
        "when it's on, it looks after a turn that used tools, before tovrin code says it's done; what it flags is shown "
        "here and goes back to tovrin code once",
        false);
  } else {
    sheet.text = "off: no second look after your turns";
  }
  const std::string amount = f.measured ? "about" : "up to about";
  const std::string tokens = digits_with_commas(look_tokens_rounded(f.turn_tokens));
  const std::string like = f.measured ? " like your last" : "";
  if (f.priced)
    sheet.lines.emplace_back(
        fmt::format("its cost: {} {} tokens a turn{}, {} credits here; at most a quarter of what's left of the budget, {} "
                    "credits",
                    amount, tokens, like, credits_three_places(f.turn_micro), credits_three_places(f.budget_left_micro)),
        false);
  else
    sheet.lines.emplace_back(
        fmt::format("its cost: {} {} tokens a turn{}, of the model's time; no credits here", amount, tokens, like), false);
  sheet.lines.emplace_back(f.on ? "/second-look off turns it off"
                                : "/second-look on turns it on for this task; it's off for everyone until measuring shows "
                                  "it helps",
                           true);  // the one row that adds a detail: how to switch it
  return sheet;
}

}  // namespace tovrin::tui::rozadu
