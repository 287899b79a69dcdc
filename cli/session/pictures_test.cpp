// Pictures in the typing area: an "@" word of a picture file attached in its
// place, chips numbered in text order, the note, Enter sending the pictures
// with the message or refusing them; and Tab opening a folded paste in place.
#include "cli/session/pictures.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <stb/stb_image_write.h>

#include "base/files.hpp"
#include "cli/agent/tools/pictures.hpp"
#include "cli/tui/outside/outside.hpp"
#include "cli/session/completion_menu.hpp"
#include "cli/session/file_list.hpp"
#include "cli/session/paste.hpp"
#include "cli/session/typing.hpp"
#include "testing/run.hpp"
#include "testing/session_replay.hpp"

namespace tovrin::tui::rozadu {
namespace {

using tovrin::testing::SessionReplay;
using tovrin::testing::TempDir;

void pic_append(void* ctx, void* data, int size) {
  static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

std::string pic_png(int w, int h) {
  std::vector<unsigned char> px(static_cast<std::size_t>(w) * h * 3);
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<unsigned char>(i * 13);
  std::string out;
  stbi_write_png_to_func(pic_append, &out, w, h, 3, px.data(), w * 3);
  return out;
}

tools::Picture pic_of(int w, int h, std::string name = "p.png") {
  return std::get<tools::Picture>(tools::picture_prepare(pic_png(w, h), name));
}

std::string pic_shown(const SessionState& state) {
  const TypingDisplay d = typing_text_for_display(state);
  std::string t = d.text;
  t.insert(d.cursor, "|");
  return t;
}

void pic_write(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  tovrin::testing::write_file(path, bytes);
}

TEST(TypingPictures, AnAtWordOfAPictureFileIsAttachedInItsPlace) {
  TempDir dir;
  pic_write(dir.path() / "shots" / "Screen.PNG", pic_png(64, 40));
  pic_write(dir.path() / "a.gif", pic_png(3, 2));  // read by its first bytes, not its name
  pic_write(dir.path() / "a.bmp", pic_png(3, 2));
  {
    // 50 MB, more than a picture may be: only its size is looked at.
    const int fd = ::open((dir.path() / "big.png").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 50 * 1024 * 1024), 0);
    ::close(fd);
  }
  const struct {
    const char* before;     // the typing area, "|" at the cursor
    const char* word;       // the completion entry accepted
    bool attached;
    const char* after;      // as shown, "|" at the cursor
    const char* notice;     // "" for none
    bool numbers_used_up = false;  // no placeholder number left
  } cases[] = {
      {"look at @sho|", "@shots/Screen.PNG", true, "look at [picture 1 \u00b7 64\u00d740] |", ""},
      {"@a.g|", "@a.gif", true, "[picture 1 \u00b7 3\u00d72] |", ""},
      {"see @sho| now", "@shots/Screen.PNG", true, "see [picture 1 \u00b7 64\u00d740]| now", ""},
      {"@a.b|", "@a.bmp", false, "@a.b|", ""},
      {"@x|", "@x", false, "@x|", ""},
      {"shots/Screen.PNG|", "shots/Screen.PNG", false, "shots/Screen.PNG|", ""},
      {"@.pn|", "@.png", false, "@.pn|", ".png couldn't be read: No such file or directory"},
      {"@bi|", "@big.png", false, "@bi|", "big.png is 50 MB, more than the 40 MB tovrin reads as a picture"},
      // No room for one more picture: the typed word stays for the caller to fill in.
      {"look at @sho|", "@shots/Screen.PNG", false, "look at @sho|", "the input holds all the pictures it can", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    SessionReplay s;
    s.state.project_folder = dir.path().string();
    std::string before = c.before;
    const std::size_t bar = before.find('|');
    before.erase(bar, 1);
    s.state.typing_text = before;
    typing_cursor_set(s.state, bar);
    if (c.numbers_used_up) s.state.next_paste_number = kPastePlaceholdersMax;
    EXPECT_EQ(attach_file_at(s.state, c.word), c.attached);
    EXPECT_EQ(pic_shown(s.state), c.after);
    EXPECT_EQ(s.state.notice.value_or(""), c.notice);
    EXPECT_EQ(s.state.notice_trouble, *c.notice != '\0');
    EXPECT_EQ(s.state.paste_table.size(), c.attached ? 1u : 0u);
  }
  // Without a project folder nothing is read.
  SessionReplay none;
  none.state.project_folder.clear();
  none.state.typing_text = "@a.gif";
  EXPECT_FALSE(attach_file_at(none.state, "@a.gif"));
  EXPECT_FALSE(none.state.notice);
}

// Tab on the menu's "@" rows: a picture file of the project goes in as the
// picture; an MCP resource whose address looks like a picture's name is no
// file of the project, so it is filled in as text with nothing read.
TEST(TypingPictures, TabOnAMenuRowAttachesOnlyTheProjectsPictureFiles) {
  TempDir dir;
  pic_write(dir.path() / "shots" / "cat.png", pic_png(5, 4));
  pic_write(dir.path() / "shots:cat.png", pic_png(6, 6));  // a file the resource's name would read
  const struct {
    const char* typed;
    const char* shown;  // after Tab, "|" at the cursor
  } cases[] = {
      {"@shots/c", "[picture 1 \u00b7 5\u00d74] |"},
      {"@shots:c", "@shots:cat.png |"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    SessionReplay s;
    s.state.project_folder = dir.path().string();
    auto list = std::make_shared<ProjectFileList>();
    list->set_files({ProjectFile{"shots/cat.png", "shots/cat.png"}});
    s.state.project_files = list;
    s.state.task_lists.mcp_servers = {{"shots", true}};
    s.state.task_lists.mcp_resources = {{"@shots:cat.png", "A cat"}};
    s.state.typing_text = c.typed;
    ASSERT_TRUE(complete_slash_command(s.state));
    s.key(KeyEvent{KeyCode::Tab});
    EXPECT_EQ(pic_shown(s.state), c.shown);
    EXPECT_FALSE(s.state.notice_trouble) << s.state.notice.value_or("");
  }
}

TEST(TypingPictures, PicturesAreNumberedInTheOrderTheyStand) {
  SessionReplay s;
  s.state.typing_text = " and ";
  typing_cursor_set(s.state, 5);
  typing_add_picture(s.state, pic_of(10, 10, "first.png"));  // added first, stands second
  typing_cursor_set(s.state, 0);
  typing_add_picture(s.state, pic_of(20, 12, "second.png"));
  paste_event_apply(s.state, std::string(1500, 'p'), 1);  // a pasted text's chip counts no picture
  EXPECT_EQ(typing_text_for_display(s.state).text,
            "[picture 1 \u00b7 20\u00d712][pasted 1,500 characters] and [picture 2 \u00b7 10\u00d710]");
  const auto [model, shown] = typing_text_expand(s.state, s.state.typing_text);
  EXPECT_EQ(model, "[picture 1]" + std::string(1500, 'p') + " and [picture 2]");
  const std::vector<tools::Picture> in_order = typing_pictures_in(s.state, s.state.typing_text);
  ASSERT_EQ(in_order.size(), 2u);
  EXPECT_EQ(in_order[0].name, "second.png");
  EXPECT_EQ(in_order[1].name, "first.png");
  // The chips of pictures are whole units: one Backspace takes one out.
  s.state.typing_cursor.reset();
  typing_delete_back(s.state);
  EXPECT_EQ(typing_pictures_in(s.state, s.state.typing_text).size(), 1u);
  // No numbers left: the picture is not added.
  s.state.next_paste_number = kPastePlaceholdersMax;
  const std::string held = s.state.typing_text;
  typing_add_picture(s.state, pic_of(2, 2));
  EXPECT_EQ(s.state.typing_text, held);
  EXPECT_EQ(s.state.notice.value_or(""), "the input holds all the pictures it can");
  EXPECT_TRUE(s.state.notice_trouble);
}

// Ctrl+V reads the clipboard's picture through the session's reader: each
// answer of the reader, and none at all.
TEST(TypingPictures, CtrlVPutsTheClipboardsPictureInOrSaysWhyNot) {
  using Read = Result<std::optional<std::string>>;
  const struct {
    const char* what;
    std::optional<Read> read;  // none: no reader here
    std::string notice;
    bool stays;  // the notice is sticky
  } cases[] = {
      {"no reader", std::nullopt, "Ctrl+V reads a picture from the clipboard on macOS; here, @FILE attaches one", false},
      {"failed", Read(fail("wl-paste ended with exit code 1: no \x1b[31mcompositor")),
       "the clipboard couldn't be read: wl-paste ended with exit code 1: no [31mcompositor", true},
      {"no picture", Read(std::optional<std::string>()),
       "the clipboard holds no picture: copy one first (Cmd+Ctrl+Shift+4 copies a part of the screen)", false},
      {"not a picture", Read(std::optional<std::string>("plain words")),
       "the clipboard isn't a PNG, JPEG, WebP or GIF picture", true},
      {"too large", Read(std::optional<std::string>(std::string(tui::kClipboardPictureCap + 1, 'x'))),
       "the clipboard's picture is more than the 40 MB tovrin reads as a picture", true},
      {"a picture", Read(std::optional<std::string>(pic_png(4, 3))), "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SessionReplay s;
    s.state.typing_text = "see ";
    if (c.read) s.state.clipboard_picture = [&] { return *c.read; };
    EXPECT_FALSE(typing_area_key(s.state, KeyAction::PastePicture, 1000));
    EXPECT_EQ(s.state.notice.value_or(""), c.notice);
    EXPECT_EQ(s.state.notice_sticky, c.stays);
    if (c.notice.empty()) {
      EXPECT_EQ(typing_text_for_display(s.state).text, "see [picture 1 \u00b7 4\u00d73]");
      const std::vector<tools::Picture> pictures = typing_pictures_in(s.state, s.state.typing_text);
      ASSERT_EQ(pictures.size(), 1u);
      EXPECT_EQ(pictures[0].name, "the clipboard");
    } else {
      EXPECT_EQ(s.state.typing_text, "see ");
      EXPECT_TRUE(s.state.paste_table.empty());
    }
  }
}

TEST(TypingPictures, TheNoteSaysWhatHappensToThePictures) {
  const tools::Picture pic = pic_of(64, 40);
  const std::string tokens = std::to_string(tools::picture_token_estimate(pic));
  const struct {
    const char* name;
    std::uint8_t support;
    bool asks_first, working;
    int pictures;
    std::size_t limit;
    std::string note;
    ColourKind kind;
  } cases[] = {
      {"as it is", 0, false, false, 1, 200, "the picture goes as it is, about " + tokens + " tokens, Backspace takes it out",
       ColourKind::Muted},
      {"two, unscrubbed, asked first", 1, true, false, 2, 200,
       "2 pictures go unscrubbed, about " + std::to_string(2 * std::stoul(tokens)) +
           " tokens: the first in a task asks first",
       ColourKind::Muted},
      {"unscrubbed, already asked", 1, false, false, 1, 200,
       "the picture goes unscrubbed, about " + tokens + " tokens, Backspace takes it out", ColourKind::Muted},
      {"narrow", 0, false, false, 1, 20, "the picture goes as it is, about " + tokens + " tokens", ColourKind::Muted},
      {"text only", 2, false, false, 1, 200, "this model reads text only: /model to switch, so nothing is sent",
       ColourKind::TextBold},
      {"public network", 3, false, false, 1, 200,
       "no picture goes to the public network: its checks of the computers answering don't cover pictures yet; "
       "/group or /model to move, so nothing is sent",
       ColourKind::TextBold},
      {"while working", 0, false, true, 1, 200,
       "a picture goes with a message once tovrin code waits for you: it stays in what you're typing",
       ColourKind::TextBold},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionReplay s;
    s.state.picture_support = c.support;
    s.state.model_flag = c.asks_first;
    if (c.working) s.state.turn_state = TurnStage::Running;
    for (int i = 0; i < c.pictures; ++i) typing_add_picture(s.state, pic);
    const std::optional<StyledSpan> note = typing_area_note(s.state, c.limit);
    ASSERT_TRUE(note);
    EXPECT_EQ(note->text, c.note);
    EXPECT_EQ(note->kind, c.kind);
  }
}

TEST(TypingPictures, EnterSendsThePicturesFirstOrKeepsThemWithTheReason) {
  const struct {
    const char* name;
    std::string typed_before;  // text before the picture
    std::uint8_t support;
    bool running;
    const char* notice;  // "" when sent
  } cases[] = {
      {"sent", "what is in ", 0, false, ""},
      {"text only", "what is in ", 2, false, "this model reads text only: /model to switch"},
      {"public network", "what is in ", 3, false,
       "no picture goes to the public network: its checks of the computers answering don't cover pictures yet; "
       "/group or /model to move"},
      {"a turn works", "what is in ", 0, true,
       "a picture goes with a message once tovrin code waits for you: it stays in what you're typing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionReplay s;
    s.state.picture_support = c.support;
    if (c.running) s.state.turn_state = TurnStage::Running;
    s.state.typing_text = c.typed_before;
    typing_add_picture(s.state, pic_of(8, 6, "shot.png"));
    const std::string typed = s.state.typing_text;
    (void)session_submit_input(s.state, 5);
    if (*c.notice) {
      EXPECT_EQ(s.state.notice.value_or(""), c.notice);
      EXPECT_TRUE(s.state.notice_sticky);
      EXPECT_EQ(s.state.typing_text, typed) << "the text and its picture stay";
      EXPECT_EQ(typing_pictures_in(s.state, s.state.typing_text).size(), 1u);
      EXPECT_TRUE(s.state.outbox.empty());
      continue;
    }
    ASSERT_EQ(s.state.outbox.size(), 1u);
    const SessionCommand& sent = s.state.outbox[0];
    ASSERT_EQ(sent.tag, CommandTag::Batch);
    ASSERT_EQ(sent.batch.size(), 2u);
    EXPECT_EQ(sent.batch[0].tag, CommandTag::Attach);
    ASSERT_EQ(sent.batch[0].pictures.size(), 1u);
    EXPECT_EQ(sent.batch[0].pictures[0].name, "shot.png");
    EXPECT_EQ(sent.batch[1].tag, CommandTag::Message);
    EXPECT_EQ(sent.batch[1].text, "what is in [picture 1]");
    ASSERT_FALSE(s.state.transcript.empty());
    const auto* mine = std::get_if<YourMessageItem>(&s.state.transcript.back());
    ASSERT_TRUE(mine);
    EXPECT_EQ(mine->text, "what is in [picture 1 \u00b7 8\u00d76]");
  }
  // A slash command runs, and leaves the picture out.
  SessionReplay cmd;
  cmd.state.typing_text = "/keys ";
  typing_add_picture(cmd.state, pic_of(8, 6));
  cmd.state.picture_support = 2;
  (void)session_submit_input(cmd.state, 5);
  EXPECT_NE(cmd.state.notice.value_or(""), "this model reads text only: /model to switch");
  EXPECT_TRUE(cmd.state.typing_text.empty());
  for (const SessionCommand& c : cmd.state.outbox) EXPECT_NE(c.tag, CommandTag::Attach);
}

std::string pic_lines(int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += std::to_string(i) + (i < n ? "\n" : "");
  return out;
}

TEST(TypingPictures, TabOpensTheFoldedPasteBesideTheCursor) {
  const KeyEvent tab{KeyCode::Tab};
  const std::string eleven = pic_lines(11);
  {
    // Just before the cursor: opened, the cursor after it; undo folds it again.
    SessionReplay s;
    s.state.typing_text = "see ";
    paste_event_apply(s.state, eleven, 1);
    s.key(tab);
    EXPECT_EQ(s.state.typing_text, "see " + eleven);
    EXPECT_FALSE(s.state.typing_cursor);
    EXPECT_FALSE(typing_area_note(s.state, 200));
    s.key(KeyEvent{KeyCode::Char, U'_', 0, kModCtrl});
    EXPECT_EQ(typing_text_for_display(s.state).text, "see [pasted 11 lines]");
  }
  {
    // Just after the cursor: opened, the cursor stays before it.
    SessionReplay s;
    paste_event_apply(s.state, eleven, 1);
    s.state.typing_text += " please";
    typing_cursor_set(s.state, 0);
    s.key(tab);
    EXPECT_EQ(pic_shown(s.state), "|" + eleven + " please");
  }
  {
    // A paste's hidden characters stay visible labels once opened.
    SessionReplay s;
    paste_event_apply(s.state, pic_lines(10) + "\n\u200Bx", 1);
    s.key(tab);
    EXPECT_EQ(typing_text_for_display(s.state).text, pic_lines(10) + "\n\u2039U+200B\u203ax");
  }
  {
    // Nothing folded beside the cursor: nothing changes.
    SessionReplay s;
    paste_event_apply(s.state, eleven, 1);
    s.state.typing_text += " x";
    s.key(tab);
    EXPECT_EQ(typing_text_for_display(s.state).text, "[pasted 11 lines] x");
  }
}

}  // namespace
}  // namespace tovrin::tui::rozadu
