// tovrin code as an agent an editor drives over the editor protocol (version
// 1) on the kept standard input and output: the announcement, the sessions
// (one task each, fed one prompt at a time), their updates and the cards
// asked as permission requests.
#pragma once

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "cli/app/code/start.hpp"

namespace tovrin::app::code {

/// Serves the editor on `in` and `out` (both owned and closed here) until it
/// closes its side or the connection breaks; then every open session is
/// stopped and waited for, at most 15 seconds each. The error is the
/// connection's when it broke.
Task<Status> editor_serve(const CodeStart& start, int in, int out);

}  // namespace tovrin::app::code
