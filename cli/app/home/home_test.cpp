// The home loop driven without a terminal: keys, the menu, slash commands,
// chat events, the selection and the copy's toast.
#include <poll.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "cli/app/home/chat_rows.hpp"
#include "cli/app/home/chat_status.hpp"
#include "cli/app/home/home_data.hpp"
#include "cli/app/home/home_loop.hpp"

namespace tovrin::app::home {
namespace {

using tui::KeyCode;
using tui::KeyEvent;

struct Harness {
  std::vector<ChatCommand> sent;
  std::vector<std::string> copied;
  bool clipboard_works = true;
  std::unique_ptr<HomeLoop> loop;

  explicit Harness(HomeScreen screen = HomeScreen::Home, bool set_up = true) {
    HomeLaunch launch;
    launch.start.screen = screen;
    launch.snapshot.set_up = set_up;
    launch.model = "m";
    launch.chat_command = [this](const ChatCommand& c) { sent.push_back(c); };
    launch.clipboard = [this](const std::string& text) {
      copied.push_back(text);
      return clipboard_works;
    };
    loop = std::make_unique<HomeLoop>(std::move(launch), false);
  }
  void type(std::string_view text) {
    for (char c : text) loop->handle(KeyEvent{KeyCode::Char, static_cast<char32_t>(c)});
  }
  void press(KeyCode code, std::uint8_t mods = 0) { loop->handle(KeyEvent{code, 0, 0, mods}); }
  void ctrl(char c) { loop->handle(KeyEvent{KeyCode::Char, static_cast<char32_t>(c), 0, tui::kModCtrl}); }
  void run(std::string_view line) {
    type(line);
    press(KeyCode::Enter);
  }
  void event(ChatEvent e) {
    loop->launch.inbox->post_chat(std::move(e));
    loop->drain();
  }
  // Waits for work run off the loop's thread to come back: its result wakes
  // the loop's wait (the inbox's descriptor), as the terminal's wait sees it.
  void settle() {
    const int wake = loop->launch.inbox->wake_fd();
    ASSERT_GE(wake, 0);
    pollfd p{wake, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 30'000), 1) << "the result didn't wake the loop";
    loop->drain();
  }
  std::string notice() const {
    return loop->st.screen == HomeScreen::Chat ? loop->st.chat.notice.value_or("") : loop->st.home_notice.value_or("");
  }
};

TEST(HomeSlashCommands, AnswerEachWordWithItsNotice) {
  struct Case {
    std::string line, notice;
  };
  const std::vector<Case> cases = {
      {"/CHAT now", "there's no /CHAT: ? lists the commands"},
      {"/graft", "there's no /promote: ? lists the commands"},
      {"/think high", "thinking: high from the next question"},
      {"/think long", "thinking: high from the next question"},
      {"/think loud", "thinking is low, medium or high"},
      {"/thinking high", "thinking: high from the next question; now /think: /thinking works until the next version"},
      {"/thinking loud", "thinking is low, medium or high; now /think: /thinking works until the next version"},
      {"/copy 0", "there's no code 0: this conversation has no code yet"},
      {"/copy", "nothing to copy yet"},
      {"/colours pink", "the colours are night, day, terminal or clock"},
      {"/colours Day", "colours: day from now on; tovrin config set colours day keeps them"},
  };
  for (const Case& c : cases) {
    Harness h(HomeScreen::Chat);
    h.run(c.line);
    EXPECT_EQ(h.notice(), c.notice) << c.line;
    EXPECT_FALSE(h.loop->st.ending) << c.line;
  }
}

TEST(HomeSlashCommands, TreeEndsTheHomeWithTheTree) {
  for (HomeScreen screen : {HomeScreen::Home, HomeScreen::Chat}) {
    Harness h(screen);
    h.run("/tree");
    ASSERT_TRUE(h.loop->st.ending);
    EXPECT_EQ(h.loop->st.ending->kind, HomeOutcome::Kind::Tree);
  }
}

TEST(HomeSlashCommands, OldWordsOpenTheirScreenAndSaySo) {
  Harness h;
  h.run("/forest");
  EXPECT_EQ(h.loop->st.screen, HomeScreen::Public);
  EXPECT_EQ(h.loop->st.home_notice, "now /public: /forest works until the next version");
  h.press(KeyCode::Esc);  // any key goes back to the screen that opened it
  EXPECT_EQ(h.loop->st.screen, HomeScreen::Home);
}

TEST(HomeSlashCommands, GroupWithoutANameOpensThePrivateGroupsScreen) {
  Harness h(HomeScreen::Chat);
  h.run("/group");
  EXPECT_EQ(h.loop->st.screen, HomeScreen::Groups);
  EXPECT_EQ(h.loop->st.back_to, HomeScreen::Chat);
}

TEST(HomeSlashCommands, GroupAndThinkSendTheirChatCommands) {
  Harness h;
  h.run("/group office");
  EXPECT_EQ(h.loop->st.screen, HomeScreen::Chat);
  EXPECT_EQ(h.notice(), "reaching private group office");
  h.run("/group off");
  EXPECT_EQ(h.notice(), "back to the public network");
  h.run("/think medium");
  ASSERT_EQ(h.sent.size(), 3u);
  EXPECT_EQ(std::get<ChatGoGroup>(h.sent[0]).name, "office");
  EXPECT_TRUE(std::holds_alternative<ChatGoPublic>(h.sent[1]));
  EXPECT_EQ(std::get<ChatThink>(h.sent[2]).level, 1);
  EXPECT_EQ(h.loop->st.chat.thinking, 1);
}

TEST(HomeSlashCommands, CodeEndsWithTheTaskTrimmedWhereTheChatsQuestionsWent) {
  struct Case {
    std::string line;
    HomeOutcome::CodeKind kind;
    std::string text;
    ChatPlace place;  // where the chat's questions go when the line is typed
    std::optional<std::string> model;
  };
  for (const Case& c : {Case{"/code", HomeOutcome::CodeKind::Plain, "", {}, "m"},
                        Case{"/code   fix the parser  ", HomeOutcome::CodeKind::Task, "fix the parser", {}, "m"},
                        Case{"/code opencode", HomeOutcome::CodeKind::Agent, "opencode", {1, "office"}, "llama"},
                        Case{"/code rozadu", HomeOutcome::CodeKind::Plain, "", {1, "office"}, std::nullopt}}) {
    Harness h;
    h.loop->st.chat.place = c.place;
    h.loop->st.chat.model = c.model;
    h.run(c.line);
    ASSERT_TRUE(h.loop->st.ending) << c.line;
    EXPECT_EQ(*h.loop->st.ending, (HomeOutcome{HomeOutcome::Kind::Code, c.kind, c.text, c.place, c.model})) << c.line;
  }
}

TEST(HomeMenu, TabAndEnterFillOrRunTheSelectedCommand) {
  {
    Harness h;
    h.type("/th");
    h.press(KeyCode::Tab);
    EXPECT_EQ(h.loop->st.home_typed, "/think ");
  }
  {
    Harness h;  // a required argument: Enter fills it in and runs nothing
    h.type("/th");
    h.press(KeyCode::Enter);
    EXPECT_EQ(h.loop->st.home_typed, "/think ");
    EXPECT_TRUE(h.sent.empty());
  }
  {
    Harness h;
    h.type("/cr");
    h.press(KeyCode::Enter);
    EXPECT_EQ(h.loop->st.screen, HomeScreen::Credits);
  }
  {
    Harness h;  // an optional argument: Tab leaves a blank for it, Enter runs at once
    h.type("/co");
    h.press(KeyCode::Tab);
    EXPECT_EQ(h.loop->st.home_typed, "/code ");
  }
  {
    Harness h;  // the word typed in full runs whatever the menu selects
    h.type("/new");
    h.press(KeyCode::Down);
    h.press(KeyCode::Enter);
    EXPECT_EQ(h.loop->st.screen, HomeScreen::Chat);
    EXPECT_EQ(h.notice(), "a new conversation");
  }
}

TEST(HomeMenu, DrawsTheMatchesAboveTheRowAndCountsThem) {
  tui::Buffer buf(tui::Rect{0, 0, 80, 24});
  tui::Theme theme;
  draw_command_menu(buf, "/", 11, 20, theme);
  auto row_text = [&](std::uint16_t y) {
    std::string t;
    for (std::uint16_t x = 0; x < 80; ++x) t += buf.at(x, y)->symbol;
    return t;
  };
  // 12th of 15 selected: matches 5 to 12 shown, the selected one last.
  EXPECT_NE(row_text(11).find("/host"), std::string::npos);
  EXPECT_NE(row_text(18).find("› /colours"), std::string::npos);
  EXPECT_NE(row_text(19).find("12 of 15 · ↑↓ choose · tab fills in · enter runs · esc closes"), std::string::npos);
  tui::Buffer none(tui::Rect{0, 0, 80, 24});
  draw_command_menu(none, "/zzzz", 0, 20, theme);
  const tui::Buffer blank(tui::Rect{0, 0, 80, 24});
  for (std::uint16_t y = 0; y < 24; ++y)
    for (std::uint16_t x = 0; x < 80; ++x) ASSERT_EQ(*none.at(x, y), *blank.at(x, y));
}

TEST(HomeKeys, CtrlCClearsThenStopsThenQuits) {
  Harness h(HomeScreen::Chat);
  h.run("hi");
  ASSERT_EQ(h.sent.size(), 1u);
  h.type("more");
  h.ctrl('c');
  EXPECT_EQ(h.loop->st.chat.typed, "");
  h.ctrl('c');
  EXPECT_TRUE(std::holds_alternative<ChatStop>(h.sent.back()));
  EXPECT_FALSE(h.loop->st.ending);
  h.event(ChatStoppedEvent{});
  h.event(ChatFinishedEvent{});
  h.ctrl('c');
  ASSERT_TRUE(h.loop->st.ending);
  EXPECT_EQ(h.loop->st.ending->kind, HomeOutcome::Kind::Quit);
}

// The three ways an answer is in before it is finished: settled, failed, stopped.
std::vector<ChatEvent> answer_in_events() {
  return {ChatSettledEvent{ChatSettled{.job = 1, .entry = 12}}, ChatFailedEvent{"the answer's stream broke off"},
          ChatStoppedEvent{}};
}

// Once the answer is in (settled, failed or stopped) nothing is left to stop:
// Ctrl+C quits as soon as the answer is finished, and a second one at once.
TEST(HomeKeys, CtrlCOnceTheAnswerIsInQuitsWhenItIsFinished) {
  for (const ChatEvent& in : answer_in_events()) {
    Harness h(HomeScreen::Chat);
    h.run("hi");
    h.event(in);
    h.ctrl('c');
    EXPECT_EQ(h.sent.size(), 1u) << "no stop: " << in.index();
    EXPECT_FALSE(h.loop->st.ending) << in.index();
    h.event(ChatBalanceEvent{4'998'800});
    EXPECT_FALSE(h.loop->st.ending) << in.index();
    h.event(ChatFinishedEvent{});
    ASSERT_TRUE(h.loop->st.ending) << in.index();
    EXPECT_EQ(h.loop->st.ending->kind, HomeOutcome::Kind::Quit);
  }
  Harness twice(HomeScreen::Chat);
  twice.run("hi");
  twice.event(ChatSettledEvent{ChatSettled{.job = 1, .entry = 12}});
  twice.ctrl('c');
  EXPECT_FALSE(twice.loop->st.ending);
  twice.ctrl('c');
  ASSERT_TRUE(twice.loop->st.ending);
  EXPECT_EQ(twice.loop->st.ending->kind, HomeOutcome::Kind::Quit);
}

TEST(HomeKeys, EscStopsKeepingTheTextThenClearsThenGoesHome) {
  Harness h(HomeScreen::Chat);
  h.run("hi");
  h.type("next");
  h.press(KeyCode::Esc);
  EXPECT_EQ(h.loop->st.chat.typed, "next");
  EXPECT_TRUE(std::holds_alternative<ChatStop>(h.sent.back()));
  h.event(ChatFinishedEvent{});
  h.press(KeyCode::Esc);
  EXPECT_EQ(h.loop->st.chat.typed, "");
  h.press(KeyCode::Esc);
  EXPECT_EQ(h.loop->st.screen, HomeScreen::Home);
}

TEST(HomeKeys, EscOnAnAnswerThatIsInButNotFinishedClearsThenGoesHome) {
  for (const ChatEvent& in : answer_in_events()) {
    Harness h(HomeScreen::Chat);
    h.run("hi");
    h.event(in);
    h.type("next");
    h.press(KeyCode::Esc);
    EXPECT_EQ(h.sent.size(), 1u) << "no stop: " << in.index();
    EXPECT_EQ(h.loop->st.chat.typed, "") << in.index();
    h.press(KeyCode::Esc);
    EXPECT_EQ(h.loop->st.screen, HomeScreen::Home) << in.index();
  }
}

TEST(HomeKeys, OneQuestionAtATimeAndTheTypedTextIsGone) {
  Harness h(HomeScreen::Chat);
  h.run("first");
  h.run("second");
  EXPECT_EQ(h.loop->st.chat.messages.size(), 1u);
  EXPECT_EQ(h.notice(), "one question at a time: esc stops this answer");
  EXPECT_EQ(h.loop->st.chat.typed, "");
  h.run("/new");
  EXPECT_EQ(h.notice(), "after this answer: esc stops it");
}

TEST(HomeKeys, AHomeNotSetUpAsksForTheSetUp) {
  Harness h(HomeScreen::Home, false);
  h.run("hello");
  EXPECT_EQ(h.loop->st.home_notice, "set this computer up first: Enter, with nothing typed");
  h.loop->launch.inbox->post_snapshot(HomeSnapshot{.set_up = true});
  h.loop->drain();
  h.press(KeyCode::Enter);
  ASSERT_TRUE(h.loop->st.ending);
  EXPECT_EQ(h.loop->st.ending->kind, HomeOutcome::Kind::SetUp);
}

TEST(HomeChatEvents, ApplyToTheNewestMessageByName) {
  Harness h(HomeScreen::Chat);
  h.event(ChatAnswerEvent{"lost"});  // no message yet: dropped
  h.event(ChatBalanceEvent{7});     // the snapshot has no balance: only the chat's changes
  EXPECT_EQ(h.loop->st.chat.spendable, 7u);
  EXPECT_FALSE(h.loop->st.snapshot.spendable);
  h.run("hi");
  h.event(ChatAnswerEvent{"Hel"});  // text before the routing still builds the answer
  h.event(ChatRoutedEvent{{"oak", 1}});
  h.event(ChatAnswerEvent{"lo"});
  h.event(ChatReceiptEvent{99, {3}});  // a job no message carries
  h.event(ChatSettledEvent{ChatSettled{.job = 1, .entry = 12}});
  h.event(ChatReceiptEvent{1, {2}});
  const ChatExchange& m = h.loop->st.chat.messages.back();
  EXPECT_EQ(m.answer, "Hello");
  ASSERT_TRUE(m.receipt);
  EXPECT_EQ(m.receipt->witnesses, 2u);
  struct Where {
    ChatPlace place;
    std::string notice;
  };
  const std::vector<Where> places = {
      {{1, "office"}, "questions go to qwen in private group office"},
      {{2, ""}, "questions go to qwen on this computer"},
      {{3, "gpu"}, "questions go to qwen on your server · gpu"},
      {{4, "anthropic"}, "questions go to qwen on Anthropic"},
  };
  for (const Where& w : places) {
    h.event(ChatPlaceEvent{w.place, "qwen"});
    EXPECT_EQ(h.notice(), w.notice) << int(w.place.kind);
  }
}

TEST(HomeChatEvents, TheScreenMovesWhileAnAnswerIsRoutedAndJustAfter) {
  struct Case {
    const char* name;
    std::function<void(ChatExchange&)> shape;
    std::uint64_t tick;
    bool animated;
  };
  const std::vector<Case> cases = {
      {"asked, not routed", [](ChatExchange&) {}, 0, false},
      {"routed", [](ChatExchange& m) { m.routed = ChatRouted{"oak", 1}; }, 0, true},
      {"group text without a routing",
       [](ChatExchange& m) {
         m.place = ChatPlace{1, "office"};
         m.answer = "Hel";
       },
       0, false},
      {"routed and failed",
       [](ChatExchange& m) {
         m.routed = ChatRouted{"oak", 1};
         m.error = "lost";
       },
       0, false},
      {"routed and stopped",
       [](ChatExchange& m) {
         m.routed = ChatRouted{"oak", 1};
         m.stopped = true;
       },
       0, false},
      {"settled one tick ago", [](ChatExchange& m) { m.settled = ChatSettled{.job = 1}, m.settled_tick = 4; }, 5, true},
      {"settled two ticks ago", [](ChatExchange& m) { m.settled = ChatSettled{.job = 1}, m.settled_tick = 4; }, 6, false},
      {"receipt two ticks ago",
       [](ChatExchange& m) { m.settled = ChatSettled{.job = 1}, m.settled_tick = 0, m.receipt_tick = 4; }, 6, true},
      {"receipt three ticks ago",
       [](ChatExchange& m) { m.settled = ChatSettled{.job = 1}, m.settled_tick = 0, m.receipt_tick = 4; }, 7, false},
  };
  for (const Case& c : cases) {
    ChatScreenState chat;
    chat_push_question(chat, "hi");
    c.shape(chat.messages.back());
    EXPECT_EQ(chat_animated(chat, c.tick), c.animated) << c.name;
  }
}

TEST(HomeChatEvents, EachLookAtTheServerPutsItsNoteUnderThePrompt) {
  Harness h(HomeScreen::Chat);
  h.loop->st.chat.notice = std::string(kAskingServerNotice);
  const ChatStateSend send = chat_state_channel(h.loop->launch.inbox);
  auto look = [&](std::optional<std::string> note) {
    ChatViewState s;
    s.note = std::move(note);
    EXPECT_TRUE(send(std::move(s)));
    h.loop->drain();
  };
  // The other screens' snapshot says nothing of the chat's note.
  h.loop->launch.inbox->post_snapshot(HomeSnapshot{.set_up = true, .central_asked = true});
  h.loop->drain();
  EXPECT_EQ(h.notice(), kAskingServerNotice);
  look("tovrin' server didn't answer within 3 s");
  EXPECT_EQ(h.notice(), "tovrin' server didn't answer within 3 s");
  look(std::nullopt);  // answered in time 30 s later: the note clears
  EXPECT_EQ(h.notice(), "");
  h.event(ChatPlaceEvent{ChatPlace{0, ""}, "qwen"});
  look(std::nullopt);  // a clean look leaves the worker's words alone
  EXPECT_EQ(h.notice(), "questions go to qwen on the public network");
  h.loop->launch.inbox->close();  // the screen has gone: the task hears so at its next send
  EXPECT_FALSE(send(ChatViewState{}));
}

TEST(HomeCopy, CodeBlocksByNumberWithTheirToast) {
  Harness h(HomeScreen::Chat);
  h.run("code please");
  h.event(ChatAnswerEvent{"One:\n```sh\na\nb\nc\n```\nTwo:\n```\nx\n```\n"});
  h.event(ChatFinishedEvent{});
  h.run("/copy +1");
  h.settle();
  ASSERT_EQ(h.copied.size(), 1u);
  EXPECT_EQ(h.copied[0], "a\nb\nc\n");
  EXPECT_EQ(h.loop->st.toast->first, "copied code 1, 3 lines");
  h.run("/copy 3");
  EXPECT_EQ(h.notice(), "there's no code 3: this conversation has 2 blocks of code");
  h.run("/copy 99999999999999999999");
  EXPECT_EQ(h.notice(), "there's no code 99999999999999999999: this conversation has 2 blocks of code");
  h.loop->st.toast.reset();
  h.clipboard_works = false;
  h.run("/copy answer");
  h.settle();
  EXPECT_EQ(h.loop->st.toast->first, "couldn't reach the clipboard");
}

TEST(HomeSelection, ReadsTheCellsInReadingOrder) {
  tui::Buffer buf(tui::Rect{0, 0, 10, 3});
  buf.set_string(0, 0, "hello", {});
  buf.set_string(0, 1, "a界b", {});
  buf.set_string(0, 2, "end", {});
  const Selection forward{true, {1, 0}, {2, 1}, false};
  const Selection backward{true, {2, 1}, {1, 0}, false};
  EXPECT_EQ(selection_text(forward, buf), "ello\na界");
  EXPECT_EQ(selection_text(backward, buf), "ello\na界");
  EXPECT_EQ(selection_text(Selection{true, {0, 2}, {5, 9}, false}, buf), "end");  // past the last row
  EXPECT_EQ(selection_text(Selection{true, {6, 0}, {9, 0}, false}, buf), "");     // trailing blanks
  // Any trailing white space goes, a no-break or an ideographic space too.
  buf.set_string(4, 2, "\u00a0\u3000", {});
  EXPECT_EQ(selection_text(Selection{true, {0, 1}, {9, 2}, false}, buf), "a界b\nend");
}

TEST(HomeSelection, PaintsThePageColourOnTheSelectionBlueByPalette) {
  struct Case {
    bool day;
    bool palette_256;
    std::uint32_t fg;
    std::uint32_t bg;
  };
  for (const Case c : {Case{true, false, 0xf3f6f7, 0x4e6b86}, Case{false, false, 0x0f2c4a, 0x9db4c9},
                       Case{true, true, 0xf3f6f7, 0x4e6b86}, Case{false, true, 0x0f2c4a, 0x9db4c9}}) {
    SCOPED_TRACE(std::to_string(c.day) + " " + std::to_string(c.palette_256));
    tui::Theme theme;
    theme.day = c.day;
    theme.palette_256 = c.palette_256;
    tui::Buffer buf(tui::Rect{0, 0, 4, 1});
    tui::Style marked;
    marked.add = tui::kBold | tui::kItalic | tui::kReversed | tui::kUnderlined;
    buf.set_string(0, 0, "ab", marked);
    selection_paint(Selection{true, {0, 0}, {1, 0}, false}, buf, selection_style(theme));
    const auto colour = [&](std::uint32_t rgb) {
      return c.palette_256 ? tui::Colour::indexed(tui::rgb_to_xterm256(rgb >> 16, (rgb >> 8) & 0xff, rgb & 0xff))
                           : tui::Colour::rgb(rgb);
    };
    const tui::Cell& cell = *buf.at(0, 0);
    EXPECT_EQ(cell.fg, colour(c.fg));
    EXPECT_EQ(cell.bg, colour(c.bg));
    // Bold, italic and reversed come off; nothing else changes.
    EXPECT_EQ(cell.modifiers, tui::kUnderlined);
    EXPECT_EQ(*buf.at(2, 0), tui::Cell{});  // outside the selection
  }
}

TEST(HomeLoopClock, ToastStaysUntilMoreThanTwoAndAHalfSeconds) {
  Harness h;
  const auto set = std::chrono::steady_clock::now();
  struct Case {
    std::chrono::nanoseconds after;
    bool kept;
  };
  const std::vector<Case> cases = {
      {std::chrono::milliseconds(2499), true},
      {std::chrono::milliseconds(2500), true},
      {std::chrono::milliseconds(2500) + std::chrono::nanoseconds(1), false},
      {std::chrono::seconds(3), false},
  };
  for (const Case& c : cases) {
    h.loop->st.toast.emplace("copied", set);
    h.loop->st.dirty = false;
    h.loop->advance(set + c.after);
    EXPECT_EQ(h.loop->st.toast.has_value(), c.kept) << c.after.count() << " ns";
    // Dropping it redraws; keeping it asks for nothing of its own.
    if (!c.kept) {
      EXPECT_TRUE(h.loop->st.dirty) << c.after.count() << " ns";
    }
  }
}

TEST(HomeSelection, ToastCountsTheCopiedLines) {
  EXPECT_EQ(copy_toast_text("a\nb\nc", std::nullopt, true), "copied 3 lines");
  EXPECT_EQ(copy_toast_text("a\nb\n", std::nullopt, true), "copied 2 lines");
  EXPECT_EQ(copy_toast_text("one", std::nullopt, true), "copied");
  EXPECT_EQ(copy_toast_text("", std::nullopt, true), "copied");
  EXPECT_EQ(copy_toast_text("x", std::string("the answer"), true), "copied the answer");
  EXPECT_EQ(copy_toast_text("x", std::nullopt, false), "couldn't reach the clipboard");
}

TEST(HomeKeys, CtrlWithAKeyOtherThanTheNamedOnesDoesNothing) {
  struct Case {
    KeyCode code;
    const char* typed;
  };
  for (const Case c : {Case{KeyCode::PageUp, ""}, Case{KeyCode::PageDown, ""}, Case{KeyCode::Up, "/c"},
                       Case{KeyCode::Down, "/c"}, Case{KeyCode::Esc, "hi"}}) {
    SCOPED_TRACE(static_cast<int>(c.code));
    Harness h(HomeScreen::Chat);
    h.type(c.typed);
    auto& st = h.loop->st;
    st.chat_drawn.lines = 100;
    st.chat_drawn.visible = 20;
    st.chat.pinned = true;
    st.chat.scroll = 40;
    st.menu = 1;
    h.press(c.code, tui::kModCtrl);
    EXPECT_EQ(st.chat.scroll, 40u);
    EXPECT_TRUE(st.chat.pinned);
    EXPECT_EQ(st.chat.typed, c.typed);
    EXPECT_EQ(st.menu, 1u);
    EXPECT_EQ(st.screen, HomeScreen::Chat);
  }
}

TEST(HomeMouse, ADragCopiesOnReleaseAndAClickCopiesNothing) {
  {
    Harness h;  // only the left button's release ends a selection
    h.loop->handle(tui::MouseEvent{tui::MouseKind::Down, tui::MouseButton::Left, 0, 0});
    h.loop->handle(tui::MouseEvent{tui::MouseKind::Drag, tui::MouseButton::Left, 4, 0});
    h.loop->handle(tui::MouseEvent{tui::MouseKind::Up, tui::MouseButton::Right, 4, 0});
    EXPECT_TRUE(h.loop->st.selection.active);
    EXPECT_FALSE(h.loop->st.selection.copy_pending);
  }
  Harness h;
  h.loop->handle(tui::MouseEvent{tui::MouseKind::Down, tui::MouseButton::Left, 3, 4});
  h.loop->handle(tui::MouseEvent{tui::MouseKind::Up, tui::MouseButton::Left, 3, 4});
  EXPECT_FALSE(h.loop->st.selection.active);
  h.loop->handle(tui::MouseEvent{tui::MouseKind::Down, tui::MouseButton::Left, 0, 0});
  h.loop->handle(tui::MouseEvent{tui::MouseKind::Drag, tui::MouseButton::Left, 4, 0});
  h.loop->handle(tui::MouseEvent{tui::MouseKind::Up, tui::MouseButton::Left, 4, 0});
  EXPECT_TRUE(h.loop->st.selection.copy_pending);
  tui::Buffer buf(tui::Rect{0, 0, 40, 20});
  h.loop->draw(buf, tui::Theme{});
  // The text is taken while drawing; the copy starts once the frame is on the terminal.
  EXPECT_TRUE(h.loop->st.selection.copy_pending);
  h.loop->drawn();
  EXPECT_FALSE(h.loop->st.selection.copy_pending);
  h.settle();
  ASSERT_EQ(h.copied.size(), 1u);
  EXPECT_EQ(h.copied[0], "");  // a blank page: nothing drawn there
  EXPECT_EQ(h.loop->st.toast->first, "copied");
}

TEST(HomeBackground, ADrawingWritesTheColourOnlyWhenItDiffersFromTheOneLastSet) {
  Harness h;
  tui::Theme night;
  night.day = false;
  tui::Theme day = night;
  day.day = true;
  tui::Theme terminal = night;
  terminal.own_background = false;
  h.loop->st.background_set = 0x0f2c4a;  // what the start wrote
  EXPECT_EQ(h.loop->background_to_set(night), std::nullopt);
  EXPECT_EQ(h.loop->background_to_set(day), 0xf3f6f7u);
  EXPECT_EQ(h.loop->background_to_set(day), std::nullopt);
  EXPECT_EQ(h.loop->background_to_set(terminal), std::nullopt);
  EXPECT_EQ(h.loop->background_to_set(night), 0x0f2c4au);
}

// "/colours terminal" after a painted page: the terminal gets its own
// background back once, and a painted theme after it sets its colour again.
TEST(HomeBackground, AThemeThatPaintsNoBackgroundGivesTheTerminalItsOwnBack) {
  Harness h;
  tui::Theme night;
  night.day = false;
  tui::Theme terminal = night;
  terminal.own_background = false;
  h.loop->st.background_set = 0x0f2c4a;  // what the start wrote
  const struct {
    const tui::Theme* theme;
    std::optional<std::string> written;
  } passes[] = {
      {&night, std::nullopt},
      {&terminal, std::string("\x1b]111\x07")},
      {&terminal, std::nullopt},
      {&night, std::string("\x1b]11;rgb:0f/2c/4a\x07")},
      {&night, std::nullopt},
  };
  for (std::size_t i = 0; i < std::size(passes); ++i)
    EXPECT_EQ(h.loop->background_write(*passes[i].theme), passes[i].written) << "pass " << i;
}

}  // namespace
}  // namespace tovrin::app::home
