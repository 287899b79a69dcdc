// Key bindings: the key text form, keys.json with each of its warnings, the
// resolution of keys and two-key sequences, and the keys view.
#include "cli/session/key_bindings.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "testing/run.hpp"

namespace tovrin::tui::rozadu {
namespace {

KeyEvent kb_press(KeyCode code, char32_t c = 0, std::uint8_t mods = 0) { return KeyEvent{code, c, 0, mods, KeyKind::Press}; }
KeyEvent kb_ctrl(char32_t c) { return kb_press(KeyCode::Char, c, kModCtrl); }

std::string kb_shown(std::string_view text) {
  const std::optional<KeySequence> seq = key_sequence_parse(text);
  return seq ? key_sequence_display(*seq) : std::string("unreadable");
}

const KeysViewRow& kb_row_of(const KeysView& view, std::string_view words_start) {
  for (const KeysViewRow& r : view.rows)
    if (r.words.starts_with(words_start)) return r;
  static const KeysViewRow none{"missing", "", false};
  return none;
}

TEST(KeyBindings, KeyTextsReadAsTheKeysTheyName) {
  const struct {
    const char* text;
    const char* display;
  } cases[] = {
      {"ctrl+k", "Ctrl+K"},
      {"Ctrl+Shift+A", "Ctrl+Shift+A"},
      {"control+shift+A", "Ctrl+Shift+A"},
      {"ctrl+-", "Ctrl+_"},
      {"ctrl+/", "Ctrl+_"},
      {"ctrl+shift+7", "Ctrl+_"},
      {"ctrl++", "Ctrl++"},
      {"++", "+"},
      {"shift+a", "a"},
      {"alt+shift+1", "Alt+1"},
      {"shift+tab", "Shift+Tab"},
      {"opt+return", "Alt+Enter"},
      {"cmd+space", "Cmd+Space"},
      {"shift+space", "Space"},
      {"f012", "F12"},
      {"win+pagedown", "Cmd+Page Down"},
      {"ctrl+x  ctrl+s", "Ctrl+X Ctrl+S"},
      // The chords part at any white space, a no-break or wide space too.
      {"ctrl+x\u00a0ctrl+s", "Ctrl+X Ctrl+S"},
      {"ctrl+x\u2003ctrl+e", "Ctrl+X Ctrl+E"},
      // Lower-cased as Unicode lowers, not only A to Z.
      {"Ctrl+\u00c4", "Ctrl+\u00e4"},
      {"ctrl+", "unreadable"},
      {"+", "unreadable"},
      {"", "unreadable"},
      {"f0", "unreadable"},
      {"f13", "unreadable"},
      {"hyper+a", "unreadable"},
      {"ctrl+ab", "unreadable"},
      {"ctrl+x ctrl+s ctrl+a", "unreadable"},
  };
  for (const auto& c : cases) EXPECT_EQ(kb_shown(c.text), c.display) << c.text;
}

TEST(KeyBindings, ActionNamesAndTheirAliases) {
  const struct {
    const char* text;
    std::optional<KeyAction> action;
  } cases[] = {
      {"Send-Now", KeyAction::SendNow},   {"send_now", KeyAction::SendNow},
      {"  SEND   now ", KeyAction::SendNow}, {"Chat:SendNow", KeyAction::SendNow},
      {"send\u00a0now", KeyAction::SendNow}, {"cut\u3000to\u2009end", KeyAction::CutToEnd},
      {"chat:clearinput", KeyAction::Redraw}, {"paste picture", KeyAction::PastePicture},
      {"bac\u212aground", KeyAction::Background},  // the Kelvin sign lowers to k
      {"chat_sendnow", std::nullopt},     {"explode", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(key_action_from_name(c.text), c.action) << c.text;
}

TEST(KeyBindings, TerminalKeysMatchTheirTexts) {
  const KeyBindings b = key_bindings_default();
  EXPECT_EQ(key_action_for_key(b, kb_press(KeyCode::BackTab)), KeyAction::Mode);
  EXPECT_EQ(key_action_for_key(b, kb_press(KeyCode::Char, U'_', kModCtrl)), KeyAction::UndoTyping);
  EXPECT_EQ(key_action_for_key(b, kb_press(KeyCode::Char, U'7', kModCtrl)), KeyAction::UndoTyping);
  EXPECT_EQ(key_action_for_key(b, kb_press(KeyCode::Char, U'P', kModAlt)), std::nullopt) << "Alt+Shift+P is not Alt+P";
  EXPECT_EQ(key_action_for_key(b, kb_press(KeyCode::Char, U'p', kModAlt)), KeyAction::Models);
  EXPECT_EQ(key_action_for_key(b, kb_press(KeyCode::Backspace, 0, kModAlt)), KeyAction::CutWord);
  EXPECT_EQ(key_action_for_key(b, kb_press(KeyCode::Char, U'q')), std::nullopt);
  // A capital outside A to Z in keys.json is the key the terminal reports.
  const KeyBindings mine =
      key_bindings_parse(R"({"bindings":[{"context":"input","bindings":{"ctrl+\u00c4":"stash"}}]})");
  EXPECT_TRUE(mine.warnings.empty());
  EXPECT_EQ(key_action_for_key(mine, kb_press(KeyCode::Char, U'\u00e4', kModCtrl | kModShift)), KeyAction::Stash);
}

TEST(KeyBindings, TheFileChangesKeysAndSaysWhatItCouldNotUse) {
  const struct {
    std::string file;
    std::vector<std::string> warnings;
  } cases[] = {
      {R"({"bindings": {}})",
       {"keys.json has no \"bindings\" list, of blocks each with a \"context\" and its \"bindings\"; every key keeps "
        "its default"}},
      {"[]",
       {"keys.json has no \"bindings\" list, of blocks each with a \"context\" and its \"bindings\"; every key keeps "
        "its default"}},
      {"{\"bindings\":\n [,]}", {"keys.json isn't JSON tovrin code can read (line 2, column 3); every key keeps its default"}},
      {R"({"bindings":[{"context":"Input","bindings":{"shift+a":"stash","ctrl+q":"stash"}},{"context":"chat","bindings":{"ctrl+q":"editor"}}]})",
       {"keys.json: a types itself, so it can't be bound: give it ctrl or alt",
        "keys.json: ctrl+q is given twice, to stash and to editor; it keeps its default"}},
      {R"({"bindings":[{"context":"input","bindings":{"ctrl+q":"stash"}},{"context":"Global","bindings":{"Control+Q":"stash"}}]})",
       {}},
      {R"({"bindings":[{"context":"input"},{"context":"Tree","bindings":{}},{"context":"chat","bindings":{"ctrl+c":"stash","ctrl+m":"stash","alt+left":"stash","esc":null,"tab":"mode","enter":"mode","backspace":"mode","ctrl+hyper+q":"stash","ctrl+o":"explode","ctrl+b":3}}]})",
       {"keys.json: block 1 has no \"context\" and \"bindings\", so it's left out",
        "keys.json: tovrin code has no context \u201cTree\u201d: its keys are in \u201cinput\u201d, and a card's letters "
        "stay as they are",
        "keys.json: alt+left moves in what you type, or through a list, so it can't be bound",
        "keys.json: Backspace takes a character out, so it can't be bound",
        "keys.json: ctrl+b is given 3; give it an action's name, in quotes, or null to take its key away",
        "keys.json: ctrl+c stops and quits, always, so it can't be bound",
        "keys.json: \u201cctrl+hyper+q\u201d isn't a key tovrin code can read: modifiers are ctrl, alt, shift and cmd, "
        "joined by +, as ctrl+k",
        "keys.json: a terminal sends ctrl+m as Enter, so it can't be bound",
        "keys.json: ctrl+o names \u201cexplode\u201d, which isn't something tovrin code does; ctrl+o keeps its default",
        "keys.json: Enter sends, always, so it can't be bound", "keys.json: Esc stops and closes, always, so it can't be bound",
        "keys.json: Tab fills in from a list and adds a comment on a card, so it can't be bound"}},
      {R"({"bindings":[{"context":"input","bindings":{"ctrl+x":"stash"}}]})",
       {"keys.json: ctrl+x does something alone and also begins ctrl+x ctrl+b and ctrl+x ctrl+e and ctrl+x ctrl+s; a "
        "key can't do both, so they keep their defaults (null takes a key away)"}},
      // The longer sequences in the order of their display forms: Ctrl+X a after Ctrl+X Ctrl+S.
      {R"({"bindings":[{"context":"input","bindings":{"ctrl+x":"stash","ctrl+x a":"tree"}}]})",
       {"keys.json: ctrl+x does something alone and also begins ctrl+x ctrl+b and ctrl+x ctrl+e and ctrl+x ctrl+s and "
        "ctrl+x a; a key can't do both, so they keep their defaults (null takes a key away)"}},
      // Nested too deep: the place is the bracket that went one level past what is read ("[" in a
      // string counts for nothing).
      {"{\"bindings\":[\"[[\",\n " + std::string(600, '['),
       {"keys.json isn't JSON tovrin code can read (line 2, column 512); every key keeps its default"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const KeyBindings b = key_bindings_parse(c.file);
    EXPECT_EQ(b.warnings, c.warnings);
    // The defaults stand wherever the file could not be used.
    EXPECT_EQ(b.action_of(*key_sequence_parse("ctrl+g")), KeyAction::Editor);
    EXPECT_EQ(b.action_of(*key_sequence_parse("ctrl+x ctrl+s")), KeyAction::SendNow);
  }
  EXPECT_EQ(key_bindings_warning_notice(key_bindings_parse(cases[3].file)),
            "keys.json: 2 bindings tovrin code couldn't use, so each key keeps its default; /keys says which");
  EXPECT_EQ(key_bindings_warning_notice(key_bindings_parse(cases[0].file)),
            "keys.json: one binding tovrin code couldn't use, so that key keeps its default; /keys says which");
  EXPECT_EQ(key_bindings_warning_notice(key_bindings_default()), std::nullopt);
  // ctrl+x alone was reset: it does nothing by itself, and its sequences still work.
  KeyBindings x = key_bindings_parse(cases[6].file);
  EXPECT_EQ(x.action_of(*key_sequence_parse("ctrl+x")), std::nullopt);
  EXPECT_EQ(key_resolve(x, kb_ctrl(U'x'), 0).kind, KeyResolution::Kind::Pending);
  EXPECT_EQ(key_resolve(x, kb_ctrl(U'e'), 10).action, KeyAction::Editor);
}

TEST(KeyBindings, ABoundKeyReplacesItsDefaultAndNullTakesItAway) {
  KeyBindings moved = key_bindings_parse(R"({"bindings":[{"context":"Input","bindings":{"ctrl+e":"editor"}}]})");
  EXPECT_TRUE(moved.warnings.empty());
  KeysView view = keys_view_rows(moved);
  EXPECT_EQ(kb_row_of(view, "write your message").keys, "Ctrl+G, Ctrl+X Ctrl+E, Ctrl+E");
  EXPECT_TRUE(kb_row_of(view, "write your message").yours);
  EXPECT_EQ(kb_row_of(view, "to the line's end").keys, "no key");
  EXPECT_TRUE(kb_row_of(view, "to the line's end").yours);
  EXPECT_FALSE(kb_row_of(view, "cut the line after").yours);

  KeyBindings gone = key_bindings_parse(R"({"bindings":[{"context":"Input","bindings":{"ctrl+e":null}}]})");
  EXPECT_EQ(key_resolve(gone, kb_ctrl(U'e'), 0).kind, KeyResolution::Kind::Unbound);
  EXPECT_EQ(kb_row_of(keys_view_rows(gone), "to the line's end").keys, "no key");
}

TEST(KeyBindings, TwoKeySequencesWaitThreeSecondsForTheirSecondKey) {
  KeyBindings b = key_bindings_default();
  KeyResolution r = key_resolve(b, kb_ctrl(U'x'), 1000);
  EXPECT_EQ(r.kind, KeyResolution::Kind::Pending);
  EXPECT_EQ(r.text, "Ctrl+X: then Ctrl+B background, Ctrl+E editor, Ctrl+S send now");
  r = key_resolve(b, kb_ctrl(U's'), 4000);
  EXPECT_EQ(r.kind, KeyResolution::Kind::Action);
  EXPECT_EQ(r.action, KeyAction::SendNow);

  // Four seconds later the second key is a key of its own.
  (void)key_resolve(b, kb_ctrl(U'x'), 10'000);
  r = key_resolve(b, kb_ctrl(U's'), 14'000);
  EXPECT_EQ(r.action, KeyAction::Stash);
  EXPECT_FALSE(b.pending);

  (void)key_resolve(b, kb_ctrl(U'x'), 20'000);
  r = key_resolve(b, kb_ctrl(U'q'), 20'100);
  EXPECT_EQ(r.kind, KeyResolution::Kind::NoSuchSequence);
  EXPECT_EQ(r.text, "Ctrl+X then Ctrl+Q does nothing: then Ctrl+B background, Ctrl+E editor, Ctrl+S send now");
  EXPECT_FALSE(b.pending);
  EXPECT_EQ(key_resolve(b, kb_ctrl(U'q'), 20'200).kind, KeyResolution::Kind::Unbound);
}

TEST(KeyBindings, TheKeysViewSaysWhatWorksOnThisTerminal) {
  KeyBindings b = key_bindings_default();
  KeysView view = keys_view_rows(b);
  ASSERT_EQ(view.rows.size(), 33u);
  ASSERT_EQ(view.action_names.size(), 21u);
  EXPECT_EQ(view.rows[0].keys, "Enter");
  EXPECT_EQ(view.rows[30].keys, "Ctrl+C");
  const KeysViewRow& send = kb_row_of(view, "send what waits now");
  EXPECT_EQ(send.keys, "Ctrl+X Ctrl+S");
  EXPECT_TRUE(send.words.ends_with("; this terminal sends Ctrl+Enter as Enter, so Ctrl+X Ctrl+S does it here"))
      << send.words;
  EXPECT_EQ(kb_row_of(view, "a new line").keys, "Ctrl+J, Alt+Enter");
  EXPECT_EQ(kb_row_of(view, "a new line").words, "a new line");

  b.reports_modified_enter = true;
  view = keys_view_rows(b);
  EXPECT_EQ(kb_row_of(view, "send what waits now").keys, "Ctrl+Enter, Ctrl+X Ctrl+S");
  EXPECT_EQ(kb_row_of(view, "a new line").keys, "Ctrl+J, Alt+Enter, Shift+Enter");

  // Send now on Ctrl+Enter alone, on a terminal that sends it as Enter.
  KeyBindings only = key_bindings_parse(R"({"bindings":[{"context":"input","bindings":{"ctrl+x ctrl+s":null}}]})");
  const KeysView only_view = keys_view_rows(only);
  const KeysViewRow& alone = kb_row_of(only_view, "send what waits now");
  EXPECT_EQ(alone.keys, "Ctrl+Enter");
  EXPECT_TRUE(alone.words.ends_with("; this terminal sends Ctrl+Enter as Enter: keys.json can give it a key that works here"));
}

TEST(KeyBindings, TheFileIsReadOnlyWhenItIsAFileOfModestSize) {
  tovrin::testing::TempDir dir;
  const auto path = dir.path() / "keys.json";
  EXPECT_TRUE(key_bindings_load(path).warnings.empty()) << "no file: the defaults, no warning";
  EXPECT_TRUE(key_bindings_load(std::nullopt).warnings.empty());

  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  std::vector<std::string> w = key_bindings_load(path).warnings;
  ASSERT_EQ(w.size(), 1u);
  EXPECT_TRUE(w[0].starts_with("keys.json couldn't be read (")) << w[0];
  EXPECT_TRUE(w[0].ends_with("); every key keeps its default")) << w[0];
  std::filesystem::remove(path);

  std::filesystem::create_directory(path);
  EXPECT_EQ(key_bindings_load(path).warnings.size(), 1u);
  std::filesystem::remove(path);

  ASSERT_TRUE(files::write_file_atomic(path, std::string(300 * 1024, ' ')));
  EXPECT_EQ(key_bindings_load(path).warnings.size(), 1u);

  ASSERT_TRUE(files::write_file_atomic(path, R"({"bindings":[{"context":"input","bindings":{"ctrl+e":"editor"}}]})"));
  const KeyBindings b = key_bindings_load(path);
  EXPECT_TRUE(b.warnings.empty());
  EXPECT_EQ(b.action_of(*key_sequence_parse("ctrl+e")), KeyAction::Editor);
}

}  // namespace
}  // namespace tovrin::tui::rozadu
