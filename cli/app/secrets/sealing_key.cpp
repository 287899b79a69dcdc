// The set-once process-wide sealing key and the reader's side of stored lines.
#include "cli/app/secrets/sealing_key.hpp"

#include <atomic>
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
