// GnuTLS and ngtcp2, loaded when the first endpoint or relay connection needs them
// rather than at start: the two and the libraries they need would otherwise add a
// dozen objects and GnuTLS's own start-up work to every command, also those that
// never open a connection. This folder calls them through `tls_lib()`.
#pragma once

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

namespace tovrin::net {

// clang-format off
#define TOVRIN_NET_TLS_FUNCTIONS(X) \
  X(gnutls_alpn_get_selected_protocol) \
  X(gnutls_alpn_set_protocols) \
  X(gnutls_certificate_allocate_credentials) \
  X(gnutls_certificate_free_credentials) \
  X(gnutls_certificate_get_peers) \
  X(gnutls_certificate_server_set_request) \
  X(gnutls_certificate_set_rawpk_key_mem) \
  X(gnutls_certificate_set_x509_system_trust) \
  X(gnutls_certificate_set_x509_trust_file) \
  X(gnutls_certificate_type_get2) \
  X(gnutls_certificate_verification_status_print) \
  X(gnutls_credentials_set) \
  X(gnutls_deinit) \
  X(gnutls_error_is_fatal) \
  X(gnutls_handshake) \
  X(gnutls_init) \
  X(gnutls_priority_set_direct) \
  X(gnutls_record_get_direction) \
  X(gnutls_record_recv) \
  X(gnutls_record_send) \
  X(gnutls_server_name_set) \
  X(gnutls_session_get_ptr) \
  X(gnutls_session_get_verify_cert_status) \
  X(gnutls_session_set_ptr) \
  X(gnutls_session_set_verify_cert) \
  X(gnutls_session_set_verify_function) \
  X(gnutls_set_default_priority) \
  X(gnutls_strerror) \
  X(gnutls_transport_set_errno) \
  X(gnutls_transport_set_ptr) \
  X(gnutls_transport_set_pull_function) \
  X(gnutls_transport_set_vec_push_function) \
  X(ngtcp2_accept) \
  X(ngtcp2_conn_client_new_versioned) \
  X(ngtcp2_conn_del) \
  X(ngtcp2_conn_extend_max_offset) \
  X(ngtcp2_conn_extend_max_stream_offset) \
  X(ngtcp2_conn_extend_max_streams_bidi) \
  X(ngtcp2_conn_get_conn_stat_versioned) \
  X(ngtcp2_conn_get_connection_close_error) \
  X(ngtcp2_conn_get_expiry) \
  X(ngtcp2_conn_get_path) \
  X(ngtcp2_conn_get_pto) \
  X(ngtcp2_conn_get_tls_alert) \
  X(ngtcp2_conn_handle_expiry) \
  X(ngtcp2_conn_initiate_immediate_migration) \
  X(ngtcp2_conn_initiate_migration) \
  X(ngtcp2_conn_open_bidi_stream) \
  X(ngtcp2_conn_read_pkt_versioned) \
  X(ngtcp2_conn_server_new_versioned) \
  X(ngtcp2_conn_set_keep_alive_timeout) \
  X(ngtcp2_conn_set_stream_user_data) \
  X(ngtcp2_conn_set_tls_native_handle) \
  X(ngtcp2_conn_shutdown_stream) \
  X(ngtcp2_conn_shutdown_stream_read) \
  X(ngtcp2_conn_write_connection_close_versioned) \
  X(ngtcp2_conn_writev_stream_versioned) \
  X(ngtcp2_connection_close_error_set_application_error) \
  X(ngtcp2_connection_close_error_set_transport_error_liberr) \
  X(ngtcp2_connection_close_error_set_transport_error_tls_alert) \
  X(ngtcp2_crypto_client_initial_cb) \
  X(ngtcp2_crypto_decrypt_cb) \
  X(ngtcp2_crypto_delete_crypto_aead_ctx_cb) \
  X(ngtcp2_crypto_delete_crypto_cipher_ctx_cb) \
  X(ngtcp2_crypto_encrypt_cb) \
  X(ngtcp2_crypto_get_path_challenge_data_cb) \
  X(ngtcp2_crypto_gnutls_configure_client_session) \
  X(ngtcp2_crypto_gnutls_configure_server_session) \
  X(ngtcp2_crypto_hp_mask_cb) \
  X(ngtcp2_crypto_recv_client_initial_cb) \
  X(ngtcp2_crypto_recv_crypto_data_cb) \
  X(ngtcp2_crypto_recv_retry_cb) \
  X(ngtcp2_crypto_update_key_cb) \
  X(ngtcp2_crypto_version_negotiation_cb) \
  X(ngtcp2_is_bidi_stream) \
  X(ngtcp2_path_storage_zero) \
  X(ngtcp2_pkt_decode_version_cid) \
  X(ngtcp2_settings_default_versioned) \
  X(ngtcp2_strerror) \
  X(ngtcp2_transport_params_default_versioned)
// clang-format on

struct TlsLibraries {
#define TOVRIN_NET_TLS_POINTER(name) decltype(&::name) name = nullptr;
  TOVRIN_NET_TLS_FUNCTIONS(TOVRIN_NET_TLS_POINTER)
#undef TOVRIN_NET_TLS_POINTER
  gnutls_free_function gnutls_free = nullptr;  // GnuTLS's deallocator (a variable there)
  bool loaded = false;                         // every function above was found
};

/// The libraries, loaded by the first caller (the others wait for it). When they
/// can't be loaded, `loaded` is false and no function may be called.
const TlsLibraries& tls_lib();

/// The words for a connection that could not start because the libraries are missing.
inline constexpr const char* kTlsLibrariesMissing =
    "GnuTLS and ngtcp2 (libgnutls.so.30, libngtcp2.so.9, libngtcp2_crypto_gnutls.so.2) could not be loaded";

}  // namespace tovrin::net
