// Whether a command line only reads: a fixed table of reading programs and the options
// that would make them write, run something else or change state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tovrin::agent {

/// The words of a segment as written: cut at ASCII blanks, no empty words.
std::vector<std::string_view> split_blank(std::string_view segment);

/// True when every segment runs a program of the reading table without a writing option.
/// An empty list passes.
bool commands_read_only(const std::vector<std::string>& segments);

bool has_short_option(const std::vector<std::string_view>& words, char letter);
/// Whether a word of bundled short options ("-us") holds `letter` as an option
/// of its own: its letters are read up to the first of `valued`, an option whose
/// value is the rest of the word ("-ds" is -d with the value s).
bool short_cluster_holds(std::string_view word, char letter, std::string_view valued);
/// Whether `word` names the long `option` ("--output"), with or without "=VALUE":
/// the whole name or a beginning of it of at least three characters, as GNU's
/// option reader takes an unambiguous beginning ("--outp=f" is --output=f).
bool long_option_named(std::string_view word, std::string_view option);
/// Whether some word names the long `option` (`long_option_named`).
bool has_long_option(const std::vector<std::string_view>& words, std::string_view option);
bool find_has_action(const std::vector<std::string_view>& words);
std::size_t uniq_operand_count(const std::vector<std::string_view>& words);
/// The position after the sed address that begins at `pos`, or `pos` when none does.
std::size_t sed_address_end(std::string_view script, std::size_t pos);

}  // namespace tovrin::agent
