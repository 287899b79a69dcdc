// Streaming a release archive to disk with its SHA-256 and size checked.
#include "cli/app/install/release_fetch.hpp"

#include <fcntl.h>
#include <dlfcn.h>
#include <gnutls/crypto.h>
#include <sodium.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/hex_prefix.hpp"
#include "base/http_client.hpp"
#include "base/text.hpp"
#include "cli/app/places/direct.hpp"
#include "cli/app/terminal/terminal.hpp"

namespace tovrin::install {
namespace {

constexpr std::size_t kFetchBatch = std::size_t{1} << 20;

// The open file and the running digest; touched only by one blocking job at a time.
struct FetchSink {
  int fd = -1;
  Sha256 sha;
  ~FetchSink() {
    if (fd >= 0) ::close(fd);
  }
};

Status fetch_write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::from_errno(errno));
    bytes.remove_prefix(std::size_t(n));
  }
  return {};
}

// The progress lines' sizes: GB to two places, the unit written by the line itself
// (sizes elsewhere take one place with their unit, `gigabytes_text`).
std::string progress_gigabytes(std::uint64_t bytes) { return fmt::format("{:.2f}", double(bytes) / 1e9); }

void say_on_stdout(std::string_view line) {
  std::string text = std::string(line) + "\n";
  app::write_stdout(text);
}

Task<Status> fetch_body(ReleaseClient client, FetchTarget target, ProgressSay say,
                        std::shared_ptr<std::atomic<std::uint64_t>> progress) {
  http::Request request;
  request.url = target.address;
  request.headers.push_back({"User-Agent", client.user_agent});
  request.total_limit = client.request_limit;
  if (client.connect_limit) request.connect_limit = *client.connect_limit;
  auto opened = co_await client.client->open(std::move(request));
  if (!opened) co_return std::unexpected(std::move(opened).error().context(fmt::format("reaching {}", target.address)));
  http::BodyStream stream = std::move(*opened);
  if (stream.status() < 200 || stream.status() > 299)
    co_return fail(fmt::format("{} answered {}", target.address, places::status_words(stream.status())));

  auto sink = std::make_shared<FetchSink>();
  const std::filesystem::path file = target.file;
  Status made = co_await run_blocking([&]() -> Status {
    sink->fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (sink->fd < 0) return fail(Error::from_errno(errno).context(fmt::format("writing {}", file.string())));
    return {};
  });
  if (!made) co_return made;

  std::string batch;
  batch.reserve(kFetchBatch);
  // Hashes and writes what the batch holds, off the I/O threads.
  auto write_batch = [&]() -> Task<Status> {
    Status wrote = co_await run_blocking([&]() -> Status {
      sink->sha.update(batch);
      // A failed write or sync is the system's error alone: only opening names the file.
      return fetch_write_all(sink->fd, batch);
    });
    batch.clear();
    co_return wrote;
  };

  std::uint64_t received = 0;
  std::uint64_t step_said = 0;
  for (;;) {
    auto chunk = co_await stream.next();
    if (!chunk) co_return std::unexpected(std::move(chunk).error().context(fmt::format("reading {}", target.address)));
    if (!*chunk) break;
    const std::uint64_t length = (*chunk)->size();
    if (length > target.size - received)
      co_return fail(fmt::format("{} is larger than the release list says", target.address));
    received += length;
    progress->fetch_add(1, std::memory_order_relaxed);
    batch += **chunk;
    if (batch.size() >= kFetchBatch) {
      Status wrote = co_await write_batch();
      if (!wrote) co_return wrote;
    }
    if (target.size >= kProgressFrom) {
      const std::uint64_t step = static_cast<std::uint64_t>((unsigned __int128)received * 10 / target.size);
      if (step > step_said) {
        // A tenth is said only once its bytes are hashed and on disk.
        if (!batch.empty()) {
          Status wrote = co_await write_batch();
          if (!wrote) co_return wrote;
        }
        step_said = step;
        say(fmt::format("       {} GB of {} GB", progress_gigabytes(received), progress_gigabytes(target.size)));
      }
    }
  }
  if (!batch.empty()) {
    Status wrote = co_await write_batch();
    if (!wrote) co_return wrote;
  }
  std::string digest;
  Status synced = co_await run_blocking([&]() -> Status {
    if (::fsync(sink->fd) != 0) return fail(Error::from_errno(errno));
    digest = sink->sha.hex();
    return {};
  });
  if (!synced) co_return synced;
  // Compared as the list writes it: only the lowercase digest names the file.
  if (received != target.size || digest != target.sha256)
    co_return fail(fmt::format("{} isn't the file the signed release list names (its size or SHA-256 differs)",
                               target.address));
  co_return Status{};
}

}  // namespace


