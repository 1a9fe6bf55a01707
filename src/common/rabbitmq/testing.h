// Test helpers for code that talks to a RabbitMQ broker: a private broker
// process a test can stop and restart, a small publisher, and a capture of
// the plain standard-error lines.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "library/error/error.h"

namespace vantor::rabbitmq::testing {

// The URL of the shared test broker (VANTOR_TEST_AMQP_URL), or "" when the
// tests run without one. `*require` tells whether a missing broker is a failure.
std::string SharedBrokerURL(bool* require);

// A unique name for queues and exchanges of one test.
std::string UniqueName(std::string_view prefix);

// PEM files of a broker's TLS listener.
struct BrokerTLS {
  std::string CAFile, CertFile, KeyFile;
};

// True when the broker's start script is installed; `why` says what is missing.
bool BrokerInstalled(std::string* why);

// A broker of the test's own, in a private folder with its own ports. With
// `tls` it also listens for AMQP over TLS on a port of its own (the server
// presents CertFile; client certificates are not asked for).
class PrivateBroker {
 public:
  explicit PrivateBroker(std::optional<BrokerTLS> tls = std::nullopt);
  ~PrivateBroker();  // stops the broker and removes the folder
  // Starts the broker and waits until it accepts AMQP connections (and TCP
  // connections on the TLS port).
  Error Start();
  // Stops the broker (clean shutdown: clients get a connection.close).
  void Stop();
  std::string URL() const;
  // "amqps://<user>:<password>@<host>:<TLS port>/"; user and password guest.
  std::string TLSURL(std::string_view host, std::string_view password = "guest") const;

 private:
  std::string dir_, node_;
  int port_ = 0, distPort_ = 0, tlsPort_ = 0;
  bool running_ = false;
};

// A publishing connection of its own (not the client under test).
class Publisher {
 public:
  explicit Publisher(const std::string& url);
  ~Publisher();
  bool ok() const { return conn_ != nullptr; }
  Error DeclareExchange(const std::string& name, const std::string& type, bool durable);
  Error DeleteExchange(const std::string& name);
  Error DeleteQueue(const std::string& name);
  Error Publish(const std::string& exchange, const std::string& key, std::string_view body);

 private:
  Error reply();
  void* conn_ = nullptr;
};

// Sends standard error (or another descriptor, e.g. 1 for the process log)
// to a file while alive; lines written by any thread can be read back.
class StderrCapture {
 public:
  explicit StderrCapture(int fd = 2);
  ~StderrCapture();
  std::string Text() const;
  // Waits until `needle` occurs at least `times` times; false on timeout.
  bool WaitFor(std::string_view needle, int times = 1,
               std::chrono::seconds timeout = std::chrono::seconds(30)) const;
  int Count(std::string_view needle) const;

 private:
  std::string path_;
  int fd_ = 2;
  int saved_ = -1;
};

}  // namespace vantor::rabbitmq::testing
