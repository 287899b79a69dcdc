// Small callbacks the command bodies hand to the routines they run: asking the
// person yes or no, printing a line, and reading a text file quietly.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tovrin::app::groups {

/// The question after seven spaces on standard error, one line read from
/// standard input: yes for "y" or "yes" in any case with white space around it,
/// no for anything else (an empty line, the end of input); nothing, without
/// asking, when standard input isn't a terminal or the read fails.
std::optional<bool> ask_yes_no(std::string_view question);
/// The same on the given streams, `terminal` saying whether `in` is one.
std::optional<bool> ask_yes_no_on(std::string_view question, std::FILE* in, std::FILE* err, bool terminal);
/// The text and a line feed on standard output.
void print_line(std::string_view text);
/// The whole file as UTF-8 text; nothing when it can't be read or isn't
/// UTF-8 (the error is dropped). Blocking.
std::optional<std::string> read_text_file_quiet(const std::filesystem::path& path);

}  // namespace tovrin::app::groups