namespace {

// GnuTLS's hash, loaded on first use as the peer-to-peer endpoint loads its TLS
// libraries, so starting the program maps no TLS library; libsodium's SHA-256
// (slower, without the processor's SHA instructions) where it can't be loaded.
struct GnutlsHash {
  int (*init)(gnutls_hash_hd_t*, gnutls_digest_algorithm_t) = nullptr;
  int (*feed)(gnutls_hash_hd_t, const void*, size_t) = nullptr;
  void (*deinit)(gnutls_hash_hd_t, void*) = nullptr;
  bool loaded() const { return init && feed && deinit; }
};

const GnutlsHash& gnutls_hash_functions() {
  static const GnutlsHash functions = [] {
    GnutlsHash f;
    // Never closed: it lives as long as the process.
    void* library = ::dlopen("libgnutls.so.30", RTLD_NOW | RTLD_LOCAL);
    if (!library) return f;
    f.init = reinterpret_cast<decltype(f.init)>(::dlsym(library, "gnutls_hash_init"));
    f.feed = reinterpret_cast<decltype(f.feed)>(::dlsym(library, "gnutls_hash"));
    f.deinit = reinterpret_cast<decltype(f.deinit)>(::dlsym(library, "gnutls_hash_deinit"));
    return f;
  }();
  return functions;
}

struct Sha256State {
  gnutls_hash_hd_t gnutls = nullptr;
  crypto_hash_sha256_state sodium{};
};

}  // namespace

Sha256::Sha256() {
  auto* state = new Sha256State;
  const GnutlsHash& g = gnutls_hash_functions();
  if (!g.loaded() || g.init(&state->gnutls, GNUTLS_DIG_SHA256) != 0) {
    state->gnutls = nullptr;
    crypto_hash_sha256_init(&state->sodium);
  }
  state_ = state;
}

Sha256::~Sha256() {
  auto* state = static_cast<Sha256State*>(state_);
  if (!state) return;
  if (state->gnutls) gnutls_hash_functions().deinit(state->gnutls, nullptr);
  delete state;
}

Sha256::Sha256(Sha256&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}

void Sha256::update(std::string_view bytes) {
  auto* state = static_cast<Sha256State*>(state_);
  if (bytes.empty()) return;
  if (state->gnutls) gnutls_hash_functions().feed(state->gnutls, bytes.data(), bytes.size());
  else crypto_hash_sha256_update(&state->sodium, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string Sha256::hex() {
  auto* state = static_cast<Sha256State*>(state_);
  std::array<std::uint8_t, 32> digest{};
  if (state->gnutls) {
    gnutls_hash_functions().deinit(std::exchange(state->gnutls, nullptr), digest.data());
  } else {
    crypto_hash_sha256_final(&state->sodium, digest.data());
  }
  return hex_lower(digest);
}

Task<Status> release_fetch(ReleaseClient client, FetchTarget target, ProgressSay say) {
  if (!say) say = say_on_stdout;
  auto progress = std::make_shared<std::atomic<std::uint64_t>>(0);
  if (!client.idle_limit) {
    Status done = co_await fetch_body(std::move(client), std::move(target), std::move(say), progress);
    co_return done;
  }
  const auto idle = *client.idle_limit;
  const std::string address = target.address;
  Task<Status> fetching = fetch_body(std::move(client), std::move(target), std::move(say), progress);
  Task<void> alarm = release_idle_alarm(progress, idle);
  Error quiet = timeout_error(idle).context(fmt::format("reading {}", address));
  Status raced = co_await race_with(std::move(fetching), std::move(alarm), std::move(quiet));
  co_return raced;
}

}  // namespace tovrin::install
