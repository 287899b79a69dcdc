// The project preview: which of the project's files the window may show, how
// each is answered (with the small page script that reports to the window),
// and the versions of the task's web files kept while the window is open.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/http_server.hpp"

namespace tovrin::tui::watch {

/// The extension of a path's last part, ASCII lower-cased: the text after its
/// last "."; empty when it has no dot or its only dot leads (".html").
std::string preview_extension(std::string_view path);

/// The content type of a lower-case extension, or nothing.
std::optional<std::string_view> web_content_type(std::string_view extension);
/// True when the project-relative path (with "/") is a file that decides what
/// runs (agent setup, editor settings, hooks, CI workflows …).
bool protected_kind(std::string_view relative);

/// A path's refusal words.
struct PreviewRefusal {
  std::string words;
};

/// The rules on the request path alone (after "index.html" was appended to a
/// folder's path): the relative path, or the refusal.
std::variant<std::string, PreviewRefusal> preview_check_path(std::string_view path);
/// The same rules and the file system's answer: the file's canonical path.
/// Blocking.
std::variant<std::filesystem::path, PreviewRefusal> preview_resolve(const std::filesystem::path& folder,
                                                                     std::string_view path);

/// One kept version of one file.
struct KeptVersion {
  std::string path;
  std::string hash;
  std::shared_ptr<const std::string> content;
  std::uint64_t n = 0;
  std::uint64_t lines = 0;
  std::uint64_t at = 0;
  std::uint32_t step = 0;
};

/// The versions kept while the window is open, oldest first, under their lock.
struct KeptVersions {
  std::mutex mutex;
  std::deque<KeptVersion> versions;
  std::uint64_t counter = 0;
  std::uint64_t total = 0;
};

/// Keeps a version unless the newest of that path has the same content; gives
/// the "version" event. Takes the lock itself.
std::optional<nlohmann::json> kept_version_add(KeptVersions& kept, std::string path, std::string content,
                                               std::uint32_t step, std::uint64_t at);

class EventHub;

/// `kept_version_offer`: a file the task wrote, kept as a version when it is
/// a page, a stylesheet or a script the preview serves (at most 20 MiB), and
/// the "version" event published. Blocking (reads the file): call it from the
/// watch's own thread or the blocking pool.
void kept_version_offer(const std::filesystem::path& folder, KeptVersions& kept, EventHub& hub, std::string_view path,
                        std::uint32_t step);

/// Where the preview's page script goes: right after the page's head tag (else
/// its html tag, else the very start), the tags found regardless of ASCII case.
std::size_t preview_script_point(std::string_view page);
/// The page with the preview's page script put at `preview_script_point`.
std::string preview_script_insert(std::string_view page, std::string_view script);

/// What a preview answer needs to know of its window.
struct PreviewPlace {
  std::string preview_key;
  std::uint16_t window_port = 0;
};

/// The bytes as a 200 answer with the name's content type, framed only by the
/// window, the page script added to HTML.
http::ServerResponse preview_answer(const PreviewPlace& place, std::string_view name, std::string bytes);

/// The same answer for a kept version's content, shared rather than copied:
/// the body is slices of it (before and after the page script for HTML).
http::ServerResponse preview_answer_shared(const PreviewPlace& place, std::string_view name,
                                           std::shared_ptr<const std::string> content);

/// A version's number as a path gives it: an unsigned 64-bit decimal number,
/// one leading "+" allowed, leading zeros too; anything else is none.
std::optional<std::uint64_t> preview_version_number(std::string_view text);

/// Reads and answers one resolved file (refusing one larger than 32 MiB). Blocking.
http::ServerResponse preview_send_file(const PreviewPlace& place, const std::filesystem::path& file);

}  // namespace tovrin::tui::watch
