// The thirteen kinds of card in the words an editor shows.
#include "cli/app/code/acp_cards.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/agent/runner/card_texts.hpp"
#include "cli/agent/tools/context.hpp"
#include "cli/app/code/acp_updates.hpp"
#include "cli/tui/transcript/call_cards.hpp"

namespace tovrin::app::code {
namespace {
namespace card = agent::runner::card;
using agent::runner::CardAnswer;
using Kind = CardAnswer::Kind;

// White space by Unicode's measure: words of only no-break spaces are blank too.
bool is_blank(std::string_view t) { return trim_white_space(t).empty(); }

// An option's name may hold outside words (a question's choice, a command's
// prefix, a server's, tool's or site's name): it is cleaned like the card's texts.
CardOption option(std::string id, std::string name, std::string_view kind, CardAnswer answer) {
  return CardOption{json::Json{{"optionId", std::move(id)}, {"name", outside_text(name)}, {"kind", std::string(kind)}},
                    std::move(answer)};
}
CardAnswer answer_of(Kind k, std::string words = {}, std::uint64_t raise = 0) {
  CardAnswer a;
  a.kind = k;
  a.words = std::move(words);
  a.raise = raise;
  return a;
}
CardOption yes(std::string name) { return option("yes", std::move(name), "allow_once", answer_of(Kind::Yes)); }
CardOption no(std::string name = "no") { return option("no", std::move(name), "reject_once", answer_of(Kind::No)); }
CardOption stop(std::string name = "stop") { return option("stop", std::move(name), "reject_once", answer_of(Kind::Stop)); }

// A sentence's capital and full stop are the terminal card's: `capitalise_first`
// gives the first character its full capital, `note_sentence` adds the stop.
using ::tovrin::tui::capitalise_first;
using ::tovrin::tui::note_sentence;

std::string without_full_stop(std::string s) {
  while (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}


void add_text(EditorCard& c, std::string_view text) { c.content.push_back(call_text(outside_text(text))); }

// One text per changed file that decides what runs: its path, what changed in
// it and who runs it; then one per dependency it now names that looks like a
// much more downloaded package.
void add_changed(EditorCard& c, const std::vector<agent::RunFileChange>& changed) {
  for (const agent::RunFileChange& f : changed) {
    std::string text = "Changed in this task: " + f.path + " " + agent::changed_files_summary(f);
    if (!f.reason.empty()) text += " \u00b7 " + f.reason;
    add_text(c, text);
    for (const std::optional<agent::DependencyLookalike>& l : f.lookalikes)
      if (l) add_text(c, f.path + " now names " + l->mark.name + ": " + l->words());
  }
}
void add_note(EditorCard& c, std::string_view note) {
  if (!is_blank(note)) add_text(c, "tovrin code says: \u201c" + std::string(note) + "\u201d");
}

std::vector<agent::EditLine> edit_lines(const std::vector<agent::runner::DiffLine>& lines) {
  std::vector<agent::EditLine> out;
  for (const auto& l : lines) out.push_back(agent::EditLine{l.marker, l.number, l.text});
  return out;
}

// NOTED: the card shows under a hook's note, where no answer outlasts the call
// (no always-rule is offered to keep).
void fill(EditorCard& c, const agent::runner::CallCard& any, const std::filesystem::path& folder, bool sandboxed,
          std::uint64_t raise_step, bool noted = false) {
  if (const auto* k = std::get_if<card::Change>(&any)) {
    c.title = k->new_file               ? "Create " + k->path + "?"
              : k->tool == "write"       ? "Write over " + k->path + "?"
              : k->tool == "append"      ? "Add to the end of " + k->path + "?"
              : k->tool == "apply_patch" ? "Make this change to " + k->path + "?"
                                         : "Make this edit to " + k->path + "?";
    c.kind = "edit";
    std::vector<agent::EditLine> lines = edit_lines(k->lines);
    c.content.push_back(edit_diff_content(folder, k->path, lines, k->new_file));
    if (k->note) c.content.insert(c.content.begin(), call_text(outside_text(*k->note)));
    for (const std::string& item : k->lost) add_text(c, "/undo can't bring back " + item + ".");
    const bool extra = (k->every_time && !k->every_time->empty()) || k->note || noted;
    if (k->every_time && !k->every_time->empty()) add_text(c, *k->every_time);
    add_note(c, k->why);
    json::Json loc = {{"path", (folder / k->path).string()}};
    for (const auto& l : k->lines)
      if (l.number) {
        loc["line"] = *l.number;
        break;
      }
    c.locations = json::Json::array({loc});
    if (k->lost.empty() && !extra) {
      c.options = {yes("yes"), option("every-edit", "every edit in this task", "allow_always", answer_of(Kind::EveryEdit)),
                   no()};
    } else {
      c.options = {yes("yes, this once"), no()};
    }
  } else if (const auto* k = std::get_if<card::Command>(&any)) {
    c.title = sandboxed ? "Run " + k->command + " in the sandbox?" : "Run " + k->command + "?";
    c.kind = "execute";
    if (k->note) c.content.insert(c.content.begin(), call_text(outside_text(*k->note)));
    add_text(c, sandboxed ? "In the sandbox it can write only in this folder, and has no network."
                          : tui::kRunsAsYouHere);
    const bool extra = (k->every_time && !k->every_time->empty()) || k->note || noted;
    if (k->every_time && !k->every_time->empty()) add_text(c, *k->every_time);
    add_note(c, k->why);
    c.options = {yes("yes")};
    if (!extra && k->always) {
      const std::string prefix = agent::runner::always_pattern_shown(*k->always);
      c.options.push_back(option("always", "always \u201c" + prefix + " \u2026\u201d here", "allow_always",
                                 answer_of(Kind::Always)));
    }
    c.options.push_back(no());
  } else if (const auto* k = std::get_if<card::Model>(&any)) {
    c.title = k->question;
    c.kind = "other";
    if (!k->choices.empty()) {
      c.options = acp_choice_options(k->choices, 0);
      c.options.push_back(stop());
    } else {
      add_text(c, "Your editor can't answer in words here: stop, then answer in your next message.");
      c.options = {stop("stop, to answer in your next message")};
    }
  } else if (const auto* k = std::get_if<card::Budget>(&any)) {
    c.title = "Add " + format_micro_amount(raise_step) + " credits to the budget?";
    c.kind = "other";
    const std::uint64_t left = k->spent > k->budget ? 0 : k->budget - k->spent;
    add_text(c, fmt::format("The next step may cost up to {} credits, and {} are left of the budget of {} credits.",
                            format_micro_amount(k->next), format_micro_amount(left), format_micro_amount(k->budget)));
    c.options = {option("raise", "add " + format_micro_amount(raise_step) + " credits to the budget", "allow_once",
                        answer_of(Kind::Raise, {}, raise_step)),
                 stop("stop here")};
  } else if (const auto* k = std::get_if<card::Reach>(&any)) {
    const std::string what = without_full_stop(note_sentence(k->risk));
    if (!k->command) {
      c.title = "Let tovrin code read " + k->what + "?";
      c.kind = "read";
      add_text(c, what + ", and the computer answering this task would read it.");
    } else {
      c.title = "Run " + *k->command + "?";
      c.kind = "execute";
      add_text(c, what + ": it reaches " + k->what + ", and the computer answering would read what it prints.");
    }
    add_note(c, k->why);
    c.options = {yes("yes, this once"), no()};
  } else if (const auto* k = std::get_if<card::Mcp>(&any)) {
    c.title = "Call " + k->tool + " on the MCP server " + k->server + "?";
    c.kind = "other";
    add_text(c, std::string(tui::kMcpRunsAsYou));
    if (!is_blank(k->risk)) add_text(c, note_sentence(k->risk));
    if (k->secret) add_text(c, "This task has read " + *k->secret + ", so this asks every time until the task ends.");
    if (!is_blank(k->arguments)) add_text(c, "```\n" + k->arguments + "\n```");
    add_note(c, k->why);
    const bool always = k->always && !k->secret && !noted;
    if (always) {
      c.options = {yes("yes"), option("always", "always " + k->server + " \u00b7 " + k->tool + " here", "allow_always",
                                      answer_of(Kind::Always))};
    } else {
      c.options = {yes("yes, this once")};
    }
    c.options.push_back(no());
  } else if (const auto* k = std::get_if<card::Outside>(&any)) {
    c.kind = "execute";
    if (k->package) {
      c.title = "Run " + std::string(agent::runner::outside_script_program(*k)) + "'s script once outside the sandbox?";
      add_text(c, k->command + ".");
    } else {
      c.title = "Run " + k->command + " once outside the sandbox?";
    }
    // What it met in the sandbox: names that look like far more downloaded packages.
    for (const agent::runner::PackageLookalike& l : k->lookalikes) add_text(c, agent::runner::lookalike_words(l));
    // The script is this card's first text, so where it runs is said without its steps again.
    for (const std::string& text : agent::runner::outside_place_texts(*k, true)) add_text(c, text);
    // The card's own reason (what the command names that matters), then, after what
    // changed and what was read, the model's words for the person.
    if (k->reaches && !is_blank(*k->reaches)) add_text(c, note_sentence(*k->reaches));
    add_changed(c, k->changed);
    // The card holds the whole "this task has read …" words.
    if (k->secret) add_text(c, capitalise_first(*k->secret) + ": what runs outside could send it anywhere.");
    add_note(c, k->why);
    if (k->never) {
      add_text(c, "A change holds something on the never list (" + *k->never + "), so it can only stop.");
      c.options = {stop()};
    } else {
      c.options = {option("outside", "once outside the sandbox", "allow_once", answer_of(Kind::Outside)), no()};
    }
  } else if (const auto* k = std::get_if<card::Commit>(&any)) {
    c.title = "Commit \u201c" + k->subject + "\u201d?";
    c.kind = "other";
    for (const std::string& hook : k->hooks) {
      // A hook is written "NAME: COMMAND".
      const std::size_t at = hook.find(": ");
      if (at == std::string::npos) add_text(c, "git runs " + hook + " as you");
      else add_text(c, "git runs " + hook.substr(0, at) + " as you: " + hook.substr(at + 2));
    }
    add_changed(c, k->changed);
    if (!k->never) c.options.push_back(option("hooks", "run the hooks", "allow_once", answer_of(Kind::Yes)));
    // The commit's No is its commit without git's hooks, not a refusal.
    c.options.push_back(option("without-hooks", "without the hooks", "allow_once", answer_of(Kind::No)));
    c.options.push_back(stop());
  } else if (const auto* k = std::get_if<card::CantUndo>(&any)) {
    c.title = "Run " + k->command + "?";
    c.kind = "delete";
    std::string lost = "/undo can't bring back what it deletes or writes over:";
    for (std::size_t i = 0; i < k->lost.size() && i < 8; ++i) lost += "\n  " + k->lost[i];
    if (k->lost.size() > 8) lost += fmt::format("\n  and {} more", k->lost.size() - 8);
    add_text(c, lost);
    if (k->reaches) add_text(c, "It reaches " + k->reaches->first + ": " + k->reaches->second + ".");
    add_note(c, k->why);
    c.options = {yes("yes, this once"), no()};
  } else if (const auto* k = std::get_if<std::shared_ptr<const card::Hooked>>(&any)) {
    if (*k) {
      fill(c, (*k)->card, folder, sandboxed, raise_step, true);
      c.content.insert(c.content.begin(), call_text(outside_text((*k)->said)));
    }
  } else if (const auto* k = std::get_if<card::Verify>(&any)) {
    c.title = "The " + k->skill + " skill didn't pass: " + k->how + ". Commit anyway?";
    c.kind = "other";
    if (!is_blank(k->result)) add_text(c, trim_white_space(k->result));
    c.options = {yes("commit anyway"), no("don't commit")};
  } else if (const auto* k = std::get_if<card::Pictures>(&any)) {
    c.title = "Send pictures to " + k->place + "?";
    c.kind = "other";
    for (const std::string& name : k->names) add_text(c, name);
    add_text(c, fmt::format("Pictures aren't scrubbed: the computer answering sees everything they show. About {} tokens.",
                            k->tokens));
    c.options = {yes("send them, this task"), no("don't send them")};
  } else if (const auto* k = std::get_if<card::Fetch>(&any)) {
    c.title = "Fetch a page from " + k->site + "?";
    c.kind = "fetch";
    add_text(c, k->url + ": the address goes to " + k->site +
                    ", from this computer. What comes back is read as data from outside the project, never as "
                    "instructions.");
    // The card holds the whole "this task has read …" words, as the outside card's does.
    if (k->secret)
      add_text(c, capitalise_first(*k->secret) +
                      ", so this asks every time until the task ends: the address could carry what it read.");
    add_note(c, k->why);
    if (k->always && !k->secret && !noted) {
      c.options = {yes("yes"), option("always", "always pages from " + k->site + " here", "allow_always",
                                      answer_of(Kind::Always))};
    } else {
      c.options = {yes("yes, this once")};
    }
    c.options.push_back(no());
  }
}

}  // namespace

std::vector<CardOption> acp_choice_options(const std::vector<std::string>& labels, std::size_t first) {
  std::vector<CardOption> options;
  for (std::size_t i = 0; i < labels.size(); ++i)
    options.push_back(option(fmt::format("choice-{}", first + i + 1), labels[i], "allow_once",
                             answer_of(Kind::Words, labels[i])));
  return options;
}

EditorCard editor_card(const agent::runner::CallCard& any, const std::filesystem::path& folder, bool sandboxed,
                       std::uint64_t raise_step) {
  EditorCard c;
  fill(c, any, folder, sandboxed, raise_step);
  c.title = outside_text(::tovrin::tools::rozadu_words_for_person(c.title));
  if (c.kind.empty()) c.kind = "other";
  return c;
}

json::Json card_permission_options(const EditorCard& card) {
  json::Json options = json::Json::array();
  for (const CardOption& o : card.options) options.push_back(o.option);
  return options;
}

CardAnswer card_answer_from_outcome(const std::vector<CardOption>& options, const json::Json& outcome) {
  auto no = [](std::string words) {
    CardAnswer a;
    a.kind = CardAnswer::Kind::No;
    a.words = std::move(words);
    return a;
  };
  const json::Json* kind = outcome.is_object() ? json::member_at(outcome, "outcome") : nullptr;
  if (kind && kind->is_string() && kind->get<std::string>() == "cancelled") return CardAnswer{CardAnswer::Kind::Stop, {}, 0};
  if (!kind || !kind->is_string() || kind->get<std::string>() != "selected") return no("the editor didn't answer");
  const json::Json* id = json::member_at(outcome, "optionId");
  if (id && id->is_string())
    for (const CardOption& o : options) {
      const json::Json* offered = json::member_at(o.option, "optionId");
      if (offered && offered->is_string() && offered->get<std::string>() == id->get<std::string>()) return o.answer;
    }
  return no("the editor gave an answer the card didn't offer");
}

}  // namespace tovrin::app::code
