// Test helpers for TLS links: a throwaway certificate authority made with the
// openssl command, and a TLS front that relays each connection's plain bytes
// to a local plain-text server.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "library/error/error.h"
#include "library/sync/mutex.h"

namespace vantor::tls::testing {

// True when the openssl command is on the PATH; `why` says what is missing.
bool OpensslAvailable(std::string* why);

// PEM files in a private temporary folder, removed with the object:
//  - CAFile: a test CA;
//  - CertFile/KeyFile: a server certificate issued by that CA whose only
//    name is the DNS name "localhost", so that connecting to 127.0.0.1 is a
//    host-name mismatch;
//  - OtherCAFile: a second CA that issued nothing the servers present.
class Certs {
 public:
  static Result<std::unique_ptr<Certs>> Make();
  ~Certs();
  Certs(const Certs&) = delete;
  Certs& operator=(const Certs&) = delete;

  std::string Dir, CAFile, CertFile, KeyFile, OtherCAFile;

 private:
  Certs() = default;
};

// Listens on 127.0.0.1 (a free port) for TLS connections with the given
// certificate and relays each one, decrypted, to 127.0.0.1:`backendPort`.
// A client that refuses the certificate ends its connection in the handshake.
class Relay {
 public:
  static Result<std::unique_ptr<Relay>> Start(const std::string& certFile,
                                              const std::string& keyFile, uint16_t backendPort);
  ~Relay();  // closes every connection and joins the threads
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  uint16_t Port() const { return port_; }
  // Connections whose TLS handshake completed.
  size_t Handshakes() const { return handshakes_.load(); }

 private:
  Relay() = default;
  void acceptLoop();
  void serve(int fd);

  void* ctx_ = nullptr;  // SSL_CTX
  int listenFd_ = -1;
  uint16_t port_ = 0, backendPort_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> handshakes_{0};
  Mutex mu_;
  std::vector<int> open_ GUARDED_BY(mu_);  // client sockets being served
  std::vector<std::thread> workers_ GUARDED_BY(mu_);
  std::thread acceptor_;
};

}  // namespace vantor::tls::testing
