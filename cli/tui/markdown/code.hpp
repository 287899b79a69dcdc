// Code in the terminal: one line at a time coloured by a small lexer that needs
// no grammar (comments, strings, numbers, keywords, tag names), and a text cut
// into prose and fenced code segments.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/tui/draw/text.hpp"

namespace tovrin::tui {

/// One line of code (without its line feed) coloured for the language word
/// (any case): kind 0 plain, 1 keywords and tag names, 4 strings and numbers,
/// 13 comments. Keeps no state between lines; never fails; an empty line gives
/// no spans. Pure.
SpanLine code_block_lines(std::string_view line, std::string_view language);

/// Appends a text in a kind, joined to the last span when that has the same kind.
void code_push_span(SpanLine& spans, std::string_view text, ColourKind kind);

/// A line read as a code fence: the run's length (3 or more), its character
/// ("`" or "~") and the rest of the line trimmed.
struct FenceLine {
  std::size_t count = 0;
  char fence_char = '`';
  std::string info;
};
/// The line as a fence, or nothing.
std::optional<FenceLine> fence_line(std::string_view line);

/// A piece of a text: prose, or a fenced code block.
struct TextSegment {
  bool code = false;
  std::string prose;               // prose: the lines joined, line feeds trimmed from both ends
  std::string language;            // code: the first word of the fence's info
  std::vector<std::string> lines;  // code: its lines, without line feeds
  bool closed = false;             // code: a closing fence was found
  bool operator==(const TextSegment&) const = default;
};

/// The text cut into prose and fenced code segments, in order, by a line-based
/// reading of fences. Blank prose makes no segment. Pure.
std::vector<TextSegment> text_code_segments(std::string_view text);

/// One fenced code block of a conversation.
struct CodeBlockRef {
  std::size_t message = 0;  // the message's position, from 0
  std::size_t block = 0;    // the block's position in that message, from 0
  std::string language;
  std::vector<std::string> lines;
  bool closed = false;
  bool operator==(const CodeBlockRef&) const = default;
};

/// Every fenced code block of the messages' texts, in order. Pure.
std::vector<CodeBlockRef> conversation_code_blocks(const std::vector<std::string>& message_texts);

}  // namespace tovrin::tui
