// The one note for a word that moved: an old command, option or slash word
// still works, and says what replaced it.
#pragma once

#include <string>
#include <string_view>

namespace tovrin {

/// "now {new}: {old} works until the next version".
std::string moved_word_note(std::string_view old_text, std::string_view new_text);

}  // namespace tovrin
