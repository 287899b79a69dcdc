// The editor's connection on two kept descriptors, one JSON-RPC message per
// line. A line longer than the limit is skipped up to its end and handed on as
// an unreadable message, so the editor gets the standard's error and the
// connection goes on.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "base/jsonrpc/peer.hpp"
#include "base/runtime.hpp"

namespace tovrin::app::code {

/// The largest message the editor may send (16 MiB).
inline constexpr std::size_t kEditorMessageLimit = 16u * 1024 * 1024;

/// How the editor's side ended: still open, closed, or broken (with why).
struct EditorLinkEnd {
  int state = 0;  // 0 open, 1 closed by the editor, 2 broken
  std::string error;
};

/// A link over `in` and `out`, which it owns and closes. `ended` is set once
/// receiving has come to the end of the input or failed, or sending failed.
/// Nothing is read before `ready` holds true, so the handlers of what the
/// editor sends first can already answer it. Once `stop` is requested nothing
/// more is read: the input counts as closed.
std::unique_ptr<jsonrpc::Link> editor_fd_link(const Executor& ex, int in, int out, Watch<EditorLinkEnd> ended,
                                              Watch<bool> ready, std::size_t limit = kEditorMessageLimit,
                                              StopSignal stop = StopSignal());

}  // namespace tovrin::app::code
