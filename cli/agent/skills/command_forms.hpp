// Comparable forms of the commands skills are drafted from: without output
// filters, with file names as "FILE", a key blind to option order; the
// alignment that finds the same run of commands in two tasks; and two small
// texts the drafts write.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovrin::agent {

/// Whether a word names a file: with the ' and " at its ends taken off, it is
/// not empty, doesn't begin with "-", holds no "://", and holds "/", or its last
/// "." (not its first character) is followed by one of the 54 known extensions
/// (compared without case).
bool looks_like_file_name(std::string_view word);

/// The command without the output filters after " | " (rg, wc, cat, sed, cut,
/// awk, head, tail, grep, less, more, sort, uniq, egrep), white space collapsed;
/// with any other stage, the whole command trimmed.
std::string command_without_output_filters(std::string_view command);

/// A word as "FILE" when it names a file, "-o=FILE" for an option given one.
std::string word_file_form(std::string_view word);
/// The command with each word in its file form, joined by single spaces.
std::string command_file_form(std::string_view command);
/// The plain words in order, then the options sorted, joined by single spaces.
std::string command_key(std::string_view command);

/// "a", "a and b", "a, b and c", "a, b and c and {n} more".
std::string list_in_words(const std::vector<std::string>& names);

/// The lines a change removes ("- {line}") and then adds ("+ {line}"), the
/// lines both texts share at their start and end passed over.
std::vector<std::string> lines_changed(std::string_view old_text, std::string_view new_text);

/// The commands two runs share in order, as the best alignment of their
/// entries finds them (equal commands count more than equal shapes): the
/// commands as run and the commands to show (as run where both runs ran the
/// same, else the new run's shape). None when at most one command matches.
std::optional<std::pair<std::vector<std::string>, std::vector<std::string>>> repeated_commands(
    const std::vector<std::string>& earlier_run, const std::vector<std::string>& earlier_shape,
    const std::vector<std::string>& new_run, const std::vector<std::string>& new_shape);

}  // namespace tovrin::agent
