// An editor's prompt as the person's message: its words, the files it links
// to as mentions of project files, and notes on what was left out.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <optional>

#include "base/json.hpp"

namespace tovrin::app::code {

struct FileMention {
  std::string text;  // "@src/a.rs#10-20", or "`My Notes/a.md`, lines 3 to 4"
};
struct FileLeftOut {
  std::string note;  // why it wasn't attached
};
struct NotAFileLink {};

/// One linked address: a mention of a project file, a note saying why it was
/// left out, or not a file link at all. Touches the disk only to make the two
/// paths canonical; the file is never read.
std::variant<FileMention, FileLeftOut, NotAFileLink> prompt_attach_mentioned_files(
    std::string_view address, const std::filesystem::path& folder);

/// One content block of an editor's prompt, as far as it is read: its kind by
/// "type", a text block's text, a link's "name" and "uri", an embedded
/// resource's "uri" and whether its contents are binary ("blob").
struct PromptBlock {
  enum class Kind { text, image, audio, resource_link, resource } kind = Kind::text;
  std::string text;
  std::string name;
  std::string uri;
  bool blob = false;
};
/// The block of one element of a prompt; nothing for an element that is not
/// an object, of another type, or a "resource" without an object. Pure.
std::optional<PromptBlock> prompt_block_read(const json::Json& block);

/// The person's message of a prompt's content blocks and the notes on what was left out.
struct EditorPrompt {
  std::string text;
  std::vector<std::string> notes;
};
EditorPrompt editor_prompt_text(const json::Json& blocks, const std::filesystem::path& folder);

}  // namespace tovrin::app::code
