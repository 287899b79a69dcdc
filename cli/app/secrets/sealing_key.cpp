// The set-once process-wide sealing key and the reader's side of stored lines.
#include "cli/app/secrets/sealing_key.hpp"

#include <atomic>
#include <cerrno>
#include <mutex>

#include "base/files.hpp"

namespace tovrin::app {
namespace {

// Written once under `g_key_once`; `g_key_ready` publishes it to lock-free readers.
std::once_flag g_key_once;
SealingKey g_key{};
std::atomic<bool> g_key_ready{false};

}  // namespace

void sealing_key_init(const SealingKey& key) {
  std::call_once(g_key_once, [&] {
    g_key = key;
    g_key_ready.store(true, std::memory_order_release);
  });
}

bool sealing_key_ready() { return g_key_ready.load(std::memory_order_acquire); }

const SealingKey* process_sealing_key() { return sealing_key_ready() ? &g_key : nullptr; }

std::optional<std::string> open_line_if_sealed(std::string_view line) {
  if (!line.starts_with('~')) return std::string(line);
  if (!sealing_key_ready()) return std::nullopt;
  return open_line(g_key, line);
}

Result<std::vector<std::string>> record_file_lines(const std::filesystem::path& path) {
  auto text = files::read_state_file(path, std::size_t(64) << 20);
  if (!text) return std::unexpected(std::move(text).error());
  if (!*text) return std::unexpected(Error::from_errno(ENOENT).context("reading " + path.string()));
  std::vector<std::string> lines;
  std::string_view rest = **text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return lines;
}

Result<std::vector<json::Json>> read_record_lines(const std::filesystem::path& path) {
  std::vector<std::string> lines = TOVRIN_TRY(record_file_lines(path));
  std::vector<json::Json> values;
  for (const auto& raw : lines) {
    if (raw.empty()) continue;
    auto text = open_line_if_sealed(raw);
    if (!text) continue;
    auto value = json::parse_strict(*text);
    if (!value) continue;
    values.push_back(std::move(*value));
  }
  return values;
}

Result<SealingKey> read_sealing_key_file(const std::filesystem::path& path) {
  auto bytes = files::read_file_nofollow(path, 64);
  if (!bytes && bytes.error().os_errno() == EFBIG) return fail(path.filename().string() + " is not 32 bytes");
  if (!bytes) return std::unexpected(std::move(bytes).error());
  if (bytes->size() != 32) return fail(path.filename().string() + " is not 32 bytes");
  SealingKey key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

}  // namespace tovrin::app
