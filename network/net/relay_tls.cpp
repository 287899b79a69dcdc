// The relay connection's TLS: GnuTLS driven by the socket's readiness, so the session
// never blocks a runtime thread.
#include "network/net/relay_tls.hpp"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstdlib>

#include "network/net/tls_libraries.hpp"

namespace tovrin::net {

namespace asio = boost::asio;
using asio::ip::tcp;

struct RelayTls::Session {
  gnutls_certificate_credentials_t credentials = nullptr;
  gnutls_session_t tls = nullptr;
  int fd = -1;
  std::string host;  // the session keeps a pointer to it for the certificate's check
  ~Session() {
    if (tls) tls_lib().gnutls_deinit(tls);
    if (credentials) tls_lib().gnutls_certificate_free_credentials(credentials);
  }
};

namespace {

constexpr auto kRelayTuple = asio::experimental::as_tuple(asio::use_awaitable);

Error tls_error(std::string what, int rc) { return Error(what + ": " + tls_lib().gnutls_strerror(rc)); }

ssize_t pull(gnutls_transport_ptr_t ptr, void* data, size_t size) {
  auto* s = static_cast<RelayTls::Session*>(ptr);
  ssize_t n = ::recv(s->fd, data, size, MSG_DONTWAIT);
  if (n < 0) tls_lib().gnutls_transport_set_errno(s->tls, errno);
  return n;
}

ssize_t push(gnutls_transport_ptr_t ptr, const giovec_t* iov, int count) {
  auto* s = static_cast<RelayTls::Session*>(ptr);
  msghdr msg{};
  msg.msg_iov = const_cast<iovec*>(reinterpret_cast<const iovec*>(iov));
  msg.msg_iovlen = std::size_t(count);
  ssize_t n = ::sendmsg(s->fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n < 0) tls_lib().gnutls_transport_set_errno(s->tls, errno);
  return n;
}

// The system's authorities, and the tests' extra file when one is named. Reads files:
// runs on the blocking pool.
Result<gnutls_certificate_credentials_t> load_trust() {
  if (!tls_lib().loaded) return std::unexpected(Error(kTlsLibrariesMissing));
  gnutls_certificate_credentials_t cred = nullptr;
  if (int rc = tls_lib().gnutls_certificate_allocate_credentials(&cred); rc < 0)
    return std::unexpected(tls_error("TLS", rc));
  if (int rc = tls_lib().gnutls_certificate_set_x509_system_trust(cred); rc < 0) {
    tls_lib().gnutls_certificate_free_credentials(cred);
    return std::unexpected(tls_error("reading the system's certificate authorities", rc));
  }
  const char* extra = std::getenv(kExtraCaVariable);
  if (extra && *extra) {
    struct stat st{};
    int rc = GNUTLS_E_FILE_ERROR;
    if (::stat(extra, &st) == 0 && S_ISREG(st.st_mode))
      rc = tls_lib().gnutls_certificate_set_x509_trust_file(cred, extra, GNUTLS_X509_FMT_PEM);
    if (rc <= 0) {
      tls_lib().gnutls_certificate_free_credentials(cred);
      return fail(std::string(kExtraCaVariable) + " names no file of certificate authorities");
    }
  }
  return cred;
}

bool is_address_literal(const std::string& host) {
  boost::system::error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

// Waits until the socket can do what the session last asked for.
Task<Status> wait_ready(tcp::socket& socket, gnutls_session_t tls) {
  auto what = tls_lib().gnutls_record_get_direction(tls) == 1 ? tcp::socket::wait_write : tcp::socket::wait_read;
  auto [ec] = co_await socket.async_wait(what, kRelayTuple);
  if (ec) co_return fail(ec == asio::error::operation_aborted ? "the relay connection was closed"
                                                              : "waiting for the relay: " + ec.message());
  co_return Status{};
}

}  // namespace

Task<Result<std::unique_ptr<RelayTls>>> RelayTls::make(tcp::socket& socket, std::string host) {
  auto trust = co_await run_blocking([] { return load_trust(); });
  if (!trust) co_return std::unexpected(std::move(trust).error());
  std::unique_ptr<RelayTls> out(new RelayTls());
  out->socket_ = &socket;
  out->session_ = std::make_unique<Session>();
  Session& s = *out->session_;
  s.credentials = *trust;
  s.fd = socket.native_handle();
  s.host = std::move(host);
  if (int rc = tls_lib().gnutls_init(&s.tls, GNUTLS_CLIENT | GNUTLS_NONBLOCK); rc < 0)
    co_return std::unexpected(tls_error("TLS", rc));
  if (int rc = tls_lib().gnutls_set_default_priority(s.tls); rc < 0) co_return std::unexpected(tls_error("TLS", rc));
  if (int rc = tls_lib().gnutls_credentials_set(s.tls, GNUTLS_CRD_CERTIFICATE, s.credentials); rc < 0)
    co_return std::unexpected(tls_error("TLS", rc));
  // Names go out for the server's choice of certificate; address literals may not.
  if (!is_address_literal(s.host))
    tls_lib().gnutls_server_name_set(s.tls, GNUTLS_NAME_DNS, s.host.data(), s.host.size());
  tls_lib().gnutls_session_set_verify_cert(s.tls, s.host.c_str(), 0);
  tls_lib().gnutls_transport_set_ptr(s.tls, &s);
  tls_lib().gnutls_transport_set_pull_function(s.tls, pull);
  tls_lib().gnutls_transport_set_vec_push_function(s.tls, push);
  co_return std::move(out);
}

RelayTls::~RelayTls() = default;

Task<Status> RelayTls::handshake() {
  gnutls_session_t tls = session_->tls;
  for (;;) {
    int rc = tls_lib().gnutls_handshake(tls);
    if (rc == GNUTLS_E_SUCCESS) co_return Status{};
    if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) {
      Status ready = co_await wait_ready(*socket_, tls);
      TOVRIN_CO_TRY_STATUS(std::move(ready));
      continue;
    }
    if (tls_lib().gnutls_error_is_fatal(rc) == 0) continue;  // a warning alert
    if (rc == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
      gnutls_datum_t why{};
      unsigned status = tls_lib().gnutls_session_get_verify_cert_status(tls);
      std::string text = "the relay's certificate can't be trusted";
      if (tls_lib().gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &why, 0) == 0) {
        text += ": " + std::string(reinterpret_cast<const char*>(why.data), why.size);
        tls_lib().gnutls_free(why.data);
      }
      co_return fail(text);
    }
    co_return std::unexpected(tls_error("the TLS handshake with the relay failed", rc));
  }
}

