// The answering computer's streamed body cut into lines, and the prefixes of
// the system's comment lines in it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tovrin::app::proxy {

/// A comment line naming the computer that answers and its species.
inline constexpr std::string_view kRoutedPrefix = ": tovrin-routed ";
/// A comment line with a paid answer's settlement.
inline constexpr std::string_view kSettlementPrefix = ": tovrin-settlement ";

/// Cuts every complete line off the front of `buffer`, in order, each with its
/// line feed and made valid UTF-8; a partial last line stays for later.
std::vector<std::string> take_body_lines(std::string& buffer);

}  // namespace tovrin::app::proxy
