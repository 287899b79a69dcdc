// This computer's own socket: hosting answers the person's other tovrin processes on a
// Unix socket that only the same user can reach, without the peer-to-peer network.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/http_client.hpp"
#include "base/http_server.hpp"
#include "base/runtime.hpp"

namespace tovrin::net {

/// The base address of every request sent through the socket.
inline constexpr std::string_view kOwnSocketBase = "http://this-computer/v1";

/// `host.sock` in the home folder, or, when that path is longer than 103 bytes, a
/// socket named from the home folder's SHA-256 in /tmp/tovrin-<uid> (made 0700 when
/// missing; used only when it is a real folder of this user's with no group or other
/// bits). Nothing when there is no such folder. Blocking file work.
std::optional<std::filesystem::path> host_socket_path(const std::filesystem::path& home);

/// The serving task of the socket; stopping it closes the listener.
class OwnSocket {
 public:
  OwnSocket() = default;
  void stop() const;
  Task<void> wait() const;
  struct State;
  explicit OwnSocket(std::shared_ptr<State> s) : state_(std::move(s)) {}

 private:
  std::shared_ptr<State> state_;
};

/// Opens the socket at `path` (0600; its folder 0700) and serves `router` on it, each
/// connection only after the kernel says its process runs as this user. A socket left
/// by an earlier run is replaced; anything else in the way is an error. Does file work
/// on the calling thread: call it from the blocking pool. A request whose body would
/// pass `body_limit` is refused with 413 from its head, before the body is read.
Result<OwnSocket> open_host_socket(Executor executor, const std::filesystem::path& path,
                                   std::shared_ptr<const http::Router> router,
                                   std::uint64_t body_limit = 64ull << 20);

/// An HTTP client whose every request goes to the socket at `path`.
class OwnSocketClient {
 public:
  OwnSocketClient(Executor executor, std::filesystem::path path)
      : path_(std::move(path)), client_(std::make_shared<http::Client>(std::move(executor))) {}
  Task<Result<http::Response>> fetch(http::Request request) const;
  Task<Result<http::BodyStream>> open(http::Request request) const;

 private:
  std::filesystem::path path_;
  std::shared_ptr<http::Client> client_;
};

OwnSocketClient own_socket_client(Executor executor, std::filesystem::path path);

}  // namespace tovrin::net
