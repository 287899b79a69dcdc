// The small texts the printer of a run without a screen is made of: places,
// computer kinds, amounts, counts and the end-of-run summary line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/agent/turn/event.hpp"

namespace tovrin::app {

/// "birch" "a Mac", "pine" "an NVIDIA computer", "oak" "another computer",
/// any other word "a computer".
std::string_view computer_kind_words(std::string_view kind);

/// The provider's id of a "provider NAME" key (NAME trimmed, not empty, no
/// blank), else nothing.
std::optional<std::string> place_label_provider(std::string_view key);
/// Whether the key is one of the person's own places, which cost no credits:
/// exactly "this computer", "your server" or "provider"; "your server NAME"
/// with NAME not blank; "provider NAME" with NAME trimmed, not empty and
/// without an ASCII space.
bool place_label_is_valid(std::string_view key);
/// The place's label: "public network", "private group NAME", "your server ·
/// NAME", a provider's display name, or the key itself.
std::string place_label_words(std::string_view key);

/// Millionths of a dollar as "$0", "$0.0012" (four decimals, trailing zeros
/// cut) below a dollar, "$1.50" (two decimals) from a dollar up.
std::string dollars_from_micro(std::uint64_t micro_usd);
/// "1 {singular}" for 1, else "{count} {plural}".
std::string count_with_noun(std::uint64_t count, std::string_view singular, std::string_view plural);
/// "no files changed", "1 file changed", "{n} files changed".
std::string files_changed_words(std::uint64_t count);
/// "the first time" for 0 or 1, else "the same way {n} times in a row".
std::string same_way_words(std::uint32_t count);
/// "{outcome} · {n step(s)} · {cost} · {files changed words}".
std::string task_summary_line(std::string_view outcome_words, std::uint32_t steps, std::string_view cost,
                              std::uint64_t files);
/// The code, or "none" when there is none.
std::string exit_code_text(std::optional<std::int32_t> code);
/// "{path} changed: {runs}".
std::string run_file_change_text(const agent::RunFile& file);
/// What a list of the project's own files that wait for trust holds: the rules
/// files by path, then counts of imports, skills, helper kinds and checks, its
/// hooks, its MCP servers and scripts; joined "a, b and c"; empty for none.
std::string trust_pins_summary(const std::vector<agent::TrustItem>& items);

}  // namespace tovrin::app
