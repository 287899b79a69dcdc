// The set-once process-wide sealing key and the reader's side of stored lines.
#include "cli/app/secrets/sealing_key.hpp"

#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <mutex>

#include "base/files.hpp"
#include "network/net/node_key.hpp"

namespace tovrin::app {
namespace {

void wipe_bytes(std::string& bytes) { sodium_memzero(bytes.data(), bytes.size()); }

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

Status record_file_each_line(const std::filesystem::path& path, const std::function<void(std::string_view)>& line) {
  // However large the file has grown: it is read in pieces, never held whole.
  auto opened = files::open_regular(path, std::numeric_limits<std::size_t>::max(), true);
  if (!opened) return std::unexpected(std::move(opened).error().context("reading " + path.string()));
  const int fd = *opened;
  struct Closing {
    int fd;
    ~Closing() { ::close(fd); }
  } closing{fd};
  std::string pending;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(Error::from_errno(errno).context("reading " + path.string()));
    if (n == 0) break;
    // What is pending holds no line feed: only the new bytes are looked through.
    const std::size_t looked = pending.size();
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl = pending.find('\n', looked); nl != std::string::npos; nl = pending.find('\n', start)) {
      std::string_view one(pending.data() + start, nl - start);
      if (one.ends_with('\r')) one.remove_suffix(1);
      line(one);
      start = nl + 1;
    }
    pending.erase(0, start);
  }
  if (!pending.empty()) line(pending);  // a last line without its line feed, as it is
  return {};
}

Result<std::vector<json::Json>> read_record_lines(const std::filesystem::path& path) {
  std::vector<json::Json> values;
  TOVRIN_TRY_STATUS(record_file_each_line(path, [&](std::string_view raw) {
    if (raw.empty()) return;
    auto text = open_line_if_sealed(raw);
    if (!text) return;
    auto value = json::parse_strict(*text);
    if (!value) return;
    values.push_back(std::move(*value));
  }));
  return values;
}

Result<SealingKey> read_sealing_key_file(const std::filesystem::path& path) {
  auto bytes = files::read_file_nofollow(path, 64);
  if (!bytes && bytes.error().os_errno() == EFBIG) return fail(net::key_file_wrong_size_error(path.filename().string()));
  if (!bytes) return std::unexpected(std::move(bytes).error());
  if (bytes->size() != 32) {
    wipe_bytes(*bytes);
    return fail(net::key_file_wrong_size_error(path.filename().string()));
  }
  return sealing_key_take(*bytes);
}

Result<SealingKey> sealing_key_take(std::string& bytes) {
  Result<SealingKey> out(std::in_place);
  std::copy_n(bytes.begin(), out->size(), out->begin());
  wipe_bytes(bytes);
  return out;
}

}  // namespace tovrin::app
