// The home loop: the inbox drained on every pass, the tick, the drawing of the
// current screen with its help, menu, selection and toast, and the wait for
// the next terminal event.
#include "cli/app/home/home_loop.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <fmt/format.h>

#include <thread>

#include "cli/tui/draw/draw.hpp"
#include "cli/tui/term/term.hpp"

namespace tovrin::app::home {

// --- The inbox -----------------------------------------------------------------

void HomeInbox::post_snapshot(HomeSnapshot snapshot) {
  post([s = std::move(snapshot)](HomeApp& app) mutable {
    auto& loop = static_cast<HomeLoop&>(app);
    loop.st.snapshot = std::move(s);
    if (loop.st.snapshot.spendable) loop.st.chat.spendable = loop.st.snapshot.spendable;
    for (auto& v : loop.launch.views)
      if (v) v->snapshot_changed(app);
  });
}

void HomeInbox::post_chat(ChatEvent event) {
  post([e = std::move(event)](HomeApp& app) {
    auto& loop = static_cast<HomeLoop&>(app);
    chat_apply_event(loop.st.chat, e, loop.st.tick);
    // New credits reach the balance the other screens show too, the credits
    // screen's account numbers among them.
    if (const auto* balance = std::get_if<ChatBalanceEvent>(&e); balance && loop.st.snapshot.spendable) {
      loop.st.snapshot.spendable = balance->amount;
      if (loop.st.snapshot.balances) loop.st.snapshot.balances->spendable = balance->amount;
    }
  });
}

bool HomeInbox::post(std::function<void(HomeApp&)> apply) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  items_.push_back(std::move(apply));
  return true;
}

bool HomeInbox::post_now(std::function<void(HomeApp&)> apply) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  items_.push_back(std::move(apply));
  if (wake_fd_ >= 0) {
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }
  return true;
}

HomeInbox::HomeInbox() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

int HomeInbox::wake_fd() { return wake_fd_; }

HomeInbox::~HomeInbox() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void HomeInbox::close() {
  std::deque<std::function<void(HomeApp&)>> dropped;
  std::lock_guard lock(mutex_);
  closed_ = true;
  dropped.swap(items_);
}

std::deque<std::function<void(HomeApp&)>> HomeInbox::take() {
  std::lock_guard lock(mutex_);
  if (wake_fd_ >= 0) {
    std::uint64_t count = 0;
    (void)!::read(wake_fd_, &count, sizeof count);
  }
  return std::exchange(items_, {});
}

// --- Screens' defaults -------------------------------------------------------------

void HomeScreenView::key(HomeApp& app, const tui::KeyEvent& key) {
  if (key.code == tui::KeyCode::Char && key.ch == 'c' && (key.mods & tui::kModCtrl)) app.end(HomeOutcome{});
  else app.go_back();
}
void HomeScreenView::scroll(HomeApp&, int) {}
bool HomeScreenView::animated(const HomeApp&) const { return false; }
void HomeScreenView::snapshot_changed(HomeApp&) {}
void HomeScreenView::opened(HomeApp&) {}

