// The account's ledger entries as the central server lists them, a page at a
// time, newest first; and the JSON form the program prints of one entry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace tovrin::app::central {

/// One ledger entry, the account's side of one operation. Amounts in millionths.
struct EntryView {
  std::uint64_t index = 0;
  std::uint64_t time_ms = 0;
  std::string kind;
  std::int64_t change = 0;
  std::int64_t ripening = 0;
  bool paid = false;
  std::optional<std::uint64_t> max, charged, fee, until_ms, ring;
  std::optional<std::string> device, hold;
  bool operator==(const EntryView&) const = default;
};

/// One page: its entries, newest first, and whether older ones exist.
struct EntriesView {
  std::vector<EntryView> entries;
  bool more = false;
};

/// Reads one entry: keys matched exactly, unknown keys skipped, the six required
/// keys named when missing, optional keys absent or null alike, numbers strict;
/// errors name the entry's place in its page as `path` ("entries[3]"). Pure.
Result<EntryView> entry_view_read(const json::Json& value, const std::string& path = {});
/// Reads one page from the bytes of an answer: one whole JSON document, white
/// space only around it; one bad entry fails the page. Pure.
Result<EntriesView> entries_view_read(std::string_view body);
/// The entry as printed: the six required keys always, the optional ones only
/// when present (never null). Pure.
json::Json entry_view_to_json(const EntryView& entry);

}  // namespace tovrin::app::central
