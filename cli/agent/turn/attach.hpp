// Files that go with the person's message: those named with "@" (a path, with
// "#start-end" for some of its lines) and those added with the context command.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/agent/tools/context.hpp"
#include "cli/agent/turn/state.hpp"

namespace tovrin::agent {

/// A file attached to the person's message.
struct MessageAttachment {
  std::string text;  // "\n\n(Attached by the person: {path}, lines {a} to {b}.)\n" and numbered lines
  std::string note;  // "attached {path}, lines {a} to {b} (about {tokens} tokens)"
  std::filesystem::path path;  // resolved
  std::string content;         // the bytes read
};

/// The attachment of `path_text` (as the person wrote it after "@"), with an
/// optional range "start-end", or the words, beginning "@{path}", that say why
/// nothing was attached (outside the project, not a file, a name that usually
/// holds secrets, unreadable, not text). At most 2,000 lines and 60,000 bytes
/// of lines; a range whose end doesn't read runs 250 lines. Never follows a
/// link out of the project. Reads the file system: call it off the async threads.
std::variant<MessageAttachment, std::string> message_file_attachment(const tools::ToolContext& ctx,
                                                                     std::string_view path_text,
                                                                     std::optional<std::string_view> range);

/// What the @ words of a text attached.
struct MentionAttachments {
  std::string text;                         // the attachments, in the order of their words
  std::vector<std::string> notes;           // one per mention handled, in order
  std::vector<MessageAttachment> attached;  // one per file attached
};

/// Attaches the files a text names with "@" (trailing ",", ".", "!", ")", ":",
/// ";", "?" cut; a name once however often it comes; "file#10-20" for some
/// lines). Picture files are left to the pictures step. Reads the file system.
MentionAttachments shaped_attach_mentions(const tools::ToolContext& ctx, std::string_view text);

/// `shaped_attach_mentions`, remembering each attached file's content as seen
/// by the model. Gives the attachments' text and the notes.
std::pair<std::string, std::vector<std::string>> turn_attach_named_files(tools::ToolContext& ctx,
                                                                         std::string_view text);

/// The files of `added` that go whole with a message of `text`: each unless the
/// text names it with "@" (it goes as a mention, trailing punctuation aside);
/// those that can't be attached are left out. Reads the file system.
std::vector<MessageAttachment> pending_file_attachments(const TurnState& state, std::string_view text);

/// The files the person added to the next message (`state.added`), each
/// attached whole unless the text names it with "@" (it went as a mention);
/// failures are left out. Each attached file is remembered as seen and its note
/// pushed onto `notes`; `added` is emptied. Gives the attachments' text.
std::string turn_note_file_content(TurnState& state, std::string_view text, std::vector<std::string>& notes);

}  // namespace tovrin::agent
