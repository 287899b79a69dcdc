// The waits of a shell that feeds a plain-lines session of tovrin code and
// reads what it says from a file: each waits on the line it expects, for as
// long as the machine takes, up to one long limit for the whole feed.
#pragma once

#include <string>

namespace tovrin::testing {

/// Shell functions for a feed whose session writes its lines to `out` (a shell
/// word: a quoted path or "$T/out"):
///   seen REGEX           until a line matches REGEX;
///   once_idle LINE REGEX types LINE until a line matches REGEX. A command typed
///                        while the turn is still ending is refused (the session
///                        says it waits for the turn to end, or to type it after
///                        this turn): LINE is typed again once each refusal shows.
/// Both give up, saying so on standard error and failing, only once `seconds`
/// have passed since the functions were defined.
inline std::string line_feed_waits(const std::string& out, int seconds = 300) {
  return "feed_until=$((SECONDS + " + std::to_string(seconds) + "))\n"
         "feed_late() { [ $SECONDS -ge $feed_until ] && { echo \"never seen: $1\" >&2; return 0; }; return 1; }\n"
         "seen() { until grep -qsE -- \"$1\" " + out + "; do feed_late \"$1\" && return 1; sleep 0.05; done; }\n"
         "feed_refusals() { cat " + out + " 2>/dev/null | grep -cE 'waits? for this turn to end|after this turn: esc stops it'; }\n"
         "once_idle() { while :; do k=$(feed_refusals); echo \"$1\"; "
         "until grep -qsE -- \"$2\" " + out + " || [ \"$(feed_refusals)\" -gt \"$k\" ]; do "
         "feed_late \"$2\" && return 1; sleep 0.05; done; grep -qsE -- \"$2\" " + out + " && return 0; sleep 0.1; done; }\n";
}

}  // namespace tovrin::testing
