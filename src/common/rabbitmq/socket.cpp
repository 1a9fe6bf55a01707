#include "common/rabbitmq/socket.h"

#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

namespace vantor::rabbitmq {
namespace {

// The slot of an SSL_CTX that points at the string receiving the first
// reason a peer certificate failed verification.
int reasonSlot() {
  static int slot = -1;
  static std::once_flag once;
  std::call_once(once,
                 [] { slot = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr); });
  return slot;
}

// Keeps OpenSSL's verdict (the AMQP client checks the verification result
// itself once the handshake is done) and notes why a certificate failed, which
// the client's own status does not tell.
int noteVerifyFailure(int ok, X509_STORE_CTX* store) {
  if (ok) return 1;
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl == nullptr) return 1;
  auto* reason = static_cast<std::string*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), reasonSlot()));
  if (reason != nullptr && reason->empty()) {
    *reason = X509_verify_cert_error_string(X509_STORE_CTX_get_error(store));
  }
  return 1;
}

// The text of the oldest OpenSSL error queued by this thread, or `fallback`.
std::string sslErrorText(const char* fallback) {
  const unsigned long e = ERR_peek_error();
  if (e == 0) return fallback;
  const char* reason = ERR_reason_error_string(e);
  return reason != nullptr ? reason : fallback;
}

Error openTLS(amqp_connection_state_t conn, const amqp_connection_info& info,
              const std::string& caFile, const timeval& timeout, const std::string& address) {
  const std::string where = "dial tls " + address + ": ";
  amqp_socket_t* sock = amqp_ssl_socket_new(conn);
  if (sock == nullptr) return Error::New(where + "cannot create a TLS socket");
  auto* ctx = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(sock));
  ERR_clear_error();
  if (caFile.empty()) {
    SSL_CTX_set_default_verify_paths(ctx);
  } else if (access(caFile.c_str(), R_OK) != 0) {
    return Error::New(where + "cannot load CA file \"" + caFile + "\": " + std::strerror(errno));
  } else if (amqp_ssl_socket_set_cacert(sock, caFile.c_str()) != AMQP_STATUS_OK) {
    Error err = Error::New(where + "cannot load CA file \"" + caFile +
                           "\": " + sslErrorText("no PEM certificate in it"));
    ERR_clear_error();
    return err;
  }
  // The chain is checked by the client; the name by OpenSSL, which (unlike
  // the client's own check) also matches IP addresses and is reported through
  // the same verification result.
  amqp_ssl_socket_set_verify_peer(sock, 1);
  amqp_ssl_socket_set_verify_hostname(sock, 0);
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (X509_VERIFY_PARAM_set1_ip_asc(param, info.host) != 1 &&
      X509_VERIFY_PARAM_set1_host(param, info.host, 0) != 1) {
    return Error::New(where + "cannot verify a certificate for this host name");
  }
  std::string reason;
  SSL_CTX_set_ex_data(ctx, reasonSlot(), &reason);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, noteVerifyFailure);

  const int st = amqp_socket_open_noblock(sock, info.host, info.port, &timeout);
  // The context outlives this call; the reason string does not.
  SSL_CTX_set_ex_data(ctx, reasonSlot(), nullptr);
  if (st == AMQP_STATUS_OK) return Error();
  const std::string trusted =
      caFile.empty() ? "the system's trust store" : "CA file \"" + caFile + "\"";
  std::string text;
  switch (st) {
    case AMQP_STATUS_SSL_PEER_VERIFY_FAILED:
    case AMQP_STATUS_SSL_HOSTNAME_VERIFY_FAILED:
      text = where + "broker certificate failed to verify: " +
             (reason.empty() ? amqp_error_string2(st) : reason) + " (trusted: " + trusted + ")";
      break;
    case AMQP_STATUS_SSL_CONNECTION_FAILED:
    case AMQP_STATUS_SSL_ERROR:
      text =
          where + "TLS handshake with the broker failed: " + sslErrorText(amqp_error_string2(st));
      break;
    default:
      text = where + amqp_error_string2(st);
  }
  ERR_clear_error();
  return Error::New(std::move(text));
}

}  // namespace

bool BrokerURL::Parse(std::string url) {
  buf_ = std::move(url);
  amqp_default_connection_info(&info_);
  return amqp_parse_url(buf_.data(), &info_) == AMQP_STATUS_OK;
}

const char* BrokerURL::vhost() const {
  return info_.vhost == nullptr || info_.vhost[0] == '\0' ? "/" : info_.vhost;
}

Error OpenSocket(amqp_connection_state_t conn, const amqp_connection_info& info,
                 const std::string& caFile, const timeval& timeout) {
  const std::string address = std::string(info.host) + ":" + std::to_string(info.port);
  if (info.ssl) return openTLS(conn, info, caFile, timeout, address);
  amqp_socket_t* sock = amqp_tcp_socket_new(conn);
  if (sock == nullptr) return Error::New("dial tcp " + address + ": cannot create socket");
  const int st = amqp_socket_open_noblock(sock, info.host, info.port, &timeout);
  if (st != AMQP_STATUS_OK)
    return Error::New("dial tcp " + address + ": " + amqp_error_string2(st));
  return Error();
}

Error Login(amqp_connection_state_t conn, const BrokerURL& url, const LoginOptions& opts,
            const ReplyCheck& check) {
  const amqp_connection_info& info = url.info();
  if (Error err = OpenSocket(conn, info, opts.caFile, opts.timeout)) return err;
  amqp_set_handshake_timeout(conn, &opts.timeout);
  const amqp_rpc_reply_t login = amqp_login_with_properties(
      conn, url.vhost(), 0, AMQP_DEFAULT_FRAME_SIZE, opts.heartbeatSeconds,
      opts.properties != nullptr ? opts.properties : &amqp_empty_table, AMQP_SASL_METHOD_PLAIN,
      info.user, info.password);
  if (Error err = check("login", login)) return err;
  amqp_channel_open(conn, 1);
  return check("open channel", amqp_get_rpc_reply(conn));
}

}  // namespace vantor::rabbitmq
