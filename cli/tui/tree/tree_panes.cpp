// The right pane's lines: labelled lines, a step's outcome and pane, the
// story of a task, and the message, aside, helper, rules, memory and code
// panes.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <map>

#include "base/model_name.hpp"
#include "base/text.hpp"
#include "cli/agent/turn/prompt_sections.hpp"
#include "cli/tui/draw/braille.hpp"
#include "cli/tui/draw/place_words.hpp"
#include "cli/tui/prompt/prompt_view.hpp"
#include "cli/tui/tree/tree_view.hpp"

namespace tovrin::tui {
namespace {

using TpCK = ColourKind;

PaneLine tp_line(std::vector<StyledSpan> spans) { return PaneLine{std::move(spans), false}; }

std::vector<std::string_view> tp_pieces(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find('\n', start);
    out.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::string tp_trim_lines(std::string_view text, std::size_t keep, std::size_t* left_out) {
  std::vector<std::string_view> lines = tp_pieces(trim_white_space(text));
  std::string out;
  for (std::size_t i = 0; i < lines.size() && i < keep; ++i) {
    std::string_view l = lines[i];
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    out += (i ? "\n" : "") + std::string(l);
  }
  if (left_out) *left_out = lines.size() > keep ? lines.size() - keep : 0;
  return out;
}

std::string tp_steps(std::size_t n) { return count_words(n, "step", "steps"); }

// The model in short and, when known, where it ran: "Qwen3 30B on the public
// network", "gpt-oss 120B in private group home".
std::string tp_model_place(const std::string& model, const std::optional<std::string>& place) {
  return model_with_place_words(model, place);
}


// "{day} {Mon} {HH:MM}" in local time (the process's fixed offset when one is
// set; 12:00 when the local time can't be had).
std::string tp_date_time(std::uint64_t ms) { return fmt::format("{} {}", format_month_day(ms), format_clock_time(ms)); }

enum class PartMark { Same, Cleared, New };

PartMark part_mark(const TreePart& p, const std::vector<TreePart>& previous) {
  for (const TreePart& q : previous)
    if (q.kind == p.kind && q.text == p.text && q.step == p.step && q.id == p.id) return PartMark::Same;
  if (p.kind == "cleared")
    for (const TreePart& q : previous)
      if (q.kind == "result" && q.text == p.text && q.step == p.step && q.id == p.id) return PartMark::Cleared;
  return PartMark::New;
}

void tp_wrapped(std::vector<PaneLine>& out, std::string_view text, TpCK role, std::size_t width) {
  for (std::string_view piece : tp_pieces(text))
    for (SpanLine& l : wrap_text({{std::string(piece), role}}, width, width, 0)) out.push_back(tp_line(std::move(l)));
}

void tp_bar_and_legend(std::vector<PaneLine>& out, const TreeStepContext& ctx, std::size_t width) {
  struct Group {
    PartGroup look;
    std::uint64_t tokens = 0;
  };
  std::vector<Group> groups;
  for (const TreePart& p : ctx.parts) {
    const PartGroup look = prompt_part_group(p.kind);
    auto g = std::find_if(groups.begin(), groups.end(), [&](const Group& x) { return x.look.group == look.group; });
    if (g == groups.end()) groups.push_back({look, p.tokens});
    else g->tokens += p.tokens;
  }
  const std::size_t bar = std::max<std::size_t>(10, width > 2 ? width - 2 : 0);
  const std::uint64_t whole = std::max<std::uint64_t>({ctx.total, ctx.room, 1});
  SpanLine line;
  std::size_t used = 0;
  for (const Group& g : groups) {
    // tokens / whole × bar to the nearest cell, a half up, in whole numbers: in
    // floating point 15 of 22 on 11 cells (7.5) comes out 7.4999… and rounds down.
    const unsigned __int128 scaled = static_cast<unsigned __int128>(g.tokens) * bar * 2 + whole;
    const unsigned __int128 nearest = scaled / (static_cast<unsigned __int128>(whole) * 2);
    std::size_t cells = nearest > bar ? bar : static_cast<std::size_t>(nearest);
    if (g.tokens > 0) cells = std::max<std::size_t>(cells, 1);
    cells = std::min(cells, bar - used);
    std::string run;
    for (std::size_t i = 0; i < cells; ++i) run += g.look.glyph;
    if (!run.empty()) line.push_back({run, g.look.colour});
    used += cells;
  }
  if (used < bar) {
    std::string rest;
    for (std::size_t i = used; i < bar; ++i) rest += "\u00b7";
    line.push_back({rest, TpCK::Dim});
  }
  out.push_back(tp_line(std::move(line)));
  SpanLine legend;
  std::size_t legend_width = 0;
  auto item = [&](std::string glyph, TpCK role, std::string words) {
    const std::size_t w = words.size() + 4;
    if (!legend.empty() && legend_width + w > width) {
      out.push_back(tp_line(std::move(legend)));
      legend.clear();
      legend_width = 0;
    }
    legend.push_back({std::move(glyph), role});
    legend.push_back({" " + words + "  ", TpCK::Muted});
    legend_width += w;
  };
  for (const Group& g : groups)
    item(std::string(g.look.glyph), g.look.colour, fmt::format("{} {}", g.look.group, tokens_short_text(g.tokens)));
  item("\u00b7", TpCK::Dim, "context left " + tokens_short_text(ctx.room > ctx.total ? ctx.room - ctx.total : 0));
  if (!legend.empty()) out.push_back(tp_line(std::move(legend)));
}

}  // namespace

void labelled_lines(std::vector<PaneLine>& out, std::string_view label, std::string_view text, TpCK role,
                    std::size_t width) {
  const std::size_t text_width = std::max<std::size_t>(10, width > 10 ? width - 10 : 0);
  std::vector<SpanLine> lines;
  for (std::string_view piece : tp_pieces(text))
    for (SpanLine& l : wrap_text({{std::string(piece), role}}, text_width, text_width, 0)) lines.push_back(std::move(l));
  if (lines.empty()) lines.emplace_back();
  // The label column is counted in characters: a skill's folder name may hold any letters.
  std::string padded(label);
  std::size_t chars = 0;
  for (std::size_t pos = 0; pos < label.size(); ++chars) decode_utf8_at(label, pos);
  if (chars < 10) padded.append(10 - chars, ' ');
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SpanLine spans{{i == 0 ? padded : std::string(10, ' '), TpCK::MutedBold}};
    spans.insert(spans.end(), lines[i].begin(), lines[i].end());
    out.push_back(tp_line(std::move(spans)));
  }
}

std::string call_verb(std::string_view tool) {
  static const std::map<std::string_view, std::string_view> verbs = {
      {"run", "ran"},     {"ask", "asked"},   {"mcp", "used"},       {"read", "read"},
      {"edit", "changed"}, {"apply_patch", "changed"}, {"plan", "planned"}, {"write", "wrote"},
      {"search", "searched"}, {"sprout", "asked a helper:"},
  };
  auto it = verbs.find(tool);
  return std::string(it == verbs.end() ? tool : it->second);
}

std::string part_kind_words(const std::string& kind) {
  if (kind == "yours") return "your message";
  if (kind == "notes") return "the rules files";
  if (kind == "rozadu") return "a note from tovrin code";
  if (kind == "card") return "memories";
  return kind;
}

std::pair<std::string, TpCK> step_outcome_words(const TreeStep& s, bool running) {
  if (!s.replied) return running ? std::pair{std::string("at work"), TpCK::Bright}
                                 : std::pair{std::string("cut off: no answer came back"), TpCK::Muted};
  if (s.error) return {"didn't come back: " + *s.error, TpCK::Alert};
  if (s.is_summary) return {"summarised the older steps", TpCK::Muted};
  if (!s.calls.empty()) {
    std::string text = call_verb(s.calls[0].name) + " " + s.calls[0].title;
    if (s.calls.size() > 1) text += fmt::format(" and {} more", s.calls.size() - 1);
    const bool failed = std::any_of(s.calls.begin(), s.calls.end(), [](const TreeCall& c) { return c.status == CallStatus::DidntWork; });
    if (failed) return {text + ": didn't work", TpCK::Alert};
    return {text, TpCK::Text};
  }
  const std::string said = first_nonblank_line(s.reply);
  if (!said.empty()) return {"said: " + said, TpCK::Text};
  return {"thought, and wrote nothing", TpCK::Muted};
}

std::vector<PaneLine> step_pane_lines(const TreeStep& s, const std::vector<TreePart>* previous_parts,
                                      std::size_t width, bool keys_here, std::size_t chosen_part, bool running,
                                      bool show_model) {
  std::vector<PaneLine> out;
  SpanLine head{{fmt::format("step {}", s.n), TpCK::TextBold}};
  if (show_model) head.push_back({" \u00b7 " + tp_model_place(s.model, s.place), TpCK::Muted});
  if (!s.replied) {
    head.push_back(running ? StyledSpan{" \u00b7 at work: below is what it's reading now", TpCK::Bright}
                           : StyledSpan{" \u00b7 cut off: no answer came back", TpCK::Muted});
  } else {
    const bool same_words = show_model && s.place && place_label_words(*s.place) == s.answered_by;
    if (!s.answered_by.empty() && !same_words) head.push_back({" \u00b7 " + s.answered_by, TpCK::Muted});
    if (s.micro_credits != 0 || !s.place || !place_label_is_valid(*s.place)) {
      head.push_back({" \u00b7 ", TpCK::Muted});
      head.push_back({credits_short_text(s.micro_credits) + " credits", TpCK::Amber});
    }
  }
  out.push_back(tp_line(std::move(head)));
  std::string counts = fmt::format("read {} \u00b7 wrote {}", digits_with_commas(s.read), digits_with_commas(s.written));
  if (s.thinking) counts += fmt::format(" \u00b7 thought {}", digits_with_commas(s.thinking));
  if (s.entry) counts += fmt::format(" \u00b7 entry {}", *s.entry);
  out.push_back(tp_line({{counts, TpCK::Muted}}));
  if (s.error) {
    out.emplace_back();
    labelled_lines(out, "FAILED", *s.error, TpCK::Alert, width);
  }
  if (!s.calls.empty()) out.emplace_back();
  for (std::size_t i = 0; i < s.calls.size(); ++i) {
    const TreeCall& c = s.calls[i];
    labelled_lines(out, i == 0 ? "CALLS" : "", call_verb(c.name) + " " + c.title, TpCK::Text, width);
    const auto [words, role] = c.status == CallStatus::DidntWork    ? std::pair{"didn't work", TpCK::Alert}
                               : c.status == CallStatus::Worked ? std::pair{"worked", TpCK::Muted}
                                                     : std::pair{"never finished", TpCK::Alert};
    labelled_lines(out, "", c.summary.empty() ? std::string(words) : fmt::format("{}: {}", words, c.summary), role, width);
    if (c.question)
      labelled_lines(out, "",
                     fmt::format("asked you: {} ({})", c.question->first,
                                 c.question->second.empty() ? "no answer yet" : c.question->second),
                     TpCK::Muted, width);
  }
  if (!s.notes.empty()) out.emplace_back();
  for (std::size_t i = 0; i < s.notes.size(); ++i) labelled_lines(out, i == 0 ? "NOTE" : "", s.notes[i], TpCK::Muted, width);
  if (!trim_white_space(s.reply).empty()) {
    out.emplace_back();
    labelled_lines(out, "SAID", tp_trim_lines(s.reply, SIZE_MAX, nullptr), TpCK::Text, width);
  }
  out.emplace_back();
  if (!s.context) {
    tp_wrapped(out,
               "What the model read for this step wasn't written down: tasks from before 1 October 2026 kept only its "
               "size.",
               TpCK::Muted, width);
    return out;
  }
  const TreeStepContext& ctx = *s.context;
  SpanLine reading{{"WHAT IT READ  ", TpCK::MutedBold},
                   {fmt::format("{} of its {} context", tokens_short_text(ctx.total), tokens_short_text(ctx.room)), TpCK::Muted}};
  if (s.prices) {
    const std::uint64_t per_token = s.prices->first;
    const std::uint64_t cost = ctx.total != 0 && per_token > UINT64_MAX / ctx.total ? UINT64_MAX : per_token * ctx.total;
    reading.push_back({" \u00b7 ", TpCK::Muted});
    reading.push_back({credits_short_text(cost) + " credits", TpCK::Amber});
    reading.push_back({" to read", TpCK::Muted});
  }
  if (previous_parts) {
    std::uint64_t added = 0;
    for (const TreePart& p : ctx.parts)
      if (part_mark(p, *previous_parts) == PartMark::New) added += p.tokens;
    if (added) {
      reading.push_back({" \u00b7 ", TpCK::Muted});
      reading.push_back({"+" + tokens_short_text(added) + " new", TpCK::Bright});
    }
  }
  out.push_back(tp_line(std::move(reading)));
  tp_bar_and_legend(out, ctx, width);
  out.emplace_back();
  for (std::size_t i = 0; i < ctx.parts.size(); ++i) {
    const TreePart& p = ctx.parts[i];
    SpanLine l;
    if (previous_parts) {
      const PartMark mark = part_mark(p, *previous_parts);
      l.push_back(mark == PartMark::New       ? StyledSpan{"+ ", TpCK::Bright}
                  : mark == PartMark::Cleared ? StyledSpan{"\u2212 ", TpCK::Muted}
                                              : StyledSpan{"  ", TpCK::Muted});
    } else {
      l.push_back({"", TpCK::Muted});  // no earlier step to compare with: the mark's place stays empty
    }
    const PartGroup look = prompt_part_group(p.kind);
    l.push_back({std::string(look.glyph), look.colour});
    l.push_back({fmt::format(" {:<13}", look.shown), TpCK::MutedBold});
    l.push_back({fmt::format("{:>6}  ", tokens_short_text(p.tokens)), TpCK::Muted});
    if (p.step) l.push_back({fmt::format("step {}: ", *p.step), TpCK::Muted});
    l.push_back({p.text, p.kind == "cleared" ? TpCK::MutedStruck : TpCK::Text});
    out.push_back(PaneLine{std::move(l), keys_here && i == chosen_part});
  }
  return out;
}

namespace {

// "ANSWERED": each computer that answered, in the order of its first step, with its steps.
void tp_answered_lines(std::vector<PaneLine>& out, const std::vector<TreeStep>& steps, std::size_t width) {
  std::vector<std::pair<std::string, std::size_t>> answered;
  for (const TreeStep& s : steps) {
    if (s.answered_by.empty()) continue;
    auto it = std::find_if(answered.begin(), answered.end(), [&](const auto& x) { return x.first == s.answered_by; });
    if (it == answered.end()) answered.emplace_back(s.answered_by, 1);
    else ++it->second;
  }
  if (answered.empty()) return;
  std::string text;
  for (const auto& [w, n] : answered) text += (text.empty() ? "" : " \u00b7 ") + fmt::format("{}, {}", w, tp_steps(n));
  labelled_lines(out, "ANSWERED", text, TpCK::Text, width);
}

// "CONTEXT": how full each step's context was (the steps whose parts were
// written down), as a line of Braille dots three rows high, and the range.
void tp_context_chart(std::vector<PaneLine>& out, const std::vector<TreeStep>& steps, std::size_t width) {
  std::vector<double> fullness;
  for (const TreeStep& s : steps)
    if (s.context)
      fullness.push_back(double(s.context->total) / double(s.context->room == 0 ? 1 : s.context->room));
  if (fullness.size() < 2) return;
  const auto [lo, hi] = std::minmax_element(fullness.begin(), fullness.end());
  const double low = *lo, high = *hi;
  const std::size_t cells = std::clamp<std::size_t>(width > 12 ? width - 12 : 0, 16, 48);
  const double scale = std::max(high * 1.05, 0.01);
  DotCanvas canvas = dot_canvas_new(cells, 3);
  const double n = double(fullness.size());
  auto dot_y = [&](double f) {
    const double v = std::max(f / scale, 0.0);
    return v > 1 ? 0.0 : 11 - 11 * v;
  };
  for (std::size_t i = 0; i + 1 < fullness.size(); ++i) {
    const double x0 = double(i) * double(2 * cells - 1) / (n - 1);
    const double x1 = double(i + 1) * double(2 * cells - 1) / (n - 1);
    dot_canvas_line(canvas, std::uint8_t(TpCK::Bright), 1, x0, dot_y(fullness[i]), x1, dot_y(fullness[i + 1]), 1);
  }
  for (std::size_t row = 0; row < 3; ++row)
    out.push_back(tp_line({{row == 0 ? "CONTEXT   " : "          ", TpCK::MutedBold},
                           {braille_row_text(canvas.dots, cells, row, 0, cells), TpCK::Bright}}));
  out.push_back(tp_line({{"          ", TpCK::Muted},
                         {fmt::format("how full its context was, step by step: {:.0f}% to {:.0f}%", low * 100, high * 100),
                          TpCK::Muted}}));
}

}  // namespace

std::vector<PaneLine> task_story_lines(const TaskTree& t, std::size_t width, const std::string& face, TpCK face_role) {
  std::vector<PaneLine> out;
  out.push_back(tp_line({{face, face_role}, {" ", TpCK::Text}, {t.name, TpCK::TextBold}}));
  std::string used;
  for (const auto& m : task_models_used(t)) used += (used.empty() ? "" : ", then ") + short_model_name(m);
  const bool free_place = t.last_place && place_label_is_valid(*t.last_place);
  if (free_place) used += " " + place_where_words(*t.last_place);
  const std::string outcome = t.outcome ? tree_outcome_words(*t.outcome) : std::string(kNoEndWritten);
  out.push_back(tp_line(
      {{fmt::format("{} \u00b7 {} \u00b7 {} \u00b7 {}", outcome, tp_steps(t.steps.size()), used, tp_date_time(t.started_ms)),
        TpCK::Muted}}));
  const std::string rw = fmt::format("read {} \u00b7 wrote {}", digits_with_commas(t.read), digits_with_commas(t.written));
  if (free_place && t.micro_credits == 0) out.push_back(tp_line({{rw, TpCK::Muted}}));
  else out.push_back(tp_line({{credits_short_text(t.micro_credits) + " credits", TpCK::Amber}, {" \u00b7 " + rw, TpCK::Muted}}));
  out.emplace_back();
  std::string yours;
  for (const TreeMessage& m : t.messages)
    if (!m.earlier_attempt) yours += (yours.empty() ? "" : "\n") + m.text;
  labelled_lines(out, "YOU", yours, TpCK::Text, width);
  if (!trim_white_space(t.last_answer).empty()) {
    std::size_t left = 0;
    std::string said = tp_trim_lines(t.last_answer, 8, &left);
    if (left) said += fmt::format("\n(and {} more lines)", left);
    out.emplace_back();
    labelled_lines(out, "SAID", said, TpCK::Text, width);
  }
  out.emplace_back();
  if (t.changed.empty()) labelled_lines(out, "CHANGED", "no files", TpCK::Muted, width);
  else {
    std::string changed;
    for (const auto& c : t.changed) changed += (changed.empty() ? "" : " \u00b7 ") + c;
    labelled_lines(out, "CHANGED", changed, TpCK::Text, width);
  }
  if (!t.commits.empty()) {
    std::string text;
    for (const auto& c : t.commits) text += (text.empty() ? "" : "\n") + fmt::format("{} {}", c.id, c.subject);
    labelled_lines(out, "COMMITTED", text, TpCK::Text, width);
  }
  if (!t.tests.empty()) {
    std::string text;
    for (const auto& c : t.tests)
      text += (text.empty() ? "" : "\n") +
              fmt::format("step {}: {}: {}, {:.1f} s", c.step, c.command, check_outcome_words(c.code).first, c.seconds);
    labelled_lines(out, "TESTS", text, TpCK::Text, width);
  }
  std::vector<std::pair<std::string, std::size_t>> counts;
  for (const TreeStep& s : t.steps)
    for (const TreeCall& c : s.calls) {
      const std::string word = c.name == "sprout" ? "helpers" : call_verb(c.name);
      auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& x) { return x.first == word; });
      if (it == counts.end()) counts.emplace_back(word, 1);
      else ++it->second;
    }
  if (!counts.empty()) {
    std::string text;
    for (const auto& [w, n] : counts) text += (text.empty() ? "" : " \u00b7 ") + fmt::format("{} {}", w, n);
    labelled_lines(out, "CALLS", text, TpCK::Text, width);
  }
  tp_context_chart(out, t.steps, width);
  tp_answered_lines(out, t.steps, width);
  if (!t.switches.empty()) {
    std::string text;
    for (const auto& s : t.switches)
      text += (text.empty() ? "" : "\n") + switch_words(s);
    labelled_lines(out, "SWITCHED", text, TpCK::Text, width);
  }
  if (!t.shaped.empty()) {
    std::string text;
    for (const auto& s : t.shaped)
      text += (text.empty() ? "" : "\n") + (s.step == 0 ? fmt::format("before step 1: you {}", s.text)
                                                         : fmt::format("after step {}: you {}", s.step, s.text));
    labelled_lines(out, "SHAPED", text, TpCK::Text, width);
  }
  out.emplace_back();
  if (t.notes.empty()) {
    labelled_lines(out, "TROUBLE", t.outcome ? "nothing went wrong" : "nothing has gone wrong so far", TpCK::Muted, width);
  } else {
    std::string text;
    for (const auto& n : t.notes)
      text += (text.empty() ? "" : "\n") + (n.step ? fmt::format("step {}: {}", *n.step, n.text) : n.text);
    labelled_lines(out, "TROUBLE", text, TpCK::Alert, width);
  }
  return out;
}

