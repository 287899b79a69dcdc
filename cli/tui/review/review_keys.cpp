// The review's keys, clicks and pastes; the comments, the reviewed marks and the
// put-back question they lead to; and the words and rows the drawing uses.
#include <fmt/format.h>

#include <algorithm>

#include "base/text.hpp"
#include "cli/tui/review/review_view.hpp"

namespace tovrin::tui::review {
namespace {

void rk_drop_last_char(std::string& s) {
  if (s.empty()) return;
  std::size_t at = s.size() - 1;
  while (at > 0 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
  s.erase(at);
}

std::string rk_content_id(const ReviewFile& f) { return f.content_id ? *f.content_id : std::string(kNoContentId); }

ReviewBase rk_base_of(const ReviewState& v) {
  if (v.scope == 0) return ReviewBase::WholeTask;
  return v.data.entries[v.scope].turn_number ? ReviewBase::Turn : ReviewBase::ThatTurn;
}

void rk_draft_key(ReviewState& v, const KeyEvent& key) {
  CommentDraft& d = *v.draft;
  if (key.code == KeyCode::Char) {
    if (!(key.mods & kModCtrl)) append_utf8(d.typed, key.ch);
    return;
  }
  if (key.code == KeyCode::Backspace) {
    rk_drop_last_char(d.typed);
    return;
  }
  if (key.code == KeyCode::Esc) {
    v.draft.reset();
    v.notice = "no comment";
    return;
  }
  if (key.code != KeyCode::Enter) return;
  ReviewComment c = std::move(d.comment);
  c.text = std::string(trim_white_space(d.typed));
  v.draft.reset();
  if (c.text.empty()) {
    v.notice = "no comment";
    return;
  }
  v.notice = fmt::format("your comment on {} goes in your next message", review_comment_place(c));
  v.comments.push_back(std::move(c));
}

ReviewAction rk_question_key(ReviewState& v, const KeyEvent& key) {
  // Only the keys y and n answer: Ctrl+Y or Alt+Y is another key, and must not
  // put a file back.
  const bool plain = key.code == KeyCode::Char && (key.mods & (kModCtrl | kModAlt)) == 0;
  const bool yes = plain && key.ch == U'y';
  const bool no = (plain && key.ch == U'n') || key.code == KeyCode::Esc;
  if (!yes && !no) return {};
  PutBackQuestion q = std::move(*v.question);
  v.question.reset();
  if (no) {
    v.notice = fmt::format("{} stays as it is", q.path);
    return {};
  }
  v.notice = fmt::format("{} goes back as it was {}; /undo takes that back", q.path,
                         review_base_words(q.base, q.turn_number));
  v.put_back_paths.push_back(q.path);
  ReviewAction a;
  a.kind = ReviewAction::Kind::PutBack;
  a.base = q.base;
  a.turn_number = q.turn_number;
  a.path = std::move(q.path);
  a.base_revision = std::move(q.base_revision);
  return a;
}

void rk_step_file(ReviewState& v, bool forward) {
  const ReviewFile* f = review_shown_file(v);
  const std::size_t count = v.scope < v.data.entries.size() ? v.data.entries[v.scope].files.size() : 0;
  if (forward) {
    if (!f || v.file + 1 >= count) v.notice = "that's the last file";
    else review_choose_file(v, v.file + 1);
  } else {
    if (!f || v.file == 0) v.notice = "that's the first file";
    else review_choose_file(v, v.file - 1);
  }
}

std::int64_t rk_last_line(const ReviewState& v) { return std::int64_t(review_shown_lines(v).size()) - 1; }

}  // namespace

ReviewAction review_view_key(ReviewState& view, const KeyEvent& key) {
  if (view.keys_shown) {
    view.keys_shown = false;
    return {};
  }
  if (view.draft) {
    rk_draft_key(view, key);
    return {};
  }
  if (view.question) return rk_question_key(view, key);
  view.notice.reset();
  const std::int64_t line = std::int64_t(view.cursor);
  const std::int64_t page = std::max<std::int64_t>(view.page_height, 1);
  const std::size_t entries = std::max<std::size_t>(view.data.entries.size(), 1);
  const char32_t ch = key.code == KeyCode::Char ? key.ch : 0;
  if (ch == U'c' && (key.mods & kModCtrl)) return ReviewAction{ReviewAction::Kind::Close};
  switch (key.code) {
    case KeyCode::Up: review_move_line(view, line - 1); return {};
    case KeyCode::Down: review_move_line(view, line + 1); return {};
    case KeyCode::PageUp: review_move_line(view, line - page); return {};
    case KeyCode::PageDown: review_move_line(view, line + page); return {};
    case KeyCode::Home: review_move_line(view, 0); return {};
    case KeyCode::End: review_move_line(view, rk_last_line(view)); return {};
    case KeyCode::Right: rk_step_file(view, true); return {};
    case KeyCode::Left: rk_step_file(view, false); return {};
    case KeyCode::Tab: review_choose_entry(view, (view.scope + 1) % entries); return {};
    case KeyCode::BackTab:
      review_choose_entry(view, view.data.entries.empty() ? 0 : (view.scope + entries - 1) % entries);
      return {};
    case KeyCode::Esc: return ReviewAction{ReviewAction::Kind::Close};
    default: break;
  }
  switch (ch) {
    case U'k': review_move_line(view, line - 1); break;
    case U'j': review_move_line(view, line + 1); break;
    case U'g': review_move_line(view, 0); break;
    case U'G': review_move_line(view, rk_last_line(view)); break;
    case U'n': review_next_change(view); break;
    case U'p':
    case U'N': review_previous_change(view); break;
    case U']':
    case U'l': rk_step_file(view, true); break;
    case U'[':
    case U'h': rk_step_file(view, false); break;
    case U's': review_toggle_side_by_side(view); break;
    case U'c': review_start_comment(view); break;
    case U'm': return review_toggle_reviewed(view);
    case U'u': review_ask_put_back(view); break;
    case U'?': view.keys_shown = true; break;
    case U'q': return ReviewAction{ReviewAction::Kind::Close};
    default: break;
  }
  return {};
}

ReviewAction review_view_mouse(ReviewState& view, const MouseEvent& mouse) {
  if (mouse.kind == MouseKind::ScrollUp) review_move_line(view, std::int64_t(view.cursor) - 3);
  if (mouse.kind == MouseKind::ScrollDown) review_move_line(view, std::int64_t(view.cursor) + 3);
  if (mouse.kind != MouseKind::Down || mouse.button != MouseButton::Left) return {};
  if (view.keys_shown) {
    view.keys_shown = false;
    return {};
  }
  if (const auto& list = view.file_list; list && mouse.column < list->divider && mouse.row >= list->top &&
                                         mouse.row < list->top + list->rows) {
    const std::size_t h = std::max<std::size_t>(list->rows, 1);
    const std::size_t first = view.file + 1 < h ? 0 : view.file + 1 - h;
    const std::size_t index = first + (mouse.row - list->top);
    if (view.scope < view.data.entries.size() && index < view.data.entries[view.scope].files.size())
      review_choose_file(view, index);
    return {};
  }
  for (const auto& [row, line] : view.line_rows)
    if (row == mouse.row) {
      review_move_line(view, std::int64_t(line));
      break;
    }
  return {};
}

void review_view_paste(ReviewState& view, std::string_view text) {
  if (!view.draft) return;
  for (char c : text) view.draft->typed.push_back(c == '\n' || c == '\r' ? ' ' : c);
}

void review_start_comment(ReviewState& view) {
  const ReviewFile* f = review_shown_file(view);
  if (!f) return;
  const auto lines = review_shown_lines(view);
  const DiffLine* l = nullptr;
  if (view.cursor < lines.size()) {
    const DiffRow& r = lines[view.cursor];
    if (r.kind == DiffRow::Kind::Unified) l = r.line;
    else if (r.kind == DiffRow::Kind::SideBySide) l = r.right ? r.right : r.left;
  }
  CommentDraft d;
  d.comment.path = f->path;
  if (l) {
    d.comment.has_line = l->new_number || l->old_number;
    d.comment.line_number = l->new_number ? *l->new_number : l->old_number.value_or(0);
    d.comment.before_change = !l->new_number;
    d.comment.line_text = l->text;
  }
  view.draft = std::move(d);
}

ReviewAction review_toggle_reviewed(ReviewState& view) {
  const ReviewFile* f = review_shown_file(view);
  if (!f) return {};
  ReviewAction a;
  a.kind = ReviewAction::Kind::Mark;
  a.path = f->path;
  a.content_id = rk_content_id(*f);
  if (review_is_reviewed(view.data.reviewed, *f)) {
    view.notice = fmt::format("{} isn't marked reviewed now", f->path);
    view.data.reviewed.erase(f->path);
    a.marked = false;
  } else {
    view.data.reviewed[f->path] = a.content_id;
    view.notice = fmt::format("{} is reviewed, as it is now", f->path);
    a.marked = true;
  }
  return a;
}

void review_ask_put_back(ReviewState& view) {
  if (view.turn_running) {
    view.notice = "putting back waits for this turn to end";
    return;
  }
  const ReviewFile* f = review_shown_file(view);
  if (!f) return;
  if (f->later == LaterChange::LaterPutBack) {
    view.notice = fmt::format("{} is already as it was then", f->path);
    return;
  }
  const ReviewScope& e = view.data.entries[view.scope];
  PutBackQuestion q;
  q.base = rk_base_of(view);
  q.turn_number = e.turn_number.value_or(0);
  q.path = f->path;
  q.base_revision = e.base_revision;
  q.text = fmt::format("put back {} as it was {}?", f->path, review_base_words(q.base, q.turn_number));
  if (f->status == 'A') q.text += " it wasn't there then, so it goes";
  else if (f->later == LaterChange::LaterChanged) q.text += " it changed after that too, and that goes as well";
  view.question = std::move(q);
}

std::string review_comment_place(const ReviewComment& c) {
  if (!c.has_line) return c.path;
  if (c.before_change) return fmt::format("{}, line {} before the change", c.path, c.line_number);
  return fmt::format("{}, line {}", c.path, c.line_number);
}

std::string review_quote_line(std::string_view text) {
  std::string q(trim_white_space(text));
  std::replace(q.begin(), q.end(), '`', '\'');
  std::vector<std::size_t> starts;  // where each character begins
  for (std::size_t pos = 0; pos < q.size();) {
    starts.push_back(pos);
    decode_utf8_at(q, pos);
  }
  if (starts.size() <= 60) return q;
  return std::string(trim_white_space_end(std::string_view(q).substr(0, starts[59]))) + "\u2026";
}

std::string review_comments_text(const std::vector<ReviewComment>& comments) {
  auto one = [](const ReviewComment& c) {
    const std::string quote = review_quote_line(c.line_text);
    if (!quote.empty()) return fmt::format("{} (`{}`): {}", review_comment_place(c), quote, c.text);
    return fmt::format("{}: {}", review_comment_place(c), c.text);
  };
  if (comments.size() == 1) return one(comments.front());
  std::string out;
  for (const ReviewComment& c : comments) {
    if (!out.empty()) out += '\n';
    out += "- " + one(c);
  }
  return out;
}

std::vector<SpanLine> review_wrap_line(std::string_view text, ColourKind role, std::size_t width) {
  std::string t;
  for (char c : text) {
    if (c == '\t') t += "    ";
    else t.push_back(c);
  }
  const std::size_t w = std::max<std::size_t>(width, 1);
  std::vector<SpanLine> rows;
  SpanLine row;
  std::size_t used = 0;
  std::size_t pos = 0;
  while (pos < t.size()) {
    std::size_t end = pos, taken = 0;
    while (end < t.size()) {
      std::size_t next = end;
      const char32_t c = decode_utf8_at(t, next);
      const std::size_t cw = c < 32 || (c >= 127 && c <= 159) ? 0 : char_display_width(c);
      if (used + taken + cw > w) break;
      taken += cw;
      end = next;
    }
    if (end > pos) {
      row.push_back(StyledSpan{t.substr(pos, end - pos), role});
      used += taken;
      pos = end;
      if (used >= w) rows.push_back(std::move(row)), row.clear(), used = 0;
      continue;
    }
    if (!row.empty()) rows.push_back(std::move(row)), row.clear();
    std::size_t next = pos;
    const char32_t c = decode_utf8_at(t, next);
    row.push_back(StyledSpan{t.substr(pos, next - pos), role});
    used = std::max<std::size_t>(char_display_width(c), 1);
    pos = next;
    // Not closed here: zero-width characters that follow still join this row.
  }
  if (!row.empty() || rows.empty()) rows.push_back(std::move(row));
  return rows;
}

std::size_t review_line_rows(std::size_t pane_width, std::size_t number_width, const std::vector<DiffRow>& lines,
                             std::size_t index) {
  if (index >= lines.size() || lines[index].kind != DiffRow::Kind::Unified) return 1;
  const std::size_t w = pane_width > number_width + 3 ? pane_width - number_width - 3 : 0;
  return review_wrap_line(lines[index].line->text, ColourKind::Text, w).size();
}

bool review_is_reviewed(const std::map<std::string, std::string>& reviewed, const ReviewFile& file) {
  auto it = reviewed.find(file.path);
  return it != reviewed.end() && it->second == rk_content_id(file);
}

bool review_changed_since_reviewed(const std::map<std::string, std::string>& reviewed, const ReviewFile& file) {
  auto it = reviewed.find(file.path);
  return it != reviewed.end() && it->second != rk_content_id(file);
}

std::pair<std::size_t, std::size_t> review_reviewed_count(const std::map<std::string, std::string>& reviewed,
                                                          const std::vector<ReviewFile>& files) {
  std::size_t n = 0;
  for (const ReviewFile& f : files) n += review_is_reviewed(reviewed, f) ? 1 : 0;
  return {n, files.size()};
}

std::vector<std::string> review_change_marks(const std::map<std::string, std::string>& reviewed,
                                             const ReviewFile& file) {
  std::vector<std::string> out;
  if (file.status == 'A') out.emplace_back("new");
  else if (file.status == 'D') out.emplace_back("gone");
  else if (file.status == 'T') out.emplace_back("its kind changed");
  if (file.later == LaterChange::LaterChanged) out.emplace_back("changed since");
  else if (file.later == LaterChange::LaterPutBack) out.emplace_back("put back");
  if (review_is_reviewed(reviewed, file)) out.emplace_back("reviewed");
  else if (review_changed_since_reviewed(reviewed, file)) out.emplace_back("changed since you reviewed it");
  return out;
}

std::string review_base_words(ReviewBase base, std::uint64_t turn_number) {
  switch (base) {
    case ReviewBase::WholeTask: return "before this task";
    case ReviewBase::ThatTurn: return "before that turn";
    case ReviewBase::Turn: return fmt::format("before turn {}", turn_number);
  }
  return "before this task";
}

}  // namespace tovrin::tui::review
