// TLS over a relay's TCP connection, through GnuTLS. The relay's certificate must chain
// to the system's trust store and name the host the relay's URL names.
//
// TOVRIN_TEST_EXTRA_CA may name one more PEM file of authorities to trust besides the
// system's. It exists for the tests, which make a certificate authority of their own at
// run time; it only adds trust for relays and is not meant for normal use.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/runtime.hpp"

namespace tovrin::net {

inline constexpr const char* kExtraCaVariable = "TOVRIN_TEST_EXTRA_CA";
/// What a read fails with when the relay ends the connection (plain or TLS).
inline constexpr std::string_view kRelayClosed = "the relay closed the connection";

/// A TLS client session over a connected TCP socket, which it uses but does not own.
/// Reads and writes may be waiting at the same time (one each), on the socket's strand.
class RelayTls {
 public:
  /// Sets the session up for `host` (a name or an address literal); no byte is sent yet.
  /// The trusted authorities are read on the blocking pool.
  static Task<Result<std::unique_ptr<RelayTls>>> make(boost::asio::ip::tcp::socket& socket, std::string host);
  ~RelayTls();
  RelayTls(const RelayTls&) = delete;
  RelayTls& operator=(const RelayTls&) = delete;

  /// The handshake, with the certificate's check.
  Task<Status> handshake();
  /// Reads exactly `size` bytes.
  Task<Status> read_exact(void* data, std::size_t size);
  /// Writes all of `data`.
  Task<Status> write_all(std::string_view data);

  struct Session;

 private:
  RelayTls() = default;
  boost::asio::ip::tcp::socket* socket_ = nullptr;
  std::unique_ptr<Session> session_;
};

}  // namespace tovrin::net