std::vector<PaneLine> message_pane_lines(const TaskTree& t, std::size_t m, std::size_t width) {
  std::vector<PaneLine> out;
  const TreeMessage& msg = t.messages[m];
  std::size_t steps = 0;
  std::uint64_t spent = 0;
  const TreeStep* said = nullptr;  // the last of its steps that said something
  for (const TreeStep& s : t.steps) {
    if (s.message != m) continue;
    ++steps;
    spent = spent > UINT64_MAX - s.micro_credits ? UINT64_MAX : spent + s.micro_credits;
    if (!trim_white_space(s.reply).empty()) said = &s;
  }
  out.push_back(tp_line({{fmt::format("{} \u00b7 {}", msg.joined ? "You added, while it worked" : "You asked",
                                      tp_date_time(msg.at_ms)),
                          TpCK::Muted}}));
  out.emplace_back();
  tp_wrapped(out, trim_white_space(msg.text), TpCK::Text, width);
  out.emplace_back();
  out.push_back(tp_line({{tp_steps(steps) + " \u00b7 ", TpCK::Muted}, {credits_short_text(spent) + " credits", TpCK::Amber}}));
  if (msg.earlier_attempt) {
    out.emplace_back();
    tp_wrapped(out,
               fmt::format("You went back to before this message, so it and what followed are an earlier attempt, "
                           "attempt {}: kept here, and no longer what the model reads. r goes back to it, its files and "
                           "conversation as it left them.",
                           msg.attempt),
               TpCK::Muted, width);
  }
  if (said) {
    out.emplace_back();
    labelled_lines(out, "SAID", tp_trim_lines(said->reply, SIZE_MAX, nullptr), TpCK::Text, width);
  }
  return out;
}

