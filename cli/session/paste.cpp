// Pastes folded into placeholders, and the typing area shown with chips.
#include "cli/session/paste.hpp"

#include <algorithm>
#include <array>
#include <map>

#include "base/text.hpp"
#include "cli/session/pictures.hpp"
#include "cli/session/typing.hpp"

namespace tovrin::tui::rozadu {
namespace {

constexpr char32_t kPlaceholderBase = 0x100000;
constexpr std::size_t kShortPasteChars = 1000, kShortPasteLines = 10;

std::optional<std::uint32_t> paste_number_of(char32_t c) {
  if (c < kPlaceholderBase || c > 0x10FFFD) return std::nullopt;
  return static_cast<std::uint32_t>(c - kPlaceholderBase);
}

std::string paste_placeholder(std::uint32_t number) {
  std::string out;
  append_utf8(out, kPlaceholderBase + number);
  return out;
}

std::size_t paste_char_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Lines as a paste counts them: a final line end starts no line.
std::size_t paste_line_count(std::string_view text) {
  if (text.empty()) return 0;
  const std::size_t ends = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  return text.back() == '\n' ? ends : ends + 1;
}

std::optional<std::uint32_t> paste_store(SessionState& state, PasteEntry entry) {
  if (state.next_paste_number >= kPastePlaceholdersMax) return std::nullopt;
  const std::uint32_t number = state.next_paste_number++;
  state.paste_table.emplace(number, std::move(entry));
  return number;
}

void paste_undo_step(SessionState& state, TypingSnapshot before) {
  if (state.typing_text == before.text || state.key_prompt) return;  // no undo step holds part of a key
  typing_before_edit(state, std::move(before), std::nullopt);
}

std::size_t paste_hidden_count(const PastedText& p) {
  std::size_t n = 0;
  for (const HiddenSpan& run : p.hidden_runs) n += run.count;
  return n;
}

constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kHiddenNames = {{
    {"zero-width character", "zero-width characters"},
    {"text-direction control", "text-direction controls"},
    {"tag character", "tag characters"},
    {"variation selector", "variation selectors"},
    {"control character", "control characters"},
    {"private-use character", "private-use characters"},
}};

struct HiddenGroup {
  HiddenClass kind;
  std::size_t count;
  std::optional<std::string> text;
};

std::string hidden_chars_phrase(const HiddenGroup& g) {
  const auto& names = kHiddenNames[static_cast<std::size_t>(g.kind)];
  std::string out = g.count == 1 ? "a " + std::string(names.first) : std::to_string(g.count) + " " + std::string(names.second);
  if (g.text) out += " spelling \u201c" + first_chars(*g.text, 40) + "\u201d";
  return out;
}

}  // namespace

std::optional<std::uint32_t> paste_placeholder_number(char32_t c) { return paste_number_of(c); }
std::string paste_placeholder_text(std::uint32_t number) { return paste_placeholder(number); }
std::optional<std::uint32_t> paste_table_add(SessionState& state, PasteEntry entry) {
  return paste_store(state, std::move(entry));
}

std::optional<std::size_t> paste_open_at_cursor(SessionState& state) {
  const std::string& t = state.typing_text;
  const std::size_t cursor = typing_cursor_at(state);
  const auto pasted_at = [&](std::size_t at) -> const PastedText* {
    if (at >= t.size() || static_cast<unsigned char>(t[at]) != 0xF4) return nullptr;
    std::size_t pos = at;
    const std::optional<std::uint32_t> n = paste_number_of(decode_utf8_at(t, pos));
    if (!n) return nullptr;
    const auto e = state.paste_table.find(*n);
    return e == state.paste_table.end() ? nullptr : std::get_if<PastedText>(&e->second);
  };
  // The paste just before the cursor first, else the one just after it.
  std::size_t at = cursor;
  const PastedText* paste = nullptr;
  bool before = false;
  if (cursor >= 4 && (paste = pasted_at(cursor - 4))) {
    at = cursor - 4;
    before = true;
  } else {
    paste = pasted_at(cursor);
  }
  if (paste == nullptr) return std::nullopt;
  TypingSnapshot snapshot{state.typing_text, state.typing_cursor};
  const std::size_t lines = paste->lines;
  const std::string text = paste->text;
  const std::string opened = hidden_runs_to_placeholders(state, text);
  state.typing_text.replace(at, 4, opened);
  // Opened before the cursor, the cursor ends after it; after the cursor, it stays.
  typing_cursor_set(state, before ? at + opened.size() : at);
  paste_undo_step(state, std::move(snapshot));
  return lines;
}

std::string paste_line_ends_normalised(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

PastedText pasted_text_record(std::string text) {
  PastedText p;
  p.lines = std::max<std::size_t>(1, paste_line_count(text));
  p.chars = paste_char_count(text);
  p.hidden_runs = hidden_char_spans(text);
  for (HiddenSpan& run : p.hidden_runs) run.start = run.end = 0;
  p.text = std::move(text);
  return p;
}

std::string hidden_runs_to_placeholders(SessionState& state, std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (HiddenSpan& span : hidden_char_spans(text)) {
    out.append(text.substr(at, span.start - at));
    at = span.end;
    const std::string label = span.label;
    span.start = span.end = 0;
    if (std::optional<std::uint32_t> n = paste_store(state, HiddenLabel{std::move(span)})) out += paste_placeholder(*n);
    else out += label;
  }
  out.append(text.substr(at));
  return out;
}

void placeholder_numbers_in(std::string_view text, std::set<std::uint32_t>& numbers) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) != 0xF4) continue;
    std::size_t pos = i;
    if (std::optional<std::uint32_t> n = paste_number_of(decode_utf8_at(text, pos))) numbers.insert(*n);
  }
}

