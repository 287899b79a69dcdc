// Downloading one archive a verified release list names straight to a file,
// taken only when its size and SHA-256 are exactly what the list says.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "cli/app/install/release_list.hpp"

namespace tovrin::install {

/// A running SHA-256: GnuTLS's, loaded on first use, which uses the processor's
/// SHA instructions where there are some (archives and runtimes run to
/// gigabytes); libsodium's where GnuTLS can't be loaded. Move-only.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&&) = delete;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  /// The digest as 64 lowercase hexadecimal digits; call it once, and feed nothing after.
  std::string hex();

 private:
  void* state_ = nullptr;
};

/// One download: where from, the file it goes to, and what the signed list
/// says of it.
struct FetchTarget {
  std::string address;
  std::filesystem::path file;
  std::string sha256;
  std::uint64_t size = 0;
};

/// Where the progress lines of a large download go (standard output when unset).
using ProgressSay = std::function<void(std::string_view line)>;

/// Downloads of this size or more say how far they are, at each tenth.
inline constexpr std::uint64_t kProgressFrom = 200'000'000;

/// Streams the body into `file` (created or emptied, mode 0666 before the
/// umask), hashing as it goes, and syncs it; memory stays bounded by a batch
/// of 1 MiB. Refuses a body larger than the list says as soon as it passes the
/// size (the crossing chunk is neither hashed nor written), and a body whose
/// size or SHA-256 differs ("{address} isn't the file the signed release list
/// names (its size or SHA-256 differs)"); the digest is compared exactly, so
/// only the lowercase digest matches. A progress line of a large download
/// ("       {} GB of {} GB", at each tenth) is said once the bytes it counts
/// are hashed and written. With the client's idle limit,
/// a body that sends nothing for that long fails under "reading {address}".
/// On failure the file may hold part of the body: the caller removes it.
/// File work runs on the blocking pool.
Task<Status> release_fetch(ReleaseClient client, FetchTarget target, ProgressSay say = {});

}  // namespace tovrin::install
