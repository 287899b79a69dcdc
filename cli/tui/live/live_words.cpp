// The status row's words and the live facts' small helpers.
#include "cli/tui/live/live_words.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/credits_words.hpp"
#include "base/text.hpp"
#include "cli/agent/runner/card_texts.hpp"

namespace tovrin::tui {

namespace card = agent::runner::card;

namespace {

std::vector<StatusWord> word_pair(std::string word, std::string detail) {
  std::vector<StatusWord> words;
  push_status_word(words, std::move(word), ColourKind::TextBold);
  push_status_word(words, std::move(detail), ColourKind::Muted);
  return words;
}

template <class... Fs>
struct WordsVisit : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
WordsVisit(Fs...) -> WordsVisit<Fs...>;

}  // namespace

void push_status_word(std::vector<StatusWord>& words, std::string text, ColourKind kind) {
  words.push_back(StatusWord{std::move(text), kind});
}

std::string_view live_state_frame(LiveState state) {
  static constexpr std::string_view kFrames[] = {"live-dormant", "live-working", "live-done", "live-resting",
                                                 "live-stopped"};
  return kFrames[static_cast<std::size_t>(state)];
}

std::string_view live_state_face(LiveState state) {
  static constexpr std::string_view kFaces[] = {"(u_u)", "(o_o)", "(^_^)", "(-_-)", "(x_x)"};
  return kFaces[static_cast<std::size_t>(state)];
}

bool something_waits(const LiveFacts& f) {
  return f.tour_page || f.folder_files_question || f.card || f.plan_ready || f.going_back != GoingBackStage::None ||
         f.try_offer || f.attempts_outcome || f.finish_offer || f.skill_prompt;
}

TypingDisplay typing_display_plain(const std::string& text, std::optional<std::size_t> cursor) {
  TypingDisplay d;
  d.text = text;
  std::size_t at = cursor && *cursor <= text.size() ? *cursor : text.size();
  while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  d.cursor = at;
  return d;
}

std::uint16_t menu_rows(std::uint16_t window_height) {
  return static_cast<std::uint16_t>(std::clamp<unsigned>(window_height / 3u, 7u, 15u));
}

std::string pending_card_words(const agent::runner::CallCard& c) {
  return std::visit(
      WordsVisit{
          [](const card::Change& x) { return fmt::format("a change to {}", x.path); },
          [](const card::Command& x) { return fmt::format("a command: {}", x.command); },
          [](const card::Model&) { return std::string("a question"); },
          [](const card::Budget&) { return std::string("the budget is reached"); },
          [](const card::Reach& x) {
            return x.command ? fmt::format("a command reaching {}", x.what) : fmt::format("reading {}", x.what);
          },
          [](const card::Mcp& x) { return fmt::format("a call to {} · {}", x.server, x.tool); },
          [](const card::Outside& x) {
            if (x.package)
              return fmt::format("{}'s script, outside the sandbox", agent::runner::outside_script_program(x));
            return fmt::format("{}, outside the sandbox", x.command);
          },
          [](const card::Commit&) { return std::string("a commit, and your hooks"); },
          [](const card::CantUndo& x) { return fmt::format("a command: {}", x.command); },
          [](const std::shared_ptr<const card::Hooked>&) { return std::string("a call a hook had a hand in"); },
          [](const card::Verify&) { return std::string("a commit, after the verify skill"); },
          [](const card::Pictures& x) { return fmt::format("pictures to {}", x.place); },
          [](const card::Fetch& x) { return fmt::format("a page from {}", x.site); },
      },
      c);
}

std::string elapsed_suffix(std::uint64_t now_ms, std::optional<std::uint64_t> start_ms) {
  if (!start_ms) return {};
  const std::uint64_t d = now_ms > *start_ms ? now_ms - *start_ms : 0;
  const std::uint64_t s = d / 1000;
  if (d < 60'000) return fmt::format(" · {} s", s);
  const std::uint64_t m = d / 60'000;
  if (s % 60 != 0) return fmt::format(" · {} min {} s", m, s % 60);
  return fmt::format(" · {} min", m);
}

bool working_words_fit(std::size_t columns, std::string_view detail) {
  return text_display_width("working") + text_display_width(detail) <= columns;
}

std::pair<std::string, std::optional<std::uint64_t>> working_status_text(const LiveFacts& f, std::uint64_t now_ms) {
  if (f.wait_kind == WaitKind::Activity) return {f.activity_word.value_or(std::string()), f.activity_start_ms};
  if (now_ms < f.wait_ms) {
    const std::uint64_t n = (f.wait_ms - now_ms + 999) / 1000;
    if (f.wait_kind == WaitKind::RateLimited) return {fmt::format("rate-limited: waiting {} s", n), std::nullopt};
    return {fmt::format("trying again in {} s", n), std::nullopt};
  }
  return {std::string(kFirstWordWait), f.wait_ms};
}

std::string draft_cost_words(const SkillPrompt& offer) {
  return budget_words(offer.charges ? std::optional<std::uint64_t>(offer.cost_micro) : std::nullopt);
}

std::optional<std::vector<StatusWord>> attempts_status_words(const LiveFacts& f) {
  if (f.going_back == GoingBackStage::PutFilesBack)
    return word_pair("going back",
                     fmt::format(" · to before your message {}: put the files back?", f.going_back_message));
  if (f.going_back == GoingBackStage::KeepOrFork)
    return word_pair("going back", " · keep this task, or fork a new one from there?");
  if (f.try_offer) {
    const std::string detail =
        f.try_offer->charges ? fmt::format("up to {} credits together, {} each at most",
                                           format_micro_amount(f.try_offer->total_micro),
                                           format_micro_amount(f.try_offer->each_micro))
                             : std::string(kNoCreditsHere);
    return word_pair("two attempts?", " · " + detail);
  }
  if (f.attempts_outcome) return word_pair("two attempts done", " · keep one?");
  for (const AttemptLine& a : f.attempts) {
    if (!a.has_result) return word_pair("working", " · two attempts");
  }
  return std::nullopt;
}

std::optional<std::vector<StatusWord>> skill_offer_status_words(const LiveFacts& f) {
  if (!f.skill_prompt) return std::nullopt;
  switch (f.skill_prompt->kind) {
    case SkillPrompt::Kind::Draft: return word_pair("draft a skill?", " · " + draft_cost_words(*f.skill_prompt));
    case SkillPrompt::Kind::Keep: return word_pair("keep this skill?", " · " + f.skill_prompt->text);
    case SkillPrompt::Kind::Change: return word_pair("change the skill?", " · " + f.skill_prompt->text);
  }
  return std::nullopt;
}

std::optional<std::vector<StatusWord>> waiting_question_line(const FinishOffer& offer) {
  if (offer.checks_waiting) {
    const std::size_t n = *offer.checks_waiting;
    const std::string count = n == 1 ? "1 check" : fmt::format("{} checks", n);
    std::string cost;
    if (n == 1 || !offer.place_charges)
      cost = budget_words(offer.place_charges ? std::optional<std::uint64_t>(offer.all_max_micros) : std::nullopt);
    else
      cost = fmt::format("up to {} credits each, {} in all", format_micro_amount(offer.check_max_micros),
                         format_micro_amount(offer.all_max_micros));
    return word_pair("checks?", fmt::format(" \u00b7 {} \u00b7 {}", count, cost));
  }
  if (offer.pull_request) {
    const FinishOffer::PullRequest& pr = *offer.pull_request;
    const std::string target = pr.target ? "to " + *pr.target : "no remote";
    return word_pair("pull request?", fmt::format(" \u00b7 {} {}", pr.branch, target));
  }
  return std::nullopt;
}

std::optional<std::vector<StatusWord>> finish_offer_words(const LiveFacts& f) {
  if (!f.finish_offer) return std::nullopt;
  return waiting_question_line(*f.finish_offer);
}

std::vector<StatusWord> live_status_words(const LiveFacts& f, std::uint64_t now_ms, std::size_t columns) {
  if (f.folder_files_question) return word_pair("waiting for you", " · this folder's own files");
  if (f.card)
    return word_pair("waiting for you", fmt::format(" · step {} · {}", f.step, pending_card_words(*f.card)));
  if (std::optional<std::vector<StatusWord>> words = attempts_status_words(f)) {
    if (f.live_state == LiveState::Working) {
      std::string e = elapsed_suffix(now_ms, f.activity_start_ms);
      if (!e.empty()) push_status_word(*words, std::move(e), ColourKind::Muted);
    }
    return *words;
  }
  if (std::optional<std::vector<StatusWord>> words = finish_offer_words(f)) return *words;
  if (std::optional<std::vector<StatusWord>> words = skill_offer_status_words(f)) return *words;
  switch (f.live_state) {
    case LiveState::Dormant: return word_pair("ready", fmt::format(" · {} · type a task", f.ready_label));
    case LiveState::Done:
      if (f.plan_ready) return word_pair("planned", " · make the changes?");
      return word_pair("done", " · type what's next");
    case LiveState::Resting:
    case LiveState::Stopped: return word_pair("stopped", " · see above; type to carry on");
    case LiveState::Working: break;
  }
  const auto [text, start] = working_status_text(f, now_ms);
  const std::string e = elapsed_suffix(now_ms, start);
  if (f.step == 0) return word_pair("working", fmt::format(" · {}{}", text, e));
  const std::string long_form = fmt::format(" · step {} · {}{}", f.step, text, e);
  if (working_words_fit(columns, long_form)) return word_pair("working", long_form);
  const std::string short_form = fmt::format(" · {}{}", text, e);
  if (!working_words_fit(columns, short_form) && text == kFirstWordWait)
    return word_pair("working", fmt::format(" · waiting for the first word{}", e));
  return word_pair("working", short_form);
}

}  // namespace tovrin::tui
