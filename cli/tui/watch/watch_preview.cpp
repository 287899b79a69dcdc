// The preview's path rules, content types and answers, and the kept versions.
#include "cli/tui/watch/watch_preview.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <sstream>
#include <vector>

#include "base/files.hpp"
#include "base/hex_prefix.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "cli/agent/permissions/run_files.hpp"
#include "cli/agent/tools/context.hpp"
#include "cli/tui/watch/watch_assets.hpp"
#include "cli/tui/watch/watch_gate.hpp"
#include "cli/tui/watch/watch_hub.hpp"

namespace tovrin::tui::watch {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kPreviewLargest = 33'554'432;
constexpr std::uint64_t kKeptLargest = 20'971'520;
constexpr std::size_t kKeptMost = 50;

std::vector<std::string> preview_parts(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = path.find('/', start);
    parts.emplace_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

}  // namespace

std::string preview_extension(std::string_view path) {
  std::string_view name = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return ascii_lower(name.substr(dot + 1));
}

std::optional<std::string_view> web_content_type(std::string_view extension) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"js", "text/javascript; charset=utf-8"}, {"mjs", "text/javascript; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},      {"html", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},       {"json", "application/json"},
      {"map", "application/json"},              {"svg", "image/svg+xml"},
      {"png", "image/png"},                     {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},                   {"gif", "image/gif"},
      {"webp", "image/webp"},                   {"avif", "image/avif"},
      {"ico", "image/x-icon"},                  {"bmp", "image/bmp"},
      {"wav", "audio/wav"},                     {"mp3", "audio/mpeg"},
      {"ogg", "audio/ogg"},                     {"oga", "audio/ogg"},
      {"m4a", "audio/mp4"},                     {"flac", "audio/flac"},
      {"mp4", "video/mp4"},                     {"ogv", "video/ogg"},
      {"webm", "video/webm"},                   {"ttf", "font/ttf"},
      {"otf", "font/otf"},                      {"woff", "font/woff"},
      {"woff2", "font/woff2"},                  {"txt", "text/plain; charset=utf-8"},
      {"csv", "text/csv; charset=utf-8"},       {"xml", "application/xml"},
      {"wasm", "application/wasm"},             {"gltf", "model/gltf+json"},
      {"glb", "model/gltf-binary"},
  };
  if (extension.empty()) return std::nullopt;
  for (const auto& [ext, type] : kTypes)
    if (ext == extension) return type;
  return std::nullopt;
}

bool protected_kind(std::string_view relative) {
  // The files that run code which the edit check protects, by their path alone.
  return tovrin::agent::permissions::listed_run_file_kind(relative).has_value();
}

namespace {

// Beside the protected kinds, files whose names usually hold secrets (keys,
// certificates' private halves, credentials) are never shown either.
bool preview_secret_looking(std::string_view relative) {
  return tools::secret_file_name(fs::path(std::string(relative)));
}

}  // namespace

std::variant<std::string, PreviewRefusal> preview_check_path(std::string_view path) {
  if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos ||
      path.starts_with('/'))
    return PreviewRefusal{"not a file in the project"};
  std::string relative;
  for (const std::string& part : preview_parts(path)) {
    if (part.empty() || part == "." || part == "..") return PreviewRefusal{"not a file in the project"};
    if (part.starts_with('.')) return PreviewRefusal{"hidden files aren't shown"};
    if (!relative.empty()) relative += '/';
    relative += part;
  }
  if (!web_content_type(preview_extension(relative))) return PreviewRefusal{"only a web page's own files are shown"};
  if (protected_kind(relative)) return PreviewRefusal{"a protected file isn't shown"};
  if (preview_secret_looking(relative)) return PreviewRefusal{"a secret-looking file isn't shown"};
  return relative;
}

std::variant<fs::path, PreviewRefusal> preview_resolve(const fs::path& folder, std::string_view path) {
  std::string asked(path);
  if (asked.empty() || asked.ends_with('/')) asked += "index.html";
  auto checked = preview_check_path(asked);
  if (auto* refusal = std::get_if<PreviewRefusal>(&checked)) return *refusal;
  const std::string& relative = std::get<std::string>(checked);
  std::error_code ec;
  const fs::path base = fs::canonical(folder, ec);
  if (ec) return PreviewRefusal{"the project's folder is gone"};
  const fs::path file = fs::canonical(base / relative, ec);
  if (ec) return PreviewRefusal{"no such file"};
  auto b = base.begin();
  auto f = file.begin();
  for (; b != base.end(); ++b, ++f)
    if (f == file.end() || *f != *b) return PreviewRefusal{"not a file in the project"};
  std::string below;
  for (; f != file.end(); ++f) {
    const std::string part = f->string();
    if (part.starts_with('.')) return PreviewRefusal{"hidden files aren't shown"};
    if (!below.empty()) below += '/';
    below += part;
  }
  if (below.empty()) return PreviewRefusal{"not a file in the project"};
  if (protected_kind(below)) return PreviewRefusal{"a protected file isn't shown"};
  if (preview_secret_looking(below)) return PreviewRefusal{"a secret-looking file isn't shown"};
  if (!fs::is_regular_file(file, ec)) return PreviewRefusal{"no such file"};
  return file;
}

