// Opening an AMQP connection, the one way the node's client, vantor-event and
// the test publisher log in: the broker URL taken apart, the transport (plain
// TCP for amqp:// URLs, TLS for amqps:// URLs), the login and channel 1.
//
// Over TLS the broker's certificate must chain to a trusted CA and name the
// URL's host (a DNS name, or an IP address in the certificate's IP entries);
// a certificate that does not verify ends the dial with an error, there is no
// fall back to plain TCP.
//
// Thread-safety: each call works on the connection it is given, which one
// thread uses at a time.
#pragma once

#include <amqp.h>
#include <sys/time.h>

#include <functional>
#include <string>
#include <string_view>

#include "library/error/error.h"

namespace vantor::rabbitmq {

// A broker URL taken apart by the AMQP client's parser. The fields of `info()`
// point into the object, which is therefore neither copied nor moved.
class BrokerURL {
 public:
  BrokerURL() = default;
  BrokerURL(const BrokerURL&) = delete;
  BrokerURL& operator=(const BrokerURL&) = delete;

  // False when `url` is not an amqp:// or amqps:// URL the client can read.
  bool Parse(std::string url);
  const amqp_connection_info& info() const { return info_; }
  // The virtual host: "/" for a URL without one, or with the bare path "/"
  // (which the parser reads as the empty name; users mean the default).
  const char* vhost() const;

 private:
  std::string buf_;  // the parser writes into its input and points into it
  amqp_connection_info info_{};
};

// Creates the socket of `conn` for the parsed URL `info` and connects it to
// the broker within `timeout`. `caFile` is a PEM file of the CAs trusted for
// amqps:// (empty: the system's trust store); plain URLs ignore it.
// Errors name the address ("dial tcp host:port: ..." or "dial tls
// host:port: ..."), never the URL's credentials; a certificate that does not
// verify gives "dial tls host:port: broker certificate failed to verify:
// <reason> (trusted: ...)".
Error OpenSocket(amqp_connection_state_t conn, const amqp_connection_info& info,
                 const std::string& caFile, const timeval& timeout);

struct LoginOptions {
  std::string caFile;  // as for OpenSocket
  // Bounds the socket's connect and, again, the login handshake.
  timeval timeout{30, 0};
  int heartbeatSeconds = 0;
  // Client properties sent with the login; null: the AMQP client's own.
  const amqp_table_t* properties = nullptr;
};

// Turns the broker's reply to a step of Login ("login", "open channel") into
// an error; Error() lets Login go on. Only called with the reply of a step
// that ran.
using ReplyCheck = std::function<Error(std::string_view step, const amqp_rpc_reply_t& reply)>;

// Opens a session on `conn` (fresh from amqp_new_connection): connects the
// socket with OpenSocket, logs in to the URL's virtual host with the URL's
// user and password (SASL PLAIN, the default frame size) and opens channel
// 1. Returns OpenSocket's error, or the first error `check` makes of a reply.
Error Login(amqp_connection_state_t conn, const BrokerURL& url, const LoginOptions& opts,
            const ReplyCheck& check);

}  // namespace vantor::rabbitmq