void paste_table_prune(SessionState& state) {
  if (state.paste_table.empty()) return;
  std::set<std::uint32_t> held;
  placeholder_numbers_in(state.typing_text, held);
  placeholder_numbers_in(state.cut_buffer, held);
  for (const TypingSnapshot& s : state.typing_undo) placeholder_numbers_in(s.text, held);
  if (state.put_aside) placeholder_numbers_in(state.put_aside->text, held);
  if (state.card_saved_draft) placeholder_numbers_in(*state.card_saved_draft, held);
  if (state.card_comment) placeholder_numbers_in(state.card_comment->saved_text, held);  // aside while a comment is typed
  if (state.message_search) placeholder_numbers_in(state.message_search->saved, held);
  for (const QueuedMessage& q : state.queued_messages) placeholder_numbers_in(q.give_back, held);
  std::erase_if(state.paste_table, [&](const auto& e) { return !held.contains(e.first); });
}

void paste_event_apply(SessionState& state, std::string_view raw, std::uint64_t now_ms) {
  state.last_paste_ms = now_ms;
  TypingSnapshot before{state.typing_text, state.typing_cursor};
  std::string text = paste_line_ends_normalised(raw);
  paste_table_prune(state);
  std::string insert;
  const std::size_t chars = paste_char_count(text);
  if (chars <= kShortPasteChars && paste_line_count(text) <= kShortPasteLines) {
    insert = hidden_runs_to_placeholders(state, text);
  } else if (state.next_paste_number < kPastePlaceholdersMax) {
    insert = paste_placeholder(*paste_store(state, pasted_text_record(std::move(text))));
  } else {
    insert = hidden_runs_to_placeholders(state, text);
  }
  typing_insert(state, insert);
  // A paste is new text: a menu closed with Esc may open on it again.
  state.menu_selected = 0;
  state.menu_closed = false;
  paste_undo_step(state, std::move(before));
}

