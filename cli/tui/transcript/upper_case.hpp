// A letter's full capital, which may be more than one character.
#pragma once

#include <string>

namespace tovrin::tui {

/// The full upper-case form of one character as UTF-8: "SS" for "ß", "FI" for
/// "ﬁ", "É" for "é"; a character without a capital is itself. Pure.
std::string upper_case_full(char32_t c);

}  // namespace tovrin::tui
