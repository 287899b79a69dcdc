// The Unicode character classes the map's reading of names and words uses.
#pragma once

namespace tovrin::agent {

/// An ASCII letter, or a character of Unicode's Alphabetic property (letters,
/// letter numbers and the other alphabetic characters, such as vowel signs).
bool map_char_alphabetic(char32_t c);
/// An ASCII digit, or a character numeric in the Unicode sense.
bool map_char_numeric(char32_t c);
inline bool map_char_alphanumeric(char32_t c) { return map_char_alphabetic(c) || map_char_numeric(c); }
/// "A" to "Z", or a character of the Uppercase property from U+00C0 on.
bool map_char_upper(char32_t c);
/// "a" to "z", or a character of the Lowercase property from U+00AA on.
bool map_char_lower(char32_t c);
/// The simple lower-case form of a character (one character for one).
char32_t map_char_lower_case(char32_t c);

}  // namespace tovrin::agent
