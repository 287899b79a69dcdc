// Pictures standing in the typing area as placeholders.
#include "cli/session/pictures.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/agent/tools/pictures.hpp"
#include "cli/agent/turn/measures.hpp"
#include "cli/tui/outside/outside.hpp"
#include "cli/session/paste.hpp"
#include "cli/session/typing.hpp"

namespace tovrin::tui::rozadu {
namespace {

constexpr std::string_view kNoPicturesLeftWords = "the input holds all the pictures it can";

bool picture_path_ends_right(std::string_view path) {
  std::string lowered(path);
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (std::string_view end : {".png", ".jpg", ".jpeg", ".webp", ".gif"})
    if (lowered.ends_with(end)) return true;
  return false;
}

}  // namespace

void typing_add_picture(SessionState& state, tools::Picture picture) {
  const std::optional<std::uint32_t> number = paste_table_add(state, AttachedPicture{std::move(picture)});
  if (!number) {
    session_notice_trouble(state, std::string(kNoPicturesLeftWords));
    return;
  }
  typing_insert(state, paste_placeholder_text(*number));
}

void clipboard_picture_paste(SessionState& state) {
  if (!state.clipboard_picture) {
    session_notice(state, "Ctrl+V reads a picture from the clipboard on macOS; here, @FILE attaches one");
    return;
  }
  Result<std::optional<std::string>> read = state.clipboard_picture();
  const auto trouble = [&](std::string words) {
    session_notice_trouble(state, std::move(words));
    state.notice_sticky = true;
  };
  if (!read) return trouble("the clipboard couldn't be read: " + outside_line(read.error().text()));
  if (!*read) {
    session_notice(state, "the clipboard holds no picture: copy one first (Cmd+Ctrl+Shift+4 copies a part of the screen)");
    return;
  }
  if ((*read)->size() > tui::kClipboardPictureCap)
    return trouble("the clipboard's picture is more than the 40 MB tovrin reads as a picture");
  std::variant<tools::Picture, std::string> picture = tools::picture_prepare(**read, "the clipboard");
  if (std::string* why = std::get_if<std::string>(&picture)) return trouble(std::move(*why));
  typing_add_picture(state, std::move(std::get<tools::Picture>(picture)));
}

bool attach_file_at(SessionState& state, std::string_view word) {
  if (!word.starts_with("@") || word.size() < 5) return false;
  const std::string_view path = word.substr(1);
  if (!picture_path_ends_right(path)) return false;
  if (state.project_folder.empty()) return false;
  // With no placeholder number left the picture couldn't go in: the word is
  // left as it stands rather than taken out for nothing, and the file unread.
  if (state.next_paste_number >= kPastePlaceholdersMax) {
    session_notice_trouble(state, std::string(kNoPicturesLeftWords));
    return false;
  }
  std::variant<tools::Picture, std::string> read =
      tools::picture_read_limit(std::filesystem::path(state.project_folder) / std::string(path), path);
  if (std::string* why = std::get_if<std::string>(&read)) {
    session_notice_trouble(state, std::move(*why));
    return false;
  }
  // The word being completed goes: from just after the last blank before the
  // cursor up to the cursor.
  const std::size_t cursor = typing_cursor_at(state);
  std::size_t start = cursor;
  while (start > 0) {
    std::size_t back = start - 1;
    while (back > 0 && (static_cast<unsigned char>(state.typing_text[back]) & 0xC0) == 0x80) --back;
    std::size_t pos = back;
    if (is_white_space(decode_utf8_at(state.typing_text, pos))) break;
    start = back;
  }
  state.typing_text.erase(start, cursor - start);
  typing_cursor_set(state, start);
  typing_add_picture(state, std::move(std::get<tools::Picture>(read)));
  const std::size_t at = typing_cursor_at(state);
  if (at < state.typing_text.size() && state.typing_text[at] == ' ') return true;
  typing_insert(state, " ");
  return true;
}

std::string picture_chip(const tools::Picture& picture, std::size_t number) {
  return fmt::format("[picture {} \u00b7 {}\u00d7{}]", number, picture.width, picture.height);
}

std::vector<tools::Picture> typing_pictures_in(const SessionState& state, std::string_view text) {
  std::vector<tools::Picture> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const bool lead = static_cast<unsigned char>(text[pos]) == 0xF4;
    const char32_t c = decode_utf8_at(text, pos);
    if (!lead) continue;
    const std::optional<std::uint32_t> n = paste_placeholder_number(c);
    if (!n) continue;
    const auto entry = state.paste_table.find(*n);
    if (entry == state.paste_table.end()) continue;
    if (const auto* p = std::get_if<AttachedPicture>(&entry->second)) out.push_back(p->picture);
  }
  return out;
}