std::vector<PaneLine> aside_pane_lines(const TreeAside& a, std::size_t width) {
  std::vector<PaneLine> out;
  out.push_back(tp_line({{fmt::format("aside {}", a.n), TpCK::TextBold},
                         {fmt::format(", step {} \u00b7 a question on the side", a.step), TpCK::Muted}}));
  out.push_back(tp_line({{credits_short_text(a.micro_credits) + " credits", TpCK::Amber},
                         {" \u00b7 " + tp_date_time(a.at_ms), TpCK::Muted}}));
  out.push_back(tp_line({{a.kept ? "kept: it went with your next message, so the task's next steps read it"
                                 : "apart: the task's next steps don't read it",
                          TpCK::Muted}}));
  out.emplace_back();
  labelled_lines(out, "ASKED", trim_white_space(a.question), TpCK::Text, width);
  out.emplace_back();
  const std::string_view answer = trim_white_space(a.answer);
  labelled_lines(out, "ANSWERED", answer.empty() ? std::string_view("nothing") : answer, TpCK::Text, width);
  return out;
}

std::vector<PaneLine> helper_pane_lines(const TreeHelper& h, std::size_t width, const std::string& face,
                                        ColourKind face_role) {
  std::vector<PaneLine> out;
  out.push_back(tp_line({{face, face_role},
                         {fmt::format(" helper {}", h.number), TpCK::TextBold},
                         {fmt::format(", from step {}", h.from_step), TpCK::Muted}}));
  out.push_back(tp_line({{fmt::format("{} \u00b7 {} \u00b7 {}", h.end ? helper_end_words(h) : "at work, or cut off",
                                      tp_steps(h.steps.size()), tp_date_time(h.started_ms)),
                          TpCK::Muted}}));
  out.push_back(tp_line({{credits_short_text(h.micro_credits) + " credits", TpCK::Amber},
                         {fmt::format(" of its {} \u00b7 read {} \u00b7 wrote {}", credits_short_text(h.budget_micro_credits),
                                      digits_with_commas(h.read), digits_with_commas(h.wrote)),
                          TpCK::Muted}}));
  out.emplace_back();
  labelled_lines(out, "JOB", std::string(trim_white_space(h.job)), TpCK::Text, width);
  out.emplace_back();
  const std::string report(trim_white_space(h.report));
  labelled_lines(out, "REPORTED", report.empty() ? "nothing" : report, report.empty() ? TpCK::Muted : TpCK::Text, width);
  if (!h.files_read.empty()) {
    std::string files;
    for (const auto& f : h.files_read) files += (files.empty() ? "" : " \u00b7 ") + f;
    out.emplace_back();
    labelled_lines(out, "READ", files, TpCK::Text, width);
  }
  tp_answered_lines(out, h.steps, width);
  out.emplace_back();
  std::string trouble;
  for (const TreeNote& x : h.trouble)
    trouble += (trouble.empty() ? "" : "\n") + (x.step ? fmt::format("its step {}: {}", *x.step, x.text) : x.text);
  labelled_lines(out, "TROUBLE", trouble.empty() ? "nothing went wrong" : trouble,
                 trouble.empty() ? TpCK::Muted : TpCK::Alert, width);
  return out;
}

