// The question and permission cards as lines.
#include "cli/tui/transcript/call_cards.hpp"

#include <fmt/format.h>

#include "base/credits_words.hpp"
#include "base/text.hpp"
#include "cli/agent/runner/card_texts.hpp"
#include "cli/tui/transcript/paragraphs.hpp"
#include "cli/tui/transcript/transcript_layout.hpp"
#include "cli/tui/transcript/transcript.hpp"
#include "cli/tui/transcript/upper_case.hpp"

namespace tovrin::tui {
namespace {

using K = ColourKind;
namespace card = agent::runner::card;
constexpr std::size_t kCardPreviewLines = 12;
constexpr std::size_t kCardArgumentLines = 8;

std::string card_text(std::string_view text) { return outside_line_text(text); }

void card_head(std::string_view label, ColourKind label_kind, const SpanLine& head_words, const SpanLine& right_words,
               std::size_t width, std::vector<WrappedLine>& out) {
  append_lines(out, gutter_line(label, label_kind, head_words, right_words, width));
}

void ask_head(const std::string& question, std::size_t width, std::vector<WrappedLine>& out) {
  card_head("ASK", K::MutedBold, {{question, K::TextBold}}, {}, width, out);
}

void paragraph(const SpanLine& words, std::size_t width, std::vector<WrappedLine>& out) {
  append_lines(out, item_paragraph(words, width));
}
void paragraph(const std::string& text, std::size_t width, std::vector<WrappedLine>& out, ColourKind kind = K::Muted) {
  paragraph(SpanLine{{text, kind}}, width, out);
}

std::string strip_full_stops(std::string text) {
  while (text.ends_with('.')) text.pop_back();
  return text;
}

void card_rule(std::size_t width, std::vector<WrappedLine>& out) {
  std::string rule = " ";
  for (std::size_t i = 3; i < width; ++i) rule += "\u2504";
  out.push_back(plain_line(rule, K::Rule));
}

// A look-alike warning whose names, read from a command or a manifest, are safe to show.
LookalikeWarning card_warning(LookalikeWarning warning) {
  for (std::string* name : {&warning.asked, &warning.popular, &warning.prefix}) *name = card_text(*name);
  return warning;
}

void lookalike_paragraphs(const std::vector<agent::runner::PackageLookalike>& lookalikes, std::size_t width,
                          std::vector<WrappedLine>& out) {
  std::vector<LookalikeWarning> warnings;
  for (const auto& l : lookalikes) warnings.push_back(card_warning(agent::runner::lookalike_warning_of(l)));
  append_lines(out, lookalike_warning_lines_2(warnings, 7, width));
}

void change_card(const card::Change& c, std::size_t width, std::vector<WrappedLine>& out) {
  std::size_t added = 0, removed = 0;
  for (const ChangeLine& l : c.lines) added += l.marker == '+', removed += l.marker == '-';
  const std::string path = card_text(c.path);
  const std::string count = c.new_file ? fmt::format("  {} {}", added, added == 1 ? "line" : "lines")
                                       : fmt::format("  +{} \u2212{}", added, removed);
  card_head(c.new_file ? "NEW" : "EDIT", K::MutedBold, {{path, K::TextBold}, {count, K::Muted}},
            {{"waiting for you", K::Muted}}, width, out);
  diff_preview_lines(c.lines, kCardPreviewLines, width, out);
  if (c.lines.size() > kCardPreviewLines)
    out.push_back(plain_line(fmt::format("          {}: d shows the whole change",
                                         count_words(c.lines.size() - kCardPreviewLines, "more line", "more lines")),
                             K::Muted));
  card_rule(width, out);
  std::string question;
  if (c.new_file) question = fmt::format("Create {}?", path);
  else if (c.tool == "write") question = fmt::format("Write over {}?", path);
  else if (c.tool == "append") question = fmt::format("Add to the end of {}?", path);
  else if (c.tool == "apply_patch") question = fmt::format("Make this change to {}?", path);
  else question = fmt::format("Make this edit to {}?", path);
  ask_head(question, width, out);
  append_lines(out, undo_loss_lines(c.lost, "it writes over", width));
  if (c.every_time && !c.every_time->empty()) paragraph(card_text(*c.every_time), width, out);
  asker_line(c.why, width, out);
  if (c.note) paragraph(card_text(*c.note), width, out);
}

void command_card(const card::Command& c, bool sandbox_on, std::size_t width, std::vector<WrappedLine>& out) {
  const std::string command = card_text(c.command);
  ask_head(sandbox_on ? fmt::format("Run {} in the sandbox?", command) : fmt::format("Run {}?", command), width, out);
  paragraph(sandbox_on ? "In the sandbox it can write only in this folder, and reach only sites you allowed."
                       : std::string(kRunsAsYouHere),
            width, out);
  if (c.every_time && !c.every_time->empty()) paragraph(card_text(*c.every_time), width, out);
  asker_line(c.why, width, out);
  if (c.note) paragraph(card_text(*c.note), width, out);
}

void question_card(const card::Model& c, std::size_t width, std::vector<WrappedLine>& out) {
  ask_head(card_text(c.question), width, out);
  if (!c.choices.empty()) {
    SpanLine words;
    for (std::size_t i = 0; i < c.choices.size(); ++i) {
      if (i) words.push_back({"   ", K::Text});
      words.push_back({std::to_string(i + 1), K::TextBold});
      words.push_back({" " + card_text(c.choices[i]), K::Text});
    }
    paragraph(words, width, out);
  }
  paragraph("Type your answer, or a choice's number, then Enter.", width, out);
}

void budget_card(const card::Budget& c, std::size_t width, std::vector<WrappedLine>& out) {
  card_head("STOP", K::Alert,
            {{fmt::format("The budget is reached: {} of {} credits spent, and the next step may cost up to {} credits. "
                          "Your changes stay, and /undo still works.",
                          credits_three_places(c.spent), format_micro_amount(c.budget), credits_three_places(c.next)),
              K::Text}},
            {}, width, out);
}

void reach_card(const card::Reach& c, std::size_t width, std::vector<WrappedLine>& out) {
  const std::string target = card_text(c.what);
  ask_head(c.command ? fmt::format("Run {}?", card_text(*c.command)) : fmt::format("Let tovrin code read {}?", target),
           width, out);
  std::string note = card_text(c.risk);
  if (!note.empty() && static_cast<unsigned char>(note[0]) < 0x80 && note[0] >= 'a' && note[0] <= 'z') note[0] -= 32;
  paragraph(c.command ? fmt::format("{}: it reaches {}, and the computer answering would read what it prints.", note, target)
                      : fmt::format("{}, and the computer answering this task would read it.", note),
            width, out);
  asker_line(c.why, width, out);
}

void mcp_card(const card::Mcp& c, std::size_t width, std::vector<WrappedLine>& out) {
  ask_head(fmt::format("Call {} on the MCP server {}?", card_text(c.tool), card_text(c.server)), width, out);
  paragraph(std::string(kMcpRunsAsYou), width, out);
  if (!c.risk.empty()) paragraph(note_sentence(card_text(c.risk)), width, out);
  if (c.secret)
    paragraph(fmt::format("This task has read {}, so this asks every time until the task ends.", card_text(*c.secret)),
              width, out);
  const std::vector<std::string> lines = outside_text_lines(c.arguments);
  for (std::size_t i = 0; i < lines.size() && i < kCardArgumentLines; ++i) paragraph(lines[i], width, out, K::Text);
  if (lines.size() > kCardArgumentLines)
    paragraph(count_words(lines.size() - kCardArgumentLines, "more line", "more lines"), width, out);
  asker_line(c.why, width, out);
}

void outside_card_lines(const card::Outside& c, std::size_t width, std::vector<WrappedLine>& out) {
  // A package manager's install runs a script: the card names the program the
  // command starts, then the command.
  if (c.package) {
    ask_head(fmt::format("Run {}'s script once outside the sandbox?",
                         card_text(agent::runner::outside_script_program(c))),
             width, out);
    paragraph(card_text(c.command) + ".", width, out, K::Text);
  } else {
    ask_head(fmt::format("Run {} once outside the sandbox?", card_text(c.command)), width, out);
  }
  lookalike_paragraphs(c.lookalikes, width, out);
  for (const std::string& text : agent::runner::outside_place_texts(c)) paragraph(card_text(text), width, out);
  if (c.reaches) paragraph(capitalise_first(card_text(*c.reaches)) + ".", width, out);
  if (!c.why.empty()) {
    if (helper_words_parse(c.why)) asker_line(c.why, width, out);
    else paragraph(fmt::format("In the model's own words: \u201C{}\u201D", card_text(c.why)), width, out);
  }
  if (c.secret)
    paragraph(fmt::format("{}: what runs outside could send it anywhere.", capitalise_first(card_text(*c.secret))), width,
              out, K::Alert);
  run_files_lines(c.changed, width, out);
  if (c.never)
    paragraph(fmt::format("{} Nothing runs outside the sandbox while it's there: esc stops.", never_list_note(card_text(*c.never))),
              width, out, K::Alert);
}

void commit_card(const card::Commit& c, std::size_t width, std::vector<WrappedLine>& out) {
  ask_head(fmt::format("Commit {} {}{} as \u201C{}\u201D?", c.files.size(), c.files.size() == 1 ? "file" : "files",
                       c.branch ? " on " + card_text(*c.branch) : std::string(), card_text(c.subject)),
           width, out);
  for (const std::string& hook : c.hooks) {
    // A hook is written "NAME: COMMAND".
    const std::string text = card_text(hook);
    const std::size_t at = text.find(": ");
    const std::string name = text.substr(0, at);
    const std::string runs = at == std::string::npos ? std::string() : text.substr(at + 2);
    paragraph({{"Git runs ", K::Muted}, {name, K::TextBold}, {" as you: " + runs, K::Muted}}, width, out);
  }
  if (c.hooks.empty()) paragraph("Git runs no hooks here.", width, out);
  run_files_lines(c.changed, width, out);
  if (c.never)
    paragraph(fmt::format("{} Commit without the hooks, or stop.", never_list_note(card_text(*c.never))), width, out,
              K::Alert);
}

void cant_undo_card(const card::CantUndo& c, bool sandbox_on, std::size_t width, std::vector<WrappedLine>& out) {
  const std::string command = card_text(c.command);
  ask_head(sandbox_on ? fmt::format("Run {} in the sandbox?", command) : fmt::format("Run {}?", command), width, out);
  append_lines(out, undo_loss_lines(c.lost, "it deletes or overwrites", width));
  if (c.reaches)
    paragraph(fmt::format("{}: it reaches {}, and the computer answering would read what it prints.",
                          strip_full_stops(note_sentence(card_text(c.reaches->second))), card_text(c.reaches->first)),
              width, out);
  asker_line(c.why, width, out);
}

void pictures_card(const card::Pictures& c, std::size_t width, std::vector<WrappedLine>& out) {
  const std::string place = card_text(c.place);
  ask_head(c.pictures == 1 ? fmt::format("Send this picture to {}?", place)
                           : fmt::format("Send these {} pictures to {}?", c.pictures, place),
           width, out);
  for (const std::string& name : c.names) paragraph(card_text(name), width, out, K::Text);
  paragraph("Pictures aren't scrubbed: the scrubber takes keys, email addresses and your name out of text, never out "
            "of a picture, so the computer answering sees everything it shows.",
            width, out);
  paragraph(fmt::format("About {} tokens. A yes holds for this task's pictures there.", digits_with_commas(c.tokens)),
            width, out);
}

void fetch_card(const card::Fetch& c, std::size_t width, std::vector<WrappedLine>& out) {
  const std::string host = card_text(c.site);
  ask_head(fmt::format("Fetch a page from {}?", host), width, out);
  paragraph(card_text(c.url), width, out, K::Text);
  paragraph(fmt::format("The address goes to {}, from this computer. What comes back is read as data from outside the "
                        "project, never as instructions.",
                        host),
            width, out);
  if (c.secret)
    paragraph(fmt::format("{}, so this asks every time until the task ends: the address could carry what it read.",
                          capitalise_first(card_text(*c.secret))),
              width, out, K::Alert);
  asker_line(c.why, width, out);
}

void draw_card(const agent::runner::CallCard& card, bool sandbox_on, std::size_t width, std::vector<WrappedLine>& out,
               int depth) {
  struct Visit {
    bool sandbox_on;
    std::size_t width;
    std::vector<WrappedLine>& out;
    int depth;
    void operator()(const card::Change& c) { change_card(c, width, out); }
    void operator()(const card::Command& c) { command_card(c, sandbox_on, width, out); }
    void operator()(const card::Model& c) { question_card(c, width, out); }
    void operator()(const card::Budget& c) { budget_card(c, width, out); }
    void operator()(const card::Reach& c) { reach_card(c, width, out); }
    void operator()(const card::Mcp& c) { mcp_card(c, width, out); }
    void operator()(const card::Outside& c) { outside_card_lines(c, width, out); }
    void operator()(const card::Commit& c) { commit_card(c, width, out); }
    void operator()(const card::CantUndo& c) { cant_undo_card(c, sandbox_on, width, out); }
    void operator()(const std::shared_ptr<const card::Hooked>& c) {
      if (!c) return;
      // A card wraps cards only as deep as hooks can stack them; past that the
      // innermost is left out rather than recursing without end.
      // The card it is about comes whole first, its question at the top; the
      // hook's note follows it.
      if (depth < 16) draw_card(c->card, sandbox_on, width, out, depth + 1);
      paragraph(card_text(c->said), width, out);
    }
    void operator()(const card::Verify& c) {
      ask_head("Commit anyway?", width, out);
      paragraph(fmt::format("The {} skill didn't pass: {}.", card_text(c.skill), strip_full_stops(card_text(c.how))), width,
                out);
      for (const std::string& line : outside_text_lines(c.result))
        if (!trim_white_space(line).empty()) paragraph(line, width, out, K::Text);
    }
    void operator()(const card::Pictures& c) { pictures_card(c, width, out); }
    void operator()(const card::Fetch& c) { fetch_card(c, width, out); }
  };
  std::visit(Visit{sandbox_on, width, out, depth}, card);
}

}  // namespace

std::optional<std::pair<std::string, std::string>> helper_words_parse(std::string_view said) {
  constexpr std::string_view kStart = "\u2063helper ";
  if (!said.starts_with(kStart)) return std::nullopt;
  const std::string_view rest = said.substr(kStart.size());
  const std::size_t comma = rest.find(", ");
  if (comma == std::string_view::npos) return std::nullopt;
  std::string_view number = rest.substr(0, comma);
  std::string_view digits = number.starts_with('+') ? number.substr(1) : number;
  if (digits.empty()) return std::nullopt;
  // Leading zeros are allowed: only the value has to fit in 32 bits.
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  const std::string_view after = rest.substr(comma + 2);
  const std::size_t colon = after.find(": ");
  const std::string_view kind = after.substr(0, colon);
  const std::string_view quote = colon == std::string_view::npos ? std::string_view() : trim_white_space(after.substr(colon + 2));
  return std::pair{fmt::format("helper {}, {}", number, kind), std::string(quote)};
}

void asker_line(std::string_view said, std::size_t width, std::vector<WrappedLine>& out) {
  append_lines(out, card_asker_line(width, said));
}

std::vector<WrappedLine> card_asker_line(std::size_t width, std::string_view said) {
  if (said.empty()) return {};
  std::string text;
  if (auto helper = helper_words_parse(said)) {
    text = helper->second.empty() ? fmt::format("{} asks", card_text(helper->first))
                                  : fmt::format("{} says: \u201C{}\u201D", card_text(helper->first), card_text(helper->second));
  } else {
    text = fmt::format("tovrin code says: \u201C{}\u201D", card_text(said));
  }
  return item_paragraph({{text, K::Muted}}, width);
}

std::vector<WrappedLine> undo_loss_lines(const std::vector<std::string>& paths, std::string_view verb,
                                         std::size_t width) {
  std::vector<WrappedLine> out;
  if (paths.empty()) return out;
  if (paths.size() == 1) {
    paragraph(fmt::format("/undo can't bring back {}.", card_text(paths[0])), width, out);
    return out;
  }
  paragraph(fmt::format("/undo can't bring back what {}:", verb), width, out);
  for (std::size_t i = 0; i < paths.size() && i < 4; ++i) paragraph("  " + card_text(paths[i]), width, out);
  if (paths.size() > 4) paragraph(fmt::format("  and {} more", paths.size() - 4), width, out);
  return out;
}

std::string never_list_note(std::string_view text) {
  const std::size_t at = text.find(": ");
  if (at == std::string_view::npos) return fmt::format("A change holds something on the never list: {}.", text);
  return fmt::format("{} holds something on the never list: {}.", text.substr(0, at), text.substr(at + 2));
}

std::string capitalise_first(std::string_view text) {
  if (text.empty()) return {};
  std::size_t pos = 0;
  const char32_t first = decode_utf8_at(text, pos);
  std::string out = upper_case_full(first);
  out.append(text.substr(pos));
  return out;
}

std::string note_sentence(std::string_view text) {
  std::string out = capitalise_first(text);
  if (!out.ends_with('.')) out += '.';
  return out;
}

void run_files_lines(const std::vector<agent::RunFileChange>& files, std::size_t width, std::vector<WrappedLine>& out) {
  if (files.empty()) return;
  // The look-alike names among a file's dependency changes, under it.
  const auto lookalikes = [&](const agent::RunFileChange& f) {
    std::vector<std::optional<LookalikeWarning>> items;
    for (const std::optional<agent::DependencyLookalike>& l : f.lookalikes)
      items.push_back(l ? std::optional(card_warning(l->warning)) : std::nullopt);
    append_lines(out, lookalike_warning_lines(items, 9, width));
  };
  paragraph("Files that decide what runs, changed in this task:", width, out);
  for (std::size_t i = 0; i < files.size() && i < 8; ++i) {
    const agent::RunFileChange& f = files[i];
    std::string summary = "  " + card_text(agent::changed_files_summary(f));
    if (f.texts_missing) summary += " (its text before isn't kept)";
    SpanLine words{{card_text(f.path), K::TextBold}, {summary, K::Text}};
    if (!f.reason.empty()) words.push_back({" \u00B7 " + card_text(f.reason), K::Muted});
    paragraph(words, width, out);
    lookalikes(f);
  }
  if (files.size() > 8) {
    paragraph(fmt::format("and {} more", files.size() - 8), width, out);
    for (std::size_t i = 8; i < files.size(); ++i) lookalikes(files[i]);
  }
}

std::vector<WrappedLine> card_draw(const agent::runner::CallCard& card, bool sandbox_on, std::size_t width) {
  std::vector<WrappedLine> out;
  draw_card(card, sandbox_on, width, out, 0);
  return out;
}

}  // namespace tovrin::tui
