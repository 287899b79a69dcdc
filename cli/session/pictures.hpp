// Pictures in the typing area: a picture file of the project named with "@"
// (or one read from the clipboard) stands in the text as one placeholder,
// shown as a chip with its size; when the message goes, each becomes a
// numbered label in the model's text and the picture itself goes with it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/session/state.hpp"

namespace tovrin::tui::rozadu {

/// Puts a picture placeholder at the cursor. With no placeholder numbers left
/// the picture is dropped and the notice says so.
void typing_add_picture(SessionState& state, tools::Picture picture);
/// Ctrl+V: the clipboard's picture, read with the session's reader, goes in
/// as a placeholder, checked and sized as the read tool does; without a
/// reader, with no picture there, or with one that can't be used, the notice
/// says so (a failure stays). Runs the reader's programs (5 s each at most).
void clipboard_picture_paste(SessionState& state);
/// A completion word "@PATH" naming a picture file (.png, .jpg, .jpeg, .webp,
/// .gif) of the project: the file is read and stands in place of the word
/// being completed, followed by a space. False leaves the word to the caller
/// as text; a file that can't be read, or is too large, also says why in the
/// notice, and so does a typing area with no placeholder number left (the
/// file is then not read). Reads the file (at most 40 MB).
bool attach_file_at(SessionState& state, std::string_view word);
/// "[picture 2 · 1280×800]".
std::string picture_chip(const tools::Picture& picture, std::size_t number);
/// The pictures whose placeholders stand in `text`, in the order they stand.
std::vector<tools::Picture> typing_pictures_in(const SessionState& state, std::string_view text);
/// Why a picture waits while a turn works: the refusal, the typing row's words
/// and the worker's answer to an attach alike.
inline constexpr std::string_view kPictureWaitsWords =
    "a picture goes with a message once tovrin code waits for you: it stays in what you're typing";
/// Why a picture can't go with a message now (a model that reads text only,
/// the public network, a turn that works), or nothing.
std::optional<std::string> picture_refusal_words(TurnStage turn_state, std::uint8_t picture_support);
/// Enter with pictures that can't go now: the text (pictures and all) back in
/// the typing area and the reason in the notice, which stays; true then.
bool pictures_refused_keep_text(SessionState& state, const std::string& typed);
/// A message sent at once takes the typing area's attachments (its pictures)
/// with it: they go first, then the message, as one batch. Any other command
/// leaves them behind.
SessionCommand message_with_attachments(SessionCommand sent, std::vector<tools::Picture> pictures);
/// The note about the typing area's pictures: what happens to them and what
/// they cost, cut to `limit` columns; nothing without pictures.
std::optional<StyledSpan> picture_note(const SessionState& state, std::size_t limit);

}  // namespace tovrin::tui::rozadu