namespace {

// The words under a skill of the rules pane: its row's standing and uses (the
// first row of its name), and what its line costs a step.
std::string tp_skill_words(const ProjectTree& p, const std::string& name, const std::string& description) {
  const std::uint64_t n = agent::skill_line_tokens(name, description);
  if (const agent::SkillRow* row = project_skill_row(p, name))
    return fmt::format("{} \u00b7 {} \u00b7 about {} tokens a step", agent::skill_standing_word(row->life->standing),
                       agent::skill_uses_words(*row), n);
  return fmt::format("not used yet \u00b7 about {} tokens a step", n);
}

}  // namespace

std::vector<PaneLine> rules_pane_lines(const ProjectTree& p, std::size_t width) {
  std::vector<PaneLine> out;
  out.push_back(tp_line({{"The rules: what this project has written down", TpCK::TextBold}}));
  tp_wrapped(out,
             "Every step reads the rules files; decision records and skills are there to be read when a task needs "
             "them. Each skill shows how its uses counted and what its line costs a step. e edits TOVRIN.md.",
             TpCK::Muted, width);
  for (const RulesFile& r : p.rules) {
    out.emplace_back();
    out.push_back(tp_line({{r.path, TpCK::MutedBold}}));
    for (const std::string& line : r.text) tp_wrapped(out, line, TpCK::Text, width);
  }
  if (p.rules.empty() && p.decisions.empty() && p.skills.empty()) {
    out.emplace_back();
    labelled_lines(out, "NOTHING", "No AGENTS.md or TOVRIN.md yet. /init in tovrin code drafts one from the project, for your yes.",
                   TpCK::Text, width);
    return out;
  }
  if (!p.decisions.empty()) {
    out.emplace_back();
    out.push_back(tp_line({{"DECISIONS", TpCK::MutedBold}}));
    for (auto it = p.decisions.rbegin(); it != p.decisions.rend(); ++it) tp_wrapped(out, it->second, TpCK::Text, width);
  }
  if (!p.skills.empty()) {
    out.emplace_back();
    out.push_back(tp_line({{"SKILLS", TpCK::MutedBold}}));
    for (const auto& [name, description] : p.skills) {
      labelled_lines(out, name, description, TpCK::Text, width);
      labelled_lines(out, "", tp_skill_words(p, name, description), TpCK::Muted, width);
    }
  }
  return out;
}

