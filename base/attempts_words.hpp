// Words of the two attempts at one message that the agent, the screens and the
// session all say.
#pragma once

#include <string_view>

namespace tovrin {

/// When nothing of two attempts waits: keeping one, the list and the screen.
inline constexpr std::string_view kNoTwoAttemptsWaiting = "no two attempts wait for your choice";

}  // namespace tovrin