void typing_area_set_text(SessionState& state, std::string_view raw) {
  const std::string text = paste_line_ends_normalised(raw);
  TypingSnapshot before{state.typing_text, state.typing_cursor};
  paste_table_prune(state);
  state.typing_text = hidden_runs_to_placeholders(state, text);
  state.typing_cursor.reset();
  paste_undo_step(state, std::move(before));
}

std::pair<std::string, std::string> typing_text_expand(const SessionState& state, std::string_view text) {
  std::pair<std::string, std::string> out;
  out.first.reserve(text.size());
  out.second.reserve(text.size());
  std::size_t pos = 0, pictures = 0;
  while (pos < text.size()) {
    const std::size_t at = pos;
    const char32_t c = decode_utf8_at(text, pos);
    const std::optional<std::uint32_t> n = paste_number_of(c);
    if (!n) {
      out.first.append(text.substr(at, pos - at));
      out.second.append(text.substr(at, pos - at));
      continue;
    }
    const auto entry = state.paste_table.find(*n);
    if (entry == state.paste_table.end()) {
      out.first += hidden_char_label(c);
      out.second += hidden_char_label(c);
    } else if (const auto* p = std::get_if<PastedText>(&entry->second)) {
      out.first += reveal_hidden_chars(p->text);
      out.second += pasted_text_chip(*p);
    } else if (const auto* picture = std::get_if<AttachedPicture>(&entry->second)) {
      ++pictures;
      out.first += "[picture " + std::to_string(pictures) + "]";
      out.second += picture_chip(picture->picture, pictures);
    } else {
      const HiddenLabel& h = std::get<HiddenLabel>(entry->second);
      out.first += h.run.label;
      out.second += h.run.label;
    }
  }
  return out;
}

std::string typing_draft_text(const SessionState& state) {
  const auto [model, shown] = typing_text_expand(state, state.typing_text);
  const std::string_view s = trim_white_space(shown);
  if (s.starts_with("/") || s.starts_with("!")) return {};
  return std::string(trim_white_space(model));
}

std::string pasted_text_chip(const PastedText& p) {
  std::string what = p.lines < 2 ? digits_with_commas(p.chars) + " characters" : digits_with_commas(p.lines) + " lines";
  const std::size_t hidden = paste_hidden_count(p);
  if (hidden == 1) what += " \u00b7 1 invisible character";
  else if (hidden >= 2) what += " \u00b7 " + std::to_string(hidden) + " invisible characters";
  return "[pasted " + what + "]";
}

TypingDisplay typing_text_for_display(const SessionState& state) {
  TypingDisplay d;
  const std::string& t = state.typing_text;
  if (state.key_prompt) {
    // A key being entered shows as dots only, one a character, at most 48.
    std::size_t pos = 0, count = 0;
    while (pos < t.size() && count < 48) {
      (void)decode_utf8_at(t, pos);
      ++count;
    }
    for (std::size_t i = 0; i < count; ++i) d.text += "\u2022";
    d.cursor = d.text.size();
    return d;
  }
  const std::size_t cursor = typing_cursor_at(state);
  std::size_t pos = 0, pictures = 0;
  while (pos < t.size()) {
    if (pos == cursor) d.cursor = d.text.size();
    const std::size_t at = pos;
    const char32_t c = decode_utf8_at(t, pos);
    const std::optional<std::uint32_t> n = paste_number_of(c);
    if (!n) {
      d.text.append(t, at, pos - at);
      continue;
    }
    const auto entry = state.paste_table.find(*n);
    const std::size_t start = d.text.size();
    if (entry == state.paste_table.end()) {
      d.text += hidden_char_label(c);
      continue;
    }
    if (const auto* p = std::get_if<PastedText>(&entry->second)) {
      d.text += pasted_text_chip(*p);
      d.chips.push_back(ChipSpan{start, d.text.size(), true});
    } else if (const auto* picture = std::get_if<AttachedPicture>(&entry->second)) {
      d.text += picture_chip(picture->picture, ++pictures);
      d.chips.push_back(ChipSpan{start, d.text.size(), true});
    } else {
      d.text += std::get<HiddenLabel>(entry->second).run.label;
      d.chips.push_back(ChipSpan{start, d.text.size(), false});
    }
  }
  if (cursor >= t.size()) d.cursor = d.text.size();
  return d;
}

