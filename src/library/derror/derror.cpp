/*
 * Puts a DNS response code's text in front of a cause's text and keeps that cause reachable.
 */
#include "library/derror/derror.h"

#include <utility>

namespace vantor::derror {

namespace {
std::string errorText(dnsmessage::RCode code, const vantor::Error& cause) {
  std::string s = dnsmessage::String(code);
  s += ": ";
  s += cause.text();
  return s;
}
}  // namespace

// The base class is initialized first, so `cause` is still whole when read there, then moved.
Error::Error(dnsmessage::RCode code, vantor::Error cause)
    : ErrorNode(errorText(code, cause), cause.node()), code_(code), cause_(std::move(cause)) {}

vantor::Error WrapError(dnsmessage::RCode code, vantor::Error cause) {
  return vantor::Error::Make<Error>(code, std::move(cause));
}

}  // namespace vantor::derror
