// Keeping the real standard streams for the program's own messages or for the
// editor, so nothing else in the process or its children mixes into them.
#pragma once

#include <utility>

#include "base/error.hpp"

namespace tovrin::app::code {

/// Keeps standard output on a new descriptor (3 or above, closed on exec) and
/// points descriptor 1 at standard error (or /dev/null when that fails); when
/// neither takes its place the copy is closed and the failure given (a
/// /dev/null that can't be opened in the system's words alone).
Result<int> stdout_keep_for_messages();
/// Keeps standard input and output on new descriptors (3 or above, closed on
/// exec); descriptor 0 then reads /dev/null and descriptor 1 goes to standard
/// error. The streams are untouched when keeping them fails.
Result<std::pair<int, int>> acp_take_stdio();

}  // namespace tovrin::app::code
