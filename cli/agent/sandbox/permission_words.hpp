// The words of a saved permission rule that refuses a call or asks about it,
// the same wherever a rule speaks: the gate, the site proxy, a helper's calls.
#pragma once

#include <string>
#include <string_view>

namespace tovrin::agent {

/// What a refusal by a deny rule says: "a permission refuses it: deny {rule}".
std::string permission_refusal_words(std::string_view rule);
/// What a card asked by an ask rule says: "Your permission asks every time: ask {rule}.".
std::string permission_ask_words(std::string_view rule);
/// Why a read that an ask rule covers waits for the person (the question's reason).
inline constexpr std::string_view kPermissionAsksRead = "your permission asks before it's read";

}  // namespace tovrin::agent
