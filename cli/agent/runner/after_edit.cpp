// The stage after an edit: the language servers' check, its record and notes,
// and the quick checks.
#include "cli/agent/runner/after_edit.hpp"

#include "cli/agent/lsp/quick.hpp"

namespace tovrin::agent::runner {

Task<std::string> checks_after_edit(CallRun& run, const tools::ToolReply& reply) {
  // A call that failed after changing files (a patch whose later file didn't apply)
  // is checked for the files it did change.
  if (reply.changes.empty() || reply.text.find("no longer parses") != std::string::npos) co_return "";
  std::vector<lsp::ChangedFile> files;
  for (const tools::FileChange& c : reply.changes)
    files.push_back(lsp::ChangedFile{c.path.starts_with("./") ? c.path.substr(2) : c.path, c.before, c.lines_changed});
  std::string words;
  std::vector<std::string> answered;
  if (run.tools.language_servers) {
    const auto start = std::chrono::steady_clock::now();
    lsp::LanguageServerReport report =
        co_await lsp::language_server_run(*run.tools.language_servers, run.tools.commands, files, run.stop);
    if (!report.answered.empty() || !report.notes.empty())
      turn_record(run.state, "language_servers",
                  json::Json{{"step", run.step},
                             {"seconds", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()},
                             {"answered", report.answered},
                             {"errors", report.text.has_value()}});
    for (const std::string& note : report.notes) turn_emit(run.state, turn_note_info(note));
    words = report.text.value_or("");
    answered = std::move(report.answered);
  }
  words += co_await lsp::quick_checks_after_edit(run.tools.commands, files, answered, run.stop);
  co_return words;
}

}  // namespace tovrin::agent::runner
