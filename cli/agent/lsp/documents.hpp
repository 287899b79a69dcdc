// The documents open at one server, kept in step with the files (full texts),
// and the wait until its diagnostics for them are current and settled.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cli/agent/lsp/wire.hpp"
#include "cli/agent/tools/context.hpp"

namespace tovrin::agent::lsp {

/// The largest file a server is sent, whether at a check or when an open
/// document is read again: a larger one is never sent (an open one is closed).
/// The same figure bounds the earlier texts a change keeps for the check.
inline constexpr std::size_t kLspLargestFile = tools::kBeforeTextLimit;

/// At most this many documents stay open at one server; the oldest is closed first.
inline constexpr std::size_t kOpenDocumentLimit = 32;

/// What a sync gives and a wait takes.
struct SentDocument {
  std::filesystem::path path;
  std::uint64_t version = 0;  // the version the server holds now
  std::uint64_t sent_at = 0;  // the publish count before that text was sent
};

/// Sends `text` as the document's content when the server doesn't hold it yet.
Task<SentDocument> lsp_sync_file(LspServer& server, std::filesystem::path path, std::string text);
/// Closes the document (its diagnostics stay).
Task<void> lsp_close_file(LspServer& server, std::filesystem::path path);
/// Reads every other open document again (on the blocking pool): sent when it
/// changed, closed when it can't be read as text any more.
Task<void> lsp_resync_open_files(LspServer& server, std::vector<std::filesystem::path> leave_alone);
/// Waits until every file's path has a current publication and no newer publish
/// came for the server's settle time, the deadline passes, or the server ends;
/// gives a copy of each path's current publication then (none for a path that
/// has none).
Task<std::map<std::filesystem::path, PublishedDiagnostics>> lsp_wait_diagnostics(LspServer& server,
                                                                                std::vector<SentDocument> files,
                                                                                Clock::time_point deadline);

}  // namespace tovrin::agent::lsp
