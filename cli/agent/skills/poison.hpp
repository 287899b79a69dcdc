// The poisoning check of a skill's text: what would let a skill work against
// the person before it becomes one, or a change to one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovrin::agent {

/// The first finding, as one sentence, in the order: invisible characters, a
/// chat-template marker, a download that runs, certificate checks turned off,
/// curl -k, a command tovrin code never runs, git's checks skipped; none when
/// the text is clean. Pure; never fails.
std::optional<std::string> skill_poison_check(std::string_view text);

}  // namespace tovrin::agent