Task<Status> RelayTls::read_exact(void* data, std::size_t size) {
  auto* p = static_cast<char*>(data);
  gnutls_session_t tls = session_->tls;
  while (size > 0) {
    ssize_t n = tls_lib().gnutls_record_recv(tls, p, size);
    if (n > 0) {
      p += n, size -= std::size_t(n);
    } else if (n == 0 || n == GNUTLS_E_PREMATURE_TERMINATION) {
      co_return fail(std::string(kRelayClosed));
    } else if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) {
      Status ready = co_await wait_ready(*socket_, tls);
      TOVRIN_CO_TRY_STATUS(std::move(ready));
    } else if (tls_lib().gnutls_error_is_fatal(int(n)) != 0) {
      co_return std::unexpected(tls_error("reading from the relay", int(n)));
    }
  }
  co_return Status{};
}

Task<Status> RelayTls::write_all(std::string_view data) {
  gnutls_session_t tls = session_->tls;
  while (!data.empty()) {
    ssize_t n = tls_lib().gnutls_record_send(tls, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(std::size_t(n));
    } else if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) {
      // The same record is sent again once the socket takes more.
      Status ready = co_await wait_ready(*socket_, tls);
      TOVRIN_CO_TRY_STATUS(std::move(ready));
    } else {
      co_return std::unexpected(tls_error("writing to the relay", int(n)));
    }
  }
  co_return Status{};
}

}  // namespace tovrin::net
