// The answers each waiting thing offers and the answer keys row.
#include "cli/tui/live/live_keys.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/tui/draw/draw.hpp"
#include "cli/tui/draw/text.hpp"
#include "cli/tui/live/live_view.hpp"

namespace tovrin::tui {

namespace card = agent::runner::card;

namespace {

template <class... Fs>
struct KeysVisit : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
KeysVisit(Fs...) -> KeysVisit<Fs...>;

const ChoiceSet kDefaultShort = {{"y", "this once"}, {"n", "no"}, {"s", "stop"}};

bool offers(const ChoiceSet& set, std::string_view label) {
  for (const Choice& c : set)
    if (c.label == label) return true;
  return false;
}

bool offers_always(const ChoiceSet& set) {
  for (const Choice& c : set)
    if (c.label.starts_with("always")) return true;
  return false;
}

bool key_stays(std::string_view key) { return one_of(key, {"enter", "esc", "g", "n", "r", "s", "y"}); }

bool set_fits(const ChoiceSet& set, std::size_t avail) { return choice_set_width(set) <= avail + 3; }

}  // namespace

std::optional<std::string> reply_last_line(std::string_view reply) {
  std::string_view text = trim_white_space_end(reply);
  const std::size_t nl = text.rfind('\n');
  if (nl != std::string_view::npos) text.remove_prefix(nl + 1);
  text = trim_white_space(text);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

namespace {
// A changed run file has changes to show when its lines were kept: one whose
// text before or after isn't there has none.
bool run_changes_to_show(const std::vector<agent::RunFileChange>& changed) {
  return std::ranges::any_of(changed, [](const agent::RunFileChange& f) { return !f.lines.empty(); });
}
}  // namespace

ChoiceSet card_choices(const agent::runner::CallCard& c_in) {
  const agent::runner::CallCard& c = item_follow_link(c_in);
  // Under a hook's note no answer outlasts the call: no every edit, no always-rule.
  const bool noted = std::holds_alternative<std::shared_ptr<const card::Hooked>>(c_in);
  const Choice no{"n", "no, and say why"}, stop{"s", "stop"};
  return std::visit(
      KeysVisit{
          [&](const card::Change& x) {
            ChoiceSet set{{"y", x.lost.empty() ? "yes" : "yes, this once"}};
            if (x.lost.empty() && !x.every_time && !x.note && !noted) set.push_back({"e", "every edit in this task"});
            set.push_back(no);
            set.push_back(stop);
            if (x.lines.size() >= 13) set.push_back({"d", "the whole change"});
            return set;
          },
          [&](const card::Command& x) {
            ChoiceSet set{{"y", "yes"}};
            if (x.always && !x.note && !noted)
              set.push_back({"a", fmt::format("always \u201C{} \u2026\u201D here",
                                              agent::runner::always_pattern_shown(*x.always))});
            set.push_back(no);
            set.push_back(stop);
            return set;
          },
          [&](const card::Model&) { return ChoiceSet{{"enter", "send your answer"}, {"esc", "stop"}}; },
          [&](const card::Budget&) { return ChoiceSet{{"r", ""}, {"s", "stop here"}}; },
          [&](const card::Mcp& x) {
            if (x.always && !noted)
              return ChoiceSet{{"y", "yes"}, {"a", fmt::format("always {} · {} here", x.server, x.tool)}, no, stop};
            return ChoiceSet{{"y", "yes, this once"}, no, stop};
          },
          [&](const card::Outside& x) {
            if (x.never) return ChoiceSet{{"esc", "stop"}};
            ChoiceSet set{{"o", "once outside the sandbox"}, no, {"esc", "stop"}};
            if (run_changes_to_show(x.changed)) set.push_back({"d", "the changes"});
            return set;
          },
          [&](const card::Commit& x) {
            ChoiceSet set;
            if (!x.never) set.push_back({"y", "run the hooks"});
            set.push_back({"n", "without the hooks"});
            set.push_back({"esc", "stop"});
            if (run_changes_to_show(x.changed)) set.push_back({"d", "the changes"});
            return set;
          },
          [&](const card::Verify&) { return ChoiceSet{{"y", "commit anyway"}, {"n", "don't commit"}}; },
          [&](const card::Pictures&) {
            return ChoiceSet{{"y", "send them, this task"}, {"n", "don't send them"}, {"esc", "stop"}};
          },
          [&](const card::Fetch& x) {
            if (x.always && !noted)
              return ChoiceSet{{"y", "yes"}, {"a", fmt::format("always pages from {} here", x.site)}, no, stop};
            return ChoiceSet{{"y", "yes, this once"}, no, stop};
          },
          [&](const auto&) { return ChoiceSet{{"y", "yes, this once"}, no, stop}; },
      },
      c);
}

ChoiceSet card_choices_short(const agent::runner::CallCard& c_in) {
  const agent::runner::CallCard& c = item_follow_link(c_in);
  const ChoiceSet full = card_choices(c_in);
  return std::visit(
      KeysVisit{
          [&](const card::Change&) {
            ChoiceSet set{{"y", offers(full, "yes, this once") ? "this once" : "yes"}};
            if (offers(full, "every edit in this task")) set.push_back({"e", "every edit"});
            set.push_back({"n", "no"});
            set.push_back({"s", "stop"});
            if (offers(full, "the whole change")) set.push_back({"d", "all of it"});
            return set;
          },
          [&](const card::Command&) {
            ChoiceSet set{{"y", "yes"}};
            if (offers_always(full)) set.push_back({"a", "always"});
            set.push_back({"n", "no"});
            set.push_back({"s", "stop"});
            return set;
          },
          [&](const card::Model&) { return ChoiceSet{{"enter", "send"}, {"esc", "stop"}}; },
          [&](const card::Budget&) { return ChoiceSet{{"r", "raise it"}, {"s", "stop here"}}; },
          [&](const card::Mcp&) {
            return offers_always(full) ? ChoiceSet{{"y", "yes"}, {"a", "always"}, {"n", "no"}, {"s", "stop"}} : kDefaultShort;
          },
          [&](const card::Fetch&) {
            return offers_always(full) ? ChoiceSet{{"y", "yes"}, {"a", "always"}, {"n", "no"}, {"s", "stop"}} : kDefaultShort;
          },
          [&](const card::Outside&) {
            if (offers(full, "once outside the sandbox"))
              return ChoiceSet{{"o", "outside once"}, {"n", "no"}, {"esc", "stop"}};
            return ChoiceSet{{"esc", "stop"}};
          },
          [&](const card::Commit&) {
            ChoiceSet set;
            if (offers(full, "run the hooks")) set.push_back({"y", "with hooks"});
            set.push_back({"n", "without"});
            set.push_back({"esc", "stop"});
            return set;
          },
          [&](const card::Verify&) { return ChoiceSet{{"y", "commit"}, {"n", "don't"}}; },
          [&](const card::Pictures&) { return ChoiceSet{{"y", "send"}, {"n", "don't"}, {"esc", "stop"}}; },
          [&](const auto&) { return kDefaultShort; },
      },
      c);
}

ChoiceSet tour_choices(std::uint32_t page) {
  return {{"enter", page < 5 ? "next" : "done"}, {"esc", "skip the tour"}};
}

ChoiceSet folder_files_choices() { return {{"y", "yes, use them"}, {"n", "not now: run without them"}}; }

ChoiceSet budget_card_choices(std::uint64_t raise_micro) {
  return {{"r", fmt::format("raise it by {} credits", format_micro_amount(raise_micro))}, {"s", "stop here"}};
}

ChoiceSet plan_choices() {
  return {{"y", "make the changes, asking before each edit"},
          {"g", "make the changes and go ahead"},
          {"f", "start fresh with only the plan, which costs less"},
          {"e", "change it"},
          {"n", "keep planning"}};
}

ChoiceSet plan_choices_short(std::string_view fresh) {
  return {{"y", "ask first"}, {"g", "go ahead"}, {"f", std::string(fresh)}, {"e", "change it"}, {"n", "keep planning"}};
}

ChoiceSet going_back_choices_line(GoingBackStage stage, bool try_offer, bool attempts_done) {
  switch (stage) {
    case GoingBackStage::PutFilesBack:
      return {{"y", "put the files back as they were"}, {"n", "keep them as they are"}, {"esc", "never mind"}};
    case GoingBackStage::KeepOrFork:
      return {{"k", "keep this task"}, {"f", "fork a new one from there"}, {"esc", "never mind"}};
    case GoingBackStage::None: break;
  }
  if (try_offer) return {{"y", "run them"}, {"n", "not now"}};
  if (attempts_done) return {{"1", "keep attempt 1"}, {"2", "keep attempt 2"}, {"v", "side by side"}, {"n", "neither"}};
  return {};
}

ChoiceSet going_back_choices(const LiveFacts& f) {
  return going_back_choices_line(f.going_back, f.try_offer.has_value(), f.attempts_outcome);
}

ChoiceSet push_choices(const FinishOffer& offer) {
  if (offer.push_hooks && !offer.push_hooks_failed)
    return {{"y", "push with your hooks"}, {"n", "push without"}, {"e", "change it"}, {"esc", "stop"}};
  if (offer.push_hooks) return {{"n", "push without your hooks"}, {"e", "change it"}, {"esc", "stop"}};
  return {{"y", "push and open it"}, {"e", "change it"}, {"n", "not now"}};
}

ChoiceSet finish_offer_choices_line(const std::optional<FinishOffer>& offer) {
  if (!offer) return {};
  if (offer->checks_waiting) return {{"y", "run them"}, {"n", "not now"}};
  return push_choices(*offer);
}

ChoiceSet finish_offer_choices(const LiveFacts& f) { return finish_offer_choices_line(f.finish_offer); }

ChoiceSet skill_choices_line(const std::optional<SkillPrompt>& prompt) {
  if (!prompt) return {};
  switch (prompt->kind) {
    case SkillPrompt::Kind::Draft: return {{"y", "draft it"}, {"n", "not now"}};
    case SkillPrompt::Kind::Keep: return {{"k", "keep it"}, {"e", "change it"}, {"d", "drop it"}};
    case SkillPrompt::Kind::Change: return {{"y", "change the skill"}, {"n", "leave it"}};
  }
  return {};
}

ChoiceSet skill_choices(const LiveFacts& f) { return skill_choices_line(f.skill_prompt); }

std::size_t choice_set_width(const ChoiceSet& set) {
  std::size_t w = 0;
  for (const Choice& c : set) w += text_display_width(c.key) + text_display_width(c.label) + 4;
  return w;
}

std::string choice_set_line(const ChoiceSet& set) {
  std::string line;
  for (const Choice& c : set) line += (line.empty() ? "" : "   ") + c.key + " " + c.label;
  return line;
}

bool comment_applies(const LiveFacts& f) {
  if (f.card) {
    const agent::runner::CallCard& inner = item_follow_link(*f.card);
    if (std::holds_alternative<card::Model>(inner) || std::holds_alternative<card::Commit>(inner) ||
        std::holds_alternative<card::Verify>(inner))
      return false;
    if (std::holds_alternative<card::Outside>(inner) && !offers(card_choices(inner), "once outside the sandbox"))
      return false;
    return true;
  }
  return f.plan_ready.has_value() && !f.folder_files_question;
}

ChoiceSet answer_keys_choices(const LiveFacts& f, std::size_t avail) {
  ChoiceSet set;
  if (f.tour_page) {
    set = tour_choices(*f.tour_page);
  } else if (f.folder_files_question) {
    set = folder_files_choices();
    if (!set_fits(set, avail)) set = {{"y", "yes"}, {"n", "not now"}};
  } else if (f.card) {
    if (std::holds_alternative<card::Budget>(item_follow_link(*f.card))) {
      set = budget_card_choices(f.budget_raise_micro);
    } else {
      set = card_choices(*f.card);
      if (!set_fits(set, avail)) set = card_choices_short(*f.card);
    }
  } else if (f.plan_ready) {
    set = plan_choices();
    if (!set_fits(set, avail)) set = plan_choices_short("fresh start");
    if (!set_fits(set, avail)) set = plan_choices_short("fresh");
  } else if (f.going_back != GoingBackStage::None || f.try_offer || f.attempts_outcome) {
    set = going_back_choices(f);
  } else if (f.finish_offer) {
    set = finish_offer_choices(f);
  } else if (f.skill_prompt) {
    set = skill_choices(f);
  }
  if (set.empty()) return set;
  if (comment_applies(f)) {
    const bool written = f.card_comment && !f.card_comment->text.empty() && !f.card_comment->editing;
    ChoiceSet with = set;
    with.push_back({"tab", written ? "change your comment" : "a comment"});
    if (set_fits(with, avail)) return with;
  }
  while (!set_fits(set, avail)) {
    std::size_t i = set.size();
    while (i > 0 && key_stays(set[i - 1].key)) --i;
    if (i == 0) break;
    set.erase(set.begin() + static_cast<std::ptrdiff_t>(i - 1));
  }
  return set;
}

std::size_t answer_keys_room(std::uint16_t width) {
  const std::size_t left = width >= 60 ? 13 : 1;
  return width > left + 1 ? width - (left + 1) : 0;
}

void answer_keys_row_draw(Buffer& buf, std::uint16_t left, std::uint16_t row, const LiveFacts& f, const Theme& theme) {
  const std::uint16_t width = buf.area().width;
  const std::size_t avail = width > left + 1 ? width - (left + 1) : 0;
  const Style muted = theme_colour(theme, ColourKind::Muted);
  auto line = [&](std::string_view text, const Style& style) {
    draw_text_clipped(buf, left, row, text_cut_to_width(text, avail), style);
  };
  if (f.card_comment && f.card_comment->editing && comment_applies(f))
    return line("Enter keeps it for your answer \u00B7 Esc drops it", muted);
  if (f.card && f.typing_on_card) return line("Enter sends it \u00B7 Esc goes back to the keys", muted);
  const ChoiceSet set = answer_keys_choices(f, avail);
  if (!set.empty()) {
    const Style strong = theme_colour(theme, ColourKind::TextBold);
    std::uint16_t x = left;
    for (std::size_t i = 0; i < set.size(); ++i) {
      if (i > 0) x = draw_text_clipped(buf, x, row, "   ", muted);
      x = draw_text_clipped(buf, x, row, set[i].key, strong);
      x = draw_text_clipped(buf, x, row, " " + set[i].label, muted);
    }
    return;
  }
  if (f.typing_note) return line(f.typing_note->text, theme_colour(theme, f.typing_note->kind));
  if (std::optional<std::string> last = reply_last_line(f.reply_text))
    return line(*last, theme_colour(theme, ColourKind::Text));
  if (f.notice) line(f.notice->text, theme_colour(theme, f.notice->trouble ? ColourKind::Alert : ColourKind::Muted));
}

}  // namespace tovrin::tui