std::string join_while_fits(const std::vector<std::string>& texts, std::size_t limit) {
  std::string out = texts.empty() ? std::string() : texts[0];
  std::size_t width = text_display_width(out);
  for (std::size_t i = 1; i < texts.size(); ++i) {
    const std::size_t w = text_display_width(texts[i]);
    if (width + w > limit) break;
    out += texts[i];
    width += w;
  }
  return out;
}

std::optional<StyledSpan> typing_area_note(const SessionState& state, std::size_t limit) {
  if (state.paste_table.empty()) return std::nullopt;
  const std::string& t = state.typing_text;
  std::vector<HiddenGroup> groups;
  const auto add = [&](const HiddenSpan& run) {
    for (HiddenGroup& g : groups)
      if (g.kind == run.kind) {
        g.count += run.count;
        if (!g.text && run.hidden_text) g.text = run.hidden_text;
        return;
      }
    groups.push_back(HiddenGroup{run.kind, run.count, run.hidden_text});
  };
  const auto entry_at = [&](std::size_t at) -> const PasteEntry* {
    if (at >= t.size()) return nullptr;
    std::size_t pos = at;
    const std::optional<std::uint32_t> n = paste_number_of(decode_utf8_at(t, pos));
    if (!n) return nullptr;
    const auto e = state.paste_table.find(*n);
    return e == state.paste_table.end() ? nullptr : &e->second;
  };
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (static_cast<unsigned char>(t[i]) != 0xF4) continue;
    const PasteEntry* e = entry_at(i);
    if (e == nullptr) continue;
    if (const auto* p = std::get_if<PastedText>(e)) {
      for (const HiddenSpan& run : p->hidden_runs) add(run);
    } else if (const auto* h = std::get_if<HiddenLabel>(e)) {
      add(h->run);
    }
  }
  if (!groups.empty()) {
    std::sort(groups.begin(), groups.end(), [](const HiddenGroup& a, const HiddenGroup& b) {
      if (a.kind != b.kind) return a.kind < b.kind;
      if (a.count != b.count) return a.count < b.count;
      return a.text < b.text;
    });
    std::string phrases;
    for (std::size_t i = 0; i < groups.size(); ++i) phrases += (i ? ", " : "") + hidden_chars_phrase(groups[i]);
    return StyledSpan{join_while_fits({"your paste hides " + phrases, ", each shown as \u2039\u2026\u203a and sent that way"}, limit),
                      ColourKind::TextBold};
  }
  if (std::optional<StyledSpan> pictures = picture_note(state, limit)) return pictures;
  const std::size_t cursor = typing_cursor_at(state);
  std::size_t before = cursor;
  if (before > 0) {
    --before;
    while (before > 0 && (static_cast<unsigned char>(t[before]) & 0xC0) == 0x80) --before;
  }
  const PasteEntry* left = cursor > 0 ? entry_at(before) : nullptr;
  if (left && std::holds_alternative<PastedText>(*left))
    return StyledSpan{join_while_fits({"the paste goes in full: Tab opens it here", ", Backspace takes it out",
                                       ", Ctrl+G shows it in your editor"},
                                      limit),
                      ColourKind::Muted};
  const PasteEntry* right = entry_at(cursor);
  if (right && std::holds_alternative<PastedText>(*right))
    return StyledSpan{join_while_fits({"the paste goes in full: Tab opens it here", ", Delete takes it out",
                                       ", Ctrl+G shows it in your editor"},
                                      limit),
                      ColourKind::Muted};
  return std::nullopt;
}

}  // namespace tovrin::tui::rozadu
