// The window title and the focus recap.
#include "cli/tui/live/window_title.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/tui/draw/hidden_chars.hpp"
#include "cli/tui/live/live_words.hpp"
#include "cli/tui/term/term.hpp"

namespace tovrin::tui {

ScreenNotes set_terminal_title(std::uint8_t notify_style, bool in_tmux, bool titles_on) {
  ScreenNotes notes;
  notes.notify_style = notify_style;
  notes.in_tmux = in_tmux;
  notes.titles_on = titles_on;
  return notes;
}

std::string title_clean_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t c = decode_utf8_at(text, pos);
    if (is_white_space(c) || !hidden_char_class(c)) {
      if (c == 0xFFFD) append_utf8(out, c);
      else out.append(text.substr(start, pos - start));
    }
  }
  return out;
}

std::string text_fit_columns(std::string_view text, std::size_t columns) {
  return clip_line(title_clean_text(text), columns);
}

std::optional<std::string> waiting_card_title(const LiveFacts& f) {
  if (f.folder_files_question) return std::string("this folder's own files");
  if (f.card) return pending_card_words(*f.card);
  if (f.plan_ready) return std::string("the plan: make the changes?");
  return std::nullopt;
}

std::string window_title_words(const LiveFacts& f) {
  std::string words;
  if (f.task_name) {
    words = *f.task_name;
  } else if (!f.task_message) {
    words = f.ready_label;
  } else {
    std::string_view rest = *f.task_message;
    for (;;) {
      const std::size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (!trim_white_space(line).empty()) {
        words = std::string(line);
        break;
      }
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  return text_fit_columns(words, 40);
}

std::string session_window_title(ScreenNotes& notes, const LiveFacts& f) {
  if (!notes.titles_on) return {};
  const std::string_view face = waiting_card_title(f) ? std::string_view("(-_-)") : live_state_face(f.live_state);
  const std::string title = text_fit_columns(fmt::format("{} {} · tovrin code", face, window_title_words(f)), 80);
  if (notes.last_title == title) return {};
  notes.last_title = title;
  return fmt::format("\x1b]0;{}\x07", title);
}

void title_forget_written(ScreenNotes& notes) { notes.last_title.reset(); }

Status title_save_sequence(ScreenNotes& notes) {
  if (!notes.titles_on) return {};
  notes.title_saved_here = true;
  terminal_flags().title_saved.store(true);
  return terminal_write(kTitleSave);
}

std::optional<AwaySummary> session_focus_changed(ScreenNotes& notes, bool gained, const LiveFacts& f,
                                                 std::uint64_t now_ms) {
  const FocusState old = notes.focus;
  notes.focus = gained ? FocusState::Focused : FocusState::NotFocused;
  if (gained) {
    if (!notes.away_record) return std::nullopt;
    const AwayRecord record = std::move(*notes.away_record);
    notes.away_record.reset();
    const std::uint64_t away = now_ms > record.left_at_ms ? now_ms - record.left_at_ms : 0;
    if (away < 600'000 || !record.pending) return std::nullopt;
    AwaySummary recap;
    recap.steps = f.activity_count > record.activity_at_leave ? f.activity_count - record.activity_at_leave : 0;
    recap.files = record.noted_names.size();
    recap.spent = f.spent_micro > record.spent_at_leave ? f.spent_micro - record.spent_at_leave : 0;
    recap.tests = record.checks_outcome;
    recap.waiting = waiting_card_title(f).has_value();
    return recap;
  }
  if (old == FocusState::NotFocused) return std::nullopt;
  AwayRecord record;
  record.left_at_ms = now_ms;
  record.activity_at_leave = f.activity_count;
  record.spent_at_leave = f.spent_micro;
  record.pending = waiting_card_title(f).has_value() || f.live_state == LiveState::Working;
  notes.away_record = std::move(record);
  return std::nullopt;
}

void away_note_entry(AwayRecord& record, const TranscriptItem& item) {
  // Every entry drawn with the NEW or EDIT head names a file written or changed.
  if (const auto* write = std::get_if<FileWriteItem>(&item)) {
    record.noted_names.insert(write->path);
  } else if (const auto* change = std::get_if<EditDiffItem>(&item)) {
    record.noted_names.insert(change->path);
  } else if (const auto* run = std::get_if<CommandRunItem>(&item)) {
    if (run->tests) record.checks_outcome = run->exit_code.has_value() && *run->exit_code == 0;
  }
}

}  // namespace tovrin::tui
