// GnuTLS set up for QUIC with raw Ed25519 keys: the key in DER forms, the session's
// priorities, and the check of the peer's key.
#include "network/net/quic_tls.hpp"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "network/net/tls_libraries.hpp"

namespace tovrin::net {

namespace {

// SubjectPublicKeyInfo and PKCS #8 prefixes of an Ed25519 key (RFC 8410).
constexpr std::uint8_t kSpkiPrefix[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
constexpr std::uint8_t kPkcs8Prefix[] = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                         0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};

// TLS 1.3 only, raw public keys only, for both sides.
constexpr const char* kPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK";

Error tls_error(int rc, std::string what) { return Error(what + ": " + tls_lib().gnutls_strerror(rc)); }

}  // namespace

NodeId node_id_of(const SecretKey& secret) {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, secret.data());
  sodium_memzero(sk, sizeof sk);
  NodeId id;
  std::copy(pk, pk + 32, id.begin());
  return id;
}

Result<TlsIdentity> TlsIdentity::from_secret(const SecretKey& secret) {
  if (!tls_lib().loaded) return std::unexpected(Error(kTlsLibrariesMissing));
  NodeId pub = node_id_of(secret);
  std::uint8_t spki[sizeof kSpkiPrefix + 32];
  std::memcpy(spki, kSpkiPrefix, sizeof kSpkiPrefix);
  std::memcpy(spki + sizeof kSpkiPrefix, pub.data(), 32);
  std::uint8_t pkcs8[sizeof kPkcs8Prefix + 32];
  std::memcpy(pkcs8, kPkcs8Prefix, sizeof kPkcs8Prefix);
  std::memcpy(pkcs8 + sizeof kPkcs8Prefix, secret.data(), 32);

  gnutls_certificate_credentials_t raw = nullptr;
  int rc = tls_lib().gnutls_certificate_allocate_credentials(&raw);
  if (rc < 0) return std::unexpected(tls_error(rc, "making TLS credentials"));
  TlsIdentity out;
  out.cred_.reset(raw, Free{});
  gnutls_datum_t spki_d{spki, sizeof spki};
  gnutls_datum_t key_d{pkcs8, sizeof pkcs8};
  rc = tls_lib().gnutls_certificate_set_rawpk_key_mem(raw, &spki_d, &key_d, GNUTLS_X509_FMT_DER, nullptr, 0, nullptr, 0,
                                                      0);
  sodium_memzero(pkcs8, sizeof pkcs8);
  if (rc < 0) return std::unexpected(tls_error(rc, "loading the node key into TLS"));
  return out;
}

Result<gnutls_session_t> tls_session_new(bool server, const TlsIdentity& identity,
                                         const std::vector<std::string>& alpns, void* conn_ref,
                                         gnutls_certificate_verify_function* verify) {
  gnutls_session_t s = nullptr;
  unsigned flags = (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_ENABLE_RAWPK | GNUTLS_NO_END_OF_EARLY_DATA;
  int rc = tls_lib().gnutls_init(&s, flags);
  if (rc < 0) return std::unexpected(tls_error(rc, "starting TLS"));
  auto failed = [&](int code, const char* what) {
    tls_lib().gnutls_deinit(s);
    return std::unexpected(tls_error(code, what));
  };
  rc = server ? tls_lib().ngtcp2_crypto_gnutls_configure_server_session(s)
              : tls_lib().ngtcp2_crypto_gnutls_configure_client_session(s);
  if (rc != 0) return failed(GNUTLS_E_INTERNAL_ERROR, "setting TLS up for QUIC");
  if ((rc = tls_lib().gnutls_priority_set_direct(s, kPriority, nullptr)) < 0)
    return failed(rc, "setting TLS priorities");
  if ((rc = tls_lib().gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, identity.get())) < 0)
    return failed(rc, "setting TLS credentials");
  if (server) tls_lib().gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
  tls_lib().gnutls_session_set_verify_function(s, verify);
  std::vector<gnutls_datum_t> protos;
  for (const auto& a : alpns)
    protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())), unsigned(a.size())});
  if (!protos.empty() &&
      (rc = tls_lib().gnutls_alpn_set_protocols(s, protos.data(), unsigned(protos.size()), GNUTLS_ALPN_MANDATORY)) < 0)
    return failed(rc, "setting the application protocols");
  tls_lib().gnutls_session_set_ptr(s, conn_ref);
  return s;
}

int tls_check_peer(gnutls_session_t session, TlsPeer& peer) {
  if (tls_lib().gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK) {
    peer.no_key = true;
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  unsigned n = 0;
  const gnutls_datum_t* certs = tls_lib().gnutls_certificate_get_peers(session, &n);
  if (certs == nullptr || n != 1 || certs[0].size != sizeof kSpkiPrefix + 32 ||
      std::memcmp(certs[0].data, kSpkiPrefix, sizeof kSpkiPrefix) != 0) {
    peer.no_key = true;
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  NodeId got;
  std::memcpy(got.data(), certs[0].data + sizeof kSpkiPrefix, 32);
  if (peer.expected && sodium_memcmp(peer.expected->data(), got.data(), 32) != 0) {
    peer.mismatch = true;
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  peer.proven = got;
  return 0;
}

std::string tls_alpn(gnutls_session_t session) {
  gnutls_datum_t p{};
  if (tls_lib().gnutls_alpn_get_selected_protocol(session, &p) != 0) return {};
  return std::string(reinterpret_cast<const char*>(p.data), p.size);
}

}  // namespace tovrin::net
