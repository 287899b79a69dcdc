// A small full-screen program for the terminal layer's tests (never
// installed): it runs the session's start and way out around a loop that draws
// the live view, types keys into it, prints lines above it, runs the editor,
// and on command stops with a fatal signal or an uncaught exception, so a
// test in a pseudo-terminal can see what reaches the terminal on every way out.
//
//   tovrin_screen_check session   the loop; events are logged to $SCREEN_CHECK_LOG
//   tovrin_screen_check reported  the same, with what the loop throws caught and
//                                 reported as the program's launcher does
//   tovrin_screen_check probe     raw mode, the probe, its result, the restore
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/tether.hpp"
#include "base/text.hpp"
#include "cli/tui/live/live_view.hpp"
#include "cli/tui/outside/outside.hpp"
#include "cli/tui/term/term.hpp"
#include "cli/tui/live/term_start.hpp"
#include "cli/tui/transcript/transcript.hpp"

namespace {

using namespace tovrin;
using namespace tovrin::tui;

void log_line(const std::string& line) {
  const char* path = std::getenv("SCREEN_CHECK_LOG");
  if (path == nullptr) return;
  std::ofstream(path, std::ios::app) << line << "\n";
}

std::string event_words(const TermEvent& e) {
  if (const auto* k = std::get_if<KeyEvent>(&e))
    return "key " + key_chord_words(KeyChord{k->code, k->ch, k->f, k->mods});
  if (const auto* p = std::get_if<PasteEvent>(&e)) return "paste " + p->text;
  if (const auto* f = std::get_if<FocusEvent>(&e)) return f->gained ? "focus in" : "focus out";
  if (std::holds_alternative<ResizeEvent>(e)) return "resize";
  if (const auto* q = std::get_if<QuitSignalEvent>(&e)) return fmt::format("quit signal {}", q->signal);
  if (std::holds_alternative<MouseEvent>(e)) return "mouse";
  return "other";
}

Status print_above(ScreenParts& parts, const std::string& text) {
  WrappedLine line;
  line.left = {{text, ColourKind::Text}};
  return parts.term.insert_before({painted_line_bytes(line, parts.term.columns(), Theme{})});
}

// Runs a typed command; gives true when the loop ends.
Result<bool> run_line(ScreenParts& parts, LiveFacts& f, const std::string& line) {
  if (line == "/quit") {
    parts.parting = "(-_-)  this task is kept here: tovrin code --resume picks it up";
    return true;
  }
  if (line == "/abort") std::abort();
  if (line == "/segv") std::raise(SIGSEGV);
  if (line == "/throw") throw std::runtime_error("an uncaught failure");
  if (line == "/throw-over") {
    // A screen of its own over the session (the alternate screen, the mouse
    // reported), and a fault inside it.
    parts.tty.write("\x1b[?1049h");
    TOVRIN_TRY_STATUS(parts.tty.flush());
    mouse_reporting_set(true);
    throw std::runtime_error("an uncaught failure");
  }
  if (line.starts_with("/edit ")) {
    const MessageEdit edited = message_edit_in_editor(parts.term, line.substr(6));
    if (edited.text) TOVRIN_TRY_STATUS(print_above(parts, "edited: " + *edited.text));
    if (edited.notice) f.notice = NoticeLine{*edited.notice, true};
    title_forget_written(parts.notes);
    return false;
  }
  f.task_message = line;
  f.live_state = LiveState::Done;
  TOVRIN_TRY_STATUS(print_above(parts, "› " + line));
  return false;
}

Status session_loop(ScreenParts& parts) {
  LiveFacts f;
  f.ready_label = "check";
  f.place_key = "this computer";
  f.model_name = "stub-model";
  std::string typed;
  bool dirty = true;
  for (;;) {
    const std::string title = session_window_title(parts.notes, f);
    if (!title.empty()) (void)terminal_write(title);
    if (dirty) {
      f.typing = typing_display_plain(typed, std::nullopt);
      const std::uint16_t wanted = std::min(live_area_wanted_height(f), parts.term.size().rows);
      if (wanted != parts.term.height()) TOVRIN_TRY_STATUS(live_area_recreate(parts.term, wanted));
      TOVRIN_TRY_STATUS(parts.term.draw([&](Buffer& buf) { live_view_draw(buf, f, Theme{}, 0, 0, false); }));
      dirty = false;
    }
    std::optional<TermEvent> e = TOVRIN_TRY(parts.tty.read_event(std::chrono::milliseconds(250)));
    if (!e) continue;
    dirty = true;
    log_line(event_words(*e));
    if (std::holds_alternative<QuitSignalEvent>(*e)) return {};
    if (std::holds_alternative<ResizeEvent>(*e)) {
      TOVRIN_TRY_STATUS(live_area_recreate(parts.term, live_area_wanted_height(f)));
      continue;
    }
    if (const auto* p = std::get_if<PasteEvent>(&*e)) typed += p->text;
    const auto* k = std::get_if<KeyEvent>(&*e);
    if (k == nullptr || k->kind != KeyKind::Press) continue;
    if (k->code == KeyCode::Enter) {
      const std::string line = typed;
      typed.clear();
      if (TOVRIN_TRY(run_line(parts, f, line))) return {};
    } else if (k->code == KeyCode::Backspace && !typed.empty()) {
      typed.pop_back();
    } else if (k->code == KeyCode::Char && k->mods == 0) {
      std::string ch;
      append_utf8(ch, k->ch);
      typed += ch;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The editor starts through the tether, as the program's does: this is one too.
  tovrin::tether_check(std::vector<std::string>(argv, argv + argc));
  const std::string mode = argc > 1 ? argv[1] : "session";
  if (mode == "probe") {
    if (!raw_mode_enable()) return 2;
    const ProbeResult p = terminal_probe(std::chrono::milliseconds(250));
    terminal_restore();
    std::printf("\r\nprobe known=%u rgb=%06x keys=%d\n", p.background_known ? 1u : 0u, p.background_rgb,
                p.extended_keys_supported ? 1 : 0);
    return 0;
  }
  // The notes a session starts with, from the same two variables the program reads.
  const char* tmux = std::getenv("TMUX");
  const ScreenNotes notes =
      set_terminal_title(2, tmux != nullptr && *tmux != '\0', !env_word_is_off_trimmed("TOVRIN_TITLE"));
  Status st;
  if (mode == "reported") {
    // The program's launcher catches what the screen's thread throws and ends
    // with it as an error line.
    try {
      st = screen_full_start(session_loop, notes);
    } catch (const std::exception& e) {
      st = fail(e.what());
    }
  } else {
    st = screen_full_start(session_loop, notes);
  }
  if (!st) {
    std::fprintf(stderr, "(x_x)  %s\n", st.error().text().c_str());
    return 1;
  }
  return 0;
}
