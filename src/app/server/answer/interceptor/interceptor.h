// The interceptors the answer pipeline runs for every question before it
// looks at the record cache, in the order `Interceptors` returns them:
//
//   SOAInterceptor  answers every SOA question itself from `Record.SOA`: one
//                   SOA record owned by the asked name, primary server the
//                   name itself, mailbox `Record.SOA` directly in front of the
//                   name, counters 0, TTL 0. It ends the handling of the
//                   message (abort). Empty `Record.SOA` turns it off.
//   DisableSite     refuses (RCodeRefused) a question whose registrable
//                   domain has a disabled-site marker in the cache, aborting
//                   the message; fails (server failure) a question whose name
//                   has no registrable domain (com., co.uk., single labels).
//
// Thread-safety: built once at start-up, then run from every query thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/server/answer/answer.h"
#include "app/server/cache/cache.h"

namespace vantor::answer::interceptor {

class SOAInterceptor {
 public:
  explicit SOAInterceptor(std::string config) : config_(std::move(config)) {}
  Result<std::vector<dnsmessage::Resource>> Intercept(Context* ctx) const;

 private:
  std::string config_;  // Record.SOA
};

std::shared_ptr<SOAInterceptor> NewSOAInterceptor(const config::Record& conf);

class DisableSite {
 public:
  explicit DisableSite(cache::ReaderPtr c) : cache_(std::move(c)) {}
  Result<std::vector<dnsmessage::Resource>> Intercept(Context* ctx) const;

 private:
  cache::ReaderPtr cache_;
};

std::shared_ptr<DisableSite> NewDisableSite(cache::ReaderPtr c);

// The SOA interceptor, then the disabled-site interceptor.
std::vector<Intercept> Interceptors(const config::Record& conf, cache::ReaderPtr c);

}  // namespace vantor::answer::interceptor
