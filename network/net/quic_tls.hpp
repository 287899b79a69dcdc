// TLS 1.3 for QUIC with raw Ed25519 public keys (RFC 7250) on both sides: the
// credentials made from a node key, the sessions, and reading the key a peer proved.
#pragma once

#include <gnutls/gnutls.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "network/net/quic.hpp"
#include "network/net/tls_libraries.hpp"

namespace tovrin::net {

/// The credentials of one node key, shared by every session of an endpoint.
class TlsIdentity {
 public:
  TlsIdentity() = default;
  static Result<TlsIdentity> from_secret(const SecretKey& secret);
  gnutls_certificate_credentials_t get() const { return cred_.get(); }

 private:
  struct Free {
    void operator()(gnutls_certificate_credentials_st* c) const { tls_lib().gnutls_certificate_free_credentials(c); }
  };
  std::shared_ptr<gnutls_certificate_credentials_st> cred_;
};

/// What a connection knows of its peer's key.
struct TlsPeer {
  std::optional<NodeId> expected;  // dialling: the node id asked for
  std::optional<NodeId> proven;    // the key the peer presented (and signed with)
  bool mismatch = false;           // the peer presented another key than `expected`
  bool no_key = false;             // the peer presented no usable Ed25519 key
};

/// A session for one QUIC connection, set up for ngtcp2. `verify` runs when the peer's
/// key has arrived (a gnutls verify function: 0 to go on, negative to fail).
/// `alpns`: the client's one protocol, or the server's accepted list.
Result<gnutls_session_t> tls_session_new(bool server, const TlsIdentity& identity,
                                         const std::vector<std::string>& alpns, void* conn_ref,
                                         gnutls_certificate_verify_function* verify);

/// Checks the peer's key against `peer.expected` (when set) and records it in `peer`.
/// Gives 0 when the handshake may go on.
int tls_check_peer(gnutls_session_t session, TlsPeer& peer);

/// The protocol the handshake agreed on, or "".
std::string tls_alpn(gnutls_session_t session);

}  // namespace tovrin::net
