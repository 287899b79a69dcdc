// The signed release list: fetching it and its minisign signature, checking
// the signature against the release keys built into the program, reading the
// list, and the rules for the versions, names and addresses it holds.
#pragma once

#include <atomic>
#include <cstdint>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"

namespace tovrin::http {
class Client;
}

namespace tovrin::install {

/// The native runtime an engine build needs.
struct RuntimePin {
  std::string id;
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;

  static Result<RuntimePin> from_json(const json::ObjectReader& r);
};

/// One downloadable archive named by the list.
struct ReleaseFile {
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
  std::optional<RuntimePin> runtime;

  static Result<ReleaseFile> from_json(const json::ObjectReader& r);
};

/// The release list (unknown keys are ignored).
struct ReleaseList {
  std::uint32_t schema = 0;
  std::string channel;
  std::string version;
  std::string date;
  std::string notes;
  std::map<std::string, ReleaseFile> files;    // build target -> the program's archive
  std::map<std::string, ReleaseFile> engines;  // "target/variant" -> engine archive

  static Result<ReleaseList> from_json(const json::ObjectReader& r);
};

/// major.minor.patch, compared in that order.
struct ReleaseVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  auto operator<=>(const ReleaseVersion&) const = default;
};

/// The channel this build follows; the list's file is "{channel}.json".
inline constexpr std::string_view kReleaseChannel = "alpha";
/// The most bytes read of the list and of its signature.
inline constexpr std::uint64_t kReleaseListLimit = 1'048'576;
inline constexpr std::uint64_t kReleaseSignatureLimit = 4'096;

/// The minisign public keys (base64 text form) this build trusts for its
/// release list: one, the build setting TOVRIN_RELEASE_KEY.
std::vector<std::string> built_in_release_keys();

/// Three dot-separated unsigned decimal numbers that fit in 64 bits (one
/// leading "+" tolerated on each); anything else gives nothing.
std::optional<ReleaseVersion> release_version_parse(std::string_view text);
/// True only when both read as versions and `candidate` is the greater.
bool version_newer(std::string_view candidate, std::string_view installed);

/// Refuses a name holding "://", beginning with "/", or with a ".." part.
Status release_name_check(std::string_view name);
/// Where to fetch a runtime from: https, or plain http on 127.0.0.1 or
/// localhost with a port, as given; anything else as a name under the
/// releases address.
Result<std::string> release_file_address(const RuntimePin& pin, std::string_view releases_address);
/// The pin's id is a plain name and its SHA-256 is 64 hexadecimal digits.
Status runtime_pin_check(const RuntimePin& pin);

/// Checks a minisign signature (pre-hashed only) over `data` whose trusted
/// comment must read "tovrin release file:{name}", trying each key in order.
Status release_signature_check(std::span<const std::uint8_t> data, std::string_view signature,
                               std::string_view name, std::span<const std::string> keys);
Status release_signature_check(std::string_view data, std::string_view signature, std::string_view name,
                               std::span<const std::string> keys);

/// The caller's HTTP client with what each of its requests carries: the
/// program's user agent and, when set, a limit on each whole request.
struct ReleaseClient {
  std::shared_ptr<http::Client> client;
  std::string user_agent;
  std::optional<std::chrono::milliseconds> request_limit;
  /// The longest wait for a connection (the HTTP client's default when unset).
  std::optional<std::chrono::milliseconds> connect_limit;
  /// The longest wait for the next bytes of a download's body (none when unset).
  std::optional<std::chrono::milliseconds> idle_limit;
};

/// Ends once `limit` passes with no new bytes counted in `progress`: raced
/// against a fetch, it gives the fetch up when the server stops sending.
Task<void> release_idle_alarm(std::shared_ptr<std::atomic<std::uint64_t>> progress, std::chrono::milliseconds limit);

/// GETs `address` and gives the whole body, refusing a status outside 2xx and
/// a body longer than `limit` (a body of exactly `limit` bytes is taken); with
/// the client's `idle_limit` set, a server that sends nothing for that long
/// fails it with "reading {address}: timed out after …".
Task<Result<std::string>> release_body_fetch(ReleaseClient client, std::string address, std::uint64_t limit);

/// Fetches alpha.json and its signature from the releases address (no
/// trailing "/"), checks the signature with `keys`, and reads the list.
Task<Result<ReleaseList>> release_list_read(ReleaseClient client, std::string releases_address,
                                            std::vector<std::string> keys);

}  // namespace tovrin::install
