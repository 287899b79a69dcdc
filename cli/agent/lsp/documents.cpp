// didOpen, didChange and didClose with full texts, and the wait for diagnostics.
#include "cli/agent/lsp/documents.hpp"

#include <algorithm>

#include "base/files.hpp"
#include "base/text.hpp"

namespace tovrin::agent::lsp {
namespace fs = std::filesystem;
using json::Json;

namespace {

std::uint64_t lsp_publish_mark(LspServer& server) {
  auto lock = lsp_state_lock(*server.client);
  return server.client->publish_count;
}

}  // namespace

Task<SentDocument> lsp_sync_file(LspServer& server, fs::path path, std::string text) {
  path = path.lexically_normal();
  const std::uint64_t mark = lsp_publish_mark(server);
  if (auto it = server.documents.find(path); it != server.documents.end()) {
    OpenDocument& doc = it->second;
    if (doc.text == text) co_return SentDocument{path, doc.version, doc.sent_at};
    ++doc.version;
    doc.sent_at = mark;
    Json params{{"textDocument", {{"uri", doc.uri}, {"version", doc.version}}},
                {"contentChanges", Json::array({Json{{"text", to_valid_utf8(text)}}})}};
    doc.text = std::move(text);
    std::string method = "textDocument/didChange";  // named first: g++ 12 mishandles temporaries in an awaited call
    co_await lsp_notify(server, std::move(method), std::move(params));
    co_return SentDocument{path, doc.version, mark};
  }
  OpenDocument doc;
  doc.uri = lsp_file_uri(path).value_or("");
  doc.sent_at = mark;
  const std::string id = language_id_for_path(server.spec, path).value_or("plaintext");
  Json params{{"textDocument", {{"uri", doc.uri}, {"languageId", id}, {"version", 1}, {"text", to_valid_utf8(text)}}}};
  doc.text = std::move(text);
  server.documents.emplace(path, std::move(doc));
  server.open_order.push_back(path);
  std::string method = "textDocument/didOpen";  // named first: g++ 12 mishandles temporaries in an awaited call
  co_await lsp_notify(server, std::move(method), std::move(params));
  while (server.open_order.size() > kOpenDocumentLimit) co_await lsp_close_file(server, server.open_order.front());
  co_return SentDocument{path, 1, mark};
}

Task<void> lsp_close_file(LspServer& server, fs::path path) {
  path = path.lexically_normal();
  std::erase(server.open_order, path);
  auto it = server.documents.find(path);
  if (it == server.documents.end()) co_return;
  Json params{{"textDocument", {{"uri", it->second.uri}}}};
  server.documents.erase(it);
  std::string method = "textDocument/didClose";  // named first: g++ 12 mishandles temporaries in an awaited call
  co_await lsp_notify(server, std::move(method), std::move(params));
}

Task<void> lsp_resync_open_files(LspServer& server, std::vector<fs::path> leave_alone) {
  std::vector<fs::path> others;
  for (const auto& [path, doc] : server.documents)
    if (std::none_of(leave_alone.begin(), leave_alone.end(), [&](const fs::path& p) { return files::same_path_parts(p.lexically_normal(), path); }))
      others.push_back(path);
  if (others.empty()) co_return;
  auto read_all = [&others] {
    std::vector<std::optional<std::string>> texts;
    for (const fs::path& p : others) {
      // A document that has grown past the largest sent reads as unreadable, and is closed.
      Result<std::string> text = files::read_file(p, kLspLargestFile);
      texts.push_back(text && is_valid_utf8(*text) ? std::optional<std::string>(std::move(*text)) : std::nullopt);
    }
    return texts;
  };
  std::vector<std::optional<std::string>> texts = co_await run_blocking(read_all);
  for (std::size_t i = 0; i < others.size(); ++i) {
    if (!texts[i]) co_await lsp_close_file(server, others[i]);
    else (void)co_await lsp_sync_file(server, others[i], std::move(*texts[i]));
  }
}

Task<std::map<fs::path, PublishedDiagnostics>> lsp_wait_diagnostics(LspServer& server, std::vector<SentDocument> files,
                                                                   Clock::time_point deadline) {
  std::map<fs::path, PublishedDiagnostics> out;
  if (files.empty()) co_return out;
  LspClient& client = *server.client;
  for (;;) {
    // The signal's value is taken before the table is read, so a publish that
    // lands in between still wakes the sleep below.
    const std::uint64_t seen = client.wake.version();
    bool ended = false;
    {
      auto lock = lsp_state_lock(client);
      for (const SentDocument& f : files) {
        auto it = client.diagnostics.find(f.path);
        if (it == client.diagnostics.end()) continue;
        const PublishedDiagnostics& p = it->second;
        const bool current =
            p.version ? std::uint64_t(std::max<std::int64_t>(*p.version, 0)) >= f.version : p.count > f.sent_at;
        if (!current) continue;
        // The same path sent twice keeps the newer of its copies.
        if (auto held = out.find(f.path); held != out.end() && held->second.count >= p.count) continue;
        out.insert_or_assign(f.path, p);
      }
      ended = client.ended.has_value();
    }
    if (ended) co_return out;
    const Clock::time_point now = Clock::now();
    // Every sent path answered: the newest answer must then stand for the settle time.
    bool all_there = true;
    Clock::time_point newest{};
    for (const SentDocument& f : files) {
      auto it = out.find(f.path);
      if (it == out.end()) {
        all_there = false;
        break;
      }
      newest = std::max(newest, it->second.received_at);
    }
    const Clock::time_point until = all_there ? std::min(newest + server.spec.settle, deadline) : deadline;
    if (now >= until) co_return out;
    (void)co_await with_timeout(client.wake.changed(seen), until - now);
  }
}

}  // namespace tovrin::agent::lsp