std::vector<PaneLine> memory_pane_lines(const ProjectTree& p, std::size_t width) {
  std::vector<PaneLine> out;
  out.push_back(tp_line({{"tovrin code's memories of this project", TpCK::TextBold}}));
  if (!p.memory_on) {
    tp_wrapped(out,
               "Memory is off, so tovrin code keeps no memories between tasks. tovrin code --memory turns it on: the "
               "memories it learns wait for your yes, are kept on this computer only, and are counted for and against "
               "as tasks use them.",
               TpCK::Muted, width);
    return out;
  }
  out.push_back(tp_line({{fmt::format("{} confirmed \u00b7 {} new \u00b7 {} waiting for you \u00b7 {} unused \u00b7 {} retired",
                                      p.memories_confirmed, p.memories_new, p.memories_waiting, p.memories_unused,
                                      p.memories_retired),
                          TpCK::Muted}}));
  using agent::memory::NoteState;
  static constexpr std::pair<NoteState, std::string_view> kSections[] = {{NoteState::heartwood, "CONFIRMED"},
                                                                         {NoteState::sapwood, "NEW"},
                                                                         {NoteState::proposed, "WAITING FOR YOU"},
                                                                         {NoteState::dormant, "UNUSED"}};
  for (const auto& [state, title] : kSections) {
    bool opened = false;
    for (const agent::memory::Note& n : p.memory_notes) {
      if (n.state != state || n.replaced_ms) continue;
      if (!opened) {
        out.emplace_back();
        out.push_back(tp_line({{std::string(title), TpCK::MutedBold}}));
        opened = true;
      }
      tp_wrapped(out, fmt::format("{}: {} (helped {}, hurt {})", agent::memory::note_kind_word(n.kind), outside_line(n.text),
                                  n.helped, n.hurt),
                 TpCK::Text, width);
    }
  }
  return out;
}

