// QR codes for links, drawn with half-block characters for a terminal.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin::app {

/// The lines of a QR code (level L, smallest version, quiet zone of 4) for the
/// link's bytes, two module rows per line; painted dark blue on almost white
/// unless `plain`. Nothing when the link is too long for version 40. An empty
/// link gives a version 1 code. Pure apart from reading COLORTERM.
std::optional<std::vector<std::string>> qr_lines(std::string_view link, bool plain);

}  // namespace tovrin::app
