// The two collaborators of the query server, as the server sees them.
//
//   Handler  - the answer pipeline: fills the answer section of a parsed query.
//   Reporter - the query reporter: is shown each successfully answered
//              message with its receive time. May be absent.
//
// Both are called from every query thread at once and must be thread-safe.
#pragma once

#include <chrono>

#include "library/dnsmessage/message.h"
#include "library/error/error.h"

namespace vantor::server {

class Handler {
 public:
  virtual ~Handler() = default;
  // Appends the answers for every question of `m` to m.Answers. An error means
  // the whole message is answered with it: a derror::Error (outermost) gives its
  // response code, any other error server failure.
  virtual Error Handle(dnsmessage::Message& m) = 0;
};

class Reporter {
 public:
  virtual ~Reporter() = default;
  // Is shown the answered message and the time its request was received;
  // keeps what it needs of it (the message stays the caller's and may be
  // reused as soon as Submit returns). Returns at once; never blocks the
  // query thread.
  virtual void Submit(const dnsmessage::Message& msg,
                      std::chrono::system_clock::time_point received) = 0;
};

}  // namespace vantor::server
