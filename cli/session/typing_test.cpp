// The typing area under the session's keys: motions, cuts and pasting back,
// undo, putting aside, earlier lines, the mode, Esc twice, send now, and the
// person's bindings from keys.json.
#include "cli/session/typing.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/text.hpp"

#include "cli/session/paste.hpp"
#include "cli/session/screen_keys.hpp"
#include "cli/session/tour.hpp"
#include "testing/run.hpp"
#include "testing/session_replay.hpp"

namespace tovrin::tui::rozadu {
namespace {

using tovrin::testing::SessionReplay;
namespace ev = agent::events;

KeyEvent tk_key(KeyCode k, std::uint8_t mods = 0) { return KeyEvent{k, 0, 0, mods, KeyKind::Press}; }
KeyEvent tk_ch(char32_t c, std::uint8_t mods = 0) { return KeyEvent{KeyCode::Char, c, 0, mods, KeyKind::Press}; }
KeyEvent tk_ctrl(char32_t c) { return tk_ch(c, kModCtrl); }

void tk_type(SessionReplay& s, std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) s.key(tk_ch(decode_utf8_at(text, at)));
}

// The text with "|" where the cursor is.
std::string tk_shown(const SessionState& state) {
  std::string t = state.typing_text;
  t.insert(typing_cursor_at(state), "|");
  return t;
}

TEST(TypingArea, KeysMoveCutAndPasteBack) {
  const struct {
    const char* name;
    const char* start;  // "|" marks the cursor
    std::vector<KeyEvent> keys;
    const char* after;
    const char* cut;
  } cases[] = {
      {"Ctrl+W twice gathers the words cut", "src/main.rs|", {tk_ctrl(U'w'), tk_ctrl(U'w')}, "src/|", "main.rs"},
      {"and Ctrl+Y puts them back whole", "src/main.rs|", {tk_ctrl(U'w'), tk_ctrl(U'w'), tk_ctrl(U'y')},
       "src/main.rs|", "main.rs"},
      {"Alt+Backspace cuts a word too", "one two|", {tk_key(KeyCode::Backspace, kModAlt)}, "one |", "two"},
      {"a cut after a typed key starts a new buffer", "abc|def",
       {tk_ctrl(U'k'), tk_ch(U'x'), tk_key(KeyCode::Left), tk_ctrl(U'k')}, "abc|", "x"},
      {"Ctrl+K stops at the line's end", "one|\ntwo", {tk_ctrl(U'k'), tk_ctrl(U'k')}, "one|\ntwo", ""},
      {"Ctrl+U cuts the line before", "one\ntw|o", {tk_ctrl(U'u')}, "one\n|o", "tw"},
      {"Home, End, Ctrl+A and Ctrl+E stay on their line", "ab\ncd|ef\ngh",
       {tk_key(KeyCode::Home), tk_ch(U'<'), tk_ctrl(U'e'), tk_ch(U'>'), tk_ctrl(U'a')}, "ab\n|<cdef>\ngh", ""},
      {"Left and Right step over whole characters", "a\u00e9|b",
       {tk_key(KeyCode::Left), tk_key(KeyCode::Left), tk_key(KeyCode::Right)}, "a|\u00e9b", ""},
      {"Alt+Left and Ctrl+Right go by words", "one two.three|",
       {tk_key(KeyCode::Left, kModAlt), tk_key(KeyCode::Left, kModAlt), tk_key(KeyCode::Right, kModCtrl)},
       "one two|.three", ""},
      {"Backspace and Delete in the middle", "ab|cd", {tk_key(KeyCode::Backspace), tk_key(KeyCode::Delete)}, "a|d", ""},
      {"Up and Down keep the column", "abcd\nx|y\nlonger", {tk_key(KeyCode::Up), tk_key(KeyCode::Down), tk_key(KeyCode::Down)},
       "abcd\nxy\nl|onger", ""},
      {"Shift+Enter and Ctrl+J make new lines", "a|b", {tk_key(KeyCode::Enter, kModShift), tk_ctrl(U'j')}, "a\n\n|b", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionReplay s;
    std::string start = c.start;
    const std::size_t at = start.find('|');
    start.erase(at, 1);
    s.state.typing_text = start;
    typing_cursor_set(s.state, at);
    for (const KeyEvent& k : c.keys) s.key(k);
    EXPECT_EQ(tk_shown(s.state), c.after);
    EXPECT_EQ(s.state.cut_buffer, c.cut);
    EXPECT_TRUE(s.take().outbox.empty());
  }
}

TEST(TypingArea, UndoGoesBackAWordAtATime) {
  SessionReplay s;
  tk_type(s, "hello world");
  s.key(tk_ctrl(U'_'));
  EXPECT_EQ(s.state.typing_text, "hello ");
  s.key(tk_ctrl(U'_'));
  EXPECT_EQ(s.state.typing_text, "");
  s.take();
  s.key(tk_ctrl(U'_'));
  EXPECT_EQ(s.take().notices, std::vector<std::string>{"nothing to undo in what you're typing"});

  // A cut is a step of its own; at most 100 steps are kept.
  SessionReplay many;
  for (int i = 0; i < 105; ++i) {
    many.key(tk_ch(U'a'));
    many.key(tk_key(KeyCode::Backspace));
  }
  EXPECT_EQ(many.state.typing_undo.size(), 100u);
}

// A step of typing is a run of characters typed one after another: a key that
// types nothing between two characters (a cursor move) ends it, so undo takes
// back only what was typed after the move.
TEST(TypingArea, AKeyBetweenTwoCharactersEndsTheUndoStep) {
  const struct {
    const char* name;
    std::vector<KeyEvent> keys;  // after typing "hello"
    const char* typed;           // typed after the keys
    const char* after_undo;
  } cases[] = {
      {"Left twice, then a character in the word", {tk_key(KeyCode::Left), tk_key(KeyCode::Left)}, "X", "hello"},
      {"Home, then a word in front", {tk_key(KeyCode::Home)}, "so", "hello"},
      {"a move that goes nowhere", {tk_key(KeyCode::Right)}, "!", "hello"},
      {"no key between: one step", {}, "s", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionReplay s;
    tk_type(s, "hello");
    for (const KeyEvent& k : c.keys) s.key(k);
    tk_type(s, c.typed);
    s.key(tk_ctrl(U'_'));
    EXPECT_EQ(s.state.typing_text, c.after_undo);
  }
}

TEST(TypingArea, PuttingAsideAndItsWayBack) {
  SessionReplay s;
  s.key(tk_ctrl(U's'));
  EXPECT_EQ(s.take().notices,
            std::vector<std::string>{"Ctrl+S puts what you're typing aside, until you send your next message"});
  tk_type(s, "draft");
  s.key(tk_ctrl(U's'));
  EXPECT_EQ(s.state.typing_text, "");
  tk_type(s, "other");
  s.key(tk_ctrl(U's'));
  EXPECT_EQ(s.state.typing_text, "draft");
  EXPECT_EQ(s.take().notices.back(), "put aside, and what you put aside before is back");
  // Sent: what was put aside comes back.
  s.state.typing_text = "say hi";
  s.state.typing_cursor.reset();
  s.key(tk_key(KeyCode::Enter));
  EXPECT_EQ(s.state.typing_text, "other");
  const auto out = s.take();
  EXPECT_EQ(out.outbox.at(0).tag, CommandTag::Message);
  EXPECT_EQ(out.notices.back(), "what you put aside is back");
}

TEST(TypingArea, EarlierLinesComeBackWithUpAndDown) {
  SessionReplay s;
  s.line("first").event(worker_events::TurnClosed{});
  s.line("second").event(worker_events::TurnClosed{});
  s.take();
  s.key(tk_key(KeyCode::Up));
  EXPECT_EQ(s.state.typing_text, "second");
  s.key(tk_key(KeyCode::Up));
  s.key(tk_key(KeyCode::Up));
  EXPECT_EQ(s.state.typing_text, "first");
  s.key(tk_key(KeyCode::Down));
  EXPECT_EQ(s.state.typing_text, "second");
  s.key(tk_key(KeyCode::Down));
  EXPECT_EQ(s.state.typing_text, "");
  // On the second of two lines Up moves the cursor, not through the lines sent.
  s.state.typing_text = "a\nb";
  s.key(tk_key(KeyCode::Up));
  EXPECT_EQ(s.state.typing_text, "a\nb");
  // While a message waits for the turn, Up takes it back.
  SessionReplay w;
  w.line("work").turn(ev::StepStarted{1, 0});
  w.line("also this");
  w.take();
  w.key(tk_key(KeyCode::Up));
  EXPECT_EQ(w.take().outbox.at(0).tag, CommandTag::TakeBack);
}

// A provider's key typed (or pasted) at /connect's prompt leaves no copy: no
// undo step brings it back after Enter or Esc, a cut only deletes, and
// putting aside, the editor and the search leave it where it is.
TEST(TypingArea, TheKeyAtConnectsPromptLeavesNoCopy) {
  const std::string key = "gsk_secret";
  for (const KeyEvent& end : {tk_key(KeyCode::Enter), tk_key(KeyCode::Esc)}) {
    SCOPED_TRACE(end.code == KeyCode::Enter ? "Enter" : "Esc");
    SessionReplay s;
    s.state.cut_buffer = "kept";
    s.line("/connect groq");
    ASSERT_TRUE(s.state.key_prompt);
    tk_type(s, "gsk ");
    paste_event_apply(s.state, "secret", 1000);
    s.key(tk_ctrl(U'w')).key(tk_ctrl(U'u'));  // cuts: the buffer keeps what it held
    EXPECT_TRUE(s.state.typing_text.empty());
    EXPECT_EQ(s.state.cut_buffer, "kept");
    tk_type(s, key);
    for (const KeyEvent& k : {tk_ctrl(U's'), tk_ctrl(U'g'), tk_ctrl(U'r'), tk_ctrl(U'_')}) s.key(k);
    EXPECT_EQ(s.state.typing_text, key);
    EXPECT_FALSE(s.state.put_aside);
    EXPECT_FALSE(s.state.message_search);
    s.key(end);
    EXPECT_FALSE(s.state.key_prompt);
    s.key(tk_ctrl(U'_'));
    EXPECT_TRUE(s.state.typing_text.empty()) << s.state.typing_text;
    for (const TypingSnapshot& step : s.state.typing_undo) EXPECT_EQ(step.text.find("gsk"), std::string::npos);
    EXPECT_EQ(s.state.cut_buffer, "kept");
    for (const SessionCommand& c : s.take().outbox) {
      EXPECT_NE(c.tag, CommandTag::OpenEditor);
      if (c.tag == CommandTag::ConnectKey) {
        EXPECT_EQ(c.key, key);
      }
    }
  }
}

TEST(TypingArea, TheModeGoesRoundAndGoAheadNeedsTheSandbox) {
  SessionReplay s;
  s.state.mode = 1;
  s.key(tk_key(KeyCode::BackTab));
  EXPECT_EQ(s.state.mode, 0) << "ask goes to plan without a sandbox";
  auto out = s.take();
  EXPECT_EQ(out.notices, std::vector<std::string>{"plan mode"});
  EXPECT_EQ(out.outbox.at(0).tag, CommandTag::SetMode);
  EXPECT_EQ(out.outbox.at(0).byte, 0);
  s.state.sandbox_available = true;
  s.key(tk_key(KeyCode::BackTab));
  s.key(tk_key(KeyCode::BackTab));
  EXPECT_EQ(s.state.mode, 2);
  s.state.sandbox_available = false;
  s.take();
  EXPECT_EQ(session_set_mode(s.state, 2), std::nullopt);
  EXPECT_EQ(s.state.notice,
            "go ahead needs a sandbox for commands, and there's none here: every command asks first");
}

TEST(TypingArea, EscTwiceGoesBackAndCtrlCStopsThenLeaves) {
  SessionReplay s;
  s.at(10'000);
  tk_type(s, "draft");
  s.key(tk_key(KeyCode::Esc));
  EXPECT_EQ(s.state.typing_text, "");
  s.at(10'600).key(tk_key(KeyCode::Esc));
  EXPECT_EQ(s.take().outbox.at(0).tag, CommandTag::Rewind);
  s.at(20'000).key(tk_key(KeyCode::Esc));
  s.at(21'500).key(tk_key(KeyCode::Esc));
  EXPECT_TRUE(s.take().outbox.empty()) << "more than a second apart";
}

TEST(TypingArea, SendNowHandsTheWaitingMessagesToTheTurn) {
  SessionReplay s;
  s.line("work").turn(ev::StepStarted{1, 0});
  s.take();
  s.key(tk_key(KeyCode::Enter, kModCtrl));
  EXPECT_EQ(s.take().notices, std::vector<std::string>{"nothing waits to be sent: type a message first"});
  tk_type(s, "now this");
  s.key(tk_key(KeyCode::Enter, kModCtrl));
  auto out = s.take();
  ASSERT_EQ(out.outbox.size(), 1u);
  ASSERT_EQ(out.outbox[0].tag, CommandTag::Batch);
  ASSERT_EQ(out.outbox[0].batch.size(), 2u);
  EXPECT_EQ(out.outbox[0].batch[0].tag, CommandTag::QueueMessage);
  EXPECT_EQ(out.outbox[0].batch[1].tag, CommandTag::SendQueuedNow);
  // Ctrl+X Ctrl+S does the same with nothing typed.
  s.key(tk_ctrl(U'x'));
  EXPECT_EQ(s.take().notices, std::vector<std::string>{"Ctrl+X: then Ctrl+B background, Ctrl+E editor, Ctrl+S send now"});
  s.key(tk_ctrl(U's'));
  out = s.take();
  ASSERT_EQ(out.outbox.size(), 1u);
  EXPECT_EQ(out.outbox[0].tag, CommandTag::SendQueuedNow);
}

TEST(TypingArea, ThePersonsBindingsAndTheKeysView) {
  SessionReplay s;
  s.state.key_bindings = key_bindings_parse(R"({"bindings":[{"context":"input","bindings":{"ctrl+e":"editor","ctrl+z":null}}]})");
  tk_type(s, "hello");
  s.key(tk_ctrl(U'e'));
  auto out = s.take();
  ASSERT_EQ(out.outbox.size(), 1u);
  EXPECT_EQ(out.outbox[0].tag, CommandTag::OpenEditor);
  EXPECT_EQ(out.outbox[0].text, "hello");
  s.key(tk_ctrl(U'z'));
  EXPECT_TRUE(s.take().outbox.empty()) << "a key taken away does nothing";
  // "?" on an empty area shows the keys; typed after text it is a character.
  s.key(tk_ctrl(U'c'));
  s.key(tk_ch(U'?'));
  ASSERT_FALSE(s.state.transcript.empty());
  const auto* help = std::get_if<HelpAndKeysItem>(&s.state.transcript.back());
  ASSERT_NE(help, nullptr);
  EXPECT_EQ(help->bindings.size(), 33u);
  EXPECT_EQ(s.state.typing_text, "");
  tk_type(s, "a?");
  EXPECT_EQ(s.state.typing_text, "a?");
}

}  // namespace
}  // namespace tovrin::tui::rozadu

namespace tovrin::tui::rozadu {
namespace {

TEST(EarlierInputs, EachLineSentIsKeptSealedAndTheLast500ComeBack) {
  tovrin::testing::TempDir dir;
  const std::string path = (dir.path() / "code" / "history" / "p.jsonl").string();
  SessionReplay s;
  s.state.history_file = path;
  // A stand-in seal: the line reversed behind "~".
  s.state.history_seal = [](std::string_view line) { return "~" + std::string(line.rbegin(), line.rend()); };
  const auto open = [](std::string_view line) -> std::optional<std::string> {
    if (!line.starts_with("~")) return std::nullopt;
    return std::string(line.rbegin(), line.rend() - 1);
  };
  s.line("first \"quoted\"\nand more").event(worker_events::TurnClosed{});
  s.line("/connect acme sk-x");
  s.line("/quit");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir.path() / "code" / "history").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string kept = tovrin::testing::read_file(path);
  EXPECT_EQ(kept.find("connect"), std::string::npos);
  EXPECT_EQ(kept.find("first"), std::string::npos) << "sealed, not plain";
  EXPECT_EQ(earlier_inputs_load(path, open), (std::vector<std::string>{"first \"quoted\"\nand more", "/quit"}));

  // Lines that don't open or aren't a JSON string are passed over; 500 stay.
  std::string many;
  for (int i = 0; i < 1200; ++i) many += "\"line " + std::to_string(i) + "\"\n";
  many += "not json\n{\"a\":1}\n\n";
  const std::string plain = (dir.path() / "plain.jsonl").string();
  ASSERT_TRUE(files::write_file_atomic(plain, many));
  const std::vector<std::string> last = earlier_inputs_load(plain, nullptr);
  ASSERT_EQ(last.size(), 500u);
  EXPECT_EQ(last.front(), "line 700");
  EXPECT_EQ(last.back(), "line 1199");
  EXPECT_TRUE(earlier_inputs_load((dir.path() / "none").string(), nullptr).empty());
}

}  // namespace
}  // namespace tovrin::tui::rozadu

namespace tovrin::tui::rozadu {
namespace {

TEST(CopyAnswers, TheLastAnswerOrOneEntryOfTheList) {
  SessionReplay s;
  s.line("/copy");
  EXPECT_EQ(s.take().notices, std::vector<std::string>{"tovrin code hasn't answered yet"});
  s.line("/copy code");
  EXPECT_EQ(s.take().notices, std::vector<std::string>{"there's no code to copy yet"});
  s.line("go").turn(ev::Text{"first answer\n```rust\nfn a() {}\n```\n"}).event(worker_events::TurnClosed{});
  s.line("again").turn(ev::Text{"ok"}).event(worker_events::TurnClosed{});
  s.take();
  const struct {
    const char* line;
    const char* copied;  // nothing: no copy
    const char* notice;
  } cases[] = {
      {"/copy", "ok", "copied tovrin code's last answer"},
      {"/copy CODE", "fn a() {}\n", "copied a block of rust"},
      {"/copy +2", "fn a() {}\n", "copied a block of rust"},
      {"/copy 3", "first answer\n```rust\nfn a() {}\n```\n", "copied an answer of tovrin code's"},
      {"/copy -2", nullptr, "/copy N, with its number from the list /copy and a space opens; or /copy code, /copy output"},
      {"/copy 0", nullptr, "/copy N, with its number from the list /copy and a space opens; or /copy code, /copy output"},
      {"/copy 2x", nullptr, "/copy N, with its number from the list /copy and a space opens; or /copy code, /copy output"},
      {"/copy +00000000000000000002", "fn a() {}\n", "copied a block of rust"},
      {"/copy 18446744073709551616", nullptr,
       "/copy N, with its number from the list /copy and a space opens; or /copy code, /copy output"},
      {"/copy 4", nullptr, "/copy N, with its number from the list /copy and a space opens; or /copy code, /copy output"},
      {"/copy output", nullptr, "there's no output to copy yet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    s.line(c.line);
    const auto out = s.take();
    EXPECT_EQ(out.notices, std::vector<std::string>{c.notice});
    if (c.copied) {
      ASSERT_EQ(out.outbox.size(), 1u);
      EXPECT_EQ(out.outbox[0].tag, CommandTag::CopyToClipboard);
      EXPECT_EQ(out.outbox[0].text, c.copied);
    } else {
      EXPECT_TRUE(out.outbox.empty());
    }
  }
}

// The screen keeps only a command's last lines: /copy asks the worker for the
// whole output, and the worker's answer goes to the clipboard.
TEST(CopyAnswers, ACommandsOutputIsAskedOfTheWorkerWhole) {
  SessionReplay s;
  s.line("go").turn(ev::StepStarted{1}).turn(ev::CommandRan{"cargo test", false, 0, 1.0, true, {"ok"}, 40});
  s.event(worker_events::TurnClosed{});
  s.take();
  s.line("/copy output");
  auto out = s.take();
  EXPECT_EQ(out.notices, std::vector<std::string>{"copying the output of cargo test"});
  ASSERT_EQ(out.outbox.size(), 1u);
  EXPECT_EQ(out.outbox[0].tag, CommandTag::CopyOutputRequest);
  EXPECT_EQ(out.outbox[0].text, "cargo test");
  EXPECT_EQ(out.outbox[0].byte, 1) << "the model's command, by its step";
  EXPECT_EQ(out.outbox[0].number, s.state.step_number);
  s.event(worker_events::CopyOutput{"cargo test", "line 1\nline 2\nok\n"});
  EXPECT_EQ(s.take().notices, std::vector<std::string>{"copied the output of cargo test"});
  ASSERT_EQ(s.state.immediate.size(), 1u);
  EXPECT_EQ(s.state.immediate[0].tag, CommandTag::CopyToClipboard);
  EXPECT_EQ(s.state.immediate[0].text, "line 1\nline 2\nok\n");
}

TEST(CopyAnswers, CodeBlocksAndPreviews) {
  using Blocks = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(code_blocks_of("a\r\n```py extra\r\nx = 1\r\n```\r\n"), (Blocks{{"py", "x = 1\n"}}));
  EXPECT_EQ(code_blocks_of("```\nopen\n"), Blocks{}) << "left open";
  EXPECT_EQ(code_blocks_of("~~~\nx\n```\ny\n~~~  \n"), (Blocks{{"", "x\n```\ny\n"}})) << "~~~ is closed by ~~~ only";
  EXPECT_EQ(code_blocks_of("```\n  \n```\n"), Blocks{}) << "blanks only";
  EXPECT_EQ(code_blocks_of("    ```\nindented four: no fence\n"), Blocks{});
  EXPECT_EQ(code_blocks_of("\u00a0\u3000\t```sh\nls\n\u2003```\n"), (Blocks{{"sh", "ls\n"}}))
      << "three characters of any white space before a fence";
  EXPECT_EQ(code_blocks_of("\u00a0 \t\u00a0```\nfour: no fence\n```\n"), Blocks{});
  EXPECT_EQ(answer_preview_line("\n```sh\nls -la\n```"), "ls -la");
  EXPECT_EQ(answer_preview_line(std::string(70, 'x')), std::string(60, 'x') + "\u2026");
  EXPECT_EQ(answer_preview_line("  \n"), "");
}

}  // namespace
}  // namespace tovrin::tui::rozadu

namespace tovrin::tui::rozadu {
namespace {

std::string tour_heading(const SessionState& state) {
  const auto* page = std::get_if<InfoSheet>(&state.transcript.back());
  return page ? page->text : std::string();
}

TEST(FirstRunTour, EnterTurnsThePagesEscSkipsAndAKeyEndsItAndIsTyped) {
  struct Case {
    const char* name;
    std::vector<KeyEvent> keys;
    std::string marker;
    std::string typing;
    std::vector<std::string> notices;
    std::string last_heading;
  };
  const KeyEvent enter = tk_key(KeyCode::Enter), esc = tk_key(KeyCode::Esc);
  const Case cases[] = {
      {"five Enters finish it", {enter, enter, enter, enter, enter}, "finished\n", "", {}, "5 of 5 \u00b7 undo, and the tree"},
      {"Esc on page 1 skips it", {esc}, "skipped at step 1\n", "", {"the tour is skipped; /help lists the commands and the keys"},
       "1 of 5 \u00b7 three modes, and how they ask"},
      {"Esc on page 5 says nothing", {enter, enter, enter, enter, esc}, "skipped at step 5\n", "", {},
       "5 of 5 \u00b7 undo, and the tree"},
      {"a letter on page 2 ends it and is typed", {enter, tk_ch(U'x')}, "left at step 2 to type\n", "x", {},
       "2 of 5 \u00b7 where it runs, and credits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tovrin::testing::TempDir home;
    SessionReplay s;
    ASSERT_TRUE(tour_pending(home.path().string()));
    tour_show_once(s.state, home.path().string());
    EXPECT_EQ(tovrin::testing::read_file(home.path() / "code" / "tour"), "shown\n");
    EXPECT_FALSE(tour_pending(home.path().string()));
    for (const KeyEvent& k : c.keys) s.key(k);
    EXPECT_FALSE(s.state.tour_page);
    EXPECT_EQ(tovrin::testing::read_file(home.path() / "code" / "tour"), c.marker);
    EXPECT_EQ(s.state.typing_text, c.typing);
    EXPECT_EQ(s.take().notices, c.notices);
    EXPECT_EQ(tour_heading(s.state), c.last_heading);
  }
}

TEST(FirstRunTour, ThePlacePageBeginsWithWhereThisTaskRuns) {
  const auto lines_of = [](std::string_view place) {
    std::vector<std::string> out;
    const TranscriptItem item = tour_page(2, place);
    for (const auto& [text, dim] : std::get<InfoSheet>(item).lines) out.push_back(text);
    return out;
  };
  const std::vector<std::string> pub = lines_of("Dozovo");
  ASSERT_EQ(pub.size(), 6u);
  EXPECT_EQ(pub[0],
            "this task runs on the public network: volunteers' computers, paid in credits; the computer answering each "
            "step can read it");
  for (std::size_t i = 1; i < pub.size(); ++i) EXPECT_FALSE(pub[i].starts_with("the public network")) << pub[i];
  EXPECT_TRUE(lines_of("your server lab")[0].starts_with("this task runs on your server: "));
  EXPECT_TRUE(lines_of("grove friends")[0].starts_with("this task runs in a private group: "));
  const std::vector<std::string> unknown = lines_of("somewhere");
  ASSERT_EQ(unknown.size(), 6u);
  EXPECT_TRUE(unknown[0].starts_with("the public network: "));
  EXPECT_TRUE(unknown[5].starts_with("the footer says where"));
}

// The page reads the label as every other reader does: what isn't a place
// label names no place here either, and a provider's name with a blank inside
// is a group's only when the label says grove.
TEST(FirstRunTour, ThePlacePageReadsLabelsWithTheOneReader) {
  const auto first_line = [](std::string_view place) {
    return std::get<InfoSheet>(tour_page(2, place)).lines.front().first;
  };
  const struct {
    std::string_view label;
    std::string_view first;
  } cases[] = {
      {"your server", "this task runs on your server: "},
      {"your server   ", "the public network: "},
      {"your serverlab", "the public network: "},
      {"grove    ", "the public network: "},
      {"provider a b", "the public network: "},
      {"dozovo", "the public network: "},
      {"your server  my box ", "this task runs on your server: "},
      {"provider anthropic", "this task runs with a provider: "},
      {"this computer", "this task runs on this computer: "},
  };
  for (const auto& c : cases) EXPECT_TRUE(first_line(c.label).starts_with(c.first)) << c.label << ": " << first_line(c.label);
}

}  // namespace
}  // namespace tovrin::tui::rozadu

namespace tovrin::tui::rozadu {
namespace {

TEST(MessageSearch, FindsEarlierLinesNewestFirstAndGoesBack) {
  SessionReplay empty;
  empty.key(tk_ctrl(U'r'));
  EXPECT_EQ(empty.take().notices, std::vector<std::string>{"no messages yet to search: Esc goes back"});

  SessionReplay s;
  s.state.input_history = {"fix the Login page", "run the tests", "login again", "/status"};
  tk_type(s, "draft");
  s.take();
  s.key(tk_ctrl(U'r'));
  EXPECT_EQ(s.state.typing_text, "/status");
  tk_type(s, "LOG");
  EXPECT_EQ(s.state.typing_text, "login again");
  EXPECT_EQ(s.take().notices.back(),
            "search your messages: \u201cLOG\u201d \u00b7 Ctrl+R older \u00b7 Enter take it \u00b7 Esc back");
  s.key(tk_ctrl(U'r'));
  EXPECT_EQ(s.state.typing_text, "fix the Login page");
  s.key(tk_ctrl(U'r'));
  EXPECT_EQ(s.state.typing_text, "fix the Login page") << "past the oldest the last match stays";
  EXPECT_EQ(s.take().notices.back(), "no older message has \u201cLOG\u201d \u00b7 Backspace \u00b7 Esc back");
  // A letter that still matches the line shown keeps it.
  s.key(tk_ch(U'i'));
  EXPECT_EQ(s.state.typing_text, "fix the Login page");
  s.key(tk_key(KeyCode::Esc));
  EXPECT_EQ(s.state.typing_text, "draft");
  EXPECT_FALSE(s.state.message_search);

  // Enter takes the line; any other key ends the search and is handled.
  s.key(tk_ctrl(U'r'));
  tk_type(s, "tests");
  s.key(tk_key(KeyCode::Enter));
  EXPECT_EQ(s.state.typing_text, "run the tests");
  EXPECT_TRUE(s.take().outbox.empty()) << "Enter took the line, it sent nothing";
  s.key(tk_ctrl(U'r'));
  s.key(tk_key(KeyCode::Home));
  EXPECT_FALSE(s.state.message_search);
  EXPECT_EQ(typing_cursor_at(s.state), 0u);
}

// Words and lines are lowered by the full mapping, not one character for
// one: a line in capitals is found by the lower case a person types.
TEST(MessageSearch, LowersByTheFullMapping) {
  const struct {
    const char* name;
    const char* typed;
    const char* found;
  } cases[] = {
      {"a capital sigma ending a word is the final one", "\u03bf\u03b4\u03bf\u03c2 ",
       "\u039f\u0394\u039f\u03a3 \u039a\u039b\u0395\u0399\u03a3\u03a4\u0397"},
      {"a dotted capital I keeps its dot", "i\u0307stanbul", "\u0130stanbul trip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionReplay s;
    s.state.input_history = {"\u039f\u0394\u039f\u03a3 \u039a\u039b\u0395\u0399\u03a3\u03a4\u0397", "\u0130stanbul trip",
                             "draft"};
    s.key(tk_ctrl(U'r'));
    tk_type(s, c.typed);
    EXPECT_EQ(s.state.typing_text, c.found);
    const std::vector<std::string> notices = s.take().notices;
    ASSERT_FALSE(notices.empty());
    EXPECT_TRUE(notices.back().starts_with("search your messages: \u201c")) << notices.back();
  }
}

}  // namespace
}  // namespace tovrin::tui::rozadu
