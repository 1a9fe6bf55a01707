// Answer: the answer pipeline the query server calls for every parsed query.
//
// For each question it runs the interceptors, then resolves the question
// against the record cache by these lookups, stopping at the first that yields
// records (R is the registrable domain of the name N, by the Public Suffix
// List, computed on the lower-cased name):
//
//   1. N and CNAME         (skipped for a CNAME question)
//   2. N and the asked type
//   3. "*.R" and the asked type
//   4. "*.R" and CNAME
//
// A set found at one of these passes through the load-balancing strategy and
// the builders (build/). CNAME records are then flattened: a CNAME whose
// target resolves is replaced by the target's records, owned by the asked
// name; the chain is followed for at most kMaxCNAMESteps steps. A name without
// records adds nothing: never a name error.
//
// Thread-safety: built once, then `Handle` runs on every query thread at once.
// The cache, the strategy and the interceptors must be thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/server/cache/cache.h"
#include "app/server/interfaces.h"
#include "app/server/pb/record/record.pb.h"
#include "library/dnsmessage/message.h"
#include "library/error/error.h"

namespace vantor::answer {

// The per-question state an interceptor sees. Pooled: one belongs to one
// `Handle` call at a time and is cleared before it goes back to the pool.
class Context {
 public:
  dnsmessage::Question Question;

  // Clears the question and the abort flag.
  void Reset() {
    Question = dnsmessage::Question{};
    abort_ = false;
  }
  // Ends the handling of the message after the current interceptor: the
  // remaining interceptors and questions are not run.
  void Abort() { abort_ = true; }
  bool Aborted() const { return abort_; }

 private:
  bool abort_ = false;
};

// An interceptor: runs before the cache is consulted. It returns the records
// to append to the answer section (possibly none) or an error, which ends the
// handling of the message and is answered with its code (a derror::Error) or
// server failure. The context may be null.
using Intercept = std::function<Result<std::vector<dnsmessage::Resource>>(Context*)>;

// Chooses which records of a found set are answered. `key` is the cache key
// the set was found under, `qtype` the type it was looked up for, and
// `stored` the cache value `records` was decoded from (round robin counts its
// turns on it).
// Returns the set to answer with: `records` itself, possibly changed (each
// query decodes its own copy), or another set.
// Runs inside the cache's VisitHashed callback, with `stored` lent for the
// call and its shard's read lock held: it must be short, keep nothing of
// `stored`, and never call into the cache.
class LoadBalanceStrategy {
 public:
  virtual ~LoadBalanceStrategy() = default;
  virtual pb::Records* LoadBalance(std::string_view key, dnsmessage::Type qtype,
                                   const cache::StoredValue& stored, pb::Records* records) = 0;
};

// The cache keys of one question, built in buffers the owner reuses: the
// name is lower-cased and hashed once, then each lookup step builds its key
// and finishes its hash from the shared prefix; a key is valid until the
// next one is built.
//   Exact:    name text + type text ("www.example.com.typea")
//   Wildcard: "*." + registrable domain + "." + type text; an empty domain
//             when it cannot be computed ("get tld failed" is logged)
class LookupKeys {
 public:
  void SetName(std::string_view name);
  cache::HashedKey Exact(dnsmessage::Type t);
  cache::HashedKey Wildcard(dnsmessage::Type t);

 private:
  std::string_view name_;  // as asked: the registrable domain folds case itself
  std::string lowered_;
  uint32_t loweredHash_ = 0;
  std::string wildcard_;  // "*." + domain + ".", built by the first Wildcard
  uint32_t wildcardHash_ = 0;
  std::string key_;
};

class Answer;
using Option = std::function<void(Answer&)>;

Option WithCache(cache::ReaderPtr c);
Option WithLoadBalance(std::shared_ptr<LoadBalanceStrategy> strategy);
// Appends the interceptors, in their order.
Option WithInterceptor(std::vector<Intercept> interceptors);

// The longest CNAME chain flattened per question. At the bound the CNAME
// record where the chain stopped is answered. The bound counts every CNAME
// followed for the question, so sets of several CNAMEs pointing at each other
// cannot multiply the work.
inline constexpr int kMaxCNAMESteps = 8;

class Answer : public server::Handler {
 public:
  // Appends the answers of every question of `m` to m.Answers. Stops at the
  // first question that an interceptor aborts or that fails; what earlier
  // questions appended stays.
  Error Handle(dnsmessage::Message& m) override;

 private:
  friend Option WithCache(cache::ReaderPtr);
  friend Option WithLoadBalance(std::shared_ptr<LoadBalanceStrategy>);
  friend Option WithInterceptor(std::vector<Intercept>);

  Error intercept(Context* ctx, std::vector<dnsmessage::Resource>& out) const;
  // Resolves `q` by the lookups above and appends its answer to `out`.
  Error match(const dnsmessage::Question& q, LookupKeys& keys,
              std::vector<dnsmessage::Resource>& out) const;
  // Looks `key` up; a set with records is load-balanced, built for `q` with
  // the type looked up, appended to `out`, and `answered` is set.
  Error answerWith(cache::HashedKey key, const dnsmessage::Question& q, dnsmessage::Type type,
                   std::vector<dnsmessage::Resource>& out, bool& answered) const;
  // Replaces the CNAME records in out[from:] by what their targets resolve
  // to, owned by `aq`'s name. `steps` is what is left of the chain bound.
  void flatten(std::vector<dnsmessage::Resource>& out, size_t from, const dnsmessage::Question& aq,
               LookupKeys& keys, int depth, int& steps) const;

  cache::ReaderPtr cache_;
  std::vector<Intercept> interceptors_;
  std::shared_ptr<LoadBalanceStrategy> loadBalanceStrategy_;
};

// Makes the answer object and applies the options in order.
std::shared_ptr<Answer> New(std::vector<Option> opts);
template <class... Opts>
std::shared_ptr<Answer> New(Opts&&... opts) {
  std::vector<Option> list;
  (list.emplace_back(std::forward<Opts>(opts)), ...);
  return New(std::move(list));
}

}  // namespace vantor::answer
