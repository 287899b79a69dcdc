// The Unicode properties that task titles, names and the edit matching's word
// bounds test (Alphabetic, Numeric, Uppercase, Lowercase) and the full
// lower-case mapping, from utf8proc's categories and mappings with the small
// tables they leave out.
#pragma once

#include <string>
#include <string_view>

namespace tovrin {

/// The Alphabetic property: letters, letter numbers and Other_Alphabetic.
bool unicode_alphabetic(char32_t c);
/// A number by its general category: Nd, Nl or No.
bool unicode_numeric(char32_t c);
/// The Uppercase property: Lu and Other_Uppercase.
bool unicode_uppercase(char32_t c);
/// The Lowercase property: Ll and Other_Lowercase.
bool unicode_lowercase(char32_t c);
/// One character's full lower-case mapping, appended to `out` (U+0130 maps to
/// two characters; every other to one).
void unicode_lower_append(std::string& out, char32_t c);
/// The text lower-cased by the full mapping, with its one condition that holds
/// in every language: a capital sigma ending a word becomes the final ς;
/// invalid UTF-8 reads as U+FFFD.
std::string unicode_lower(std::string_view text);

}  // namespace tovrin
