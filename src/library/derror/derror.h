// An error that carries the DNS response code a query is to be answered with.
//
// A component that wants a particular response code returns one (made by
// `WrapError`); the response writer looks at the outermost error only
// (`err.As<derror::Error>()`), and every other error is answered with a server
// failure. The text is "<RCode String>: <cause text>", for example
// "RCodeRefused: :example.com is disabled".
//
// Thread-safety: immutable once made, like every vantor::Error.
#pragma once

#include "library/dnsmessage/message.h"
#include "library/error/error.h"

namespace vantor::derror {

class Error : public vantor::ErrorNode {
 public:
  Error(dnsmessage::RCode code, vantor::Error cause);

  dnsmessage::RCode Code() const { return code_; }
  vantor::Error Unwrap() const { return cause_; }

 private:
  dnsmessage::RCode code_;
  vantor::Error cause_;
};

// A new error answering with `code`, with `cause` attached.
vantor::Error WrapError(dnsmessage::RCode code, vantor::Error cause);

}  // namespace vantor::derror
