// The home application's keys, mouse and typing, and its slash commands.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "base/moved_words.hpp"
#include "base/text.hpp"
#include "cli/app/commands/root.hpp"
#include "cli/app/home/chat_events.hpp"
#include "cli/app/home/chat_rows.hpp"
#include "cli/app/home/home_loop.hpp"
#include "cli/app/runner/runner.hpp"
#include "cli/tui/markdown/code.hpp"
#include "cli/session/session_pages.hpp"
#include "cli/session/slash_table.hpp"

namespace tovrin::app::home {
namespace {

using tui::KeyCode;

bool home_ctrl(const tui::KeyEvent& k) { return (k.mods & tui::kModCtrl) != 0; }
bool home_ctrl_char(const tui::KeyEvent& k, char32_t c) {
  return k.code == KeyCode::Char && home_ctrl(k) && (k.ch == c || k.ch == c - 'a' + 'A');
}

void home_pop_char(std::string& text) {
  if (text.empty()) return;
  std::size_t cut = text.size() - 1;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.erase(cut);
}

// "/copy"'s number: decimal digits with an optional leading "+", no overflow.
std::optional<std::uint64_t> home_copy_number(std::string_view arg) {
  if (!arg.empty() && arg[0] == '+') arg.remove_prefix(1);
  if (arg.empty() || !std::all_of(arg.begin(), arg.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), n);
  if (ec != std::errc() || end != arg.data() + arg.size()) return std::nullopt;
  return n;
}

}  // namespace

bool command_being_typed(std::string_view typed) {
  if (!typed.starts_with('/')) return false;
  for (std::size_t pos = 1; pos < typed.size();)
    if (is_white_space(decode_utf8_at(typed, pos))) return false;
  return true;
}

std::vector<const tui::rozadu::SlashCommand*> home_menu_matches(std::string_view typed) {
  if (!command_being_typed(typed)) return {};
  return tui::rozadu::slash_commands_matching(home_commands(), typed.substr(1));
}

std::string command_completion(const tui::rozadu::SlashCommand& command) {
  return command.arg_hint.empty() ? command.name : command.name + " ";
}

HomeOutcome code_task_choice(std::string_view rest) {
  const std::string text = std::string(trim_white_space(rest));
  HomeOutcome out{HomeOutcome::Kind::Code, HomeOutcome::CodeKind::Plain, {}};
  if (text.empty() || text == "rozadu") return out;
  out.code = text == "goose" || text == "opencode" ? HomeOutcome::CodeKind::Agent : HomeOutcome::CodeKind::Task;
  out.text = text;
  return out;
}

std::string copy_no_code_notice(std::string_view argument, std::size_t blocks) {
  const std::string has = blocks == 0   ? std::string("no code yet")
                          : blocks == 1 ? std::string("one block of code")
                                        : fmt::format("{} blocks of code", blocks);
  return fmt::format("there's no code {}: this conversation has {}", argument, has);
}

std::string copy_toast_text(std::string_view text, const std::optional<std::string>& label, bool copied) {
  if (!copied) return "couldn't reach the clipboard";
  if (label) return "copied " + *label;
  std::size_t lines = text.empty() ? 1 : static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  if (!text.empty() && text.back() == '\n') --lines;
  return lines > 1 ? fmt::format("copied {} lines", lines) : std::string("copied");
}

// --- The loop's handlers ------------------------------------------------------------

void HomeLoop::notice_set(std::string text) {
  if (st.screen == HomeScreen::Chat) st.chat.notice = std::move(text);
  else st.home_notice = std::move(text);
}

void HomeLoop::home_key(const tui::KeyEvent& k) {
  st.selection = Selection{};
  st.dirty = true;
  if (st.help) {
    if (home_ctrl_char(k, 'c')) end(HomeOutcome{});
    st.help = false;
    return;
  }
  if (st.screen == HomeScreen::Home || st.screen == HomeScreen::Chat) {
    typing_key(k);
    return;
  }
  if (HomeScreenView* v = view(st.screen)) {
    // Page and arrow keys scroll the screens that keep a selected row.
    v->key(*this, k);
    return;
  }
  if (home_ctrl_char(k, 'c')) end(HomeOutcome{});
  else if (st.screen == HomeScreen::Host && st.opened_on_host) end(HomeOutcome{});
  else go_back();
}

void HomeLoop::typing_key(const tui::KeyEvent& k) {
  const bool chat = st.screen == HomeScreen::Chat;
  std::string& typed = chat ? st.chat.typed : st.home_typed;
  const bool ctrl = home_ctrl(k);
  // Ctrl with Backspace, Enter, Home, End and Tab acts as the key alone; Ctrl
  // with a character is one of the chords below; any other Ctrl chord does nothing.
  if (ctrl && k.code != KeyCode::Char && k.code != KeyCode::Backspace && k.code != KeyCode::Enter &&
      k.code != KeyCode::Home && k.code != KeyCode::End && k.code != KeyCode::Tab)
    return;
  // The menu takes Up, Down, Tab and Enter first.
  if (const auto matches = home_menu_matches(typed); !matches.empty()) {
    const std::size_t sel = std::min(st.menu, matches.size() - 1);
    if (k.code == KeyCode::Up) {
      st.menu = sel == 0 ? 0 : sel - 1;
      return;
    }
    if (k.code == KeyCode::Down) {
      st.menu = std::min(sel + 1, matches.size() - 1);
      return;
    }
    if (k.code == KeyCode::Tab) {
      typed = command_completion(*matches[sel]);
      st.menu = 0;
      return;
    }
    if (k.code == KeyCode::Enter) {
      const std::string_view word = std::string_view(typed).substr(1);
      const bool exact = std::any_of(home_commands().begin(), home_commands().end(),
                                     [&](const auto& c) { return c.name.substr(1) == word; });
      if (!exact) {
        st.menu = 0;
        const auto& c = *matches[sel];
        if (c.arg_hint.empty() || c.arg_hint.starts_with('[')) {
          typed = c.name;
        } else {
          typed = c.name + " ";
          return;
        }
      }
    }
  }
  switch (k.code) {
    case KeyCode::Char:
      if (ctrl) {
        if (k.ch == 'c' || k.ch == 'C') {
          if (!typed.empty()) {
            typed.clear(), st.menu = 0;
          } else if (chat && st.chat.answer_stoppable()) {
            chat_command(ChatStop{});
          } else if (chat && st.chat.answer_coming() && !st.quit_when_finished) {
            // The answer is in and only its last steps (its record) are
            // left: nothing to stop, so this is the quit, once the answer is
            // finished. A second Ctrl+C doesn't wait.
            st.quit_when_finished = true;
          } else {
            end(HomeOutcome{});
          }
        } else if (k.ch == 'd' || k.ch == 'D') {
          if (typed.empty()) end(HomeOutcome{});
        } else if ((k.ch == 'o' || k.ch == 'O') && chat) {
          const auto blocks = tui::conversation_code_blocks(chat_answer_texts(st.chat));
          if (blocks.empty()) st.chat.notice = "no code in this conversation yet";
          else fold_toggle(st.chat, BlockKey{blocks.back().message, blocks.back().block});
        }
        return;
      }
      if (k.ch == '?' && typed.empty()) {
        st.help = true;
        return;
      }
      append_utf8(typed, k.ch);
      st.menu = 0;
      return;
    case KeyCode::Backspace:
      home_pop_char(typed);
      st.menu = 0;
      return;
    case KeyCode::Enter: enter(); return;
    case KeyCode::Tab:
      if (chat) st.chat.show_thinking = !st.chat.show_thinking;
      return;
    case KeyCode::Up:
    case KeyCode::Down:
      if (chat && typed.empty()) chat_scroll(k.code == KeyCode::Up ? -1 : 1);
      return;
    case KeyCode::PageUp:
    case KeyCode::PageDown: {
      if (!chat) return;
      const long page = std::max<long>(1, static_cast<long>(st.chat_drawn.visible) - 2);
      chat_scroll(k.code == KeyCode::PageUp ? -page : page);
      return;
    }
    case KeyCode::Home:
      if (chat && typed.empty()) {
        st.chat.pinned = true;
        st.chat.scroll = 0;
      }
      return;
    case KeyCode::End:
      if (chat) st.chat.pinned = false;
      return;
    case KeyCode::Esc:
      // An answer that is in (settled, failed or stopped) and only has its record
      // left to write has nothing to stop: Esc then clears or goes home.
      if (chat && st.chat.answer_stoppable()) chat_command(ChatStop{});
      else if (!typed.empty()) typed.clear(), st.menu = 0;
      else if (chat) open(HomeScreen::Home);
      else st.home_notice.reset();
      return;
    default: return;
  }
}

void HomeLoop::enter() {
  const bool chat = st.screen == HomeScreen::Chat;
  std::string& typed = chat ? st.chat.typed : st.home_typed;
  const std::string text = std::string(trim_white_space(typed));
  typed.clear();
  st.menu = 0;
  st.home_notice.reset();
  if (!chat && !st.set_up) {
    if (text.empty()) end(HomeOutcome{HomeOutcome::Kind::SetUp, {}, {}});
    else if (text.starts_with('/')) home_slash_command(text);
    else st.home_notice = "set this computer up first: Enter, with nothing typed";
    return;
  }
  if (text.empty()) return;
  if (text.starts_with('/')) {
    home_slash_command(text);
    return;
  }
  if (!chat) open(HomeScreen::Chat);
  chat_ask(st.chat, text);
}

void HomeLoop::home_slash_command(std::string_view text) {
  const std::vector<std::string_view> words = split_white_space(text);
  if (words.empty()) return;
  std::string word(words[0]);
  const std::optional<std::string> arg = words.size() > 1 ? std::optional<std::string>(words[1]) : std::nullopt;
  std::optional<std::string> old_notice;
  if (const std::optional<std::string_view> now = tui::rozadu::slash_command_old_name(word)) {
    old_notice = moved_word_note(word, *now);
    word = std::string(*now);
  }
  if (old_notice) notice_set(*old_notice);
  auto open_from_here = [&](HomeScreen s) {
    const HomeScreen from = st.screen;
    open(s);
    st.back_to = from;
  };

  if (word == "/chat") open(HomeScreen::Chat);
  else if (word == "/home") open(HomeScreen::Home);
  else if (word == "/credits") open_from_here(HomeScreen::Credits);
  else if (word == "/host") open_from_here(HomeScreen::Host);
  else if (word == "/public") open_from_here(HomeScreen::Public);
  else if (word == "/account") open_from_here(HomeScreen::Account);
  else if (word == "/group") {
    if (!arg) {
      open_from_here(HomeScreen::Groups);
    } else if (*arg == "off") {
      open(HomeScreen::Chat);
      chat_command(ChatGoPublic{});
      notice_set("back to the public network");
    } else {
      open(HomeScreen::Chat);
      chat_command(ChatGoGroup{*arg});
      notice_set(fmt::format("reaching private group {}", *arg));
    }
  } else if (word == "/think") {
    const std::optional<ThinkLevel> level = arg ? think_level_word(*arg) : std::nullopt;
    std::string notice = level ? fmt::format("thinking: {} from the next question", think_level_name(*level))
                               : std::string("thinking is low, medium or high");
    if (level) {
      st.chat.thinking = static_cast<std::uint8_t>(*level);
      chat_command(ChatThink{static_cast<std::uint8_t>(*level)});
    }
    // The old word's notice stays beside the thinking one, whatever it says.
    if (old_notice) notice += "; " + *old_notice;
    notice_set(notice);
  } else if (word == "/colours") {
    if (!arg) {
      notice_set(tui::colours_theme_words());
    } else if (const auto mode = tui::parse_colours_word(*arg)) {
      // The process-wide setting: the theme of every later frame.
      tui::colours_setting_set(*mode);
      notice_set(tui::rozadu::colours_set_notice(*mode));
    } else {
      notice_set(std::string(tui::rozadu::kColoursAre));
    }
  } else if (word == "/new") {
    if (st.chat.answer_coming()) {
      notice_set(std::string(kNewAfterAnswer));
      return;
    }
    st.chat.messages.clear();
    st.chat.folded.clear();
    st.chat.pinned = false;
    chat_command(ChatNew{});
    open(HomeScreen::Chat);
    notice_set("a new conversation");
  } else if (word == "/copy") {
    const auto blocks = tui::conversation_code_blocks(chat_answer_texts(st.chat));
    std::optional<std::string> answer;
    for (auto m = st.chat.messages.rbegin(); m != st.chat.messages.rend(); ++m)
      if (!m->answer.empty()) {
        answer = m->answer;
        break;
      }
    auto copy_block = [&](std::size_t n) {
      const auto& b = blocks[n - 1];
      copy_with_notice(code_block_copy_text(b.lines), fmt::format("code {}, {}", n, line_count_words(b.lines.size())));
    };
    if (arg == "answer") {
      if (answer) copy_with_notice(*answer, "the answer");
      else notice_set("nothing to copy yet");
    } else if (!arg) {
      if (!blocks.empty()) copy_block(blocks.size());
      else if (answer) copy_with_notice(*answer, "the answer");
      else notice_set("nothing to copy yet");
    } else if (const auto n = home_copy_number(*arg); n && *n >= 1 && *n <= blocks.size()) {
      copy_block(static_cast<std::size_t>(*n));
    } else {
      notice_set(copy_no_code_notice(*arg, blocks.size()));
    }
  } else if (word == "/help") {
    st.help = true;
  } else if (word == "/tree") {
    end(HomeOutcome{HomeOutcome::Kind::Tree});
  } else if (word == "/quit" || word == "/exit") {
    end(HomeOutcome{});
  } else if (word == "/code") {
    std::string_view rest = text;
    std::size_t pos = 0;
    while (pos < rest.size()) {
      const std::size_t start = pos;
      if (is_white_space(decode_utf8_at(rest, pos))) {
        pos = start;
        break;
      }
    }
    HomeOutcome chosen = code_task_choice(rest.substr(pos));
    chosen.place = st.chat.place;
    chosen.model = st.chat.model;
    end(std::move(chosen));
  } else {
    notice_set(fmt::format("there's no {}: ? lists the commands", word));
  }
}

void HomeLoop::chat_scroll(long amount) {
  if (st.help) return;
  if (st.screen == HomeScreen::Chat) {
    const std::uint64_t max = st.chat_drawn.lines > st.chat_drawn.visible ? st.chat_drawn.lines - st.chat_drawn.visible : 0;
    if (amount < 0) {
      const std::uint64_t from = st.chat.pinned && st.chat.scroll <= max ? st.chat.scroll : max;
      const std::uint64_t by = static_cast<std::uint64_t>(-amount);
      st.chat.scroll = from > by ? from - by : 0;
      st.chat.pinned = true;
    } else if (st.chat.pinned) {
      st.chat.scroll += static_cast<std::uint64_t>(amount);
      st.chat.pinned = st.chat.scroll < max;
    }
    return;
  }
  if (HomeScreenView* v = view(st.screen)) v->scroll(*this, static_cast<int>(amount));
}

void HomeLoop::home_mouse(const tui::MouseEvent& m) {
  using tui::MouseKind;
  const CellPoint here{m.column, m.row};
  switch (m.kind) {
    case MouseKind::Down:
      if (m.button != tui::MouseButton::Left) return;
      st.help = false;
      st.selection = Selection{true, here, here, false};
      st.dirty = true;
      return;
    case MouseKind::Drag:
      if (m.button != tui::MouseButton::Left || !st.selection.active) return;
      st.selection.end = here;
      st.dirty = true;
      return;
    case MouseKind::Up:
      if (m.button != tui::MouseButton::Left || !st.selection.active) return;
      if (st.selection.anchor == here && st.selection.end == here) {
        st.selection = Selection{};
        if (st.screen == HomeScreen::Chat) {
          for (const auto& [row, key] : st.chat_drawn.code_targets)
            if (row == here.row) {
              fold_toggle(st.chat, key);
              st.dirty = true;
              return;
            }
          for (const auto& [row, key] : st.chat_drawn.thinking_targets)
            if (row == here.row) {
              st.chat.show_thinking = !st.chat.show_thinking;
              st.dirty = true;
              return;
            }
        }
      } else {
        st.selection.end = here;
        st.selection.copy_pending = true;
      }
      st.dirty = true;
      return;
    case MouseKind::ScrollDown:
    case MouseKind::ScrollUp:
      if (st.help) return;
      chat_scroll(m.kind == MouseKind::ScrollUp ? -3 : 3);
      st.dirty = true;
      return;
    default: return;
  }
}

}  // namespace tovrin::app::home
