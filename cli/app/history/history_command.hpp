// The history and forget commands: the kept conversations and tasks listed,
// one shown whole as Markdown, and everything kept deleted after a yes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "cli/app/history/history_store.hpp"

namespace tovrin::app {

/// The two lines of one listed item (each with its line end). Pure apart from
/// the local time zone.
std::string history_line_text(const HistoryItem& item, std::uint64_t n);
/// The item as JSON: at_ms, count, first, kind, n, name, place, spent.
json::Json history_item_json(const HistoryItem& item, std::uint64_t n);
/// The list as `history --json` prints it: one object per entry, newest first,
/// "n" counting from 1 whatever each entry's kind. Pure.
json::Json history_list_json(const std::vector<HistoryItem>& items);
/// The item in full as Markdown; the reading error when its file can't be
/// read. Blocking.
Result<std::string> history_entry_markdown(const HistoryItem& item);

/// `tovrin history [N]`: the list, or item N, plain or as JSON, on standard
/// output. Runs its file work on the blocking pool.
Task<Status> history_command_run(std::filesystem::path home, std::optional<std::uint64_t> n, bool json);

/// `tovrin forget [--yes]`: the counts told and "forget" asked for unless
/// `yes`, then everything kept deleted. Runs its work on the blocking pool.
Task<Status> forget_command_run(std::filesystem::path home, bool yes, bool json);

}  // namespace tovrin::app