std::optional<std::string> picture_refusal_words(TurnStage turn_state, std::uint8_t picture_support) {
  if (picture_support == 2) return std::string(tools::kTextOnlyReason);
  if (picture_support >= 3) return std::string(tools::kPublicNetworkReason);
  if (turn_state == TurnStage::Running)
    return std::string(kPictureWaitsWords);
  return std::nullopt;
}

bool pictures_refused_keep_text(SessionState& state, const std::string& typed) {
  std::optional<std::string> refused = picture_refusal_words(state.turn_state, state.picture_support);
  if (!refused) return false;
  state.typing_text = typed;
  state.typing_cursor.reset();
  session_notice_trouble(state, std::move(*refused));
  state.notice_sticky = true;
  return true;
}

SessionCommand message_with_attachments(SessionCommand sent, std::vector<tools::Picture> pictures) {
  if (pictures.empty() || sent.tag != CommandTag::Message) return sent;
  SessionCommand attach = SessionCommand::of(CommandTag::Attach);
  attach.pictures = std::move(pictures);
  SessionCommand batch = SessionCommand::of(CommandTag::Batch);
  batch.batch.push_back(std::move(attach));
  batch.batch.push_back(std::move(sent));
  return batch;
}

std::optional<StyledSpan> picture_note(const SessionState& state, std::size_t limit) {
  std::size_t count = 0;
  std::uint64_t tokens = 0;
  const std::string& t = state.typing_text;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (static_cast<unsigned char>(t[i]) != 0xF4) continue;
    std::size_t pos = i;
    const std::optional<std::uint32_t> n = paste_placeholder_number(decode_utf8_at(t, pos));
    if (!n) continue;
    const auto entry = state.paste_table.find(*n);
    if (entry == state.paste_table.end()) continue;
    if (const auto* p = std::get_if<AttachedPicture>(&entry->second)) {
      ++count;
      tokens += tools::picture_token_estimate(p->picture);
    }
  }
  if (count == 0) return std::nullopt;
  if (state.picture_support == 2)
    return StyledSpan{join_while_fits({std::string(tools::kTextOnlyReason), ", so nothing is sent"}, limit),
                      ColourKind::TextBold};
  if (state.picture_support >= 3)
    return StyledSpan{join_while_fits({std::string(tools::kPublicNetworkReason), ", so nothing is sent"}, limit),
                      ColourKind::TextBold};
  if (session_working(state))
    return StyledSpan{std::string(kPictureWaitsWords), ColourKind::TextBold};
  const bool one = count == 1;
  const bool unscrubbed = state.picture_support == 1;
  const std::string verb = unscrubbed ? (one ? "goes unscrubbed" : "go unscrubbed")
                                      : (one ? "goes as it is" : "go as they are");
  const std::string first =
      one ? fmt::format("the picture {}, about {} tokens", verb, agent::format_thousands(tokens))
          : fmt::format("{} pictures {}, about {} tokens", count, verb, agent::format_thousands(tokens));
  const std::string second =
      unscrubbed && state.model_flag ? ": the first in a task asks first" : ", Backspace takes it out";
  return StyledSpan{join_while_fits({first, second}, limit), ColourKind::Muted};
}

}  // namespace tovrin::tui::rozadu
