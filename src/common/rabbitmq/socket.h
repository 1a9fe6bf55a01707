// The transport under an AMQP connection: plain TCP for amqp:// URLs, TLS for
// amqps:// URLs.
//
// Over TLS the broker's certificate must chain to a trusted CA and name the
// URL's host (a DNS name, or an IP address in the certificate's IP entries);
// a certificate that does not verify ends the dial with an error, there is no
// fall back to plain TCP.
#pragma once

#include <amqp.h>
#include <sys/time.h>

#include <string>

#include "library/error/error.h"

namespace vantor::rabbitmq {

// Creates the socket of `conn` for the parsed URL `info` and connects it to
// the broker within `timeout`. `caFile` is a PEM file of the CAs trusted for
// amqps:// (empty: the system's trust store); plain URLs ignore it.
// Errors name the address ("dial tcp host:port: ..." or "dial tls
// host:port: ..."), never the URL's credentials; a certificate that does not
// verify gives "dial tls host:port: broker certificate failed to verify:
// <reason> (trusted: ...)".
Error OpenSocket(amqp_connection_state_t conn, const amqp_connection_info& info,
                 const std::string& caFile, const timeval& timeout);

}  // namespace vantor::rabbitmq
