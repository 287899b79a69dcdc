// The key decoder: legacy keys, the keyboard protocol's CSI-u keys, pastes,
// focus, SGR mouse and cursor replies, whole and split across reads.
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "cli/tui/draw/theme.hpp"
#include "cli/tui/term/term.hpp"
#include "cli/tui/term/term_keys.hpp"
#include "cli/tui/term/term_probe.hpp"

namespace tovrin::tui {
namespace {

std::vector<TermEvent> decode_all(std::string_view bytes, bool flush = true, bool cursor = false) {
  KeyDecoder d;
  d.expect_cursor_reply(cursor);
  d.feed(bytes);
  std::vector<TermEvent> out;
  while (auto e = d.next()) out.push_back(*e);
  if (flush) {
    d.flush_pending();
    while (auto e = d.next()) out.push_back(*e);
  }
  return out;
}

KeyEvent key(KeyCode code, std::uint8_t mods = 0) {
  KeyEvent k;
  k.code = code;
  k.mods = mods;
  return k;
}
KeyEvent ch(char32_t c, std::uint8_t mods = 0) {
  KeyEvent k;
  k.ch = c;
  k.mods = mods;
  return k;
}
KeyEvent fk(std::uint8_t n, std::uint8_t mods = 0) {
  KeyEvent k = key(KeyCode::F, mods);
  k.f = n;
  return k;
}

TEST(KeyDecoder, DecodesEveryEncodingToItsKey) {
  KeyEvent release = ch(U'a', kModCtrl);
  release.kind = KeyKind::Release;
  KeyEvent repeat = key(KeyCode::Up);
  repeat.kind = KeyKind::Repeat;
  const struct {
    const char* name;
    std::string bytes;
    std::vector<TermEvent> want;
  } cases[] = {
      {"text", "aé界", {ch(U'a'), ch(U'é'), ch(U'界')}},
      {"enter and tab", "\r\t", {key(KeyCode::Enter), key(KeyCode::Tab)}},
      {"backspace and ctrl+h", "\x7f\x08", {key(KeyCode::Backspace), key(KeyCode::Backspace, kModCtrl)}},
      {"control letters", "\x03\x07\x1a", {ch(U'c', kModCtrl), ch(U'g', kModCtrl), ch(U'z', kModCtrl)}},
      {"ctrl+space", std::string(1, '\0'), {ch(U' ', kModCtrl)}},
      {"alt+x", "\x1bx", {ch(U'x', kModAlt)}},
      {"lone esc", "\x1b", {key(KeyCode::Esc)}},
      {"arrows", "\x1b[A\x1b[B\x1b[C\x1b[D", {key(KeyCode::Up), key(KeyCode::Down), key(KeyCode::Right), key(KeyCode::Left)}},
      {"ss3 arrows and f1", "\x1bOA\x1bOP", {key(KeyCode::Up), fk(1)}},
      {"ctrl+right", "\x1b[1;5C", {key(KeyCode::Right, kModCtrl)}},
      {"shift+tab", "\x1b[Z", {key(KeyCode::BackTab, kModShift)}},
      {"tilde keys", "\x1b[3~\x1b[5;5~\x1b[15~\x1b[24~",
       {key(KeyCode::Delete), key(KeyCode::PageUp, kModCtrl), fk(5), fk(12)}},
      {"csi-u ctrl+a", "\x1b[97;5u", {ch(U'a', kModCtrl)}},
      {"csi-u shift+enter", "\x1b[13;2u", {key(KeyCode::Enter, kModShift)}},
      {"csi-u esc", "\x1b[27u", {key(KeyCode::Esc)}},
      {"csi-u release", "\x1b[97;5:3u", {release}},
      {"csi-u repeat arrow", "\x1b[1;1:2A", {repeat}},
      {"csi-u shift+tab", "\x1b[9;2u", {key(KeyCode::BackTab, kModShift)}},
      {"modifier key alone is nothing", "\x1b[57441;2u", {}},
      {"focus", "\x1b[I\x1b[O", {FocusEvent{true}, FocusEvent{false}}},
      {"paste", "\x1b[200~line one\r\n\x1b[Ano key\x1b[201~x", {PasteEvent{"line one\r\n\x1b[Ano key"}, ch(U'x')}},
      {"sgr mouse", "\x1b[<0;10;5M\x1b[<0;10;5m\x1b[<64;1;1M\x1b[<35;3;4M",
       {MouseEvent{MouseKind::Down, MouseButton::Left, 9, 4, 0}, MouseEvent{MouseKind::Up, MouseButton::Left, 9, 4, 0},
        MouseEvent{MouseKind::ScrollUp, MouseButton::None, 0, 0, 0},
        MouseEvent{MouseKind::Moved, MouseButton::None, 2, 3, 0}}},
      {"probe replies are dropped", "\x1b]11;rgb:0000/0000/0000\x1b\\\x1b[?1u\x1b[?62;22cq", {ch(U'q')}},
      {"shift+f3 when no cursor reply is due", "\x1b[1;2R", {fk(3, kModShift)}},
      {"invalid utf-8", "\xff", {ch(U'\uFFFD')}},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_all(c.bytes), c.want) << c.name;
}

TEST(KeyDecoder, CursorReplyWhileOneIsAwaited) {
  EXPECT_EQ(decode_all("\x1b[12;40R", true, true), (std::vector<TermEvent>{CursorPositionEvent{11, 39}}));
}

TEST(KeyDecoder, SequencesSplitAcrossReadsWaitForTheirRest) {
  const std::string all = "\x1b[1;5C\x1b[200~pasted\x1b[201~é\x1b[<0;2;3M";
  KeyDecoder d;
  std::vector<TermEvent> got;
  for (char b : all) {  // one byte a read
    d.feed(std::string_view(&b, 1));
    while (auto e = d.next()) got.push_back(*e);
  }
  EXPECT_EQ(got, (std::vector<TermEvent>{key(KeyCode::Right, kModCtrl), PasteEvent{"pasted"}, ch(U'é'),
                                         MouseEvent{MouseKind::Down, MouseButton::Left, 1, 2, 0}}));
  // A paste still open when the input pauses keeps waiting for its end.
  KeyDecoder open;
  open.feed("\x1b[200~half");
  open.flush_pending();
  EXPECT_FALSE(open.next());
  open.feed(" and the rest\x1b[201~");
  EXPECT_EQ(open.next(), TermEvent(PasteEvent{"half and the rest"}));
}

TEST(KeyChordWords, NamesChordsAsBindingsWriteThem) {
  EXPECT_EQ(key_chord_words({KeyCode::Enter, 0, 0, kModCtrl}), "ctrl+enter");
  EXPECT_EQ(key_chord_words({KeyCode::Char, U'x', 0, kModCtrl | kModAlt}), "ctrl+alt+x");
  EXPECT_EQ(key_chord_words({KeyCode::F, 0, 5, 0}), "f5");
  EXPECT_EQ(key_chord_words({KeyCode::Char, U' ', 0, kModCtrl}), "ctrl+space");
}

TEST(TerminalProbe, ReadsTheBackgroundReply) {
  const struct {
    std::string reply;
    std::optional<std::uint32_t> want;
  } cases[] = {
      {"\x1b]11;rgb:1e1e/1e1e/2e2e\x07", 0x1E1E2E},
      {"\x1b]11;rgb:1e1e/1e1e/2e2e\x1b\\", 0x1E1E2E},
      {"\x1b]11;rgb:ff/80/8\x07", 0xFF8088},
      {"\x1b]11;rgb:8000/+f/0\x07", 0x80FF00},
      {"\x1b]11;rgb:ff/00\x07", std::nullopt},
      {"\x1b]11;rgba:ff/00/00/ff\x07", std::nullopt},
      {"\x1b]11;rgb:fffff/0/0\x07", std::nullopt},
      {"\x1b]11;\x07", std::nullopt},
      {"\x1b[?62c", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_background_reply(c.reply), c.want) << c.reply.substr(1);
  EXPECT_TRUE(keyboard_flags_reply_seen("\x1b]11;x\x07\x1b[?1u\x1b[?62;22c"));
  EXPECT_FALSE(keyboard_flags_reply_seen("\x1b[?62;22c"));
  EXPECT_FALSE(keyboard_flags_reply_seen("\x1b[?u"));
  EXPECT_TRUE(probe_reply_complete("\x1b[?1u\x1b[?62;22c"));
  EXPECT_FALSE(probe_reply_complete("\x1b[?1u\x1b[?62;22"));
}

TEST(TerminalProbe, AsksOnceAndJoinsRepliesThatArriveInPieces) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  std::string asked;
  std::thread terminal([&] {
    char buf[64];
    const ssize_t n = ::read(fds[1], buf, sizeof buf);
    asked.assign(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    for (std::string_view piece : {"\x1b]11;rgb:1e1e/1e", "1e/2e2e\x07\x1b[?1", "u\x1b[?62;22", "c"}) {
      (void)!::write(fds[1], piece.data(), piece.size());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const ProbeResult probe = terminal_probe(std::chrono::milliseconds(5000), fds[0], fds[0]);
  terminal.join();
  EXPECT_EQ(asked, kProbeQuery);
  EXPECT_EQ(probe, (ProbeResult{1, 0x1E1E2E, true}));
  // A terminal that answers only the device attributes: nothing known.
  std::thread plain([&] {
    char buf[64];
    (void)!::read(fds[1], buf, sizeof buf);
    (void)!::write(fds[1], "\x1b[?62c", 6);
  });
  EXPECT_EQ(terminal_probe(std::chrono::milliseconds(5000), fds[0], fds[0]), (ProbeResult{0, 0, false}));
  plain.join();
  // A terminal that answers nothing: nothing known once the limit passes.
  EXPECT_EQ(terminal_probe(std::chrono::milliseconds(30), fds[0], fds[0]), (ProbeResult{0, 0, false}));
  ::close(fds[0]);
  ::close(fds[1]);
}

// The probe keeps nothing: the background it found goes to the theme only when
// its caller keeps it, and the first one kept stays whatever later probes find.
TEST(TerminalProbe, TheCallerKeepsTheFirstBackground) {
  reported_background_set(std::nullopt);
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  const auto probe_answered = [&](std::string_view reply) {
    std::thread terminal([&] {
      char buf[64];
      (void)!::read(fds[1], buf, sizeof buf);
      (void)!::write(fds[1], reply.data(), reply.size());
    });
    const ProbeResult probe = terminal_probe(std::chrono::milliseconds(5000), fds[0], fds[0]);
    terminal.join();
    return probe;
  };
  const ProbeResult first = probe_answered("\x1b]11;rgb:1e1e/1e1e/2e2e\x07\x1b[?62c");
  EXPECT_EQ(first.background_rgb, 0x1E1E2Eu);
  EXPECT_EQ(reported_background(), std::nullopt);
  reported_background_keep(first.background_rgb);
  EXPECT_EQ(reported_background(), std::optional<std::uint32_t>(0x1E1E2E));
  const ProbeResult second = probe_answered("\x1b]11;rgb:ffff/ffff/ffff\x07\x1b[?62c");
  EXPECT_EQ(second.background_rgb, 0xFFFFFFu);
  reported_background_keep(second.background_rgb);
  EXPECT_EQ(reported_background(), std::optional<std::uint32_t>(0x1E1E2E));
  EXPECT_FALSE(probe_answered("\x1b[?62c").background_known);
  reported_background_keep(std::nullopt);
  EXPECT_EQ(reported_background(), std::optional<std::uint32_t>(0x1E1E2E));
  ::close(fds[0]);
  ::close(fds[1]);
  reported_background_set(std::nullopt);
}

TEST(TerminalSwitches, EnvironmentWordsAndVersions) {
  ::setenv("TOVRIN_EXTENDED_KEYS", "OFF", 1);
  EXPECT_TRUE(env_word_is_off("TOVRIN_EXTENDED_KEYS"));
  ::setenv("TOVRIN_EXTENDED_KEYS", " off", 1);
  EXPECT_FALSE(env_word_is_off("TOVRIN_EXTENDED_KEYS"));
  ::unsetenv("TOVRIN_EXTENDED_KEYS");
  const struct {
    const char* value;
    bool needs_256;
  } colorterms[] = {{"TrueColor", false}, {"24bit", false}, {"", true}, {"yes", true}, {nullptr, true}};
  for (const auto& c : colorterms) {
    if (c.value) ::setenv("COLORTERM", c.value, 1);
    else ::unsetenv("COLORTERM");
    EXPECT_EQ(terminal_needs_256_colours(), c.needs_256) << (c.value ? c.value : "unset");
  }
  ::unsetenv("COLORTERM");
  const struct {
    const char* version;
    bool at_least;
  } versions[] = {{"3.6", false}, {"3.6.6", true}, {"3.6.6-beta1", true}, {"3.10", true}, {"3", false}, {"x.6.6", false},
                  // Pieces of ten and more digits are numbers too; one past 64 bits is none.
                  {"3.1234567890", true}, {"3.6.20240101123", true}, {"3.99999999999999999999", false}};
  for (const auto& v : versions)
    EXPECT_EQ(version_at_least(std::string(v.version), 3, 6, 6), v.at_least) << v.version;
  EXPECT_FALSE(version_at_least(std::nullopt, 1, 0, 0));
  for (const char* name : {"TOVRIN_PROGRESS", "TERM_PROGRAM", "TERM_PROGRAM_VERSION", "LC_TERMINAL", "WT_SESSION"})
    ::unsetenv(name);
  EXPECT_FALSE(progress_supported());
  ::setenv("TOVRIN_PROGRESS", "  On ", 1);
  EXPECT_TRUE(progress_supported());
  ::unsetenv("TOVRIN_PROGRESS");
  ::setenv("TERM_PROGRAM", "ghostty", 1);
  ::setenv("TERM_PROGRAM_VERSION", "1.2", 1);
  EXPECT_TRUE(progress_supported());
  ::unsetenv("TERM_PROGRAM");
  ::unsetenv("TERM_PROGRAM_VERSION");
  EXPECT_EQ(terminal_progress_report(kProgressBusy, true), "\x1bPtmux;\x1b\x1b]9;4;3;0\x07\x1b\\");
  EXPECT_EQ(terminal_progress_report(kProgressBusy, false), kProgressBusy);
  EXPECT_EQ(qr_line_paint("██", true), "\x1b[38;5;23m\x1b[48;5;255m██\x1b[0m");
}

}  // namespace
}  // namespace tovrin::tui