std::vector<PaneLine> code_pane_lines(const ProjectTree& p, std::size_t width) {
  std::vector<PaneLine> out;
  out.push_back(tp_line({{"The code and its history", TpCK::TextBold}}));
  out.emplace_back();
  std::string languages;
  for (const auto& [name, n] : p.languages) languages += (languages.empty() ? "" : ", ") + fmt::format("{} {}", name, n);
  labelled_lines(out, "FILES", fmt::format("{} \u00b7 {}", digits_with_commas(p.files), languages), TpCK::Text, width);
  if (p.branch) {
    const std::string changes = p.changed == 0   ? "nothing uncommitted"
                                : p.changed == 1 ? "1 file with changes"
                                                 : fmt::format("{} files with changes", p.changed);
    labelled_lines(out, "BRANCH", fmt::format("{} \u00b7 {}", *p.branch, changes), TpCK::Text, width);
  }
  if (!p.commits.empty()) {
    out.emplace_back();
    out.push_back(tp_line({{"RECENT COMMITS", TpCK::MutedBold}}));
    for (const auto& c : p.commits)
      out.push_back(tp_line({{c.hash + " ", TpCK::Muted}, {c.subject, TpCK::Text}, {" \u00b7 " + c.when, TpCK::Muted}}));
  }
  return out;
}

}  // namespace tovrin::tui
