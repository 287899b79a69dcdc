// QR codes for links, drawn with half-block characters for a terminal.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tovrin::app {

/// The lines of a QR code (level L, smallest version, quiet zone of 4) for the
/// link's bytes, two module rows per line; painted dark blue on almost white
/// unless `plain`. Nothing when the link is too long for version 40. An empty
/// link gives a version 1 code. An error only when libqrencode made no symbol
/// for another reason (it can't be loaded, memory ran out). Pure apart from
/// reading COLORTERM and loading the library once.
Result<std::optional<std::vector<std::string>>> qr_lines(std::string_view link, bool plain);

/// What libqrencode's failure `errno_value` means: nothing when the text is
/// too long for any version (its ERANGE), else the error to tell. Pure.
std::optional<Error> qr_symbol_failure(int errno_value);

}  // namespace tovrin::app