std::string terminal_background_bytes(bool on, std::uint32_t rgb) {
  if (!on) return "\x1b]111\x07";
  return fmt::format("\x1b]11;rgb:{:02x}/{:02x}/{:02x}\x07", (rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF);
}

void terminal_background_set(bool on, std::uint32_t rgb) { (void)tui::terminal_write(terminal_background_bytes(on, rgb)); }

// --- The loop --------------------------------------------------------------------

HomeLoop::HomeLoop(HomeLaunch l, bool motion) : launch(std::move(l)), start_(std::chrono::steady_clock::now()) {
  st.motion = motion;
  st.snapshot = launch.snapshot;
  st.set_up = st.snapshot.set_up;
  st.screen = launch.start.screen;
  st.opened_on_host = st.screen == HomeScreen::Host;
  st.chat = chat_screen_state_new(launch.place, launch.model, static_cast<ThinkLevel>(launch.thinking), launch.cost_cap);
  st.chat.notice = launch.chat_notice;
  st.chat.spendable = st.snapshot.spendable;
  for (auto& [question, answer] : launch.earlier) {
    ChatExchange earlier;
    earlier.question = std::move(question);
    earlier.answer = std::move(answer);
    earlier.finished = true;
    st.chat.messages.push_back(std::move(earlier));
  }
  st.chat.send = [this](const ChatCommand& c) { chat_command(c); };
  for (auto& v : launch.views)
    if (v) v->snapshot_changed(*this);
  if (HomeScreenView* v = view(st.screen)) v->opened(*this);
  if (st.screen == HomeScreen::Chat && launch.start.question) chat_ask(st.chat, *launch.start.question);
}

void HomeLoop::open(HomeScreen screen) {
  if (screen != st.screen) st.back_to = st.screen;
  st.screen = screen;
  st.dirty = true;
  if (HomeScreenView* v = view(screen)) v->opened(*this);
}

void HomeLoop::go_back() {
  st.screen = st.back_to == st.screen ? HomeScreen::Home : st.back_to;
  st.back_to = HomeScreen::Home;
  st.dirty = true;
}

void HomeLoop::end(HomeOutcome outcome) { st.ending = std::move(outcome); }

void HomeLoop::toast(std::string text) {
  st.toast.emplace(std::move(text), std::chrono::steady_clock::now());
  st.dirty = true;
}

void HomeLoop::copy_with_notice(std::string text, std::optional<std::string> label) {
  auto clipboard = launch.clipboard;
  run_off_loop([clipboard, text = std::move(text), label = std::move(label)]() -> std::function<void(HomeApp&)> {
    const bool copied = clipboard && clipboard(text);
    std::string words = copy_toast_text(text, label, copied);
    return [words = std::move(words)](HomeApp& app) { app.toast(words); };
  });
}

void HomeLoop::run_off_loop(std::function<std::function<void(HomeApp&)>()> work) {
  // The thread holds the inbox, never the loop: a loop that ended first only
  // leaves the result unread.
  std::thread([inbox = launch.inbox, work = std::move(work)] {
    std::function<void(HomeApp&)> then = work();
    if (then) inbox->post_now(std::move(then));
  }).detach();
}

HomeScreenView* HomeLoop::view(HomeScreen screen) { return launch.views[static_cast<std::size_t>(screen)].get(); }

void HomeLoop::chat_command(const ChatCommand& command) {
  if (launch.chat_command) launch.chat_command(command);
}

void HomeLoop::drain() {
  auto items = launch.inbox->take();
  if (items.empty()) return;
  for (auto& apply : items) apply(*this);
  st.dirty = true;
  if (st.quit_when_finished && !st.chat.answer_coming()) end(HomeOutcome{});
}

void HomeLoop::advance(std::chrono::steady_clock::time_point now) {
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(now - start_).count();
  const std::uint64_t tick = since < 0 ? 0 : static_cast<std::uint64_t>(since) / 250;
  if (tick != st.tick && animated()) st.dirty = true;
  st.tick = tick;
  const auto wall = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  const std::int64_t minute = wall < 0 ? 0 : wall / 60;
  if (minute != st.snapshot.now_s / 60) {
    st.snapshot.now_s = wall < 0 ? 0 : wall;
    st.dirty = true;
  }
  // Shown for 2.5 s: it goes at the first pass after that, not at it.
  if (st.toast && now - st.toast->second > std::chrono::milliseconds(2500)) {
    st.toast.reset();
    st.dirty = true;
  }
}

bool HomeLoop::animated() const {
  if (!st.motion) return false;
  switch (st.screen) {
    case HomeScreen::Chat: return chat_animated(st.chat, st.tick);
    case HomeScreen::Home:
      if (const auto* v = launch.views[0].get()) return v->animated(*this);
      return st.snapshot.mood == 0;
    default: {
      const auto* v = launch.views[static_cast<std::size_t>(st.screen)].get();
      return v != nullptr && v->animated(*this);
    }
  }
}

namespace {

// A screen nobody plugged in: a blank page that any key leaves.
void draw_blank_screen(tui::Buffer& buf, const tui::Theme& theme) { tui::paint_screen(buf, theme); }

}  // namespace

void HomeLoop::draw(tui::Buffer& buf, const tui::Theme& theme) {
  const std::uint64_t frame = animated() ? st.tick : 0;
  if (st.screen == HomeScreen::Chat) {
    st.chat_drawn = draw_chat_screen(buf, st.chat, theme, frame, st.motion);
  } else if (HomeScreenView* v = view(st.screen)) {
    v->draw(buf, *this, theme, frame);
  } else {
    draw_blank_screen(buf, theme);
  }
  const tui::Rect area = buf.area();
  if (st.screen == HomeScreen::Home || st.screen == HomeScreen::Chat) {
    const bool home = st.screen == HomeScreen::Home;
    const std::string& typed = home ? st.home_typed : st.chat.typed;
    if (st.help) {
      tui::keys_help_draw(buf, home ? home_help_entries() : chat_help_entries(), theme);
    } else if (command_being_typed(typed)) {
      const std::uint16_t h = area.height;
      const std::uint16_t bottom = home ? static_cast<std::uint16_t>(std::max<int>(h, 20) - 6)
                                        : static_cast<std::uint16_t>(h < 5 ? 0 : h - 5);
      draw_command_menu(buf, typed, st.menu, bottom, theme);
    }
  }
  if (st.selection.active) {
    if (st.selection.copy_pending) copy_taken_ = selection_text(st.selection, buf);
    selection_paint(st.selection, buf, selection_style(theme));
  }
  if (st.toast) tui::draw_corner_badge(buf, st.toast->first, theme);
  st.dirty = false;
}

void HomeLoop::drawn() {
  if (!copy_taken_) return;
  st.selection.copy_pending = false;
  copy_with_notice(std::move(*copy_taken_), std::nullopt);
  copy_taken_.reset();
}

std::uint32_t home_page_colour(const tui::Theme& theme) { return theme.day ? 0xf3f6f7 : 0x0f2c4a; }

std::optional<std::uint32_t> HomeLoop::background_to_set(const tui::Theme& theme) {
  if (!theme.own_background) return std::nullopt;
  const std::uint32_t colour = home_page_colour(theme);
  if (st.background_set == colour) return std::nullopt;
  st.background_set = colour;
  return colour;
}

std::optional<std::string> HomeLoop::background_write(const tui::Theme& theme) {
  if (const std::optional<std::uint32_t> colour = background_to_set(theme)) return terminal_background_bytes(true, *colour);
  // "/colours terminal" after a painted page: the cells it leaves unpainted show
  // the terminal's default, which is still the page colour until it is given back.
  if (theme.own_background || !st.background_set) return std::nullopt;
  st.background_set.reset();
  return terminal_background_bytes(false, 0);
}

std::chrono::milliseconds HomeLoop::wait_limit() const {
  using std::chrono::milliseconds;
  if (st.chat.answer_coming()) return milliseconds(50);
  if (animated()) return milliseconds(250);
  return st.toast ? milliseconds(500) : milliseconds(1000);
}

void HomeLoop::handle(const tui::TermEvent& event) {
  if (const auto* k = std::get_if<tui::KeyEvent>(&event)) {
    if (k->kind == tui::KeyKind::Press) home_key(*k);
  } else if (const auto* m = std::get_if<tui::MouseEvent>(&event)) {
    home_mouse(*m);
  } else if (std::holds_alternative<tui::ResizeEvent>(event)) {
    st.dirty = true;
  } else if (std::holds_alternative<tui::QuitSignalEvent>(event)) {
    end(HomeOutcome{});
  }
}

}  // namespace tovrin::app::home
