// The prompt view's state and keys: choosing, reading a part or the whole,
// dropping a result, pinning, adding a file with completion, the map; each
// change waits for the worker's next snapshot.
#include <fmt/format.h>

#include <algorithm>
#include <tuple>

#include "base/text.hpp"
#include "cli/tui/prompt/prompt_view.hpp"

namespace tovrin::tui {
namespace {

constexpr std::string_view kPvAMoment = "a moment: the last change is on its way";

std::size_t pv_rows(const PromptViewState& v) { return v.snap.parts.size() + v.snap.gone.size(); }
std::size_t pv_last(const PromptViewState& v) { return pv_rows(v) == 0 ? 0 : pv_rows(v) - 1; }

void pv_notice(PromptViewState& v, std::string text) {
  v.notice = std::move(text);
  v.notice_alarm = false;
}

const PromptViewPart* pv_chosen(const PromptViewState& v) {
  return v.selected < v.snap.parts.size() ? &v.snap.parts[v.selected] : nullptr;
}

bool pv_ctrl(const KeyEvent& key, char32_t c) {
  return key.code == KeyCode::Char && key.ch == c && (key.mods & kModCtrl) != 0;
}
bool pv_plain(const KeyEvent& key, char32_t c) {
  return key.code == KeyCode::Char && key.ch == c && (key.mods & (kModCtrl | kModAlt)) == 0;
}

void pv_start_typing(PromptViewState& v, bool pins) {
  const PromptViewPart* part = pv_chosen(v);
  v.input = part && part->path ? *part->path : std::string();
  v.input_pins = pins;
}

// The longest beginning, in characters, that all the names share.
std::string pv_shared_start(const std::vector<const std::string*>& names) {
  std::string shared = *names.front();
  for (const std::string* name : names) {
    std::size_t a = 0, b = 0, keep = 0;
    while (a < shared.size() && b < name->size()) {
      const std::size_t a0 = a, b0 = b;
      const char32_t x = decode_utf8_at(shared, a), y = decode_utf8_at(*name, b);
      if (x != y || a - a0 != b - b0) break;
      keep = a;
    }
    shared.resize(keep);
  }
  return shared;
}

PromptAction pv_typing_key(PromptViewState& v, const KeyEvent& key) {
  std::string& typed = *v.input;
  switch (key.code) {
    case KeyCode::Backspace:
      if (!typed.empty()) {
        std::size_t cut = typed.size() - 1;
        while (cut > 0 && (static_cast<unsigned char>(typed[cut]) & 0xC0) == 0x80) --cut;
        typed.resize(cut);
      }
      return {};
    case KeyCode::Enter: {
      const std::string name(trim_white_space(typed));
      if (name.empty()) {
        pv_notice(v, "name a file in the project");
        return {};
      }
      const bool pins = v.input_pins;
      v.input.reset();
      v.change_pending = true;
      if (pins) return {PromptActionKind::Pin, name};
      const bool added = std::find(v.snap.added_files.begin(), v.snap.added_files.end(), name) != v.snap.added_files.end();
      return {added ? PromptActionKind::Remove : PromptActionKind::Add, name};
    }
    case KeyCode::Tab: {
      std::vector<const std::string*> matches;
      for (const std::string& f : v.files)
        if (f.starts_with(typed)) matches.push_back(&f);
      if (matches.empty()) pv_notice(v, fmt::format("no file here starts {}", outside_line(typed)));
      else typed = pv_shared_start(matches);
      return {};
    }
    case KeyCode::Esc: v.input.reset(); return {};
    case KeyCode::Char:
      if (key.mods & kModCtrl) {
        if (key.ch == 'c') v.input.reset();
        else if (key.ch == 'u') typed.clear();
        return {};
      }
      if (key.ch >= 0x20 && key.ch != 0x7f) append_utf8(typed, key.ch);
      return {};
    default: return {};
  }
}

PromptAction pv_reading_key(PromptViewState& v, const KeyEvent& key) {
  const std::size_t n = std::max<std::size_t>(1, v.list_rows);
  if (pv_ctrl(key, 'c') || pv_ctrl(key, 'p') || pv_plain(key, 'q')) return {PromptActionKind::Close};
  const bool back = key.code == KeyCode::Esc || key.code == KeyCode::Backspace || key.code == KeyCode::Enter ||
                    key.code == KeyCode::Left || pv_plain(key, 'h');
  if (back) {
    v.reading.reset();
    v.reading_top = 0;
  } else if (key.code == KeyCode::Up || pv_plain(key, 'k')) {
    v.reading_top = v.reading_top > 0 ? v.reading_top - 1 : 0;
  } else if (key.code == KeyCode::Down || pv_plain(key, 'j')) {
    ++v.reading_top;
  } else if (key.code == KeyCode::Home || pv_plain(key, 'g')) {
    v.reading_top = 0;
  } else if (key.code == KeyCode::PageUp) {
    v.reading_top = v.reading_top > n ? v.reading_top - n : 0;
  } else if (key.code == KeyCode::PageDown) {
    v.reading_top += n;
  }
  return {};
}

PromptAction pv_list_key(PromptViewState& v, const KeyEvent& key) {
  v.notice.reset();
  const std::size_t last = pv_last(v), n = std::max<std::size_t>(1, v.list_rows);
  if (pv_ctrl(key, 'p') || pv_ctrl(key, 'c') || pv_plain(key, 'q') || key.code == KeyCode::Esc)
    return {PromptActionKind::Close};
  if (key.code == KeyCode::Up || pv_plain(key, 'k')) v.selected = v.selected > 0 ? v.selected - 1 : 0;
  else if (key.code == KeyCode::Down || pv_plain(key, 'j')) v.selected = std::min(v.selected + 1, last);
  else if (key.code == KeyCode::Home || pv_plain(key, 'g')) v.selected = 0;
  else if (key.code == KeyCode::End || pv_plain(key, 'G')) v.selected = last;
  else if (key.code == KeyCode::PageUp) v.selected = v.selected > n ? v.selected - n : 0;
  else if (key.code == KeyCode::PageDown) v.selected = std::min(v.selected + n, last);
  else if (key.code == KeyCode::Enter || key.code == KeyCode::Right || pv_plain(key, 'l')) prompt_view_read_part(v);
  else if (pv_plain(key, 'w')) prompt_view_read_whole(v);
  else if (pv_plain(key, 'x')) return prompt_view_drop(v);
  else if (pv_plain(key, 'p')) return prompt_view_pin(v);
  else if (pv_plain(key, 'a')) {
    if (v.change_pending) pv_notice(v, std::string(kPvAMoment));
    else pv_start_typing(v, false);
  } else if (pv_plain(key, 'm')) {
    if (v.change_pending) {
      pv_notice(v, std::string(kPvAMoment));
      return {};
    }
    v.change_pending = true;
    return {PromptActionKind::Map, {}, v.snap.map_state >= 2};
  } else if (pv_plain(key, '?')) {
    v.keys_shown = true;
  }
  return {};
}

}  // namespace

PromptViewState prompt_view_open(NextMessagePreview snap, std::vector<std::string> files, std::optional<std::uint64_t> row) {
  PromptViewState v;
  v.snap = std::move(snap);
  if (files.size() > kPromptViewFilesMax) files.resize(kPromptViewFilesMax);
  v.files = std::move(files);
  if (row) v.selected = static_cast<std::size_t>(std::min<std::uint64_t>(*row == 0 ? 0 : *row - 1, pv_last(v)));
  return v;
}

void prompt_view_replace_snapshot(PromptViewState& v, NextMessagePreview snap, std::optional<std::string> answer, bool alarm) {
  std::optional<std::tuple<std::string, std::string, std::optional<std::uint32_t>>> chosen;
  if (const PromptViewPart* p = pv_chosen(v)) chosen.emplace(p->kind, p->text, p->step);
  v.snap = std::move(snap);
  v.change_pending = false;
  // The same part by its label, step and kind; else by its label and step, as
  // a result the person dropped comes back "cleared".
  std::optional<std::size_t> found, same_label;
  if (chosen)
    for (std::size_t i = 0; i < v.snap.parts.size() && !found; ++i) {
      const PromptViewPart& p = v.snap.parts[i];
      if (p.text != std::get<1>(*chosen) || p.step != std::get<2>(*chosen)) continue;
      if (p.kind == std::get<0>(*chosen)) found = i;
      else if (!same_label) same_label = i;
    }
  if (!found) found = same_label;
  v.selected = found ? *found : std::min(v.selected, pv_last(v));
  if (answer) {
    v.notice = std::move(answer);
    v.notice_alarm = alarm;
  }
}

PromptAction prompt_view_key(PromptViewState& v, const KeyEvent& key) {
  if (key.kind != KeyKind::Press) return {};
  if (v.keys_shown) {
    v.keys_shown = false;
    return {};
  }
  if (v.input) return pv_typing_key(v, key);
  if (v.reading) return pv_reading_key(v, key);
  return pv_list_key(v, key);
}

PromptAction prompt_view_mouse(PromptViewState& v, const MouseEvent& mouse) {
  if (mouse.kind == MouseKind::ScrollUp || mouse.kind == MouseKind::ScrollDown) {
    const bool up = mouse.kind == MouseKind::ScrollUp;
    if (v.reading) v.reading_top = up ? (v.reading_top > 3 ? v.reading_top - 3 : 0) : v.reading_top + 3;
    else v.selected = up ? (v.selected > 3 ? v.selected - 3 : 0) : std::min(v.selected + 3, pv_last(v));
    return {};
  }
  if (mouse.kind != MouseKind::Down || mouse.button != MouseButton::Left) return {};
  // The click that puts the keys' help away does nothing else.
  if (v.keys_shown) {
    v.keys_shown = false;
    return {};
  }
  if (v.reading) return {};
  if (mouse.row < v.list_top || mouse.row >= v.list_top + v.list_rows) return {};
  if (v.split && mouse.column >= v.list_split) return {};
  // The rows as the drawing laid them out from its first shown row.
  const std::vector<PromptRow> rows = prompt_view_rows(v, 80);
  const std::size_t at = v.scroll + (mouse.row - v.list_top);
  if (at >= rows.size() || !rows[at].part) return {};
  // A click on the chosen part drops it from the next step, as its key does.
  if (*rows[at].part == v.selected) return prompt_view_drop(v);
  v.selected = *rows[at].part;
  return {};
}

void prompt_view_read_part(PromptViewState& v) {
  const PromptViewPart* part = pv_chosen(v);
  if (!part) {
    pv_notice(v, "the next step doesn't read that part: it's gone");
    return;
  }
  v.reading.emplace(prompt_part_line(v.snap.price, *part), prompt_part_reading_lines(*part));
  v.reading_top = 0;
}

void prompt_view_read_whole(PromptViewState& v) {
  std::string text;
  for (const PromptViewPart& p : v.snap.parts) {
    const std::string step = p.step ? fmt::format("step {}'s ", *p.step) : std::string();
    text += fmt::format("\u2500\u2500 {}{} \u00b7 {} \u00b7 {} tokens\n", step, prompt_part_group(p.kind).shown,
                        outside_line(p.text), digits_with_commas(p.tokens));
    text += prompt_part_reading_lines(p);
    text += "\n\n";
  }
  v.reading.emplace(fmt::format("step {}, whole: about {} tokens, as the model will read it", v.snap.next_step,
                                digits_with_commas(v.snap.tokens)),
                    to_valid_utf8(text));
  v.reading_top = 0;
}

PromptAction prompt_view_pin(PromptViewState& v) {
  if (v.change_pending) {
    pv_notice(v, std::string(kPvAMoment));
    return {};
  }
  const PromptViewPart* part = pv_chosen(v);
  if (part && part->kind == "pinned" && part->path) {
    v.change_pending = true;
    return {PromptActionKind::Unpin, *part->path};
  }
  pv_start_typing(v, true);
  return {};
}

PromptAction prompt_view_drop(PromptViewState& v) {
  const PromptViewPart* part = pv_chosen(v);
  if (!part) {
    pv_notice(v, "that part is gone already: the next step doesn't read it");
    return {};
  }
  if ((part->kind == "result" || part->kind == "cleared") && part->id) {
    if (v.change_pending) {
      pv_notice(v, std::string(kPvAMoment));
      return {};
    }
    v.change_pending = true;
    return {PromptActionKind::DropPart, *part->id};
  }
  if (part->kind == "map" || part->kind == "outline" || part->kind == "cleared")
    pv_notice(v, "m takes the map out and puts it back");
  else if (part->kind == "pinned") pv_notice(v, "p unpins a file");
  else if (part->kind == "attached" && part->added) pv_notice(v, "a takes a file you added back out");
  else pv_notice(v, std::string(kOnlyResultDropped));
  return {};
}

}  // namespace tovrin::tui