std::size_t preview_script_point(std::string_view page) {
  // The page's bytes are compared with the tag as an ASCII-lower-cased copy
  // of them would be, without making the copy.
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  const auto tag_at = [&](std::size_t at, std::string_view tag) {
    for (std::size_t i = 0; i < tag.size(); ++i)
      if (lower(page[at + i]) != tag[i]) return false;
    return true;
  };
  auto after_tag = [&](std::string_view tag) -> std::optional<std::size_t> {
    for (std::size_t at = 0; at + tag.size() <= page.size(); ++at) {
      if (!tag_at(at, tag)) continue;
      std::size_t next = at + tag.size();
      if (next >= page.size()) return std::nullopt;
      char c = page[next];
      if (c != '\t' && c != '\n' && c != '\r' && c != ' ' && c != '/' && c != '>') continue;
      std::size_t close = page.find('>', next);
      if (close == std::string_view::npos) return std::nullopt;
      return close + 1;
    }
    return std::nullopt;
  };
  return after_tag("<head").value_or(after_tag("<html").value_or(0));
}

std::string preview_script_insert(std::string_view page, std::string_view script) {
  const std::size_t point = preview_script_point(page);
  std::string out;
  out.reserve(page.size() + script.size());
  out.append(page.substr(0, point));
  out.append(script);
  out.append(page.substr(point));
  return out;
}

http::ServerResponse preview_answer(const PreviewPlace& place, std::string_view name, std::string bytes) {
  const std::string_view type = web_content_type(preview_extension(name)).value_or("application/octet-stream");
  http::ServerResponse answer;
  answer.status = 200;
  if (type.starts_with("text/html"))
    answer.body = preview_script_insert(bytes, preview_page_script(place.preview_key, place.window_port));
  else
    answer.body = std::move(bytes);
  watch_frame_headers(answer, type, place.window_port);
  return answer;
}

http::ServerResponse preview_answer_shared(const PreviewPlace& place, std::string_view name,
                                           std::shared_ptr<const std::string> content) {
  if (!content) content = std::make_shared<const std::string>();
  const std::string_view type = web_content_type(preview_extension(name)).value_or("application/octet-stream");
  http::ServerResponse answer;
  answer.status = 200;
  const std::size_t size = content->size();
  if (type.starts_with("text/html")) {
    const std::size_t point = preview_script_point(*content);
    auto script = std::make_shared<const std::string>(preview_page_script(place.preview_key, place.window_port));
    const std::size_t script_size = script->size();
    answer.pieces = {{content, 0, point}, {std::move(script), 0, script_size}, {content, point, size - point}};
  } else {
    answer.pieces = {{std::move(content), 0, size}};
  }
  watch_frame_headers(answer, type, place.window_port);
  return answer;
}

std::optional<std::uint64_t> preview_version_number(std::string_view text) { return plus_decimal_u64(text); }

http::ServerResponse preview_send_file(const PreviewPlace& place, const fs::path& file) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(file, ec);
  if (!ec && size > kPreviewLargest) return preview_answer_error(413, "too large for the preview");
  // The read stops at the same limit: a file that holds more than its size
  // said (one that grew since, or a kernel file that says 0) is refused alike.
  Result<std::string> bytes = files::read_file(file, kPreviewLargest);
  if (!bytes && bytes.error().os_errno() == EFBIG) return preview_answer_error(413, "too large for the preview");
  if (!bytes) return preview_answer_error(404, "no such file");
  return preview_answer(place, file.string(), std::move(*bytes));
}

std::optional<nlohmann::json> kept_version_add(KeptVersions& kept, std::string path, std::string content,
                                               std::uint32_t step, std::uint64_t at) {
  if (content.size() > kKeptLargest) return std::nullopt;
  const Sha256Digest digest = sha256_of(content);
  const std::string hash = hex_lower_first_bytes(digest, 8);
  std::lock_guard lock(kept.mutex);
  for (auto it = kept.versions.rbegin(); it != kept.versions.rend(); ++it)
    if (it->path == path) {
      if (it->hash == hash) return std::nullopt;
      break;
    }
  KeptVersion v;
  v.n = ++kept.counter;
  v.lines = std::uint64_t(std::count(content.begin(), content.end(), '\n'));
  if (!content.empty() && content.back() != '\n') ++v.lines;
  v.path = std::move(path);
  v.hash = hash;
  v.at = at;
  v.step = step;
  const std::uint64_t bytes = content.size();
  v.content = std::make_shared<const std::string>(std::move(content));
  nlohmann::json event = {{"kind", "version"}, {"n", v.n},         {"step", step}, {"path", v.path},
                          {"lines", v.lines},  {"bytes", bytes},   {"hash", hash}, {"at", at}};
  kept.versions.push_back(std::move(v));
  kept.total += bytes;
  while (kept.versions.size() > 1 && (kept.versions.size() > kKeptMost || kept.total > kKeptLargest)) {
    kept.total -= kept.versions.front().content->size();
    kept.versions.pop_front();
  }
  return event;
}

void kept_version_offer(const fs::path& folder, KeptVersions& kept, EventHub& hub, std::string_view path,
                        std::uint32_t step) {
  const std::string extension = preview_extension(path);
  if (extension != "js" && extension != "mjs" && extension != "htm" && extension != "html" && extension != "css")
    return;
  auto resolved = preview_resolve(folder, path);
  const fs::path* file = std::get_if<fs::path>(&resolved);
  if (!file) return;
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(*file, ec);
  if (ec || size > kKeptLargest) return;
  // Read no further than the largest version kept, whatever the size said.
  Result<std::string> content = files::read_file(*file, kKeptLargest);
  if (!content) return;
  if (auto event = kept_version_add(kept, std::string(path), std::move(*content), step, watch_now_ms()))
    watch_publish(hub, std::move(*event));
}

}  // namespace tovrin::tui::watch
